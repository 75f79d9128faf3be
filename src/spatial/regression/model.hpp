// A fitted spatial regression as one value: kind, coefficients, spatial
// parameter, training fit, diagnostics and the compute-backend choice. Its
// JSON form is declared once (records.cpp) for the model file, the
// diagnostics text and the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"
#include "spatial/regression/error.hpp"

namespace ostrel::spatial {

enum class SpatialModelKind : std::uint8_t {
  Ols = 0,
  SpatialLag = 1,
  SpatialError = 2,
  SpatialDurbin = 3,
  SpatialTwoStageLeastSquares = 4,
};

// "Ols", "SpatialLag", ...
std::string_view spatial_model_kind_name(SpatialModelKind kind);

struct SpatialDiagnostics {
  double residual_morans_i = 0.0;
  std::optional<double> log_likelihood;
  std::optional<double> aic;
  std::optional<double> bic;
  std::optional<double> rho;
  std::optional<double> lambda;
  double sigma2 = 0.0;
  std::uint64_t n_samples = 0;
  std::uint64_t n_features = 0;
  std::vector<std::uint64_t> isolated_rows;
  std::optional<std::vector<double>> direct_effects;
  std::optional<std::vector<double>> indirect_effects;
  std::optional<std::vector<double>> total_effects;

  bool operator==(const SpatialDiagnostics&) const = default;
};

// The selection that resolving "cpu" gives: requested and selected "cpu".
accelerator::BackendSelection cpu_backend_selection();

struct SpatialRegressionModel {
  SpatialModelKind kind = SpatialModelKind::Ols;
  double intercept = 0.0;
  std::vector<double> coefficients;
  std::vector<double> durbin_coefficients;
  std::optional<double> rho;
  std::optional<double> lambda;
  std::vector<double> fitted_values;
  std::vector<double> residuals;
  SpatialDiagnostics diagnostics;
  // A file without `backend` reads as the CPU selection.
  accelerator::BackendSelection backend = cpu_backend_selection();

  bool operator==(const SpatialRegressionModel&) const = default;
};

const common::json::EnumDesc& json_enum(const SpatialModelKind*);
const common::json::RecordDesc& json_record(const SpatialDiagnostics*);
const common::json::RecordDesc& json_record(const SpatialRegressionModel*);

// ---- model file ----

// Pretty JSON (two-space indent) written through the atomic file writer: a
// failed save leaves any previous file as it was.
SpatialResult<void> save_spatial_regression_model(const SpatialRegressionModel& model, std::string_view path);
// Reads, parses and checks a model file; any kind, Ols included.
SpatialResult<SpatialRegressionModel> load_spatial_regression_model(std::string_view path);
// The same from a text (what load runs after reading the file).
SpatialResult<SpatialRegressionModel> read_spatial_regression_model(std::string_view text);
// The four check groups every loaded model passes before anything indexes
// with its numbers.
SpatialResult<void> validate_spatial_regression_model(const SpatialRegressionModel& model);
// Compact diagnostics text.
SpatialResult<std::string> write_spatial_diagnostics_json(const SpatialDiagnostics& diagnostics);

}  // namespace ostrel::spatial
