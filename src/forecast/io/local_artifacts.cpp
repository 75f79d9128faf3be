// Record declarations and entry points of the naive forecaster files.
#include "forecast/io/local_artifacts.hpp"

#include "common/json/json.hpp"
#include "forecast/io/records.hpp"

namespace ostrel::forecast {

namespace {
// One family shared by all three records below, so the plain and the seasonal files encode their
// numbers by the same rules.
constexpr json::Family kLocalArtifactFamily{.f64 = json::NullAsNaN, .u64_word = "u64"};

// Every parse failure becomes a serialization error carrying the JSON error's display text.
boosting::CoreError artifact_error(const json::JsonError& e) { return boosting::CoreError::serialization(e.display()); }
}  // namespace

const json::RecordDesc& json_record(const FittedLocalState*) {
  using R = FittedLocalState;
  // Function-local static: the descriptor is built on first use only, and the language runs that
  // initialisation once even across threads.
  static const auto d = json::record<R>("FittedLocalState",
                                        {
                                            json::field(&R::frame, "frame"),
                                            json::field(&R::history_by_series, "history_by_series"),
                                            json::field(&R::anchor_timestamp_by_series, "anchor_timestamp_by_series"),
                                        },
                                        kLocalArtifactFamily);
  return d;
}

const json::RecordDesc& json_record(const NaiveForecasterArtifact*) {
  using R = NaiveForecasterArtifact;
  static const auto d =
      json::record<R>("NaiveForecaster", {json::field(&R::fitted, "fitted")}, kLocalArtifactFamily);
  return d;
}

const json::RecordDesc& json_record(const SeasonalNaiveForecasterArtifact*) {
  using R = SeasonalNaiveForecasterArtifact;
  static const auto d = json::record<R>("SeasonalNaiveForecaster",
                                        {
                                            json::field(&R::season_length, "season_length"),
                                            json::field(&R::fitted, "fitted"),
                                        },
                                        kLocalArtifactFamily);
  return d;
}

// Only the fitted state is stored for the plain model; the seasonal file adds the season length.
std::string serialize_naive_forecaster(const NaiveForecaster& model) {
  return json::to_text(NaiveForecasterArtifact{model.fitted()});
}

std::string serialize_seasonal_naive_forecaster(const SeasonalNaiveForecaster& model) {
  return json::to_text(SeasonalNaiveForecasterArtifact{model.season_length(), model.fitted()});
}

boosting::CoreResult<NaiveForecaster> deserialize_naive_forecaster(std::string_view text) {
  auto stored = json::from_text<NaiveForecasterArtifact>(text);
  if (!stored) return std::unexpected(artifact_error(stored.error()));
  // Any error from from_state is returned unchanged rather than wrapped as a serialization error.
  auto model = NaiveForecaster::from_state(std::move(stored->fitted));
  if (!model) return std::unexpected(std::move(model.error()));
  return std::move(*model);
}

boosting::CoreResult<SeasonalNaiveForecaster> deserialize_seasonal_naive_forecaster(std::string_view text) {
  auto stored = json::from_text<SeasonalNaiveForecasterArtifact>(text);
  if (!stored) return std::unexpected(artifact_error(stored.error()));
  // The season length is read from its own member and passed beside the fitted state.
  auto model = SeasonalNaiveForecaster::from_state(stored->season_length, std::move(stored->fitted));
  if (!model) return std::unexpected(std::move(model.error()));
  return std::move(*model);
}

}  // namespace ostrel::forecast

OSTREL_JSON_INSTANTIATE(ostrel::forecast::NaiveForecasterArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::SeasonalNaiveForecasterArtifact);
