// Blends of candidate predictions: fixed weights, weights derived from each
// candidate's error against validation actuals, and non-negative weights
// fitted by projected gradient descent. Rows are keyed by (series_id,
// row_id) in sorted vectors; candidates are matched to weights by name, so
// a name may occur once.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"
#include "common/text/white_space.hpp"
#include "forecast/sequence/reference_curve.hpp"
#include "forecast/sequence/sequence_tools.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;

namespace {

// Orders by series_id, then row_id. candidate_prediction_map sorts with it, so every checked map
// ascends by this pair.
bool key_less(const CandidatePredictionEntry& x, const CandidatePredictionEntry& y) {
  if (x.series_id != y.series_id) return x.series_id < y.series_id;
  return x.row_id < y.row_id;
}
bool same_key(const CandidatePredictionEntry& x, const CandidatePredictionEntry& y) {
  return x.series_id == y.series_id && x.row_id == y.row_id;
}
// True only when both maps have the same length and the same key at each position. Both are
// sorted, so this means the same row set, and index j then names the same row in each.
bool aligned(const CandidatePredictionMap& x, const CandidatePredictionMap& y) {
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_key);
}

// The set keeps views of the names, so the strings they point to must outlive it. Callers hold
// them in the candidates vector for the whole call.
CoreResult<void> check_unique_name(std::set<std::string_view>& seen, const std::string& name) {
  if (!seen.insert(name).second) return invalid_input(fmt::format("duplicate sequence candidate name '{}'", name));
  return {};
}

// The checked maps of the actuals and of every candidate, in list order.
struct AlignedCandidates {
  CandidatePredictionMap actuals;
  std::vector<CandidatePredictionMap> candidates;
};

// Fails on the first problem in list order: the actuals' own checks, then for each candidate a
// repeated name, its own map checks, then a row set that differs from the actuals.
CoreResult<AlignedCandidates> align_to_actuals(const std::vector<SequenceCandidate>& candidates,
                                               const std::vector<SequenceCandidatePrediction>& actuals) {
  AlignedCandidates out;
  OSTREL_TRY(out.actuals, candidate_prediction_map(actuals));
  std::set<std::string_view> names;
  out.candidates.reserve(candidates.size());
  for (const SequenceCandidate& c : candidates) {
    OSTREL_TRY_VOID(check_unique_name(names, c.name));
    OSTREL_TRY(auto map, candidate_prediction_map(c.predictions));
    if (!aligned(map, out.actuals))
      return invalid_input(fmt::format("candidate '{}' is not aligned to validation actual rows", c.name));
    out.candidates.push_back(std::move(map));
  }
  return out;
}

// Weights each candidate by the inverse of its mean squared error against the actuals, with the
// error floored at 1e-12 so a perfect candidate gets a huge but finite weight. For example, MSEs
// of 0.5 and 2 give raw weights 2 and 0.5, which normalize to 0.8 and 0.2.
CoreResult<SequenceBlendWeights> inverse_error_weights(const std::vector<SequenceCandidate>& candidates,
                                                       const AlignedCandidates& maps) {
  SequenceBlendWeights raw;
  // Never zero, because candidate_prediction_map rejects empty actuals.
  const double count = static_cast<double>(maps.actuals.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    double sum = 0.0;
    for (std::size_t j = 0; j < maps.actuals.size(); ++j) {
      const double d = maps.candidates[c][j].value - maps.actuals[j].value;
      sum += d * d;
    }
    // Names were checked unique in align_to_actuals, so no entry is overwritten.
    raw[candidates[c].name] = 1.0 / std::max(sum / count, 1e-12);
  }
  return normalize_blend_weights(raw);
}

// The root mean square of all values, computed without overflow; 1 when it
// is 0 or not finite (then the data are left as they are).
double common_rms(const AlignedCandidates& maps) {
  // Dividing by the largest magnitude before squaring keeps each square at most 1. For values 3
  // and 4: largest is 4, the ratios 0.75 and 1 square-sum to 1.5625, and 4 * sqrt(1.5625 / 2)
  // gives about 3.536, the RMS.
  double largest = 0.0;
  std::size_t count = 0;
  // Walks the actuals and then every candidate, so both passes see the same values in the same
  // order.
  auto visit = [&](auto&& f) {
    for (const auto& e : maps.actuals) f(e.value);
    for (const auto& m : maps.candidates)
      for (const auto& e : m) f(e.value);
  };
  visit([&](double v) {
    largest = std::max(largest, std::abs(v));
    ++count;
  });
  if (!(largest > 0.0) || !std::isfinite(largest) || count == 0) return 1.0;
  double sum = 0.0;
  visit([&](double v) {
    const double r = v / largest;
    sum += r * r;
  });
  const double rms = largest * std::sqrt(sum / static_cast<double>(count));
  return rms > 0.0 && std::isfinite(rms) ? rms : 1.0;
}

}  // namespace

