// The one rule by which a node keeps its best candidate, used by every
// evaluator and by the search's fold.
#pragma once

#include <optional>
#include <utility>

#include "boosting/tree/builder/split_records.hpp"
#include "boosting/tree/split.hpp"

namespace ostrel::boosting {

bool is_oblique(const Split& split);
// Width of a PeriodicInterval arc, (end - start) mod period.
double periodic_interval_width(const PeriodicIntervalSplit& s);
// The comparison rule: does challenger (split, gain) replace holder (split, gain)?
bool challenger_wins(const Split& challenger, double challenger_gain, const Split& holder, double holder_gain);

void update_best_split(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> challenger);
void update_best_scored_split(std::optional<std::pair<ProjectionList, ScoredSplit>>& best,
                              std::optional<std::pair<ProjectionList, ScoredSplit>> challenger);

}  // namespace ostrel::boosting
