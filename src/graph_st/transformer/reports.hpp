// What a fitted graph transformer reports about itself without training or
// forecasting ahead: one-step fits over its own history, how each graph edge
// enters the model, the memory its data and state take, the components of
// its profile, the parameter segments it shares and owns, and split-
// conformal intervals around its median forecast. None changes the model.
//
// Stored models are not trusted to index safely: an owner mask, parameter
// vector or adjacency that would be read out of bounds is refused with
// InvalidFrame naming the member.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/transformer/config.hpp"

namespace ostrel::graph_st {

struct EdgeDiagnosticRow {
  std::uint64_t source = 0;  // the entry's column
  std::uint64_t target = 0;  // the entry's row
  double structural_prior = 0.0;
  double forward_diffusion = 0.0;
  double backward_diffusion = 0.0;
  double learned_adaptive_contribution = 0.0;
  double normalized_attention = 0.0;
  std::vector<double> horizon_sensitivity;
  bool operator==(const EdgeDiagnosticRow&) const = default;
};

// Byte counts, 8 per stored number.
struct MemoryTelemetry {
  std::uint64_t frame_storage_bytes = 0;
  std::uint64_t parameter_bytes = 0;
  std::uint64_t optimizer_moment_bytes = 0;
  std::uint64_t activation_tape_bytes = 0;
  std::uint64_t frozen_patch_cache_bytes = 0;
  std::uint64_t graph_diffusion_workspace_bytes = 0;
  std::uint64_t prediction_buffer_bytes = 0;
  std::uint64_t total_accounted_bytes = 0;  // saturates, like the prediction buffer
  bool operator==(const MemoryTelemetry&) const = default;
};

struct GraphTransformerProfileReport {
  GraphTransformerProfile profile = GraphTransformerProfile::heterogeneous_mo_e;
  std::vector<std::string> components;
  std::uint64_t graphon_expert_count = 0;
  bool direct_multi_horizon = true;
  bool trainable_forecast_head = false;
  bool operator==(const GraphTransformerProfileReport&) const = default;
};

struct ParameterInventoryRow {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::uint64_t byte_size = 0;
  std::string ownership;            // "shared" or "local"
  std::string optimizer_ownership;  // moments are owned like their parameters
  std::string hash;                 // 16 lowercase hex digits
  bool node_count_dependent = false;
  bool operator==(const ParameterInventoryRow&) const = default;
};

struct ConformalIntervalReport {
  std::vector<std::vector<double>> lower;
  std::vector<std::vector<double>> median;
  std::vector<std::vector<double>> upper;
  std::vector<double> radius_by_horizon;
  std::vector<double> calibration_coverage_by_horizon;
  std::vector<std::uint64_t> calibration_count_by_horizon;
  bool operator==(const ConformalIntervalReport&) const = default;
};

// The hash of an inventory row: SipHash-1-3 (zero keys) over the values'
// IEEE-754 bit patterns, 8 little-endian bytes each, no length prefix.
std::uint64_t parameter_values_hash(std::span<const double> values);
// 16 lowercase hexadecimal digits, zero-padded.
std::string parameter_hash_hex(std::uint64_t hash);

// (first fitted time step L, one raw-unit row per time step L .. T - 1): the
// one-step-ahead forecast from the L rows before each step. The passes are
// independent and run on the pool; rows come back in time order.
GraphResult<std::pair<std::uint64_t, std::vector<std::vector<double>>>> paper_transformer_historical_fits(
    const PaperGraphTransformerForecaster& forecaster);

GraphResult<std::vector<EdgeDiagnosticRow>> paper_transformer_edge_diagnostics(
    const PaperGraphTransformerForecaster& forecaster);

GraphResult<MemoryTelemetry> paper_transformer_memory_telemetry(const PaperGraphTransformerForecaster& forecaster);

// Never fails; an unfitted model reports no trainable head.
GraphTransformerProfileReport paper_transformer_architecture(const PaperGraphTransformerForecaster& forecaster);

GraphResult<std::vector<ParameterInventoryRow>> paper_transformer_parameter_inventory(
    const PaperGraphTransformerForecaster& forecaster);

// Symmetric intervals around the median forecast of `horizon` steps: per
// step, the conformal quantile at 1 - alpha of the absolute calibration
// errors of every origin and node. Calibration arrays are [origin][step][node].
GraphResult<ConformalIntervalReport> predict_conformal_intervals(
    const PaperGraphTransformerForecaster& forecaster, std::uint64_t horizon,
    std::span<const std::vector<std::vector<double>>> calibration_actual,
    std::span<const std::vector<std::vector<double>>> calibration_median, double alpha);

// 1-based rank of the conformal quantile among n sorted errors:
// ceil((n + 1)(1 - alpha)), saturated to an unsigned integer, kept in 1 ..= n.
std::uint64_t conformal_rank(std::uint64_t n, double alpha);

}  // namespace ostrel::graph_st
