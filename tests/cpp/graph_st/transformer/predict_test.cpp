/*
 * Checks the paper graph transformer's config rules and its recursive multi-step prediction, the
 * owned-node view, scoring and the bare forward pass. `fitted` builds a forecaster over a 3-node
 * ring with lookback 4 and horizon 3 without training it. `reference_prediction` replays the
 * recursive loop by calling `paper_transformer_forward` directly: each pass reads the last four
 * history rows, and every kept row is appended to the history, with the phases moved on by 1/24.
 * The tests then require `predict_paper_transformer` to match that replay exactly and to leave the
 * forecaster unchanged.
 */
#include "graph_st/transformer/predict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/interrupt.hpp"
#include "train_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using namespace train_testing;
using Profile = GraphTransformerProfile;
using Rows = std::vector<std::vector<double>>;

// Each case edits a fresh default config, and the whole config must then be accepted or refused.
// These cases show a batch size must lie in 1..32 and a recent window of 13 is refused only under
// long_short_fusion. A weight decay of -0.0 passes because it does not compare below zero.
TEST(PaperGraphTransformerConfig, Rules) {
  struct Case {
    const char* name;
    void (*edit)(PaperGraphTransformerConfig&);
    bool valid;
  };
  // Static so the captureless lambdas, which must convert to plain function pointers, can read it
  // without a capture.
  static const double s_inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"defaults", [](PaperGraphTransformerConfig&) {}, true},
      {"lookback 1", [](PaperGraphTransformerConfig& c) { c.lookback = 1; }, false},
      {"lookback 2", [](PaperGraphTransformerConfig& c) { c.lookback = 2; c.recent_window = 2; }, true},
      {"batch 0", [](PaperGraphTransformerConfig& c) { c.batch_size = 0; }, false},
      {"batch 33", [](PaperGraphTransformerConfig& c) { c.batch_size = 33; }, false},
      {"batch 1", [](PaperGraphTransformerConfig& c) { c.batch_size = 1; }, true},
      {"batch 32", [](PaperGraphTransformerConfig& c) { c.batch_size = 32; }, true},
      {"hidden 16 heads 3", [](PaperGraphTransformerConfig& c) { c.attention_heads = 3; }, false},
      {"heads 32", [](PaperGraphTransformerConfig& c) { c.attention_heads = 32; }, false},
      {"heads 0", [](PaperGraphTransformerConfig& c) { c.attention_heads = 0; }, false},
      {"hidden 0", [](PaperGraphTransformerConfig& c) { c.hidden_size = 0; }, false},
      {"order 0", [](PaperGraphTransformerConfig& c) { c.graph_order = 0; }, false},
      {"experts 0", [](PaperGraphTransformerConfig& c) { c.experts = 0; }, false},
      {"periodicity 0", [](PaperGraphTransformerConfig& c) { c.periodicity = 0; }, false},
      {"epochs 0", [](PaperGraphTransformerConfig& c) { c.epochs = 0; }, false},
      {"recent 0", [](PaperGraphTransformerConfig& c) { c.recent_window = 0; }, false},
      {"recent 13 other profile", [](PaperGraphTransformerConfig& c) { c.recent_window = 13; }, true},
      {"recent 13 fusion", [](PaperGraphTransformerConfig& c) {
         c.recent_window = 13;
         c.profile = Profile::long_short_fusion;
       }, false},
      {"recent 12 fusion", [](PaperGraphTransformerConfig& c) { c.profile = Profile::long_short_fusion; }, true},
      {"lr 0", [](PaperGraphTransformerConfig& c) { c.learning_rate = 0.0; }, false},
      {"lr negative", [](PaperGraphTransformerConfig& c) { c.learning_rate = -0.1; }, false},
      {"lr inf", [](PaperGraphTransformerConfig& c) { c.learning_rate = s_inf; }, false},
      {"lr nan", [](PaperGraphTransformerConfig& c) { c.learning_rate = std::nan(""); }, false},
      {"wd 0", [](PaperGraphTransformerConfig& c) { c.weight_decay = 0.0; }, true},
      {"wd -0", [](PaperGraphTransformerConfig& c) { c.weight_decay = -0.0; }, true},
      {"wd negative", [](PaperGraphTransformerConfig& c) { c.weight_decay = -1e-9; }, false},
      {"wd inf", [](PaperGraphTransformerConfig& c) { c.weight_decay = s_inf; }, false},
      {"wd nan", [](PaperGraphTransformerConfig& c) { c.weight_decay = std::nan(""); }, false},
  };
  // A new default config per case keeps one case's edit from leaking into the next.
  for (const Case& c : cases) {
    PaperGraphTransformerConfig config;
    c.edit(config);
    auto f = new_paper_graph_transformer(config);
    EXPECT_EQ(f.has_value(), c.valid) << c.name;
    if (!f) {
      // Every rule fails with this one message, so only the case name streamed above tells which
      // rule broke.
      EXPECT_EQ(f.error().display(), "invalid graph temporal frame: invalid paper graph transformer configuration");
    }
  }
}

