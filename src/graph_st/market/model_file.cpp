/*
 * Describes the market forecaster's records to the shared JSON layer and wraps text and file round
 * trips around them. Each json_record overload builds its field table once, in a function-local
 * static, under the model number family, which refuses non-finite values. Writing runs model to
 * market_structure_to_json (its text sized from value_count) and then to the atomic file writer.
 * Reading runs file to text, then parse_graph_artifact_text, then check_market_structure_record,
 * so a loaded model has passed both the JSON shape checks and the per-lane, weekday and time-step
 * length checks. Failures come back as GraphForecastError: io for the file, serialization for the
 * text.
 */
#include "graph_st/market/model_file.hpp"

#include <fmt/core.h>

#include <set>
#include <string_view>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "graph_st/io/records.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// The graph model files' number style: shortest floats with a signed
// exponent, and a NaN or infinity refused by the checked writer (naming the
// member) rather than written as a null that no reader accepts. Counts name
// themselves "usize" in messages.
constexpr json::Family kModelFamily{.u64_word = "usize",
                                    .numbers = {.signed_exponent = true, .finite_only = true}};

// Wraps a message as a serialization error; the std::unexpected converts into any GraphResult, so
// both the void checks below and the typed results can return it directly.
std::unexpected<GraphForecastError> refuse(std::string text) {
  return std::unexpected(GraphForecastError::serialization(std::move(text)));
}

// Refuses when the list length differs from `expected`, naming the member, the actual length, the
// wording of what was expected and its number, e.g. "`primary_means` holds 3 entries, expected one
// per lane of `lane_ids` (4)". Any container with size() works.
template <class V>
GraphResult<void> check_count(const V& list, std::string_view member, std::size_t expected,
                              std::string_view expected_text) {
  if (list.size() != expected)
    return refuse(fmt::format("`{}` holds {} entries, expected {} ({})", member, list.size(), expected_text,
                              expected));
  return {};
}

// One entry per lane of `lane_ids`.
template <class V>
GraphResult<void> check_lanes(const V& list, std::string_view member, std::size_t lanes) {
  return check_count(list, member, lanes, "one per lane of `lane_ids`");
}

// Every row holds one entry per lane.
template <class Rows>
GraphResult<void> check_lane_rows(const Rows& rows, std::string_view member, std::size_t lanes) {
  // Stops at the first row of the wrong width and reports its index, so a record with several bad
  // rows names only the lowest one; an empty list of rows passes.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].size() != lanes)
      return refuse(fmt::format("`{}` row {} holds {} entries, expected one per lane of `lane_ids` ({})", member, i,
                                rows[i].size(), lanes));
  return {};
}

// A rough count of the numbers a record holds, to size the text once.
std::size_t value_count(const MarketStructureForecaster& m) {
  // Counts one per inner list plus each of its entries, so a 3 x 4 table gives 3 + 12 = 15.
  const auto rows = [](const auto& r) {
    std::size_t n = r.size();
    for (const auto& x : r) n += x.size();
    return n;
  };
  // Lane ids add a flat ten per lane and each relationship twenty-four, an allowance for their
  // strings and fields rather than a count of numbers.
  std::size_t n = rows(m.primary_history) + rows(m.secondary_history) + rows(m.weekly_primary) +
                  rows(m.weekly_secondary) + rows(m.neural_embeddings) + 10 * m.lane_ids.size();
  for (const auto& lane : m.relationships) n += 24 * lane.size();
  // A boolean of the mask takes at most six characters with its comma.
  n += rows(m.primary_observed) / 4;
  return n;
}

}  // namespace

