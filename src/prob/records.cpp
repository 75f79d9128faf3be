// Record declarations of the probabilistic library and its text entry points.
#include "prob/records.hpp"

#include <charconv>

#include "common/json/json.hpp"
#include "prob/diffusion.hpp"
#include "prob/flow_head.hpp"

namespace ostrel::prob {

namespace json = common::json;

namespace {

// Parses the whole key as an unsigned decimal. ok is false for an empty key, for trailing
// characters such as "12a", or for a value out of uint64 range. Leading zeros pass, so "007" and
// "7" name the same horizon.
std::uint64_t horizon_key(std::string_view text, bool& ok) {
  std::uint64_t h = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), h);
  ok = ec == std::errc() && end == text.data() + text.size() && !text.empty();
  return h;
}

void read_horizon_map(json::Reader& r, HorizonMap& m) {
  // A negative peek means the input has ended, and that is reported as EOF before any type
  // mismatch.
  const int c = r.peek_ws();
  if (c != '{') {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    r.invalid_type("a map");
  }
  // enter and advance step into the object past its opening brace; leave at the end pairs with
  // enter.
  r.enter();
  r.advance();
  // The map is emptied first, so reading replaces earlier contents instead of merging with them.
  m.clear();
  bool first = true;
  std::string_view key;
  while (r.map_next(first, key)) {
    bool ok = false;
    const std::uint64_t h = horizon_key(key, ok);
    // The key is validated before its colon and value are read.
    if (!ok) r.fail("horizon keys must be unsigned integers");
    r.object_colon();
    double v = 0.0;
    json::ops<double>().read(r, &v, nullptr);
    // A repeated horizon keeps the last value: {"7": 1, "007": 2} reads as horizon 7 -> 2.
    m.insert_or_assign(h, v);
  }
  r.map_end();
  r.leave();
}

// The DOM counterpart of read_horizon_map, with the same key rule; a non-object fails with the
// value's own description.
void horizon_map_from_value(const json::Value& v, HorizonMap& m) {
  if (!v.is_object()) json::throw_bare("invalid type: " + v.unexpected() + ", expected a map");
  m.clear();
  for (const auto& [key, item] : v.as_object()) {
    bool ok = false;
    const std::uint64_t h = horizon_key(key, ok);
    if (!ok) json::throw_bare("horizon keys must be unsigned integers");
    double d = 0.0;
    json::ops<double>().from_value(item, &d, nullptr);
    // Duplicates again resolve to the last one met while iterating the object.
    m.insert_or_assign(h, d);
  }
}

void write_horizon_map(json::Writer& w, const HorizonMap& m) {
  w.begin_object();
  for (const auto& [h, v] : m) {
    // Keys are written as decimal text, which horizon_key reads back to the same number.
    w.key(std::to_string(h));
    w.f64(v);
  }
  w.end_object();
}

json::Value horizon_map_to_value(const HorizonMap& m) {
  std::vector<json::Value::Member> members;
  members.reserve(m.size());
  // Members are built in the map's iteration order and handed over without reordering.
  for (const auto& [h, v] : m) members.emplace_back(std::to_string(h), json::Value::number(v));
  return json::Value::object_unsorted(std::move(members));
}

template <class T>
std::string compact_text(const T& x) {
  // 128 bytes are reserved up front; append_text grows the string if the record needs more.
  std::string out;
  out.reserve(128);
  json::append_text(out, x);
  return out;
}

}  // namespace

// The pointer argument is only a type tag that selects this overload. The four functions above
// become the map's stream reader, DOM reader, writer and DOM builder.
const json::TypeOps& json_codec(const HorizonMap*) {
  return json::codec_ops<HorizonMap, &read_horizon_map, &horizon_map_from_value, &write_horizon_map,
                         &horizon_map_to_value>();
}

