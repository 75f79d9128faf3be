// JSON declarations of the spatial regression records, and the model file:
// the whole model is written to memory first, then through the atomic file
// writer, so neither a writer failure nor a failed write touches an existing
// file.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "spatial/regression/model.hpp"

namespace ostrel::spatial {

namespace json = common::json;

// Returns the same strings as the JSON enum table below; the trailing return is only reached for a
// value outside the listed enumerators.
std::string_view spatial_model_kind_name(SpatialModelKind kind) {
  switch (kind) {
    case SpatialModelKind::Ols: return "Ols";
    case SpatialModelKind::SpatialLag: return "SpatialLag";
    case SpatialModelKind::SpatialError: return "SpatialError";
    case SpatialModelKind::SpatialDurbin: return "SpatialDurbin";
    case SpatialModelKind::SpatialTwoStageLeastSquares: return "SpatialTwoStageLeastSquares";
  }
  return "Ols";
}

// A function-local static is initialised once, even with concurrent first calls; the dereference
// relies on "cpu" always resolving.
accelerator::BackendSelection cpu_backend_selection() {
  // Resolving "cpu" never fails; the list of available backends is asked once.
  static const accelerator::BackendSelection cpu = *accelerator::resolve_backend_selection("cpu");
  return cpu;
}

// The pointer parameter only selects this overload by type and is never read; the descriptor is
// built on first use and shared afterwards.
const json::EnumDesc& json_enum(const SpatialModelKind*) {
  using K = SpatialModelKind;
  static const auto d = json::unit_enum<K>("SpatialModelKind", {{K::Ols, "Ols"},
                                                                 {K::SpatialLag, "SpatialLag"},
                                                                 {K::SpatialError, "SpatialError"},
                                                                 {K::SpatialDurbin, "SpatialDurbin"},
                                                                 {K::SpatialTwoStageLeastSquares,
                                                                  "SpatialTwoStageLeastSquares"}});
  return d;
}

// Each field's string is its JSON key; effects and the optional parameters are stored as declared
// in SpatialDiagnostics.
const json::RecordDesc& json_record(const SpatialDiagnostics*) {
  using R = SpatialDiagnostics;
  static const auto d = json::record<R>("SpatialDiagnostics", {
                                                                  json::field(&R::residual_morans_i, "residual_morans_i"),
                                                                  json::field(&R::log_likelihood, "log_likelihood"),
                                                                  json::field(&R::aic, "aic"),
                                                                  json::field(&R::bic, "bic"),
                                                                  json::field(&R::rho, "rho"),
                                                                  json::field(&R::lambda, "lambda"),
                                                                  json::field(&R::sigma2, "sigma2"),
                                                                  json::field(&R::n_samples, "n_samples"),
                                                                  json::field(&R::n_features, "n_features"),
                                                                  json::field(&R::isolated_rows, "isolated_rows"),
                                                                  json::field(&R::direct_effects, "direct_effects"),
                                                                  json::field(&R::indirect_effects, "indirect_effects"),
                                                                  json::field(&R::total_effects, "total_effects"),
                                                              });
  return d;
}

// Only backend is marked defaulted, so a file without a "backend" key can still be read, with the
// backend's default value.
const json::RecordDesc& json_record(const SpatialRegressionModel*) {
  using R = SpatialRegressionModel;
  static const auto d = json::record<R>("SpatialRegressionModel",
                                        {
                                            json::field(&R::kind, "kind"),
                                            json::field(&R::intercept, "intercept"),
                                            json::field(&R::coefficients, "coefficients"),
                                            json::field(&R::durbin_coefficients, "durbin_coefficients"),
                                            json::field(&R::rho, "rho"),
                                            json::field(&R::lambda, "lambda"),
                                            json::field(&R::fitted_values, "fitted_values"),
                                            json::field(&R::residuals, "residuals"),
                                            json::field(&R::diagnostics, "diagnostics"),
                                            json::field(&R::backend, "backend").defaulted(),
                                        });
  return d;
}

// The full text is built in memory before the atomic writer is called; its failure is mapped to
// the I/O error kind.
SpatialResult<void> save_spatial_regression_model(const SpatialRegressionModel& model, std::string_view path) {
  const std::string text = json::to_text(model, json::Layout::Pretty);
  auto written = common::write_file_atomic(path, text);
  if (!written) return std::unexpected(SpatialError::io(written.error().display()));
  return {};
}

// Parsing and then validation: a document that parses but breaks the model's rules is rejected, so
// callers get either a checked model or an error.
SpatialResult<SpatialRegressionModel> read_spatial_regression_model(std::string_view text) {
  auto model = json::from_text<SpatialRegressionModel>(text);
  if (!model) return std::unexpected(SpatialError::serialization(model.error().display()));
  OSTREL_TRY_VOID(validate_spatial_regression_model(*model));
  return std::move(*model);
}

// Reading and parsing are kept apart so that the same checks apply to text from a file and text
// from memory.
SpatialResult<SpatialRegressionModel> load_spatial_regression_model(std::string_view path) {
  // The file is read as text: bytes that are not UTF-8 are an I/O failure.
  auto text = common::read_text_file(path);
  if (!text) return std::unexpected(SpatialError::io(text.error().display()));
  return read_spatial_regression_model(*text);
}

namespace {

// An empty vector counts as finite.
bool sreg_all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}
// An absent value passes; a present one must be finite.
bool sreg_absent_or_finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }
// Effects must be present, hold exactly k values and all be finite.
bool sreg_effects_fit(const std::optional<std::vector<double>>& e, std::size_t k) {
  return e && e->size() == k && sreg_all_finite(*e);
}

}  // namespace