// An unfitted forecaster still reports the selected backend. Horizon 0 fails with the horizon
// message rather than NotFit, so the horizon is checked before the fitted state.
TEST(PaperGraphTransformerPredict, UnfittedForecaster) {
  PaperGraphTransformerConfig config;
  config.backend = cpu_selection();
  auto f = new_paper_graph_transformer(config);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->node_ids.empty());
  EXPECT_EQ(f->horizon, 0u);
  EXPECT_EQ(f->target_scale, 1.0);
  EXPECT_FALSE(f->is_fitted());
  EXPECT_EQ(graph_model_backend_name(*f), "cpu");
  auto zero = predict_paper_transformer(*f, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "prediction horizon must be positive");
  auto one = predict_paper_transformer(*f, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, GraphForecastError::Kind::NotFit);
}

// A fitted-looking forecaster over 3 nodes with horizon 3 and lookback 4.
PaperGraphTransformerForecaster fitted(Profile profile, bool phases) {
  PaperGraphTransformerConfig config;
  config.profile = profile;
  config.lookback = 4;
  config.hidden_size = 4;
  config.attention_heads = 2;
  config.recent_window = 3;
  config.backend = cpu_selection();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  auto made = new_paper_graph_transformer(config);
  EXPECT_TRUE(made);
  PaperGraphTransformerForecaster f = std::move(*made);
  Sizes sizes;
  sizes.horizons = 3;
  sizes.context = 4;
  f.trainable_state = state_of(sizes);
  f.adjacency = row_normalize_csr(ring(3));
  f.node_ids = {"a", "b", "c"};
  f.horizon = 3;
  f.history = rows_of(8, 3);
  if (phases) {
    // Eight phase rows line up with the eight history rows. The last row starts at 0.99, so the
    // first appended phase wraps past 1.
    f.history_time_features = Rows(8, std::vector<double>(3, 0.5));
    f.history_time_features->back() = {0.99, 0.2, 0.0};
  }
  // Nodes 0 and 2 are owned. `predict_owned_nodes` later keeps exactly those two columns.
  f.owner_mask = {true, false, true};
  // Outputs are denormalised as x * 2 + 10, as the replay applies at its end.
  f.target_mean = 10.0;
  f.target_scale = 2.0;
  return f;
}

