// The JSON declarations of the geo causal records.
#include "causal/records.hpp"

#include "common/json/json.hpp"

namespace ostrel::causal {

namespace json = common::json;

namespace {

// An adjacent pair is written as a three-element array [from, to, weight].
void edge_write(json::Writer& w, const SpatialWeightEdge& e) {
  // Writes the same form that edge_from_value accepts: a string, a string, then a number.
  w.begin_array();
  w.string(e.from);
  w.string(e.to);
  w.f64(e.weight);
  w.end_array();
}

// The value-tree counterpart of edge_write, with the same element order.
json::Value edge_to_value(const SpatialWeightEdge& e) {
  return json::Value::array({json::Value::string(e.from), json::Value::string(e.to), json::Value::number(e.weight)});
}

// Accepts only exactly three elements: two strings, then a number. The fields of e are assigned
// only after this shape test.
void edge_from_value(const json::Value& v, SpatialWeightEdge& e) {
  const auto& items = json::expect_array(v, "an array of length 3").as_array();
  if (items.size() != 3 || !items[0].is_string() || !items[1].is_string() || !items[2].is_number()) {
    json::throw_bare("invalid value: expected an array of length 3 of two strings and a number");
  }
  e.from = items[0].as_string();
  e.to = items[1].as_string();
  e.weight = items[2].as_f64();
}

void edge_read(json::Reader& r, SpatialWeightEdge& e) {
  json::Value v;
  // Reads into a generic value first, so streamed input and tree input share the one shape check
  // in edge_from_value.
  json::ops<json::Value>().read(r, &v, nullptr);
  edge_from_value(v, e);
}

}  // namespace

const json::TypeOps& json_codec(const SpatialWeightEdge*) {
  // Binds the four edge functions above as the codec for SpatialWeightEdge.
  return json::codec_ops<SpatialWeightEdge, &edge_read, &edge_from_value, &edge_write, &edge_to_value>();
}

const json::RecordDesc& json_record(const SyntheticDidSummary*) {
  using R = SyntheticDidSummary;
  // The descriptor is a function-local static, built on the first call and returned by reference
  // after that. The field order here is the member order of the written text.
  static const auto d = json::record<R>("SyntheticDidSummary", {
      json::field(&R::effect, "effect"),
      json::field(&R::treated_post_mean, "treated_post_mean"),
      json::field(&R::synthetic_post_mean, "synthetic_post_mean"),
      json::field(&R::pre_treated_mean, "pre_treated_mean"),
      json::field(&R::pre_synthetic_mean, "pre_synthetic_mean"),
      json::field(&R::unit_weights, "unit_weights"),
      json::field(&R::time_weights, "time_weights"),
      json::field(&R::placebo_estimates, "placebo_estimates"),
      json::field(&R::assumptions, "assumptions"),
      json::field(&R::warnings, "warnings"),
  });
  return d;
}

const json::RecordDesc& json_record(const GeoLiftDesignSummary*) {
  using R = GeoLiftDesignSummary;
  // Only the metadata field is marked skip_if_empty, so an empty metadata map drops that member
  // from design summaries.
  static const auto d = json::record<R>("GeoLiftDesignSummary", {
      json::field(&R::candidate_test_geos, "candidate_test_geos"),
      json::field(&R::balance_score, "balance_score"),
      json::field(&R::estimated_detectable_lift, "estimated_detectable_lift"),
      json::field(&R::placebo_estimates, "placebo_estimates"),
      json::field(&R::assumptions, "assumptions"),
      json::field(&R::warnings, "warnings"),
      json::field(&R::metadata, "metadata").skip_if_empty(),
  });
  return d;
}

const json::RecordDesc& json_record(const SpilloverDiagnostics*) {
  using R = SpilloverDiagnostics;
  static const auto d = json::record<R>("SpilloverDiagnostics", {
      json::field(&R::adjacent_treated_control_pairs, "adjacent_treated_control_pairs"),
      json::field(&R::min_treated_control_distance, "min_treated_control_distance"),
      json::field(&R::mean_treated_control_distance, "mean_treated_control_distance"),
      json::field(&R::treated_weight_exposure, "treated_weight_exposure"),
      json::field(&R::control_weight_exposure, "control_weight_exposure"),
      json::field(&R::warnings, "warnings"),
  });
  return d;
}

const json::RecordDesc& json_record(const RepresentationReport*) {
  using R = RepresentationReport;
  // Unlike in the design summary, metadata is always written here, even when it is empty.
  static const auto d = json::record<R>("RepresentationReport", {
      json::field(&R::transformed_features, "transformed_features"),
      json::field(&R::heldout_region, "heldout_region"),
      json::field(&R::raw_rmse, "raw_rmse"),
      json::field(&R::invariant_rmse, "invariant_rmse"),
      json::field(&R::improvement, "improvement"),
      json::field(&R::losses, "losses"),
      json::field(&R::warnings, "warnings"),
      json::field(&R::metadata, "metadata"),
  });
  return d;
}

std::string synthetic_did_summary_text(const SyntheticDidSummary& summary) {
  // Each text function fixes its own layout: the three summaries are written pretty, and the
  // representation report is written compact.
  return json::to_text(summary, json::Layout::Pretty);
}

std::string geo_lift_design_summary_json(const GeoLiftDesignSummary& summary) {
  return json::to_text(summary, json::Layout::Pretty);
}

std::string spillover_diagnostics_json(const SpilloverDiagnostics& diagnostics) {
  return json::to_text(diagnostics, json::Layout::Pretty);
}

std::string representation_report_text(const RepresentationReport& report) {
  return json::to_text(report, json::Layout::Compact);
}

common::Result<std::string, json::JsonError> with_backend_members(std::string_view summary_text,
                                                                 const accelerator::BackendSelection& selection) {
  // If the text does not parse, the parse error is returned unchanged through OSTREL_TRY.
  OSTREL_TRY(json::Value tree, json::parse_text(summary_text));
  // Arrays and scalars have no members to add to, so they are refused.
  if (!tree.is_object()) return std::unexpected(json::JsonError::bare("summary text is not a JSON object"));
  // The members are moved out of the parsed tree, which is not used again.
  std::vector<json::Value::Member> members = std::move(tree.as_object());
  // These are appended after the existing members so that, under the rule below, the new values
  // win over any old members with the same names.
  members.emplace_back("backend_requested", json::Value::string(selection.requested));
  members.emplace_back("backend_selected", json::Value::string(selection.selected));
  // Value::object orders the keys, and the later of two equal keys wins.
  return json::Value::object(std::move(members)).to_pretty();
}

}  // namespace ostrel::causal
