// Diffusion scenarios: one point forecast (t horizon rows by n nodes) turned
// into S scenarios. Every scenario adds a shock to every cell, the shocks
// are diffused K times over a weighted directed graph (x <- x + A x with
// A[target][source] = 0.5 w / max(sum of |w| into target, 1)), and the
// report gives the scenarios, their per-cell mean and population variance,
// an edge-weighted spatial correlation of the mean, a comparison with the
// point forecast and twelve metadata entries.
//
// There is no seed, kept because callers rely on the same scenarios for the
// same inputs in every run: the shocks are a hash of (scenario, row, node, K)
// on a lattice of step 0.0002 sigma from -sigma to 0.9998 sigma, not random
// samples, and K enters the hash, so changing the number of steps changes
// the shocks too. An absent backend
// means "cpu" here (not "auto"). Each of the four bulk steps (diffusion,
// mean, variance, correlation) goes to the compute service on its own when
// the selected backend is not "cpu" and its work reaches 16384; those steps
// work in 32-bit floats.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"
#include "common/json/writer.hpp"
#include "prob/checks.hpp"

namespace ostrel::prob {

struct DiffusionEdge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  double weight = 0.0;
};

struct DiffusionScenarioConfig {
  accelerator::BackendSelection backend;  // chosen for [csr_diffusion, dense]
  std::uint64_t scenario_count = 0;
  std::uint64_t diffusion_steps = 0;
  double shock_scale = 0.0;
  std::map<std::string, std::string> metadata;  // the six base entries
};

struct DiffusionScenarioReport {
  std::vector<std::vector<std::vector<double>>> scenarios;  // S tables of t rows of n
  std::vector<std::vector<double>> scenario_mean;
  std::vector<std::vector<double>> scenario_variance;
  double spatial_correlation = 0.0;
  std::map<std::string, double> point_forecast_comparison;
  std::map<std::string, std::string> metadata;
};
const common::json::RecordDesc& json_record(const DiffusionScenarioReport*);

ProbResult<DiffusionScenarioConfig> prepare_diffusion_scenario_config(std::uint64_t scenario_count,
                                                                      std::uint64_t diffusion_steps,
                                                                      std::optional<std::string_view> backend,
                                                                      double shock_scale);

ProbResult<DiffusionScenarioReport> generate_diffusion_scenarios(const DiffusionScenarioConfig& config,
                                                                 std::span<const std::vector<double>> point_forecast,
                                                                 std::span<const DiffusionEdge> edges);

// The compact report text, in pieces (the scenarios can be large); the
// configuration is checked before the inputs.
ProbResult<common::json::TextPieces> diffusion_scenario_generate(std::span<const std::vector<double>> point_forecast,
                                                    std::span<const DiffusionEdge> edges,
                                                    std::uint64_t scenario_count, std::uint64_t diffusion_steps,
                                                    double shock_scale, std::optional<std::string_view> backend);

// The shock of scenario s, horizon row h, node j (t rows, K steps, scale sigma).
inline double diffusion_shock(std::uint64_t s, std::uint64_t h, std::uint64_t j, std::uint64_t t, std::uint64_t k,
                              double sigma) {
  const std::uint64_t x = (s * t + h) * 1103515245ULL + (j + k) * 12345ULL + 1103725110ULL;  // wraps
  const double r = static_cast<double>(x % 10000);
  return ((r / 10000.0 - 0.5) * 2.0) * sigma;
}

namespace detail {
// Every bulk step on `config.backend`'s compute service regardless of size,
// so the device arithmetic can be checked on the CPU backend.
ProbResult<DiffusionScenarioReport> generate_diffusion_scenarios_on_service(
    const DiffusionScenarioConfig& config, std::span<const std::vector<double>> point_forecast,
    std::span<const DiffusionEdge> edges);
}  // namespace detail

}  // namespace ostrel::prob