// The recursive loop written out: passes of 3, 3 and 1 rows for 7 steps.
Rows reference_prediction(const PaperGraphTransformerForecaster& f, std::size_t horizon) {
  // Works on copies, so the forecaster itself is never changed by the replay.
  Rows history = f.history;
  std::optional<Rows> phases = f.history_time_features;
  const bool fusion = f.config.profile == Profile::long_short_fusion;
  Rows out;
  std::vector<std::size_t> takes;
  while (out.size() < horizon) {
    // `t - 4` is the absolute index of the window's first row, passed to the forward pass as its
    // time offset.
    const std::size_t t = history.size();
    const Rows window(history.end() - 4, history.end());
    Rows phase_window;
    if (phases) phase_window.assign(phases->end() - 4, phases->end());
    auto pass = paper_transformer_forward(*f.trainable_state, f.config.profile, window, *f.adjacency, t - 4,
                                          f.config.backend, phase_window);
    EXPECT_TRUE(pass);
    const std::vector<double> base = history.back();
    // At most one pass's worth of rows (the 3 horizons) is kept per pass: 7 steps give 3, 3, then
    // the 1 still missing.
    const std::size_t take = std::min<std::size_t>(horizon - out.size(), 3);
    takes.push_back(take);
    for (std::size_t k = 0; k < take; ++k) {
      std::vector<double> row = (*pass)[k];
      // Non-fusion profiles predict changes, which are added to `base`. `base` is the last row
      // before this pass, not the rows appended during it. Fusion rows are used as they are.
      if (!fusion)
        for (std::size_t i = 0; i < 3; ++i) row[i] += base[i];
      out.push_back(row);
      history.push_back(row);
      // Each appended row moves every phase on by 1/24, modulo 1.
      if (phases) {
        std::vector<double> next = phases->back();
        for (double& x : next) x = std::fmod(x + 1.0 / 24.0, 1.0);
        phases->push_back(next);
      }
    }
  }
  EXPECT_EQ(takes, (std::vector<std::size_t>{3, 3, 1}));
  // Denormalisation comes after the whole loop, so the appended history stays in normalised units.
  for (auto& row : out)
    for (double& x : row) x = x * 2.0 + 10.0;
  return out;
}

// Both kinds of profile are run with and without phases. Equality is exact, so the real loop must
// do the same arithmetic in the same order. The median forecast must equal the point forecast.
TEST(PaperGraphTransformerPredict, SevenStepsInThreePasses) {
  for (Profile profile : {Profile::gated_graph_temporal, Profile::long_short_fusion}) {
    for (bool phases : {false, true}) {
      const PaperGraphTransformerForecaster f = fitted(profile, phases);
      const PaperGraphTransformerForecaster before = f;
      auto got = predict_paper_transformer(f, 7);
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(got->size(), 7u);
      EXPECT_EQ(*got, reference_prediction(f, 7));
      EXPECT_EQ(f, before);
      auto median = predict_paper_transformer_median(f, 7);
      ASSERT_TRUE(median);
      EXPECT_EQ(*median, *got);
    }
  }
  // The phase after 0.99 wraps to 0.99 + 1/24 - 1.
  EXPECT_EQ(std::fmod(0.99 + 1.0 / 24.0, 1.0), 0.99 + 1.0 / 24.0 - 1.0);
}

// The hook always reports an interrupt. Three steps fit in one pass and still succeed, while seven
// steps need three passes and fail. The hook is therefore only consulted between passes.
TEST(PaperGraphTransformerPredict, AnInterruptIsHonouredBetweenPasses) {
  const PaperGraphTransformerForecaster f = fitted(Profile::gated_graph_temporal, false);
  common::set_interrupt_hook([]() noexcept { return true; });
  auto one_pass = predict_paper_transformer(f, 3);
  auto three_passes = predict_paper_transformer(f, 7);
  // Removed before any assertion can return early, so the hook cannot leak into later tests.
  common::set_interrupt_hook(nullptr);
  EXPECT_TRUE(one_pass);
  ASSERT_FALSE(three_passes);
  EXPECT_EQ(three_passes.error().kind, GraphForecastError::Kind::Interrupted);
}

