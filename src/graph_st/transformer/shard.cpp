/*
 * Moves a graph transformer's trainable vectors (the parameters and both moment vectors) between
 * the full form and two partial forms. In the first form, build_shared_state copies the shared
 * segments out and apply_shared_state writes them back. In the second, strip_to_local_parameters
 * keeps only the gaps between those segments and expand_local_parameters restores the full length.
 * Both forms take their positions from the same layout. expand_local_parameters leaves the shared
 * positions zero, and apply_shared_state is what fills them. The remaining functions are thin
 * wrappers over common helpers.
 */
#include "graph_st/transformer/shard.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/json/number_format.hpp"
#include "common/memory.hpp"
#include "common/siphash.hpp"

namespace ostrel::graph_st {

// The state must be in full form, because each segment is cut from the vectors by its [start, end)
// positions. The result holds copies, so later training of the state leaves it unchanged.
LsttnSharedState build_shared_state(const TrainableGraphTransformerState& state, double target_mean,
                                    double target_scale) {
  LsttnSharedState shared;
  shared.version = 2;
  shared.architecture_fingerprint = state.architecture_fingerprint;
  shared.backbone_fingerprint = state.backbone_fingerprint;
  shared.hidden = state.hidden;
  shared.attention_heads = state.attention_heads;
  shared.periodicity = state.periodicity;
  shared.recent_window = state.recent_window;
  shared.context_window = state.context_window;
  shared.horizons = state.horizons;
  shared.experts = state.experts;
  shared.graph_order = state.graph_order;
  shared.steps = state.shared_steps;
  shared.target_mean = target_mean;
  shared.target_scale = target_scale;
  for (const SharedSegment& seg : graph_transformer_shared_segments(state)) {
    LsttnSharedSegment out;
    out.name = std::string(seg.name);
    // The same window is cut from all three vectors, so each parameter stays aligned with its two
    // moments.
    const auto slice = [&](const std::vector<double>& v) {
      return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(seg.start),
                                 v.begin() + static_cast<std::ptrdiff_t>(seg.end));
    };
    out.parameters = slice(state.parameters);
    out.first_moment = slice(state.first_moment);
    out.second_moment = slice(state.second_moment);
    shared.segments.push_back(std::move(out));
  }
  return shared;
}

GraphResult<void> apply_shared_state(TrainableGraphTransformerState& state, const LsttnSharedState& shared) {
  // Every architecture field is compared before any length check, so a state of another shape is
  // refused as a whole.
  if (shared.version != 2 || shared.architecture_fingerprint != state.architecture_fingerprint ||
      shared.backbone_fingerprint != state.backbone_fingerprint || shared.hidden != state.hidden ||
      shared.attention_heads != state.attention_heads || shared.periodicity != state.periodicity ||
      shared.recent_window != state.recent_window || shared.context_window != state.context_window ||
      shared.horizons != state.horizons || shared.experts != state.experts ||
      shared.graph_order != state.graph_order)
    return graph_invalid("shared LSTTN state is incompatible with the shard architecture");
  const auto segments = graph_transformer_shared_segments(state);
  if (shared.segments.size() != segments.size()) return graph_invalid("shared LSTTN state has an invalid segment count");
  // A state of another full length would take slices past its end.
  const std::uint64_t total = graph_transformer_layout_of(state).total();
  // With no segments the loop below never tests this flag, and nothing is copied.
  const bool full = state.parameters.size() == total && state.first_moment.size() == total &&
                    state.second_moment.size() == total;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const LsttnSharedSegment& s = shared.segments[i];
    const std::uint64_t len = segments[i].end - segments[i].start;
    if (!full || s.name != segments[i].name || s.parameters.size() != len || s.first_moment.size() != len ||
        s.second_moment.size() != len)
      return graph_invalid(fmt::format("shared LSTTN segment {} is incompatible", segments[i].name));
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const LsttnSharedSegment& s = shared.segments[i];
    const auto at = static_cast<std::ptrdiff_t>(segments[i].start);
    // Each segment lands at its layout start. For example, a segment [120, 184) writes its 64
    // values to positions 120 through 183 of each vector.
    std::copy(s.parameters.begin(), s.parameters.end(), state.parameters.begin() + at);
    std::copy(s.first_moment.begin(), s.first_moment.end(), state.first_moment.begin() + at);
    std::copy(s.second_moment.begin(), s.second_moment.end(), state.second_moment.begin() + at);
  }
  state.shared_steps = shared.steps;
  // The step counter never goes down here. For example, steps 50, shared 40 and local 70 give 70.
  state.steps = std::max({state.steps, shared.steps, state.local_steps});
  return {};
}

