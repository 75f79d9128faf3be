#include "graph_st/transformer/shard_rounds.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "common/pool.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/fingerprint.hpp"

namespace ostrel::graph_st {

namespace {

bool same_round_shape(const LsttnSharedState& a, const LsttnSharedState& b) {
  if (a.version != b.version || a.architecture_fingerprint != b.architecture_fingerprint ||
      a.backbone_fingerprint != b.backbone_fingerprint || a.segments.size() != b.segments.size())
    return false;
  // Averaging reads every round at the reference's positions: a segment of
  // another name or length is another architecture, never read past its end.
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const LsttnSharedSegment &x = a.segments[i], &y = b.segments[i];
    if (x.name != y.name || x.parameters.size() != y.parameters.size() ||
        x.first_moment.size() != y.first_moment.size() || x.second_moment.size() != y.second_moment.size())
      return false;
  }
  return true;
}

}  // namespace

GraphResult<std::string> reduce_shard_rounds(std::span<const std::string_view> texts,
                                             std::uint64_t expected_base_hash) {
  if (texts.empty()) return graph_invalid("LSTTN shared round reduction requires at least one round");
  // Rounds are parsed in parallel; the failure reported is the first in
  // list order, whatever the schedule (texts after it may go unread).
  std::vector<LsttnSharedRound> rounds(texts.size());
  std::vector<std::optional<common::json::JsonError>> errors(texts.size());
  common::LowestFailure failed(texts.size());
  common::parallel_for(texts.size(), [&](std::size_t i) {
    if (failed.after_failure(i)) return;
    auto round = parse_lsttn_round_text(texts[i]);
    if (!round) {
      errors[i] = std::move(round.error());
      failed.note(i);
      return;
    }
    rounds[i] = std::move(*round);
  });
  for (const auto& error : errors)
    if (error) return std::unexpected(GraphForecastError::serialization(*error));
  for (const LsttnSharedRound& r : rounds)
    if (r.version != 1 || r.base_shared_hash != expected_base_hash || !std::isfinite(r.objective_weight) ||
        !(r.objective_weight > 0.0))
      return graph_invalid("LSTTN shared rounds do not share a valid frozen base");
  std::sort(rounds.begin(), rounds.end(),
            [](const LsttnSharedRound& a, const LsttnSharedRound& b) { return a.shard_id < b.shard_id; });
  for (std::size_t k = 1; k < rounds.size(); ++k)
    if (rounds[k].shard_id == rounds[k - 1].shard_id)
      return graph_invalid("LSTTN shared round contains duplicate shard identities");
  for (std::size_t k = 1; k < rounds.size(); ++k)
    if (!same_round_shape(rounds[0].shared, rounds[k].shared))
      return graph_invalid("LSTTN shared rounds are architecturally incompatible");

  // The weights are brought near 1 by a power of two taken from the largest
  // before they are summed and multiplied: a subnormal weight (5e-324) alone
  // would otherwise turn every x * w into 0, and huge ones would overflow
  // the total. Scaling by a power of two is exact, so ordinary weights give
  // the same bits as the plain formula.
  double largest = 0.0;
  for (const LsttnSharedRound& r : rounds) largest = std::max(largest, r.objective_weight);
  int exponent = 0;
  std::frexp(largest, &exponent);
  std::vector<double> weights(rounds.size());
  for (std::size_t k = 0; k < rounds.size(); ++k) weights[k] = std::ldexp(rounds[k].objective_weight, -exponent);
  double total = 0.0;
  for (double w : weights) total += w;
  LsttnSharedState out = rounds[0].shared;
  using Member = std::vector<double> LsttnSharedSegment::*;
  // Every element sums its rounds in sorted order, so blocks of elements
  // can run in parallel without changing a bit.
  constexpr std::size_t kBlock = 8192;
  for (std::size_t i = 0; i < out.segments.size(); ++i) {
    for (Member member : {&LsttnSharedSegment::parameters, &LsttnSharedSegment::first_moment,
                          &LsttnSharedSegment::second_moment}) {
      std::vector<double>& sum = out.segments[i].*member;
      common::for_blocks(sum.size(), kBlock, [&](std::size_t begin, std::size_t end) {
        const double w0 = weights[0];
        for (std::size_t t = begin; t < end; ++t) sum[t] = sum[t] * w0 / total;
        for (std::size_t k = 1; k < rounds.size(); ++k) {
          const std::vector<double>& x = rounds[k].shared.segments[i].*member;
          const double w = weights[k];
          for (std::size_t t = begin; t < end; ++t) sum[t] += x[t] * w / total;
        }
      });
    }
  }
  auto text = shared_state_to_json(out);
  if (!text) return std::unexpected(GraphForecastError::serialization(text.error()));
  return std::move(*text);
}

GraphResult<void> prepare_shard_warm_start(PaperGraphTransformerForecaster& forecaster, std::string_view identity_json) {
  auto identity = parse_shard_identity_text(identity_json);
  if (!identity) return graph_invalid("invalid LSTTN shard identity: " + identity.error().display());
  const std::uint64_t policy = compute_warm_start_policy_fingerprint(*identity);
  if (!forecaster.trainable_state) return std::unexpected(GraphForecastError::not_fit());
  TrainableGraphTransformerState& s = *forecaster.trainable_state;
  if (s.warm_start_policy_fingerprint == 0 || s.warm_start_policy_fingerprint != policy)
    return graph_invalid("LSTTN warm start rejects an objective or node-policy mismatch");
  std::fill(s.first_moment.begin(), s.first_moment.end(), 0.0);
  std::fill(s.second_moment.begin(), s.second_moment.end(), 0.0);
  s.steps = 0;
  s.shared_steps = 0;
  s.local_steps = 0;
  s.shard_data_fingerprint = 0;
  s.target_scale = 1.0;
  s.normalized_zero = 0.0;
  return {};
}

}  // namespace ostrel::graph_st
