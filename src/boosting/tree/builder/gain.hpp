// Scoring of proposed splits under the configured loss and constraints, and
// the leaf value / node loss rules the builder shares with it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/tree/builder/node_stats.hpp"
#include "boosting/tree/builder/split_choice.hpp"
#include "boosting/tree/builder/split_records.hpp"

namespace ostrel::boosting {

struct KnownSums {
  double weight_sum = 0.0;
  double weighted_target_sum = 0.0;
};

bool loss_is_squared(const TrainingConfig& config);  // L2 or LogL2
bool fuzzy_active(const TrainingConfig& config);     // fuzzy and fuzzy_bandwidth > 0

double leaf_value_rule(const TrainingConfig& config, std::span<const double> y, std::span<const double> weights,
                       std::span<const RowIndex> rows, std::optional<KnownSums> known = std::nullopt);
double node_loss(const TrainingConfig& config, std::span<const double> y, std::span<const double> weights,
                 std::span<const RowIndex> rows);

bool interaction_allowed(const TrainingConfig& config, std::span<const std::uint64_t> used,
                         std::span<const std::uint64_t> candidate);

// The full candidate: routed rows, child weight vectors (as long as w) and gain.
std::optional<SplitCandidate> score_split_candidate(const TrainingConfig& config, const Split& split,
                                                    const DenseMatrix& matrix, std::span<const double> y,
                                                    double parent_loss, std::span<const double> w,
                                                    std::span<const RowIndex> rows);

// The same gain as score_split_candidate, computed without building the
// candidate (thread-local scratch, no allocation once warm). Absent when the
// scorer would refuse the split.
std::optional<double> score_split_gain(const TrainingConfig& config, const Split& split, const DenseMatrix& matrix,
                                       std::span<const double> y, double parent_loss, std::span<const double> w,
                                       std::span<const RowIndex> rows);

// Keeps the best (split, gain) of a scored scan by the comparison rule, as
// update_best_split would on the full candidates, and builds only the winner.
class ScoredFold {
 public:
  explicit ScoredFold(const TrainingConfig& config);
  void offer(Split split, double gain);
  void offer(const ScoredFold& other);
  bool empty() const { return !split_; }
  double gain() const { return gain_; }
  const std::optional<Split>& split() const { return split_; }
  // The winner's full candidate (the scorer is deterministic, so it has the
  // gain found during the scan).
  std::optional<SplitCandidate> materialize(const TrainingConfig& config, const DenseMatrix& matrix,
                                            std::span<const double> y, double parent_loss,
                                            std::span<const double> w, std::span<const RowIndex> rows) const;

 private:
  bool wrapped_;
  std::optional<Split> split_;  // as proposed, before any fuzzy wrapping
  double gain_ = 0.0;
};

// Comparison of proposed splits as the scorer would return them (wrapped in
// Fuzzy when fuzzy splits are on).
bool scored_challenger_wins(bool wrapped, const Split& c, double gc, const Split& b, double gb);

}  // namespace ostrel::boosting
