// The records and struct forms of forecast results.
//
// Writing: every record's members are emitted in one precomputed ascending
// key order (the base, interval and detail keys sorted once), so no record
// is sorted on its own; records are written in parallel blocks, each block
// by its own pretty writer nested two levels deep, and the blocks joined in
// order.
//
// Reading: the top-level object is walked once. The members of a "records"
// array are read one value tree per record and turned into predictions and
// intervals as they come, so a large text never stands as one tree; the
// first refusal is kept while the walk goes on, so a syntax fault anywhere
// in the text is still the error reported, as it would be had the whole
// tree been built first. Any other top level is the struct form.
#include "forecast/io/result_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/json/json.hpp"
#include "common/json/number_format.hpp"
#include "common/pool.hpp"
#include "common/time/text.hpp"
#include "forecast/io/records.hpp"
#include "forecast/time/timestamp.hpp"

namespace ostrel::forecast {

namespace json = common::json;
using boosting::CoreError;
using boosting::invalid_input;

namespace {

constexpr double kDistinctLevelGap = 1e-12;
constexpr std::string_view kLowerPrefix = "prediction_lower_";
constexpr std::string_view kUpperPrefix = "prediction_upper_";
constexpr std::size_t kPrefixLength = 17;
constexpr const char* kDetailColumns[] = {"base_mean",          "spatial_correction", "kriging_variance",
                                          "selected_neighbors", "component_decomposition", "metadata"};

// Ascending levels with each one closer than 1e-12 to the last kept dropped.
// The exact level values of the intervals, each once (a result has few).
std::vector<double> exact_levels(const ForecastResult& result) {
  std::vector<double> seen;
  std::unordered_map<std::uint64_t, bool> many;
  double last = std::numeric_limits<double>::quiet_NaN();
  for (const auto& iv : result.intervals) {
    if (iv.level == last) continue;
    last = iv.level;
    if (seen.size() < 64) {
      if (std::find(seen.begin(), seen.end(), iv.level) == seen.end()) seen.push_back(iv.level);
    } else if (std::find(seen.begin(), seen.end(), iv.level) == seen.end() &&
               many.emplace(std::bit_cast<std::uint64_t>(iv.level), true).second) {
      seen.push_back(iv.level);
    }
  }
  return seen;
}

std::vector<double> distinct_levels(const ForecastResult& result) {
  std::vector<double> all = exact_levels(result);
  std::sort(all.begin(), all.end());
  std::vector<double> kept;
  for (double x : all)
    if (kept.empty() || std::fabs(x - kept.back()) >= kDistinctLevelGap) kept.push_back(x);
  return kept;
}

// A decimal number, whole: optional sign, digits with an optional point, an
// optional exponent; inf, infinity and nan in any case. No blanks, no hex.
std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  for (char c : text)
    if (c == '(' || c == ' ') return std::nullopt;  // no nan(...) payloads, no blanks
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Decimal overflow or underflow: the value is out of (0, 1) or 0 anyway.
    value = 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The level a column suffix names, or nothing when it is no number.
std::optional<double> decode_level_suffix(std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == 'p') {
    auto v = parse_decimal(suffix.substr(1));
    if (!v) return std::nullopt;
    return *v / 100.0;
  }
  std::string dotted(suffix);
  std::replace(dotted.begin(), dotted.end(), '_', '.');
  return parse_decimal(dotted);
}

bool level_in_range(double v) { return std::isfinite(v) && v > 0.0 && v < 1.0; }

// Refuses levels whose labels cannot be read back as the distinct levels
// they stand for.
CoreResult<void> check_level_labels(const std::vector<double>& levels) {
  struct Labelled {
    double level;
    std::string label;
    double decoded;
  };
  std::vector<Labelled> labelled;
  labelled.reserve(levels.size());
  for (double level : levels) {
    std::string label = interval_level_label(level);
    auto decoded = decode_level_suffix(label);
    if (!decoded || !level_in_range(*decoded))
      return invalid_input(fmt::format(
          "forecast interval level {} has the label {}, which does not read back as a level in (0, 1)",
          json::display_float(level), label));
    labelled.push_back({level, std::move(label), *decoded});
  }
  std::stable_sort(labelled.begin(), labelled.end(),
                   [](const Labelled& a, const Labelled& b) { return a.decoded < b.decoded; });
  for (std::size_t i = 1; i < labelled.size(); ++i) {
    const Labelled& a = labelled[i - 1];
    const Labelled& b = labelled[i];
    if (std::fabs(a.decoded - b.decoded) >= kDistinctLevelGap) continue;
    const double lo = std::min(a.level, b.level);
    const double hi = std::max(a.level, b.level);
    if (a.label == b.label)
      return invalid_input(fmt::format("forecast interval levels {} and {} share the column label {}",
                                       json::display_float(lo), json::display_float(hi), a.label));
    return invalid_input(fmt::format("forecast interval levels {} and {} read back as one level from the labels {} and {}",
                                     json::display_float(lo), json::display_float(hi),
                                     a.level == lo ? a.label : b.label, a.level == lo ? b.label : a.label));
  }
  return {};
}

template <class E>
bool same_fields(const E& e, const ForecastPrediction& p) {
  return e.horizon == p.horizon && e.timestamp == p.timestamp && e.series_id == p.series_id && e.model == p.model;
}

bool has_key_separator(const std::string& s) { return s.find('\x1f') != std::string::npos; }

// For each interval (or detail), the index of its prediction. The lists
// share one canonical order, so a merge walk finds them; only when a text
// field holds the key separator itself (two different field sets with one
// key text) are key texts compared through a map.
template <class E>
std::vector<std::size_t> owners_of(const std::vector<E>& elements, const ForecastResult& result) {
  std::vector<std::size_t> owner(elements.size());
  bool odd_keys = false;
  for (const auto& p : result.predictions) odd_keys = odd_keys || has_key_separator(p.series_id) || has_key_separator(p.model);
  if (!odd_keys) {
    std::size_t i = 0;
    bool matched = true;
    for (std::size_t j = 0; j < elements.size() && matched; ++j) {
      while (i < result.predictions.size() && !same_fields(elements[j], result.predictions[i])) ++i;
      matched = i < result.predictions.size();
      owner[j] = i;
    }
    if (matched) return owner;
  }
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(result.predictions.size());
  for (std::size_t i = 0; i < result.predictions.size(); ++i)
    index.emplace(prediction_key_text(result.predictions[i]), i);
  for (std::size_t j = 0; j < elements.size(); ++j) {
    auto it = index.find(forecast_key_text(elements[j].series_id, elements[j].timestamp, elements[j].horizon,
                                           elements[j].model));
    owner[j] = it == index.end() ? result.predictions.size() : it->second;
  }
  return owner;
}

// Intervals grouped by prediction (CSR, canonical order kept in each group)
// and each prediction's detail, if any.
struct Grouping {
  std::vector<std::size_t> offsets;    // predictions + 1
  std::vector<std::size_t> intervals;  // interval indices
  std::vector<std::size_t> detail;     // detail index or SIZE_MAX
};

Grouping group_elements(const ForecastResult& result) {
  const std::size_t n = result.predictions.size();
  Grouping g;
  g.offsets.assign(n + 1, 0);
  const auto owner = owners_of(result.intervals, result);
  for (std::size_t o : owner)
    if (o < n) ++g.offsets[o + 1];
  for (std::size_t i = 0; i < n; ++i) g.offsets[i + 1] += g.offsets[i];
  g.intervals.resize(g.offsets[n]);
  std::vector<std::size_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (std::size_t j = 0; j < owner.size(); ++j)
    if (owner[j] < n) g.intervals[fill[owner[j]]++] = j;
  g.detail.assign(n, SIZE_MAX);
  const auto detail_owner = owners_of(result.details, result);
  for (std::size_t j = 0; j < detail_owner.size(); ++j)
    if (detail_owner[j] < n) g.detail[detail_owner[j]] = j;
  return g;
}

// The label of every interval, through one label per exact level value.
struct Labels {
  std::vector<std::string> names;          // distinct label texts
  std::vector<std::uint32_t> of_interval;  // label index per interval
};

Labels interval_labels(const ForecastResult& result) {
  Labels l;
  std::unordered_map<std::uint64_t, std::uint32_t> by_level;
  std::unordered_map<std::string, std::uint32_t> by_name;
  l.of_interval.reserve(result.intervals.size());
  double last_level = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t last_label = 0;
  for (const auto& iv : result.intervals) {
    if (iv.level == last_level) {
      l.of_interval.push_back(last_label);
      continue;
    }
    const auto bits = std::bit_cast<std::uint64_t>(iv.level);
    auto it = by_level.find(bits);
    if (it == by_level.end()) {
      std::string name = interval_level_label(iv.level);
      auto [named, fresh] = by_name.emplace(name, static_cast<std::uint32_t>(l.names.size()));
      if (fresh) l.names.push_back(std::move(name));
      it = by_level.emplace(bits, named->second).first;
    }
    l.of_interval.push_back(it->second);
    last_level = iv.level;
    last_label = it->second;
  }
  return l;
}

json::Value detail_value_of(const std::optional<double>& v) { return json::Value::number(*v); }

void add_detail_members(const ForecastPredictionDetail& d, std::vector<json::Value::Member>& m) {
  if (d.base_mean) m.emplace_back("base_mean", detail_value_of(d.base_mean));
  if (d.spatial_correction) m.emplace_back("spatial_correction", detail_value_of(d.spatial_correction));
  if (d.kriging_variance) m.emplace_back("kriging_variance", detail_value_of(d.kriging_variance));
  if (!d.selected_neighbors.empty())
    m.emplace_back("selected_neighbors", json::Value::array_of(d.selected_neighbors, &json::Value::string));
  if (d.component_decomposition) m.emplace_back("component_decomposition", *d.component_decomposition);
  if (d.metadata) m.emplace_back("metadata", *d.metadata);
}

// ---- the records writer ----

enum class Slot : std::uint8_t {
  SeriesId,
  Timestamp,
  Horizon,
  Model,
  Prediction,
  Lower,
  Upper,
  BaseMean,
  SpatialCorrection,
  KrigingVariance,
  SelectedNeighbors,
  ComponentDecomposition,
  Metadata,
};

struct SlotKey {
  std::string key;
  Slot slot;
  std::uint32_t label = 0;
};

std::vector<SlotKey> record_key_order(const Labels& labels, bool with_details) {
  std::vector<SlotKey> keys = {{"series_id", Slot::SeriesId},
                               {"timestamp", Slot::Timestamp},
                               {"horizon", Slot::Horizon},
                               {"model", Slot::Model},
                               {"prediction", Slot::Prediction}};
  for (std::uint32_t i = 0; i < labels.names.size(); ++i) {
    keys.push_back({std::string(kLowerPrefix) + labels.names[i], Slot::Lower, i});
    keys.push_back({std::string(kUpperPrefix) + labels.names[i], Slot::Upper, i});
  }
  if (with_details) {
    const Slot detail_slots[] = {Slot::BaseMean,          Slot::SpatialCorrection,      Slot::KrigingVariance,
                                 Slot::SelectedNeighbors, Slot::ComponentDecomposition, Slot::Metadata};
    for (std::size_t i = 0; i < 6; ++i) keys.push_back({kDetailColumns[i], detail_slots[i]});
  }
  std::sort(keys.begin(), keys.end(), [](const SlotKey& a, const SlotKey& b) { return a.key < b.key; });
  return keys;
}

struct RecordWriter {
  const ForecastResult& result;
  const Grouping& groups;
  const Labels& labels;
  const std::vector<SlotKey>& keys;