const json::RecordDesc& json_record(const Histogram*) {
  using R = Histogram;
  // The descriptor is a function-local static, built once on the first call and shared by every
  // later call.
  static const auto d = json::record<R>("Histogram", {
                                                         json::field(&R::edges, "edges"),
                                                         json::field(&R::counts, "counts"),
                                                     });
  return d;
}

const json::RecordDesc& json_record(const ConformalBenchmarkReport*) {
  using R = ConformalBenchmarkReport;
  static const auto d = json::record<R>(
      "ConformalBenchmarkReport", {
                                      json::field(&R::coverage_by_horizon, "coverage_by_horizon"),
                                      json::field(&R::coverage_by_spatial_block, "coverage_by_spatial_block"),
                                      json::field(&R::width_by_horizon, "width_by_horizon"),
                                      json::field(&R::residual_morans_i_after_calibration,
                                                  "residual_morans_i_after_calibration"),
                                  });
  return d;
}

namespace {
// An artifact without `backend` reads as an explicit CPU request, with the
// backends available in this process.
json::FieldDesc cpu_when_missing(json::FieldDesc backend) {
  // Marks the field as having a default. When an artifact lacks it, set_default writes into the
  // field's storage, which dst points at as a BackendSelection.
  backend.has_default = true;
  backend.set_default = [](void* dst, const json::FieldDesc&) {
    // If the CPU selection cannot be resolved, a literal selection naming only cpu is used
    // instead. Both branches assign, so a missing backend never makes loading fail.
    auto cpu = accelerator::resolve_backend_selection("cpu");
    *static_cast<accelerator::BackendSelection*>(dst) =
        cpu ? std::move(*cpu) : accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
  };
  return backend;
}
}  // namespace

const json::RecordDesc& json_record(const ConditionalFlowDistributionHead*) {
  using R = ConditionalFlowDistributionHead;
  // Only backend gets a default here; it comes from cpu_when_missing.
  static const auto d = json::record<R>("ConditionalFlowDistributionHead",
                                        {
                                            json::field(&R::quantiles, "quantiles"),
                                            json::field(&R::sample_count, "sample_count"),
                                            json::field(&R::location_weights, "location_weights"),
                                            json::field(&R::scale_weights, "scale_weights"),
                                            json::field(&R::residual_scale, "residual_scale"),
                                            json::field(&R::metadata, "metadata"),
                                            cpu_when_missing(json::field(&R::backend, "backend")),
                                        });
  return d;
}

const json::RecordDesc& json_record(const ConditionalFlowPrediction*) {
  using R = ConditionalFlowPrediction;
  static const auto d = json::record<R>("ConditionalFlowPrediction",
                                        {
                                            json::field(&R::samples, "samples"),
                                            json::field(&R::log_likelihood, "log_likelihood"),
                                            json::field(&R::marginal_quantiles, "marginal_quantiles"),
                                            json::field(&R::joint_scenario_paths, "joint_scenario_paths"),
                                            json::field(&R::tail_risk_metrics, "tail_risk_metrics"),
                                            json::field(&R::metrics, "metrics"),
                                        });
  return d;
}

const json::RecordDesc& json_record(const DiffusionScenarioReport*) {
  using R = DiffusionScenarioReport;
  static const auto d = json::record<R>("DiffusionScenarioReport",
                                        {
                                            json::field(&R::scenarios, "scenarios"),
                                            json::field(&R::scenario_mean, "scenario_mean"),
                                            json::field(&R::scenario_variance, "scenario_variance"),
                                            json::field(&R::spatial_correlation, "spatial_correlation"),
                                            json::field(&R::point_forecast_comparison, "point_forecast_comparison"),
                                            json::field(&R::metadata, "metadata"),
                                        });
  return d;
}

// Each text entry point returns the compact JSON of one record, built by compact_text.
std::string histogram_json(const Histogram& histogram) { return compact_text(histogram); }
std::string group_radii_json(const GroupRadii& radii) { return compact_text(radii); }
std::string benchmark_report_json(const ConformalBenchmarkReport& report) { return compact_text(report); }

}  // namespace ostrel::prob
