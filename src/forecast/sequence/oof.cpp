// Out-of-fold meta-training rows (one per validation row, with every
// candidate's prediction) with their leakage check, and per-group error
// summaries.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "common/text/white_space.hpp"
#include "forecast/sequence/sequence_tools.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;

namespace {

// Shared by the generator and the row validator, so both report a leak with the same text.
std::string leakage_message(const std::string& group) {
  return fmt::format("leakage check failed: validation group '{}' appears in its training groups", group);
}

bool contains_id(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// True only for the same length and the same (series_id, row_id) at every position of the two
// sorted maps.
bool oof_aligned(const CandidatePredictionMap& x, const CandidatePredictionMap& y) {
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](const auto& p, const auto& q) { return p.series_id == q.series_id && p.row_id == q.row_id; });
}

}  // namespace

// Checks the fold in a fixed order: validation group, training ids, leakage, candidates present,
// actuals, then candidate names and rows. It then emits one row per actual in key order. That is
// row_id order, because every actual's series_id must equal the validation group.
CoreResult<std::vector<SequenceOofCandidateRow>> generate_group_oof_candidate_rows(const SequenceOofFold& fold) {
  const std::string& group = fold.validation_group_id;
  if (common::is_blank(group)) return invalid_input("OOF validation_group_id must be non-empty");
  if (fold.train_group_ids.empty()) return invalid_input("OOF train_group_ids must be nonempty");
  for (const auto& id : fold.train_group_ids)
    if (common::is_blank(id)) return invalid_input("OOF train_group_ids must be non-empty");
  if (contains_id(fold.train_group_ids, group)) return invalid_input(leakage_message(group));
  if (fold.candidates.empty()) return invalid_input("OOF candidate generation requires at least one candidate");
  OSTREL_TRY(auto actuals, candidate_prediction_map(fold.actuals));
  // Requiring series_id to equal the group ties every actual row to the held-out group, so the
  // leakage check above covers all of them.
  for (const auto& a : actuals)
    if (a.series_id != group)
      return invalid_input(
          fmt::format("OOF actual series_id '{}' does not match validation group '{}'", a.series_id, group));
  std::set<std::string_view> names;
  std::vector<CandidatePredictionMap> maps;
  maps.reserve(fold.candidates.size());
  for (const SequenceCandidate& c : fold.candidates) {
    if (common::is_blank(c.name)) return invalid_input("OOF candidate names must be non-empty");
    if (!names.insert(c.name).second) return invalid_input(fmt::format("duplicate OOF candidate name '{}'", c.name));
    OSTREL_TRY(auto map, candidate_prediction_map(c.predictions));
    if (!oof_aligned(map, actuals))
      return invalid_input(fmt::format("OOF candidate '{}' is not aligned to validation actual rows", c.name));
    maps.push_back(std::move(map));
  }
  std::vector<SequenceOofCandidateRow> rows;
  rows.reserve(actuals.size());
  for (std::size_t j = 0; j < actuals.size(); ++j) {
    SequenceOofCandidateRow row;
    row.group_id = group;
    row.row_id = std::string(actuals[j].row_id);
    row.actual = actuals[j].value;
    // The maps share the actuals' order, so index j is the same row in every candidate.
    // Predictions are keyed by candidate name.
    for (std::size_t c = 0; c < maps.size(); ++c) row.candidate_predictions[fold.candidates[c].name] = maps[c][j].value;
    // Each row carries its own copy of the training ids, so the validator can run the leakage
    // check row by row.
    row.train_group_ids = fold.train_group_ids;
    rows.push_back(std::move(row));
  }
  // Applies the same per-row rules used on rows read from text.
  OSTREL_TRY_VOID(validate_oof_meta_training_rows(rows));
  return rows;
}

// Works row by row in list order: ids not blank, the actual and every candidate prediction finite,
// and group_id absent from that row's train_group_ids. The first failing row decides the error.
CoreResult<void> validate_oof_meta_training_rows(const std::vector<SequenceOofCandidateRow>& rows) {
  if (rows.empty()) return invalid_input("OOF meta-training rows must be nonempty");
  for (const auto& row : rows) {
    if (common::is_blank(row.group_id) || common::is_blank(row.row_id))
      return invalid_input("OOF group_id and row_id must be non-empty");
    bool finite = std::isfinite(row.actual);
    for (const auto& [name, value] : row.candidate_predictions) finite = finite && std::isfinite(value);
    if (!finite) return invalid_input("OOF actuals and candidate predictions must be finite");
    if (contains_id(row.train_group_ids, row.group_id)) return invalid_input(leakage_message(row.group_id));
  }
  return {};
}

// Accumulates count, squared error and absolute error per group_id, then reports RMSE and MAE. For
// one group with errors 1 and -3 that is count 2, rmse sqrt(5) ≈ 2.236 and mae 2. Any bad row
// fails the whole call.
CoreResult<SequenceGroupErrorSummaries> summarize_group_errors(const std::vector<SequenceGroupPrediction>& rows) {
  if (rows.empty()) return invalid_input("group predictions must be nonempty");
  struct Sums {
    std::uint64_t count = 0;
    double squares = 0.0;
    double absolutes = 0.0;
  };
  std::map<std::string, Sums> groups;
  for (const auto& row : rows) {
    if (common::is_blank(row.group_id) || common::is_blank(row.row_id))
      return invalid_input("group prediction ids must be non-empty");
    if (!std::isfinite(row.actual) || !std::isfinite(row.prediction))
      return invalid_input("group prediction actuals and predictions must be finite");
    const double e = row.actual - row.prediction;
    Sums& s = groups[row.group_id];
    s.count += 1;
    s.squares += e * e;
    s.absolutes += std::abs(e);
  }
  SequenceGroupErrorSummaries out;
  // A group entry exists only once a row was added to it, so n is at least 1. groups iterates in
  // ascending id order, which the end hint follows.
  for (const auto& [id, s] : groups) {
    const double n = static_cast<double>(s.count);
    out.emplace_hint(out.end(), id, SequenceGroupErrorSummary{s.count, std::sqrt(s.squares / n), s.absolutes / n});
  }
  return out;
}

}  // namespace ostrel::forecast