  // The record of prediction i; `bounds` is scratch of one slot per label.
  void write(json::Writer& w, std::size_t i, std::vector<const ForecastIntervalPrediction*>& bounds) const {
    const ForecastPrediction& p = result.predictions[i];
    std::fill(bounds.begin(), bounds.end(), nullptr);
    for (std::size_t k = groups.offsets[i]; k < groups.offsets[i + 1]; ++k) {
      const std::size_t j = groups.intervals[k];
      bounds[labels.of_interval[j]] = &result.intervals[j];  // a later one with the same label wins
    }
    const ForecastPredictionDetail* d =
        groups.detail.empty() || groups.detail[i] == SIZE_MAX ? nullptr : &result.details[groups.detail[i]];
    w.begin_object();
    for (const SlotKey& s : keys) {
      switch (s.slot) {
        case Slot::SeriesId: w.key(s.key); w.string(p.series_id); break;
        case Slot::Timestamp: w.key(s.key); w.string(forecast_timestamp_text(p.timestamp)); break;
        case Slot::Horizon: w.key(s.key); w.u64(p.horizon); break;
        case Slot::Model: w.key(s.key); w.string(p.model); break;
        case Slot::Prediction: w.key(s.key); w.f64(p.mean); break;
        case Slot::Lower:
          if (bounds[s.label]) {
            w.key(s.key);
            w.f64(bounds[s.label]->lower);
          }
          break;
        case Slot::Upper:
          if (bounds[s.label]) {
            w.key(s.key);
            w.f64(bounds[s.label]->upper);
          }
          break;
        case Slot::BaseMean:
          if (d && d->base_mean) {
            w.key(s.key);
            w.f64(*d->base_mean);
          }
          break;
        case Slot::SpatialCorrection:
          if (d && d->spatial_correction) {
            w.key(s.key);
            w.f64(*d->spatial_correction);
          }
          break;
        case Slot::KrigingVariance:
          if (d && d->kriging_variance) {
            w.key(s.key);
            w.f64(*d->kriging_variance);
          }
          break;
        case Slot::SelectedNeighbors:
          if (d && !d->selected_neighbors.empty()) {
            w.key(s.key);
            w.begin_array();
            for (const auto& n : d->selected_neighbors) w.string(n);
            w.end_array();
          }
          break;
        case Slot::ComponentDecomposition:
          if (d && d->component_decomposition) {
            w.key(s.key);
            w.value(*d->component_decomposition);
          }
          break;
        case Slot::Metadata:
          if (d && d->metadata) {
            w.key(s.key);
            w.value(*d->metadata);
          }
          break;
      }
    }
    w.end_object();
  }
};

constexpr std::size_t kWriteBlock = 4096;

// ---- the records reader ----

CoreError missing_member(std::string_view name) {
  return CoreError::invalid_input(fmt::format("forecast JSON missing {}", name));
}

const json::Value* member(const json::Value& record, std::string_view name) {
  return record.is_object() ? record.find(name) : nullptr;
}

// The written key text first, so whatever was written reads back exactly;
// then the forms a user may have typed.
CoreResult<common::DateTime> record_timestamp(const std::string& text) {
  if (auto strict = common::parse_key_text(text)) return *strict;
  return parse_forecast_timestamp(text);
}

// Appends one record's prediction and intervals.
CoreResult<void> read_one_record(const json::Value& record, std::vector<ForecastPrediction>& predictions,
                                 std::vector<ForecastIntervalPrediction>& intervals) {
  const json::Value* sid = member(record, "series_id");
  if (!sid || !sid->is_string()) return std::unexpected(missing_member("series_id"));
  const json::Value* ts = member(record, "timestamp");
  if (!ts || !ts->is_string()) return std::unexpected(missing_member("timestamp"));
  OSTREL_TRY(common::DateTime timestamp, record_timestamp(ts->as_string()));
  const json::Value* horizon = member(record, "horizon");
  if (!horizon || horizon->kind() != json::ValueKind::PosInt) return std::unexpected(missing_member("horizon"));
  const json::Value* model = member(record, "model");
  if (!model || !model->is_string()) return std::unexpected(missing_member("model"));
  OSTREL_TRY(double mean, read_record_number(record, "prediction"));

  // Suffixes of the bound members, each once, ascending.
  std::set<std::string_view> suffixes;
  for (const auto& [name, value] : record.as_object()) {
    std::string_view n = name;
    if (n.size() >= kPrefixLength && (n.starts_with(kLowerPrefix) || n.starts_with(kUpperPrefix)))
      suffixes.insert(n.substr(kPrefixLength));
  }
  const std::size_t first_interval = intervals.size();
  for (std::string_view suffix : suffixes) {
    const std::string lower_name = std::string(kLowerPrefix).append(suffix);
    const std::string upper_name = std::string(kUpperPrefix).append(suffix);
    if (!record.find(lower_name) || !record.find(upper_name))
      return invalid_input(fmt::format("forecast JSON interval {} must include both lower and upper bounds", suffix));
    auto level = decode_level_suffix(suffix);
    if (!level) return invalid_input(fmt::format("forecast JSON interval suffix {} is invalid", suffix));
    if (!level_in_range(*level))
      return invalid_input(fmt::format("forecast JSON interval suffix {} must encode a level in (0, 1)", suffix));
    OSTREL_TRY(double lower, read_record_number(record, lower_name));
    OSTREL_TRY(double upper, read_record_number(record, upper_name));
    intervals.push_back({{}, timestamp, horizon->as_u64(), {}, *level, lower, upper});
  }
  for (std::size_t k = first_interval; k < intervals.size(); ++k) {
    intervals[k].series_id = sid->as_string();
    intervals[k].model = model->as_string();
  }
  predictions.push_back({sid->as_string(), timestamp, horizon->as_u64(), model->as_string(), mean});
  return {};
}

// The records of one "records" array, and the first refusal among them.
struct RecordsRead {
  std::vector<ForecastPrediction> predictions;
  std::vector<ForecastIntervalPrediction> intervals;
  std::optional<CoreError> refusal;
};

// With '[' peeked: reads the array, one record tree at a time.
RecordsRead read_records_array(json::Reader& r) {
  RecordsRead out;
  r.enter();
  r.advance();
  bool first = true;
  while (r.seq_next(first)) {
    json::Value record = r.read_value();
    if (out.refusal) continue;
    auto ok = read_one_record(record, out.predictions, out.intervals);
    if (!ok) out.refusal = std::move(ok).error();
  }
  r.seq_end();
  r.leave();
  return out;
}

CoreResult<ForecastResult> struct_form(const json::Value& tree) {
  auto read = json::from_value<ForecastResult>(tree);
  if (!read) return std::unexpected(CoreError::serialization(read.error().display()));
  return forecast_result_with_details(std::move(read->predictions), std::move(read->intervals),
                                      std::move(read->details));
}

}  // namespace