const json::RecordDesc& json_record(const MarketStructureConfig*) {
  using R = MarketStructureConfig;
  // Built on the first call and reused afterwards; C++ initialises a function-local static once
  // even under concurrent first calls. Fields are written in the order listed, and only `backend`
  // is marked defaulted here.
  static const auto d = json::record<R>("MarketStructureConfig",
                                        {
                                            // A text without it was written for the CPU.
                                            json::field(&R::backend, "backend").defaulted(),
                                            json::field(&R::top_k, "top_k"),
                                            json::field(&R::neural_hidden_dim, "neural_hidden_dim"),
                                            json::field(&R::neural_epochs, "neural_epochs"),
                                            json::field(&R::head_epochs, "head_epochs"),
                                            json::field(&R::head_learning_rate, "head_learning_rate"),
                                            json::field(&R::huber_delta, "huber_delta"),
                                            json::field(&R::quantile_levels, "quantile_levels"),
                                            json::field(&R::graph_strength, "graph_strength"),
                                            json::field(&R::local_strength, "local_strength"),
                                            json::field(&R::correlation_floor, "correlation_floor"),
                                            json::field(&R::shift_zscore, "shift_zscore"),
                                            json::field(&R::calibrate_intervals, "calibrate_intervals"),
                                        },
                                        kModelFamily);
  return d;
}

const json::RecordDesc& json_record(const JointMarketHeads*) {
  using R = JointMarketHeads;
  static const auto d = json::record<R>("JointMarketHeads",
                                        {
                                            json::field(&R::primary_huber, "primary_huber"),
                                            json::field(&R::secondary_huber, "secondary_huber"),
                                            json::field(&R::primary_quantiles, "primary_quantiles"),
                                            json::field(&R::secondary_quantiles, "secondary_quantiles"),
                                        },
                                        kModelFamily);
  return d;
}

const json::RecordDesc& json_record(const ExpertShiftCalibration*) {
  using R = ExpertShiftCalibration;
  static const auto d = json::record<R>("ExpertShiftCalibration",
                                        {
                                            json::field(&R::market, "market"),
                                            json::field(&R::local_or_mix, "local_or_mix"),
                                            json::field(&R::no_shift, "no_shift"),
                                        },
                                        kModelFamily);
  return d;
}

// Members are written in this order. Only `origin_ids`, `destination_ids` and `coordinates` are
// marked defaulted; the nested config, heads and calibration use the describers above.
const json::RecordDesc& json_record(const MarketStructureForecaster*) {
  using R = MarketStructureForecaster;
  static const auto d = json::record<R>(
      "MarketStructureForecaster",
      {
          json::field(&R::config, "config"),
          json::field(&R::lane_ids, "lane_ids"),
          json::field(&R::origin_ids, "origin_ids").defaulted(),
          json::field(&R::destination_ids, "destination_ids").defaulted(),
          json::field(&R::coordinates, "coordinates").defaulted(),
          json::field(&R::hierarchy_groups, "hierarchy_groups"),
          json::field(&R::timestamps, "timestamps"),
          json::field(&R::frequency, "frequency"),
          json::field(&R::relationships, "relationships"),
          json::field(&R::target_names, "target_names"),
          json::field(&R::primary_means, "primary_means"),
          json::field(&R::secondary_means, "secondary_means"),
          json::field(&R::primary_scales, "primary_scales"),
          json::field(&R::primary_interval_radii, "primary_interval_radii"),
          json::field(&R::interval_calibration_multiplier, "interval_calibration_multiplier"),
          json::field(&R::secondary_scales, "secondary_scales"),
          json::field(&R::weekly_primary, "weekly_primary"),
          json::field(&R::weekly_secondary, "weekly_secondary"),
          json::field(&R::primary_calendar_weights, "primary_calendar_weights"),
          json::field(&R::secondary_calendar_weights, "secondary_calendar_weights"),
          json::field(&R::primary_history, "primary_history"),
          json::field(&R::primary_observed, "primary_observed"),
          json::field(&R::secondary_history, "secondary_history"),
          json::field(&R::calendar_width, "calendar_width"),
          json::field(&R::last_calendar, "last_calendar"),
          json::field(&R::mix_coefficients, "mix_coefficients"),
          json::field(&R::cross_target_couplings, "cross_target_couplings"),
          json::field(&R::last_mix, "last_mix"),
          json::field(&R::neural_embeddings, "neural_embeddings"),
          json::field(&R::joint_heads, "joint_heads"),
          json::field(&R::expert_shift_calibration, "expert_shift_calibration"),
          json::field(&R::expert_labels, "expert_labels"),
      },
      kModelFamily);
  return d;
}