// Checks run in stages (numbers, dimensions, kind, diagnostics, backend), and the first failing
// stage decides the message.
SpatialResult<void> validate_spatial_regression_model(const SpatialRegressionModel& m) {
  using K = SpatialModelKind;
  // Durbin coefficients, fitted values and residuals may be empty here; only an empty coefficient
  // vector is refused at this stage.
  if (m.coefficients.empty() || !std::isfinite(m.intercept) || !sreg_all_finite(m.coefficients) ||
      !sreg_all_finite(m.durbin_coefficients) || !sreg_all_finite(m.fitted_values) || !sreg_all_finite(m.residuals) ||
      !sreg_absent_or_finite(m.rho) || !sreg_absent_or_finite(m.lambda))
    return spatial_invalid("serialized spatial regression model contains invalid numeric state");

  const auto& d = m.diagnostics;
  const std::size_t k = m.coefficients.size();
  // Example: k = 3 coefficients and 10 fitted values need 10 residuals, n_samples 10, n_features
  // 3, and Durbin coefficients either empty or of length 3.
  if (m.fitted_values.empty() || m.residuals.size() != m.fitted_values.size() ||
      d.n_samples != m.fitted_values.size() || d.n_features != k ||
      (!m.durbin_coefficients.empty() && m.durbin_coefficients.size() != k))
    return spatial_invalid("serialized spatial regression model has inconsistent dimensions");

  const bool durbin = !m.durbin_coefficients.empty();
  bool kind_ok = false;
  // Lag and two-stage need rho alone, error needs lambda alone, Durbin needs rho with k Durbin
  // coefficients, and OLS needs none of them.
  switch (m.kind) {
    case K::Ols: kind_ok = !durbin && !m.rho && !m.lambda; break;
    case K::SpatialLag: kind_ok = !durbin && m.rho && !m.lambda; break;
    case K::SpatialError: kind_ok = !durbin && !m.rho && m.lambda; break;
    case K::SpatialDurbin: kind_ok = m.durbin_coefficients.size() == k && m.rho && !m.lambda; break;
    case K::SpatialTwoStageLeastSquares: kind_ok = !durbin && m.rho && !m.lambda; break;
  }
  if (!kind_ok) return spatial_invalid("serialized spatial regression model kind does not match its parameters");

  const bool two_stage = m.kind == K::SpatialTwoStageLeastSquares;
  // The two-stage kind carries no likelihood, AIC or BIC; every other kind must carry all three.
  const bool criteria_ok = two_stage ? (!d.log_likelihood && !d.aic && !d.bic)
                                     : (d.log_likelihood && d.aic && d.bic);
  // With rho, all three effects vectors must fit k and the diagnostics' rho must equal the model's
  // exactly; without it, no effects and no diagnostic rho may be stored.
  const bool effects_ok =
      m.rho ? (sreg_effects_fit(d.direct_effects, k) && sreg_effects_fit(d.indirect_effects, k) &&
               sreg_effects_fit(d.total_effects, k) && d.rho && *d.rho == *m.rho)
            : (!d.direct_effects && !d.indirect_effects && !d.total_effects && !d.rho);
  const bool lambda_ok = m.lambda ? (d.lambda && *d.lambda == *m.lambda) : !d.lambda;
  const bool values_ok = std::isfinite(d.residual_morans_i) && std::isfinite(d.sigma2) && d.sigma2 >= 0.0 &&
                         sreg_absent_or_finite(d.log_likelihood) && sreg_absent_or_finite(d.aic) &&
                         sreg_absent_or_finite(d.bic);
  if (!criteria_ok || !effects_ok || !lambda_ok || !values_ok)
    return spatial_invalid("serialized spatial regression model has inconsistent diagnostics");

  // The backend names pass the check a fit's selection passes: the
  // requested one parses as a compute backend ("auto" included), the
  // selected one is a backend itself.
  const auto& backend = m.backend;
  // Both names must parse as compute backends, so "auto" passes for the requested name.
  for (const std::string* name : {&backend.requested, &backend.selected}) {
    auto parsed = accelerator::parse_compute_backend(*name);
    if (!parsed) return std::unexpected(SpatialError::accelerator(parsed.error().display()));
  }
  // The selected name must also be a known backend name.
  if (!accelerator::is_known_backend_name(backend.selected))
    return spatial_invalid(fmt::format("serialized spatial regression model selects no compute backend: {}",
                                       backend.selected));
  return {};
}

// Compact layout, unlike the pretty layout of the saved model.
SpatialResult<std::string> write_spatial_diagnostics_json(const SpatialDiagnostics& diagnostics) {
  return json::to_text(diagnostics, json::Layout::Compact);
}

}  // namespace ostrel::spatial