std::string interval_level_label(double level) {
  const double scaled = level * 100.0;
  const double whole = std::round(scaled);  // halves away from zero
  if (std::fabs(scaled - whole) < 1e-9) return fmt::format("p{:02}", static_cast<long long>(whole));
  std::string text = fmt::format("{:.6f}", level);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  std::replace(text.begin(), text.end(), '.', '_');
  return text;
}

std::vector<std::string> forecast_result_columns(const ForecastResult& result) {
  std::vector<std::string> columns = {"series_id", "timestamp", "horizon", "model", "prediction"};
  for (double level : distinct_levels(result)) {
    const std::string label = interval_level_label(level);
    columns.push_back(std::string(kLowerPrefix) + label);
    columns.push_back(std::string(kUpperPrefix) + label);
  }
  if (!result.details.empty())
    for (const char* c : kDetailColumns) columns.emplace_back(c);
  return columns;
}

json::Value forecast_result_records(const ForecastResult& result) {
  const Grouping groups = group_elements(result);
  const Labels labels = interval_labels(result);
  std::vector<json::Value> records(result.predictions.size());
  common::for_each_index(records.size(), [&](std::size_t i) {
    const ForecastPrediction& p = result.predictions[i];
    std::vector<json::Value::Member> m;
    m.reserve(9);
    m.emplace_back("series_id", json::Value::string(p.series_id));
    m.emplace_back("timestamp", json::Value::string(forecast_timestamp_text(p.timestamp)));
    m.emplace_back("horizon", json::Value::pos_int(p.horizon));
    m.emplace_back("model", json::Value::string(p.model));
    m.emplace_back("prediction", json::Value::number(p.mean));
    for (std::size_t k = groups.offsets[i]; k < groups.offsets[i + 1]; ++k) {
      const std::size_t j = groups.intervals[k];
      const std::string& label = labels.names[labels.of_interval[j]];
      m.emplace_back(std::string(kLowerPrefix) + label, json::Value::number(result.intervals[j].lower));
      m.emplace_back(std::string(kUpperPrefix) + label, json::Value::number(result.intervals[j].upper));
    }
    if (groups.detail[i] != SIZE_MAX) add_detail_members(result.details[groups.detail[i]], m);
    records[i] = json::Value::object(std::move(m));  // sorted; a repeated label keeps the later pair
  }, 1024);
  std::vector<json::Value::Member> top;
  top.emplace_back("columns", json::Value::array_of(forecast_result_columns(result), &json::Value::string));
  top.emplace_back("records", json::Value::array(std::move(records)));
  return json::Value::object(std::move(top));
}