// A cursor c sits at the end of the previous segment, and each non-empty gap before the next
// segment is emitted. For example, segments [10, 20) and [20, 35) with total 50 give [0, 10) and
// [35, 50); the touching segments leave no gap between them.
std::vector<ParameterRange> compute_local_parameter_ranges(const TrainableGraphTransformerState& state) {
  const GraphTransformerParameterLayout layout = graph_transformer_layout_of(state);
  std::vector<ParameterRange> ranges;
  std::uint64_t c = 0;
  for (const SharedSegment& seg : graph_transformer_shared_segments(layout)) {
    if (c < seg.start) ranges.emplace_back(c, seg.start);
    c = seg.end;
  }
  if (c < layout.total()) ranges.emplace_back(c, layout.total());
  return ranges;
}

void strip_to_local_parameters(TrainableGraphTransformerState& state) {
  const std::vector<ParameterRange> ranges = compute_local_parameter_ranges(state);
  const auto compact = [&](std::vector<double>& v) {
    std::vector<double> out;
    for (const auto& [b, e] : ranges)
      for (std::uint64_t k = b; k < e && k < v.size(); ++k) out.push_back(v[k]);
    v = std::move(out);
  };
  compact(state.parameters);
  compact(state.first_moment);
  compact(state.second_moment);
  // The recorded ranges come from the layout, not from what was kept. expand_local_parameters
  // later checks their sum against the stored lengths.
  state.local_parameter_ranges = ranges;
}

GraphResult<void> expand_local_parameters(TrainableGraphTransformerState& state) {
  if (!state.local_parameter_ranges) return {};
  const std::vector<ParameterRange> ranges = std::move(*state.local_parameter_ranges);
  state.local_parameter_ranges.reset();
  const std::uint64_t total = graph_transformer_layout_of(state).total();
  std::uint64_t sum = 0;
  bool ok = true;
  // The loop stops at the first empty, reversed or oversized range. For example, ranges [0, 10)
  // and [35, 50) sum to 25, which must equal each compact vector's length.
  for (const auto& [b, e] : ranges) {
    if (b >= e || e > total) {
      ok = false;
      break;
    }
    sum += e - b;
  }
  // Sizes read from a file can describe a layout larger than the machine.
  if (!ok || sum != state.parameters.size() || sum != state.first_moment.size() ||
      sum != state.second_moment.size() || !common::fits_in_memory(total, 3 * sizeof(double)))
    return graph_invalid("compact shard-local LSTTN state is incompatible");
  // Values go back in range order, the order strip_to_local_parameters concatenated them in. For
  // example, ranges [0, 2) and [5, 7) with compact values a b c d and total 7 give a b 0 0 0 c d.
  const auto expand = [&](std::vector<double>& v) {
    std::vector<double> full(total, 0.0);
    std::size_t k = 0;
    for (const auto& [b, e] : ranges)
      for (std::uint64_t j = b; j < e; ++j) full[j] = v[k++];
    v = std::move(full);
  };
  expand(state.parameters);
  expand(state.first_moment);
  expand(state.second_moment);
  return {};
}

// Matching is exact and case sensitive, and the error shows the text through display_string.
GraphResult<ShardTrainingPhase> parse_shard_phase(std::string_view text) {
  if (text == "both") return ShardTrainingPhase::Both;
  if (text == "pretrain") return ShardTrainingPhase::Pretrain;
  if (text == "supervised") return ShardTrainingPhase::Supervised;
  if (text == "local_adaptation") return ShardTrainingPhase::LocalAdaptation;
  return graph_invalid(fmt::format("unknown LSTTN shard training phase {}", common::json::display_string(text)));
}

std::uint64_t shard_content_hash(std::string_view bytes) { return common::shard_content_hash(bytes); }

GraphResult<void> write_file_atomically(std::string_view path, std::string_view bytes) {
  auto written = common::write_file_atomic_creating_parents(path, bytes);
  // The common writer's error becomes an io GraphForecastError, and success carries no value.
  if (!written) return std::unexpected(GraphForecastError::io(written.error()));
  return {};
}

}  // namespace ostrel::graph_st
