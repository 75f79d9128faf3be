/*
 * Writes and reads the piecewise-linear seasonal artifact. Writing builds ArtifactOut, a
 * write-only envelope whose model member points at the caller's forecaster so the forecaster is
 * not copied. It carries the same record name and key order as PiecewiseLinearSeasonalArtifact,
 * which loading reads. Both directions pass through check_forecaster; loading first rejects any
 * kind or schema version that differs from the constants.
 */
#include "forecast/pwlinear/artifact.hpp"

#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"
#include "common/json/json.hpp"
#include "forecast/pwlinear/check.hpp"
#include "forecast/pwlinear/records.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;

// The envelope as written: the model is referred to, not copied (a fitted
// state holds every series' covariance).
struct ModelRef {
  const PiecewiseLinearSeasonalForecaster* model = nullptr;
};
// ModelRef exists only to be written, so both read hooks fail at once if a reader ever meets one.
void model_ref_read(json::Reader& r, ModelRef&) { r.fail("a model reference is never read"); }
void model_ref_from_value(const json::Value&, ModelRef&) { json::throw_bare("a model reference is never read"); }
// Writing hands off to the forecaster's own codec through the held pointer; the envelope built in
// the writer below always sets it from the forecaster passed in.
void model_ref_write(json::Writer& w, const ModelRef& m) { json::ops<PiecewiseLinearSeasonalForecaster>().write(w, m.model); }
json::Value model_ref_to_value(const ModelRef& m) { return json::ops<PiecewiseLinearSeasonalForecaster>().to_value(m.model); }
// This overload links ModelRef into the JSON codec by pairing the four functions above.
const json::TypeOps& json_codec(const ModelRef*) {
  return json::codec_ops<ModelRef, &model_ref_read, &model_ref_from_value, &model_ref_write, &model_ref_to_value>();
}

struct ArtifactOut {
  std::string kind;
  std::uint32_t schema_version = 0;
  ModelRef model;
};
// The same keys, in the same order, as the artifact record.
const json::RecordDesc& json_record(const ArtifactOut*) {
  using R = ArtifactOut;
  static const auto d = json::record<R>("PiecewiseLinearSeasonalArtifact", {
                                                                              json::field(&R::kind, "kind"),
                                                                              json::field(&R::schema_version, "schema_version"),
                                                                              json::field(&R::model, "model"),
                                                                          });
  return d;
}

// What a loaded or saved forecaster must satisfy.
CoreResult<void> check_forecaster(const PiecewiseLinearSeasonalForecaster& f) {
  OSTREL_TRY_VOID(check_piecewise_linear_seasonal_config(f.config));
  // The fitted state is checked only when present, and always against the same configuration.
  if (f.fitted) OSTREL_TRY_VOID(validate_fitted_piecewise_linear_seasonal_state(f.config, *f.fitted));
  return {};
}

}  // namespace

std::string serialize_piecewise_linear_seasonal_config(const PiecewiseLinearSeasonalConfig& config) {
  return json::to_text(config, json::Layout::Compact);
}

CoreResult<std::string> piecewise_linear_seasonal_artifact_to_json(const PiecewiseLinearSeasonalForecaster& forecaster) {
  // The load checks run first, so no text is written that would not load.
  OSTREL_TRY_VOID(check_forecaster(forecaster));
  // The envelope borrows the forecaster, which stays alive until append_text has finished within
  // this call.
  const ArtifactOut out{std::string(kPiecewiseLinearSeasonalArtifactKind), kPiecewiseLinearSeasonalSchemaVersion,
                        ModelRef{&forecaster}};
  std::string text;
  json::append_text(text, out, json::Layout::Compact);
  return text;
}

CoreResult<PiecewiseLinearSeasonalForecaster> load_piecewise_linear_seasonal_artifact(std::string_view text) {
  auto read = json::from_text<PiecewiseLinearSeasonalArtifact>(text);
  if (!read) return invalid_input("failed to parse piecewise linear seasonal artifact: " + read.error().display());
  PiecewiseLinearSeasonalArtifact& artifact = *read;
  // Kind is tested before version, so text with both wrong reports the kind.
  if (artifact.kind != kPiecewiseLinearSeasonalArtifactKind)
    return invalid_input("unsupported piecewise linear seasonal artifact kind " + boosting::quoted_text(artifact.kind));
  if (artifact.schema_version != kPiecewiseLinearSeasonalSchemaVersion)
    return invalid_input(
        fmt::format("unsupported piecewise linear seasonal artifact schema_version {}", artifact.schema_version));
  OSTREL_TRY_VOID(check_forecaster(artifact.model));
  // The checked model is moved out of the parsed envelope, not copied.
  return std::move(artifact.model);
}

}  // namespace ostrel::forecast