CoreResult<std::string> forecast_result_to_json(const ForecastResult& result) {
  OSTREL_TRY_VOID(check_level_labels(distinct_levels(result)));
  const Grouping groups = group_elements(result);
  const Labels labels = interval_labels(result);
  const auto keys = record_key_order(labels, !result.details.empty());
  const RecordWriter writer{result, groups, labels, keys};

  const std::size_t n = result.predictions.size();
  // Each block is written inside two throw-away brackets so that its
  // records get the indent of the "records" array; the brackets are cut off.
  struct Block {
    std::string text;
    std::size_t start = 0;  // past the throw-away brackets
  };
  auto blocks = common::map_blocks<Block>(n, kWriteBlock, [&](std::size_t, std::size_t b, std::size_t e) {
    std::string text;
    text.reserve((e - b) * (240 + 60 * labels.names.size()));
    json::Writer w(text, json::Layout::Pretty);
    w.begin_array();
    w.begin_array();
    const std::size_t opened = text.size();
    std::vector<const ForecastIntervalPrediction*> bounds(labels.names.size());
    for (std::size_t i = b; i < e; ++i) writer.write(w, i, bounds);
    return Block{std::move(text), opened};
  });

  std::string out;
  std::size_t total = 64;
  for (const auto& b : blocks) total += b.text.size() - b.start + 1;
  const auto columns = forecast_result_columns(result);
  for (const auto& c : columns) total += c.size() + 8;
  out.reserve(total);
  {
    json::Writer w(out, json::Layout::Pretty);
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (const auto& c : columns) w.string(c);
    w.end_array();
    w.key("records");
    w.begin_array();
    // The records go in by hand below; the writer closes an empty array.
  }
  out.append(blocks.empty() ? "]\n}" : "");
  if (!blocks.empty()) {
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      if (k) out.push_back(',');
      out.append(blocks[k].text, blocks[k].start);
    }
    out.append("\n  ]\n}");
  }
  return out;
}