// Builds a key-sorted copy of the entries. It first checks that the list is nonempty, that no id
// is blank, that every value is finite and that no (series_id, row_id) pair repeats.
CoreResult<CandidatePredictionMap> candidate_prediction_map(
    const std::vector<SequenceCandidatePrediction>& predictions) {
  if (predictions.empty()) return invalid_input("candidate predictions must be nonempty");
  // Entry checks in list order; a repeated key counts where its second
  // occurrence stands, so whichever failure comes first in the list wins.
  std::size_t first_bad = predictions.size();
  const char* bad_message = nullptr;
  // Stops at the first bad entry, so only the entries before it are copied and searched for
  // repeats.
  for (std::size_t i = 0; i < predictions.size() && !bad_message; ++i) {
    const auto& p = predictions[i];
    if (common::is_blank(p.series_id) || common::is_blank(p.row_id)) {
      bad_message = "candidate prediction ids must be non-empty";
    } else if (!std::isfinite(p.value)) {
      bad_message = "candidate prediction values must be finite";
    }
    if (bad_message) first_bad = i;
  }
  std::vector<std::size_t> order(first_bad);
  std::iota(order.begin(), order.end(), std::size_t{0});
  CandidatePredictionMap map;
  map.reserve(first_bad);
  for (std::size_t i : order) map.push_back({predictions[i].series_id, predictions[i].row_id, predictions[i].value});
  // A stable sort keeps equal keys in input order, so in each adjacent equal pair order[j] is the
  // later occurrence, and the minimum finds the earliest second occurrence. For example, [A/1,
  // A/1, blank] fails as a duplicate, while [A/1, blank, A/1] fails on the blank id because the
  // scan stopped before the third entry.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key_less(map[x], map[y]); });
  std::size_t first_repeat = first_bad;
  for (std::size_t j = 1; j < order.size(); ++j)
    if (same_key(map[order[j - 1]], map[order[j]])) first_repeat = std::min(first_repeat, order[j]);
  // Every repeat index found lies below first_bad, so a repeat inside the checked prefix is
  // reported ahead of a later bad entry.
  if (first_repeat < first_bad) return invalid_input("duplicate candidate prediction row");
  if (bad_message) return invalid_input(bad_message);
  CandidatePredictionMap sorted;
  sorted.reserve(map.size());
  for (std::size_t i : order) sorted.push_back(map[i]);
  return sorted;
}

// Checks every entry before summing, so a negative or non-finite weight is reported ahead of a
// zero total. The total must be positive, so at least one weight is above zero.
CoreResult<void> validate_blend_weights(const SequenceBlendWeights& weights) {
  if (weights.empty()) return invalid_input("sequence blend weights must be nonempty");
  double sum = 0.0;
  for (const auto& [name, w] : weights) {
    if (common::is_blank(name)) return invalid_input("sequence blend candidate names must be non-empty");
    if (!std::isfinite(w) || w < 0.0) return invalid_input("sequence blend weights must be finite and non-negative");
  }
  for (const auto& [name, w] : weights) sum += w;
  if (!(sum > 0.0)) return invalid_input("sequence blend requires at least one positive weight");
  return {};
}

// Divides each weight by the total so they sum to 1. For example, {a: 1, b: 3} becomes {a: 0.25,
// b: 0.75}.
CoreResult<SequenceBlendWeights> normalize_blend_weights(const SequenceBlendWeights& weights) {
  OSTREL_TRY_VOID(validate_blend_weights(weights));
  double sum = 0.0;
  for (const auto& [name, w] : weights) sum += w;
  SequenceBlendWeights out = weights;
  for (auto& [name, w] : out) w /= sum;
  return out;
}

CoreResult<SequenceBlendWeights> validation_derived_blend_weights(
    const std::vector<SequenceCandidate>& candidates, const std::vector<SequenceCandidatePrediction>& actuals) {
  OSTREL_TRY(auto maps, align_to_actuals(candidates, actuals));
  return inverse_error_weights(candidates, maps);
}

