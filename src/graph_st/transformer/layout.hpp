// The graph transformer's trainable state: one flat vector of 64-bit floats
// cut into 45 tensors, five of whose runs form the named shared segments
// that shard training exchanges (the gaps between them stay local to a
// shard), with two optimiser moment vectors of the same length. Nothing
// stores offsets: every user asks for the layout computed from the sizes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::graph_st {

inline constexpr std::size_t kGraphTransformerTensorCount = 45;

// Offsets o0 .. o45: tensor k occupies [o[k], o[k + 1]), o[45] is the total.
struct GraphTransformerParameterLayout {
  std::array<std::uint64_t, kGraphTransformerTensorCount + 1> offsets{};

  std::uint64_t operator[](std::size_t k) const { return offsets[k]; }
  std::uint64_t begin(std::size_t tensor) const { return offsets[tensor]; }
  std::uint64_t end(std::size_t tensor) const { return offsets[tensor + 1]; }
  std::uint64_t size(std::size_t tensor) const { return offsets[tensor + 1] - offsets[tensor]; }
  std::uint64_t total() const { return offsets[kGraphTransformerTensorCount]; }
  bool operator==(const GraphTransformerParameterLayout&) const = default;
};

// Patch width max(P / 24, 1) of a periodicity P (integer division).
std::uint64_t graph_transformer_patch_width(std::uint64_t periodicity);

// Pure integer arithmetic; callers pass validated sizes.
GraphTransformerParameterLayout graph_transformer_parameter_layout(std::uint64_t nodes, std::uint64_t hidden,
                                                                   std::uint64_t horizons, std::uint64_t experts,
                                                                   std::uint64_t graph_order,
                                                                   std::uint64_t periodicity,
                                                                   std::uint64_t context_window);

// The parameter count of those sizes, or nothing when it exceeds 64 bits
// (or a size exceeds 2^40).
std::optional<std::uint64_t> graph_transformer_parameter_total(std::uint64_t nodes, std::uint64_t hidden,
                                                               std::uint64_t horizons, std::uint64_t experts,
                                                               std::uint64_t graph_order, std::uint64_t periodicity,
                                                               std::uint64_t context_window);

// Members in the order of the state's JSON form; the two optimiser-mode
// flags at the end are not serialised.
struct TrainableGraphTransformerState {
  std::vector<double> parameters;
  std::vector<double> first_moment;
  std::vector<double> second_moment;
  std::uint64_t steps = 0;
  std::uint64_t shared_steps = 0;
  std::uint64_t local_steps = 0;
  std::uint64_t architecture_fingerprint = 0;
  std::uint64_t backbone_fingerprint = 0;
  std::uint64_t shard_data_fingerprint = 0;
  std::uint64_t warm_start_policy_fingerprint = 0;
  std::uint64_t nodes = 0;
  std::uint64_t hidden = 0;
  std::uint64_t attention_heads = 0;
  std::uint64_t periodicity = 0;
  std::uint64_t recent_window = 0;
  std::uint64_t context_window = 0;  // the configuration's lookback
  std::uint64_t horizons = 0;
  std::uint64_t experts = 0;
  std::uint64_t graph_order = 0;
  std::uint64_t periodic_short_lag = 0;  // 0: the periodicity serves instead
  double target_scale = 1.0;
  double normalized_zero = 0.0;
  // Present only in a state reduced to its local ranges (start, end).
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> local_parameter_ranges;
  // The optimiser treats shared and local parameters separately.
  bool segment_masked_updates = false;
  // With segment_masked_updates: shared parameters are not updated.
  bool shared_segments_frozen = false;

  bool operator==(const TrainableGraphTransformerState&) const = default;
};

// The layout of a state's own sizes.
GraphTransformerParameterLayout graph_transformer_layout_of(const TrainableGraphTransformerState& state);

struct SharedSegment {
  std::string_view name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SharedSegment&) const = default;
};

// input_time [o0, o3), attention [o5, o11), routing_temporal [o12, o20),
// periodic_fusion [o26, o28), decoder [o29, o45), in this fixed order. Only
// the gaps between them depend on the node count.
std::array<SharedSegment, 5> graph_transformer_shared_segments(const GraphTransformerParameterLayout& layout);
std::array<SharedSegment, 5> graph_transformer_shared_segments(const TrainableGraphTransformerState& state);

// The seed of the initial parameter draw.
inline constexpr std::uint64_t kGraphTransformerInitSeed = 0x5354474D4F45ULL;

// A fresh state: parameters drawn in index order from xorshift64 at the
// fixed seed, each (x * 2^-64 - 0.5) * 0.08, then the layer-norm gains set to
// 1; zero moments and counters; target scale 1. Equal sizes give equal states.
TrainableGraphTransformerState new_trainable_graph_transformer_state(
    std::uint64_t nodes, std::uint64_t hidden, std::uint64_t attention_heads, std::uint64_t periodicity,
    std::uint64_t recent_window, std::uint64_t context_window, std::uint64_t horizons, std::uint64_t experts,
    std::uint64_t graph_order);

}  // namespace ostrel::graph_st
