// The record declarations of the forecast data types and the compact
// writers built on them.
#include "forecast/io/records.hpp"

#include "common/json/json.hpp"

namespace ostrel::forecast {

namespace {
// Missing targets and covariates are NaN in memory and null in JSON; every
// frame reader (a frame on its own or inside a fitted state) reads null back
// as NaN, so a frame built with missing values allowed loads again.
constexpr json::Family kForecastFamily{.f64 = json::NullAsNaN, .u64_word = "u64"};
// Result values are finite by construction: null stays a type error there.
constexpr json::Family kResultFamily{.u64_word = "u64"};

// Covariate maps whose values read null as NaN.
void covariates_read(json::Reader& r, void* p, const char* word) {
  // Reads a JSON object of covariate names to numbers into the Covariates map behind p, sending
  // each value through the null-as-NaN double reader, so a null covariate comes back as NaN rather
  // than failing as a type error.
  auto& out = *static_cast<Covariates*>(p);
  // A negative peek means the text has ended, and that case gets the end-of-input message instead
  // of the message about expecting a map.
  int c = r.peek_ws();
  if (c != '{') {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    r.invalid_type("a map");
  }
  // enter and leave bracket the whole object, and advance consumes the '{' that was only peeked
  // above.
  r.enter();
  r.advance();
  // Clearing first means a read into a reused Covariates holds only this object's entries and
  // nothing left from before.
  out.clear();
  const json::TypeOps& value_ops = json::null_as_nan_f64_ops();
  // first is passed to map_next on every turn so that it can tell the opening member from the ones
  // after a comma.
  bool first = true;
  std::string_view key;
  while (r.map_next(first, key)) {
    // The key is copied into an owned string before the colon and the value are read, because the
    // map stores it.
    std::string name(key);
    r.object_colon();
    double v = 0.0;
    value_ops.read(r, &v, word);
    // If a key reaches this point twice, insert_or_assign keeps the later value, so "a":1 followed
    // by "a":2 leaves a = 2.
    out.insert_or_assign(std::move(name), v);
  }
  r.map_end();
  r.leave();
}
// Does the same job as covariates_read but works from a value tree. A non-object is refused with
// the same "expected a map" wording, and each member value is converted by the null-as-NaN reader.
void covariates_from_value(const json::Value& v, void* p, const char* word) {
  if (!v.is_object()) json::throw_bare("invalid type: " + v.unexpected() + ", expected a map");
  auto& out = *static_cast<Covariates*>(p);
  // Cleared for the same reason as in covariates_read, so only this object's members remain.
  out.clear();
  const json::TypeOps& value_ops = json::null_as_nan_f64_ops();
  for (const auto& [k, e] : v.as_object()) {
    double x = 0.0;
    value_ops.from_value(e, &x, word);
    // A member name met twice ends with its last value, as in the text reader.
    out.insert_or_assign(k, x);
  }
}
// Writing needs no special handling, so the plain Covariates operations are reused for both text
// and tree output.
void covariates_write(json::Writer& w, const void* p) { json::ops<Covariates>().write(w, p); }
json::Value covariates_to_value(const void* p) { return json::ops<Covariates>().to_value(p); }
// The map counts as empty when it has no entries. It is never reported as none, because a map has
// no null state apart from being empty.
bool covariates_empty(const void* p) { return static_cast<const Covariates*>(p)->empty(); }
bool covariates_none(const void*) { return false; }

// The six hooks are given in the positions TypeOps takes them: read text, read tree, write text,
// write tree, none test, empty test.
const json::TypeOps kCovariateOps{&covariates_read,     &covariates_from_value, &covariates_write,
                                  &covariates_to_value, &covariates_none,       &covariates_empty};
}  // namespace

// Each descriptor here is built once, as a function-local static on first call, and every later
// call returns the same reference.
const json::EnumDesc& json_enum(const Frequency*) {
  using E = Frequency;
  // A Frequency is written as one of these three lowercase words.
  static const auto d =
      json::unit_enum<E>("Frequency", {{E::Hourly, "hourly"}, {E::Daily, "daily"}, {E::Weekly, "weekly"}});
  return d;
}

const json::RecordDesc& json_record(const ForecastRow*) {
  using R = ForecastRow;
  // covariates is the only field handled through kCovariateOps, which makes its null values read
  // back as NaN. Marked defaulted, it may be missing from a row's text.
  static const auto d = json::record<R>("ForecastRow",
                                        {
                                            json::field(&R::series_id, "series_id"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::target, "target"),
                                            json::field(&R::covariates, "covariates").via(kCovariateOps).defaulted(),
                                        },
                                        kForecastFamily);
  // The returned descriptor lives for the rest of the program, so callers may keep the reference.
  return d;
}

const json::RecordDesc& json_record(const ForecastFrameMetadata*) {
  using R = ForecastFrameMetadata;
  // The three allow_* flags default to false, so a metadata object written without them reads back
  // with all three turned off.
  static const auto d = json::record<R>("ForecastFrameMetadata",
                                        {
                                            json::field(&R::timestamp_col, "timestamp_col"),
                                            json::field(&R::target_col, "target_col"),
                                            json::field(&R::series_id_col, "series_id_col"),
                                            json::field(&R::static_covariates, "static_covariates"),
                                            json::field(&R::known_future_covariates, "known_future_covariates"),
                                            json::field(&R::historical_covariates, "historical_covariates"),
                                            json::field(&R::allow_irregular, "allow_irregular").defaulted(false),
                                            json::field(&R::allow_missing_targets, "allow_missing_targets").defaulted(false),
                                            json::field(&R::allow_missing_covariates, "allow_missing_covariates").defaulted(false),
                                        },
                                        kForecastFamily);
  // The covariate name lists and column names have no default and must be present.
  return d;
}

const json::RecordDesc& json_record(const ForecastFrame*) {
  using R = ForecastFrame;
  // rows, frequency and metadata are read through the ForecastRow, Frequency and
  // ForecastFrameMetadata descriptors above. kForecastFamily lets null targets inside rows come
  // back as NaN.
  static const auto d = json::record<R>("ForecastFrame",
                                        {
                                            json::field(&R::rows, "rows"),
                                            json::field(&R::frequency, "frequency"),
                                            json::field(&R::metadata, "metadata"),
                                        },
                                        kForecastFamily);
  return d;
}

const json::RecordDesc& json_record(const ForecastPrediction*) {
  using R = ForecastPrediction;
  // Result records use kResultFamily, so a null mean is refused as a type error on reading and not
  // turned into NaN.
  static const auto d = json::record<R>("ForecastPrediction",
                                        {
                                            json::field(&R::series_id, "series_id"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::model, "model"),
                                            json::field(&R::mean, "mean"),
                                        },
                                        kResultFamily);
  return d;
}

const json::RecordDesc& json_record(const ForecastIntervalPrediction*) {
  using R = ForecastIntervalPrediction;
  // Unlike the detail record below, every field of an interval is required, including level, lower
  // and upper.
  static const auto d = json::record<R>("ForecastIntervalPrediction",
                                        {
                                            json::field(&R::series_id, "series_id"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::model, "model"),
                                            json::field(&R::level, "level"),
                                            json::field(&R::lower, "lower"),
                                            json::field(&R::upper, "upper"),
                                        },
                                        kResultFamily);
  return d;
}

const json::RecordDesc& json_record(const ForecastPredictionDetail*) {
  using R = ForecastPredictionDetail;
  // Every field after model is defaulted, so a detail that carries only its four key fields still
  // reads.
  static const auto d =
      json::record<R>("ForecastPredictionDetail",
                      {
                          json::field(&R::series_id, "series_id"),
                          json::field(&R::timestamp, "timestamp"),
                          json::field(&R::horizon, "horizon"),
                          json::field(&R::model, "model"),
                          json::field(&R::base_mean, "base_mean").defaulted(),
                          json::field(&R::spatial_correction, "spatial_correction").defaulted(),
                          json::field(&R::kriging_variance, "kriging_variance").defaulted(),
                          json::field(&R::selected_neighbors, "selected_neighbors").defaulted(),
                          json::field(&R::component_decomposition, "component_decomposition").defaulted(),
                          json::field(&R::metadata, "metadata").defaulted(),
                      },
                      kResultFamily);
  // Defaulted here means that absent optionals, an empty neighbour list or missing metadata read
  // back as their default values.
  return d;
}

const json::RecordDesc& json_record(const ForecastResult*) {
  using R = ForecastResult;
  // Only predictions is required. intervals and details may be left out, and they read as empty.
  static const auto d = json::record<R>("ForecastResult",
                                        {
                                            json::field(&R::predictions, "predictions"),
                                            json::field(&R::intervals, "intervals").defaulted(),
                                            json::field(&R::details, "details").defaulted(),
                                        },
                                        kResultFamily);
  // This struct form is the one that result_json.cpp falls back to when a top-level object has no
  // records array.
  return d;
}

const json::RecordDesc& json_record(const ForecastFoldMetadata*) {
  using R = ForecastFoldMetadata;
  // The fold counts and sizes are all required, and the record has no defaulted member.
  static const auto d = json::record<R>("ForecastFoldMetadata",
                                        {
                                            json::field(&R::origin_timestamp, "origin_timestamp"),
                                            json::field(&R::train_size, "train_size"),
                                            json::field(&R::validation_size, "validation_size"),
                                            json::field(&R::train_timestamp_count, "train_timestamp_count"),
                                            json::field(&R::validation_timestamp_count, "validation_timestamp_count"),
                                            json::field(&R::series_count, "series_count"),
                                        },
                                        kForecastFamily);
  return d;
}

const json::RecordDesc& json_record(const ForecastFold*) {
  using R = ForecastFold;
  // Every member is required, including the nested metadata, which goes through the
  // ForecastFoldMetadata descriptor.
  static const auto d = json::record<R>("ForecastFold",
                                        {
                                            json::field(&R::fold_id, "fold_id"),
                                            json::field(&R::train_indices, "train_indices"),
                                            json::field(&R::validation_indices, "validation_indices"),
                                            json::field(&R::train_start, "train_start"),
                                            json::field(&R::train_end, "train_end"),
                                            json::field(&R::validation_start, "validation_start"),
                                            json::field(&R::validation_end, "validation_end"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::step, "step"),
                                            json::field(&R::metadata, "metadata"),
                                        },
                                        kForecastFamily);
  return d;
}

const json::RecordDesc& json_record(const ForecastMetricSet*) {
  using R = ForecastMetricSet;
  // Metric values use kForecastFamily, so a metric written as null because it was non-finite reads
  // back as NaN and not as an error.
  static const auto d = json::record<R>("ForecastMetricSet",
                                        {
                                            json::field(&R::mae, "mae"),
                                            json::field(&R::rmse, "rmse"),
                                            json::field(&R::normalized_rmse, "normalized_rmse"),
                                            json::field(&R::wape, "wape"),
                                            json::field(&R::smape, "smape"),
                                            json::field(&R::bias, "bias"),
                                            json::field(&R::mase, "mase"),
                                        },
                                        kForecastFamily);
  return d;
}

const json::RecordDesc& json_record(const CompetitionMetricSet*) {
  using R = CompetitionMetricSet;
  // Uses the same family as ForecastMetricSet, so a ratio that was infinite or NaN is written null
  // and reads back as NaN.
  static const auto d = json::record<R>("CompetitionMetricSet",
                                        {
                                            json::field(&R::smape, "smape"),
                                            json::field(&R::mase, "mase"),
                                            json::field(&R::smape_ratio_to_baseline, "smape_ratio_to_baseline"),
                                            json::field(&R::mase_ratio_to_baseline, "mase_ratio_to_baseline"),
                                            json::field(&R::owa, "owa"),
                                        },
                                        kForecastFamily);
  return d;
}

const json::RecordDesc& json_record(const BacktestFoldResult*) {
  using R = BacktestFoldResult;
  // A fold result nests the fold, its metric set and its predictions, each read through its own
  // descriptor above.
  static const auto d = json::record<R>("BacktestFoldResult",
                                        {
                                            json::field(&R::fold, "fold"),
                                            json::field(&R::metrics, "metrics"),
                                            json::field(&R::predictions, "predictions"),
                                        },
                                        kForecastFamily);
  return d;
}

const json::RecordDesc& json_record(const BacktestResult*) {
  using R = BacktestResult;
  // folds and metrics are both required, so a backtest text without either is refused.
  static const auto d = json::record<R>("BacktestResult",
                                        {
                                            json::field(&R::folds, "folds"),
                                            json::field(&R::metrics, "metrics"),
                                        },
                                        kForecastFamily);
  return d;
}

// Each serializer writes compact text through the record descriptor of its argument's type.
std::string serialize_forecast_metric_set(const ForecastMetricSet& m) { return json::to_text(m); }
std::string serialize_competition_metrics(const CompetitionMetricSet& m) { return json::to_text(m); }
std::string serialize_forecast_fold(const ForecastFold& fold) { return json::to_text(fold); }
std::string serialize_forecast_fold_metadata(const ForecastFoldMetadata& metadata) { return json::to_text(metadata); }
std::string serialize_backtest_fold_result(const BacktestFoldResult& r) { return json::to_text(r); }
std::string serialize_backtest_result(const BacktestResult& r) { return json::to_text(r); }

}  // namespace ostrel::forecast

// These are the same eleven types that records.hpp declares with OSTREL_JSON_EXTERN, instantiated
// here once.
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastRow);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastFrameMetadata);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastFrame);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastPrediction);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastResult);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastFold);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastFoldMetadata);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::ForecastMetricSet);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::CompetitionMetricSet);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::BacktestFoldResult);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::BacktestResult);
