#include "graph_st/io/transformer_records.hpp"

#include "common/json/json.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Counts name themselves "usize", counters and fingerprints "u64"; floats
// are written in their shortest form with a signed exponent, and a NaN or
// infinity is refused by the checked writers: read back it would be null,
// which the state's vectors do not accept.
constexpr json::Family kTransformerFamily{.u64_word = "usize",
                                          .numbers = {.signed_exponent = true, .finite_only = true}};

}  // namespace

const json::RecordDesc& json_record(const TrainableGraphTransformerState*) {
  using R = TrainableGraphTransformerState;
  static const auto d = json::record<R>(
      "TrainableGraphTransformerState",
      {
          json::field(&R::parameters, "parameters"),
          json::field(&R::first_moment, "first_moment"),
          json::field(&R::second_moment, "second_moment"),
          json::field(&R::steps, "steps").word("u64"),
          json::field(&R::shared_steps, "shared_steps").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::local_steps, "local_steps").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::architecture_fingerprint, "architecture_fingerprint").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::backbone_fingerprint, "backbone_fingerprint").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::shard_data_fingerprint, "shard_data_fingerprint").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::warm_start_policy_fingerprint, "warm_start_policy_fingerprint")
              .word("u64")
              .defaulted(std::uint64_t{0}),
          json::field(&R::nodes, "nodes"),
          json::field(&R::hidden, "hidden"),
          json::field(&R::attention_heads, "attention_heads"),
          json::field(&R::periodicity, "periodicity"),
          json::field(&R::recent_window, "recent_window"),
          json::field(&R::context_window, "context_window"),
          json::field(&R::horizons, "horizons"),
          json::field(&R::experts, "experts"),
          json::field(&R::graph_order, "graph_order"),
          json::field(&R::periodic_short_lag, "periodic_short_lag").defaulted(std::uint64_t{0}),
          json::field(&R::target_scale, "target_scale").defaulted(1.0),
          json::field(&R::normalized_zero, "normalized_zero").defaulted(0.0),
          // Only a shard-local state has ranges; a complete one leaves the key out.
          json::field(&R::local_parameter_ranges, "local_parameter_ranges").defaulted().skip_if_none(),
      },
      kTransformerFamily);
  return d;
}

common::Result<TrainableGraphTransformerState, json::JsonError> parse_trainable_state_text(std::string_view text) {
  return json::from_text<TrainableGraphTransformerState>(text);
}

common::Result<std::string, json::JsonError> trainable_state_to_text(const TrainableGraphTransformerState& state) {
  return json::to_text_checked(state, json::Layout::Compact, 24 * 3 * state.parameters.size() + 512);
}

}  // namespace ostrel::graph_st
