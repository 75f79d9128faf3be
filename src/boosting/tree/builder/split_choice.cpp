/*
 * Decides which of two splits a node keeps. An oblique (diagonal or Gaussian) challenger must beat
 * a non-oblique holder by 10% of the holder's gain magnitude, with a floor of 1e-12. Other pairs
 * need a 1e-12 margin, and a tie between two periodic intervals goes to the narrower arc. The two
 * update functions apply this rule to full candidates and to (projection list, scored split)
 * pairs, and an absent challenger never replaces the holder.
 */
#include "boosting/tree/builder/split_choice.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::boosting {

bool is_oblique(const Split& split) {
  return std::holds_alternative<Diagonal2DSplit>(split) || std::holds_alternative<Gaussian2DSplit>(split);
}

double periodic_interval_width(const PeriodicIntervalSplit& s) {
  const double r = std::fmod(s.end - s.start, s.period);
  // For start 350, end 10 and period 360, fmod(-340, 360) is -340, and adding 360 gives a width of
  // 20.
  return r < 0.0 ? r + std::fabs(s.period) : r;
}

bool challenger_wins(const Split& c, double gc, const Split& b, double gb) {
  if (is_oblique(c) && !is_oblique(b)) {
    return gc > gb + 0.1 * std::max(std::fabs(gb), 1e-12);
  }
  if (gc > gb + 1e-12) return true;
  if (std::fabs(gc - gb) <= 1e-12) {
    const auto* pc = std::get_if<PeriodicIntervalSplit>(&c);
    const auto* pb = std::get_if<PeriodicIntervalSplit>(&b);
    if (pc != nullptr && pb != nullptr) {
      return periodic_interval_width(*pc) < periodic_interval_width(*pb) - 1e-12;
    }
  }
  return false;
}

void update_best_split(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> challenger) {
  if (!challenger) return;
  if (!best || challenger_wins(challenger->split, challenger->gain, best->split, best->gain)) {
    best = std::move(challenger);
  }
}

void update_best_scored_split(std::optional<std::pair<ProjectionList, ScoredSplit>>& best,
                              std::optional<std::pair<ProjectionList, ScoredSplit>> challenger) {
  if (!challenger) return;
  if (!best || challenger_wins(challenger->second.split, challenger->second.gain, best->second.split,
                               best->second.gain)) {
    best = std::move(challenger);
  }
}

}  // namespace ostrel::boosting