// With segment 30 zeroed, the forward output here is zero. Every step then repeats the last
// observed row, and each row is denormalised on its own.
TEST(PaperGraphTransformerPredict, ZeroChangesRepeatTheLastRow) {
  PaperGraphTransformerForecaster f = fitted(Profile::gated_graph_temporal, false);
  const auto layout = graph_transformer_layout_of(*f.trainable_state);
  for (std::size_t k = layout.begin(30); k < layout.end(30); ++k) f.trainable_state->parameters[k] = 0.0;
  auto got = predict_paper_transformer(f, 4);
  ASSERT_TRUE(got);
  for (const auto& row : *got)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(row[i], f.history.back()[i] * 2.0 + 10.0);
}

// The owned view drops node 1. The score is the root mean square error over all 2 x 3 values: a
// single miss of 3 gives sqrt(9 / 6).
TEST(PaperGraphTransformerPredict, OwnedScoreAndRefusals) {
  PaperGraphTransformerForecaster f = fitted(Profile::efficient_high_order, false);
  auto all = predict_paper_transformer(f, 2);
  auto owned = predict_owned_nodes(f, 2);
  ASSERT_TRUE(all && owned);
  ASSERT_EQ(owned->size(), 2u);
  for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ((*owned)[r], (std::vector<double>{(*all)[r][0], (*all)[r][2]}));

  auto score = score_paper_transformer(f, *all);
  ASSERT_TRUE(score);
  EXPECT_EQ(*score, 0.0);
  Rows shifted = *all;
  shifted[1][1] += 3.0;
  EXPECT_NEAR(*score_paper_transformer(f, shifted), std::sqrt(9.0 / 6.0), 1e-12);
  EXPECT_EQ(score_paper_transformer(f, Rows{}).error().message, "actual horizon cannot be empty");
  EXPECT_EQ(score_paper_transformer(f, Rows{{1.0, 2.0}}).error().message,
            "prediction and actual rows must have the same width");

  PaperGraphTransformerForecaster unmasked = f;
  // A two-entry mask for three nodes is treated as missing and answered with a refit message.
  unmasked.owner_mask = {true, true};
  EXPECT_EQ(predict_owned_nodes(unmasked, 1).error().message,
            "artifact is missing the required owner mask; refit this model");

  // Stored models that cannot be predicted from: refused, never a loop or a
  // read before the history.
  PaperGraphTransformerForecaster no_horizon = f;
  // A stored horizon of 0 would leave nothing to take from each pass.
  no_horizon.horizon = 0;
  auto a = predict_paper_transformer(no_horizon, 2);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, GraphForecastError::Kind::InvalidFrame);
  PaperGraphTransformerForecaster short_history = f;
  // Three rows are fewer than the lookback of 4, so a window would start before the history.
  short_history.history.resize(3);
  auto b = predict_paper_transformer(short_history, 2);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, GraphForecastError::Kind::InvalidFrame);
}

// The same window at offset 4 gives identical output under cpu and metal for the gated profile: 3
// horizon rows of 3 nodes.
TEST(PaperGraphTransformerForward, NonFusionProfilesIgnoreTheBackend) {
  const PaperGraphTransformerForecaster f = fitted(Profile::gated_graph_temporal, false);
  const Rows window(f.history.end() - 4, f.history.end());
  auto cpu = paper_transformer_forward(*f.trainable_state, Profile::gated_graph_temporal, window, *f.adjacency, 4,
                                       cpu_selection(), {});
  auto metal = paper_transformer_forward(*f.trainable_state, Profile::gated_graph_temporal, window, *f.adjacency, 4,
                                         metal_selection(), {});
  ASSERT_TRUE(cpu && metal);
  EXPECT_EQ(*cpu, *metal);
  ASSERT_EQ(cpu->size(), 3u);
  EXPECT_EQ((*cpu)[0].size(), 3u);
  // long_short_fusion goes to the service on a non-"cpu" selection.
  auto fusion = paper_transformer_forward(*f.trainable_state, Profile::long_short_fusion, window, *f.adjacency, 4,
                                          metal_selection(), {});
  ASSERT_FALSE(fusion);
  EXPECT_EQ(fusion.error().kind, GraphForecastError::Kind::InvalidBackend);
}

}  // namespace
}  // namespace ostrel::graph_st