// Checks lengths only, never values, and returns at the first mismatch in this order:
// relationships, per-lane vectors, weekly tables, histories, mixes, then heads. For example, with
// 4 lanes and 30 timestamps, primary_history and primary_observed must each be 30 rows of 4.
GraphResult<void> check_market_structure_record(const MarketStructureForecaster& m) {
  const std::size_t lanes = m.lane_ids.size();
  if (lanes == 0) return {};  // unfitted: nothing indexes the fitted members

  OSTREL_TRY_VOID(check_lanes(m.relationships, "relationships", lanes));
  // A fit relates known lanes only; a name that is none of them was edited.
  const std::set<std::string_view> known(m.lane_ids.begin(), m.lane_ids.end());
  for (std::size_t l = 0; l < lanes; ++l)
    for (std::size_t k = 0; k < m.relationships[l].size(); ++k) {
      const MarketRelationship& r = m.relationships[l][k];
      // Both ends of every relationship are checked, source first, so an unknown source is
      // reported even when the target is also unknown.
      for (const std::string* id : {&r.source_lane_id, &r.target_lane_id})
        if (!known.contains(*id))
          return refuse(fmt::format("`relationships[{}][{}]` names lane \"{}\", which is not in `lane_ids`", l, k,
                                    *id));
    }
  OSTREL_TRY_VOID(check_lanes(m.primary_means, "primary_means", lanes));
  OSTREL_TRY_VOID(check_lanes(m.secondary_means, "secondary_means", lanes));
  OSTREL_TRY_VOID(check_lanes(m.primary_scales, "primary_scales", lanes));
  OSTREL_TRY_VOID(check_lanes(m.primary_interval_radii, "primary_interval_radii", lanes));
  OSTREL_TRY_VOID(check_lanes(m.secondary_scales, "secondary_scales", lanes));
  // Each weekly table needs 7 rows, one per weekday slot, each one entry per lane. The member name
  // is chosen by address so that the message names the right table.
  for (const auto* weekly : {&m.weekly_primary, &m.weekly_secondary}) {
    const char* name = weekly == &m.weekly_primary ? "weekly_primary" : "weekly_secondary";
    OSTREL_TRY_VOID(check_count(*weekly, name, 7, "one row per weekday slot"));
    OSTREL_TRY_VOID(check_lane_rows(*weekly, name, lanes));
  }

  // A fitted record must hold at least one time step; the history and its observed mask must then
  // match `timestamps` row for row.
  const std::size_t steps = m.timestamps.size();
  if (steps == 0) return refuse("`timestamps` is empty, expected the fitted time steps");
  OSTREL_TRY_VOID(check_count(m.primary_history, "primary_history", steps, "one row per entry of `timestamps`"));
  OSTREL_TRY_VOID(check_lane_rows(m.primary_history, "primary_history", lanes));
  OSTREL_TRY_VOID(check_count(m.primary_observed, "primary_observed", steps, "one row per entry of `timestamps`"));
  OSTREL_TRY_VOID(check_lane_rows(m.primary_observed, "primary_observed", lanes));
  // The secondary history is not tied to `timestamps`. It only has to be non-empty with lane-wide
  // rows, because prediction seeds from its last row.
  if (m.secondary_history.empty()) return refuse("`secondary_history` is empty, expected the fitted rows");
  OSTREL_TRY_VOID(check_lane_rows(m.secondary_history, "secondary_history", lanes));

  OSTREL_TRY_VOID(check_lanes(m.mix_coefficients, "mix_coefficients", lanes));
  OSTREL_TRY_VOID(check_lanes(m.cross_target_couplings, "cross_target_couplings", lanes));
  // `last_mix` and `neural_embeddings` are optional: an absent mix or an empty embeddings list
  // skips its check.
  if (m.last_mix) OSTREL_TRY_VOID(check_lanes(*m.last_mix, "last_mix", lanes));
  if (!m.neural_embeddings.empty()) OSTREL_TRY_VOID(check_lanes(m.neural_embeddings, "neural_embeddings", lanes));

  if (m.joint_heads) {
    const JointMarketHeads& h = *m.joint_heads;
    // The length of `primary_huber` sets the feature width that every other head must share.
    const std::size_t width = h.primary_huber.size();
    const std::size_t levels = m.config.quantile_levels.size();
    const auto same_width = [&](const std::vector<double>& head, std::string_view name) -> GraphResult<void> {
      if (head.size() != width)
        return refuse(fmt::format("`{}` holds {} weights, expected the length of `joint_heads.primary_huber` ({})",
                                  name, head.size(), width));
      return {};
    };
    OSTREL_TRY_VOID(same_width(h.secondary_huber, "joint_heads.secondary_huber"));
    for (const auto* quantiles : {&h.primary_quantiles, &h.secondary_quantiles}) {
      const std::string name =
          quantiles == &h.primary_quantiles ? "joint_heads.primary_quantiles" : "joint_heads.secondary_quantiles";
      // With levels {0.05, 0.5, 0.95}, each quantile list needs 3 rows, each as long as
      // `primary_huber`.
      OSTREL_TRY_VOID(check_count(*quantiles, name, levels, "one row per level of `config.quantile_levels`"));
      for (std::size_t k = 0; k < quantiles->size(); ++k)
        OSTREL_TRY_VOID(same_width((*quantiles)[k], fmt::format("{}[{}]", name, k)));
    }
  }
  return {};
}