// Starts from the inverse-error weights, then runs 200 fixed steps of projected gradient descent
// on the blend's mean squared error against the actuals. Each step clamps at zero and rescales the
// weights to sum to 1.
CoreResult<SequenceBlendWeights> constrained_nonnegative_blend_weights(
    const std::vector<SequenceCandidate>& candidates, const std::vector<SequenceCandidatePrediction>& actuals) {
  OSTREL_TRY(auto maps, align_to_actuals(candidates, actuals));
  OSTREL_TRY(auto weights, inverse_error_weights(candidates, maps));

  // Columns by weight name (ascending), the data divided by their RMS: the
  // gradient grows with the square of the scale, the fixed step does not.
  const double scale = common_rms(maps);
  const std::size_t rows = maps.actuals.size();
  std::vector<double> actual(rows);
  for (std::size_t j = 0; j < rows; ++j) actual[j] = maps.actuals[j].value / scale;
  std::vector<std::vector<double>> columns;
  // These are pointers into the weights' own values. They stay valid because the loop below
  // changes values but never adds or removes an entry.
  std::vector<double*> w;
  columns.reserve(weights.size());
  for (auto& [name, value] : weights) {
    std::size_t c = 0;
    while (candidates[c].name != name) ++c;  // every weight name is a candidate's
    std::vector<double> col(rows);
    for (std::size_t j = 0; j < rows; ++j) col[j] = maps.candidates[c][j].value / scale;
    columns.push_back(std::move(col));
    w.push_back(&value);
  }
  const double count = static_cast<double>(rows);
  std::vector<double> blended(rows), gradient(columns.size());
  for (int iteration = 0; iteration < 200; ++iteration) {
    for (std::size_t j = 0; j < rows; ++j) {
      double b = 0.0;
      for (std::size_t c = 0; c < columns.size(); ++c) b += *w[c] * columns[c][j];
      blended[j] = b;
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
      double g = 0.0;
      // This is the derivative of the mean squared error with respect to weight c: 2/n times the
      // sum of residual times column value. When the blend matches the actuals exactly, every
      // gradient is 0 and the weights stay as they are.
      for (std::size_t j = 0; j < rows; ++j) g += 2.0 * (blended[j] - actual[j]) * columns[c][j];
      gradient[c] = g / count;
    }
    // A fixed step of 0.05 on the scaled data; a weight that would turn negative is clamped to 0.
    for (std::size_t c = 0; c < columns.size(); ++c) *w[c] = std::max(*w[c] - 0.05 * gradient[c], 0.0);
    // If every weight has been clamped to 0, this returns the zero-total error and the fit stops.
    OSTREL_TRY_VOID(validate_blend_weights(weights));
    double sum = 0.0;
    for (const auto& [name, value] : weights) sum += value;
    for (auto& [name, value] : weights) value /= sum;
  }
  return weights;
}

// Uses the weights as given, without normalizing: weights {a: 1, b: 1} on values 2 and 4 give 6,
// not 3. The first candidate's sorted rows set the output rows, and every later candidate must
// match them.
CoreResult<std::vector<SequenceCandidatePrediction>> blend_sequence_candidates(
    const SequenceBlendWeights& weights, const std::vector<SequenceCandidate>& candidates) {
  OSTREL_TRY_VOID(validate_blend_weights(weights));
  std::set<std::string_view> names;
  CandidatePredictionMap keys;
  std::vector<double> sums;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const SequenceCandidate& cand = candidates[c];
    OSTREL_TRY_VOID(check_unique_name(names, cand.name));
    const auto w = weights.find(cand.name);
    if (w == weights.end()) return invalid_input(fmt::format("missing blend weight for candidate '{}'", cand.name));
    OSTREL_TRY(auto map, candidate_prediction_map(cand.predictions));
    if (c == 0) {
      keys = map;
      sums.assign(map.size(), 0.0);
    } else if (!aligned(map, keys)) {
      return invalid_input(fmt::format("candidate '{}' is not aligned to ensemble rows", cand.name));
    }
    for (std::size_t j = 0; j < map.size(); ++j) sums[j] += w->second * map[j].value;
  }
  // Every weight must belong to some candidate. With an empty candidate list the loop above is
  // skipped, and this fails on the first weight, since weights are nonempty.
  for (const auto& [name, w] : weights)
    if (!names.contains(name))
      return invalid_input(fmt::format("blend weight references unknown candidate '{}'", name));
  std::vector<SequenceCandidatePrediction> out;
  out.reserve(keys.size());
  for (std::size_t j = 0; j < keys.size(); ++j)
    out.push_back({std::string(keys[j].series_id), std::string(keys[j].row_id), sums[j]});
  return out;
}

// Lowers ASCII letters first, so "Fixed" and "FIXED" both parse. The error quotes the lowered
// text, not the input.
CoreResult<SequenceBlendMode> parse_sequence_blend_mode(std::string_view name) {
  const std::string m = sequence_detail::ascii_lower(name);
  if (m == "fixed") return SequenceBlendMode::Fixed;
  if (m == "validation" || m == "validation_derived") return SequenceBlendMode::ValidationDerived;
  if (m == "constrained" || m == "nonnegative" || m == "constrained_nonnegative_linear_blend")
    return SequenceBlendMode::ConstrainedNonnegative;
  return boosting::invalid_argument(fmt::format("unknown sequence blend mode {}", boosting::quoted_text(m)));
}

}  // namespace ostrel::forecast
