// Validation of sequence series, frames and reference signals, and the
// reference-curve functions the filters and decoders share.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text/white_space.hpp"
#include "forecast/sequence/reference_curve.hpp"
#include "forecast/sequence/sequence_tools.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;

namespace {

// An absent value passes; only a present, non-finite one fails.
CoreResult<void> check_optional_finite(const std::optional<double>& v, const char* what) {
  if (v && !std::isfinite(*v)) return invalid_input(fmt::format("{} must be finite when provided", what));
  return {};
}

}  // namespace

// Returns the number of leading rows that have targets, and targets must form a contiguous prefix.
// For example, targets on rows 0 and 1 of four give 2. A target on row 2 after an empty row 1 is
// rejected as leakage, as is any target after an empty first row.
CoreResult<std::size_t> validate_sequence_series(const SequenceSeries& series) {
  if (common::is_blank(series.series_id)) return invalid_input("sequence series_id must be non-empty");
  if (series.rows.size() < 2) return invalid_input("sequence series requires at least two rows");
  // Views point into the row ids, so the set is only valid while series is alive.
  std::unordered_set<std::string_view> seen;
  seen.reserve(series.rows.size());
  // Starting at minus infinity accepts any finite first position; each later position must be
  // strictly greater.
  double previous = -std::numeric_limits<double>::infinity();
  bool previous_missing = false;
  std::size_t known = 0;
  for (const SequenceRow& row : series.rows) {
    if (common::is_blank(row.row_id)) return invalid_input("sequence row_id must be non-empty");
    if (!seen.insert(row.row_id).second)
      return invalid_input(fmt::format("duplicate sequence row_id '{}'", row.row_id));
    if (!std::isfinite(row.position) || !(row.position > previous))
      return invalid_input("sequence positions must be finite and strictly ordered");
    previous = row.position;
    OSTREL_TRY_VOID(check_optional_finite(row.target, "sequence targets"));
    OSTREL_TRY_VOID(check_optional_finite(row.reference_axis, "sequence reference axes"));
    OSTREL_TRY_VOID(check_optional_finite(row.reference_signal, "sequence reference signals"));
    OSTREL_TRY_VOID(check_optional_finite(row.auxiliary_rate, "sequence auxiliary rates"));
    if (row.target) {
      if (previous_missing)
        return invalid_input("target leakage: prediction rows must not contain targets after the known prefix");
      ++known;
    }
    previous_missing = !row.target;
  }
  // Both parts are required, so a valid series has at least one known row and one prediction row.
  if (known == 0) return invalid_input("known prefix must be nonempty");
  if (known == series.rows.size()) return invalid_input("prediction suffix must be nonempty");
  return known;
}

// Each series is fully checked before its id is tested, so a malformed series is reported ahead of
// a duplicate id.
CoreResult<void> validate_sequence_frame(const SequenceFrame& frame) {
  if (frame.series.empty()) return invalid_input("sequence frame requires at least one series");
  std::set<std::string_view> seen;
  for (const SequenceSeries& s : frame.series) {
    OSTREL_TRY_VOID(validate_sequence_series(s));
    if (!seen.insert(s.series_id).second)
      return invalid_input(fmt::format("duplicate sequence series_id '{}'", s.series_id));
  }
  return {};
}

// Row ids from the known-prefix count onward, copied as strings.
CoreResult<std::vector<std::string>> sequence_prediction_row_ids(const SequenceSeries& series) {
  OSTREL_TRY(auto known, validate_sequence_series(series));
  std::vector<std::string> ids;
  ids.reserve(series.rows.size() - known);
  for (std::size_t i = known; i < series.rows.size(); ++i) ids.push_back(series.rows[i].row_id);
  return ids;
}

// The axis must strictly increase, while the signal may take any finite values, rising or falling.
CoreResult<void> validate_reference_signal(const ReferenceSignal& reference) {
  const auto& a = reference.axis;
  const auto& s = reference.signal;
  if (a.size() < 2 || a.size() != s.size())
    return invalid_input("reference signal requires matching axis/signal arrays with at least two points");
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a[i]) || !std::isfinite(s[i]))
      return invalid_input("reference axis and signal values must be finite");
    if (i > 0 && !(a[i] > a[i - 1])) return invalid_input("reference axis must be strictly monotonic and deduplicated");
  }
  return {};
}

namespace {

// The shape the curve functions need; a reference that lacks it is a
// caller's fault, reported with the validation message.
CoreResult<void> check_curve_shape(const ReferenceSignal& reference) {
  // Only sizes are checked, not finiteness or ordering, so interpolation and slope run on
  // references that validate_reference_signal could reject.
  if (reference.axis.size() < 2 || reference.axis.size() != reference.signal.size())
    return invalid_input("reference signal requires matching axis/signal arrays with at least two points");
  return {};
}

}  // namespace

CoreResult<double> interpolate_reference_signal(const ReferenceSignal& reference, double axis) {
  OSTREL_TRY_VOID(check_curve_shape(reference));
  return sequence_detail::ReferenceCurve(reference).interpolate(axis);
}

CoreResult<double> reference_signal_slope(const ReferenceSignal& reference, double axis) {
  OSTREL_TRY_VOID(check_curve_shape(reference));
  return sequence_detail::ReferenceCurve(reference).slope(axis);
}

CoreResult<InitialSequenceAxis> initial_sequence_axis(const SequenceRow& first, const ReferenceSignal& reference) {
  // An explicit reference axis on the first row is used as given, without the shape check, and
  // marked as not inferred.
  if (first.reference_axis) return InitialSequenceAxis{false, *first.reference_axis};
  OSTREL_TRY_VOID(check_curve_shape(reference));
  if (!first.target) return invalid_input("known prefix must be nonempty");
  const double y = *first.target;
  // Otherwise the grid point whose signal is nearest the first target wins, with the earliest
  // taken on ties because of the strict comparison. For example, signal [0, 5, 3] and target 4
  // give distances 4, 1, 1 and choose index 1. The result is a grid axis, not an interpolated one.
  std::size_t best = 0;
  double best_distance = std::abs(reference.signal[0] - y);
  for (std::size_t k = 1; k < reference.signal.size(); ++k) {
    const double d = std::abs(reference.signal[k] - y);
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return InitialSequenceAxis{true, reference.axis[best]};
}

}  // namespace ostrel::forecast