GraphResult<std::string> market_structure_to_json(const MarketStructureForecaster& model) {
  // The size hint is 4096 plus 25 bytes per estimated number, e.g. 1000 values give 29096. Under
  // kModelFamily, the checked writer refuses NaN and infinity and names the member.
  auto text = json::to_text_checked(model, json::Layout::Compact, 4096 + 25 * value_count(model));
  if (!text) return std::unexpected(GraphForecastError::serialization(text.error()));
  return std::move(*text);
}

GraphResult<MarketStructureForecaster> market_structure_from_json(std::string_view text) {
  // Malformed JSON or wrong JSON shapes come back as serialization, and only a record that parsed
  // goes on to the length checks.
  auto model = parse_graph_artifact_text<MarketStructureForecaster>(text);
  if (!model) return std::unexpected(GraphForecastError::serialization(model.error()));
  OSTREL_TRY_VOID(check_market_structure_record(*model));
  return std::move(*model);
}

GraphResult<void> save_market_structure(const MarketStructureForecaster& model, std::string_view path) {
  // Serialises before touching the file, so a model that cannot be written leaves the path as it
  // was.
  OSTREL_TRY(std::string text, market_structure_to_json(model));
  // A failed write is reported as io, kept apart from the serialization errors of the step above.
  if (auto ok = common::write_file_atomic(path, text); !ok) return std::unexpected(GraphForecastError::io(ok.error()));
  return {};
}

GraphResult<MarketStructureForecaster> load_market_structure(std::string_view path) {
  auto text = common::read_text_file(path);
  // Only a failed read maps to io; everything after it, including the shape checks, is
  // market_structure_from_json.
  if (!text) return std::unexpected(GraphForecastError::io(text.error()));
  return market_structure_from_json(*text);
}

}  // namespace ostrel::graph_st