CoreResult<double> read_record_number(const json::Value& record, std::string_view name) {
  const json::Value* v = member(record, name);
  if (!v || !v->is_number()) return std::unexpected(missing_member(name));
  const double x = v->as_f64();
  if (!std::isfinite(x)) return invalid_input(fmt::format("forecast JSON {} must be finite", name));
  return x;
}

CoreResult<ForecastResult> forecast_result_from_json(std::string_view text) {
  std::optional<RecordsRead> records;  // the last "records" member, when an array
  std::vector<json::Value::Member> members;
  bool top_object = false;
  try {
    json::Reader r(text);
    if (r.peek_ws() == '{') {
      top_object = true;
      r.enter();
      r.advance();
      bool first = true;
      std::string_view key;
      while (r.map_next(first, key)) {
        std::string name(key);
        r.object_colon();
        if (name == "records" && r.peek_ws() == '[') {
          records = read_records_array(r);
          members.emplace_back(std::move(name), json::Value::array());
        } else {
          if (name == "records") records.reset();
          members.emplace_back(std::move(name), r.read_value());
        }
      }
      r.map_end();
      r.leave();
      r.finish();
    } else {
      json::Value tree = r.read_value();
      r.finish();
      return struct_form(tree);
    }
  } catch (json::ReadFailure& f) {
    return std::unexpected(CoreError::serialization(f.error.display()));
  }
  if (top_object && records) {
    if (records->refusal) return std::unexpected(std::move(*records->refusal));
    return forecast_result_with_intervals(std::move(records->predictions), std::move(records->intervals));
  }
  return struct_form(json::Value::object(std::move(members)));
}

}  // namespace ostrel::forecast
