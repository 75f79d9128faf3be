// The fit's checks, normalisation, state choice and recorded members.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "fit_test_util.hpp"
#include "graph_st/transformer/fingerprint.hpp"
#include "graph_st/transformer/division.hpp"
#include "graph_st/transformer/fit.hpp"
#include "graph_st/transformer/shard.hpp"

namespace ostrel::graph_st {
namespace {

using fit_testing::lsttn_config;
using fit_testing::lsttn_frame;
using fit_testing::new_model;
using fit_testing::small_config;
using fit_testing::wave_frame;

constexpr GraphTransformerProfile kGated = GraphTransformerProfile::gated_graph_temporal;

// Reduces a fit to a comparable string: "ok" on success, otherwise the error's display text.
std::string fit_error(PaperGraphTransformerForecaster& m, const GraphTemporalFrame& f,
                      const PaperTransformerFitOptions& o = {}) {
  auto r = fit_paper_graph_transformer_with_options(m, f, o);
  return r ? std::string("ok") : r.error().display();
}

// LSTTN needs a lookback made of whole patches that is longer than the seasonal lag. Patch width
// and lag come from periodicity and frequency. Periodicity 48 on a weekly frame gives a width of
// 2, so 15 fails on both counts.
TEST(GraphTransformerFit, PatchRuleAndLengthChecks) {
  const std::string patch = "invalid graph temporal frame: LSTTN lookback must contain complete patches and exceed "
                            "its seasonal lag: ";
  const std::string length = "invalid graph temporal frame: target length must exceed lookback plus horizon";
  struct Case {
    std::uint64_t periodicity, lookback, recent;
    std::string frequency;
    std::size_t t_count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The defaults on an hourly frame: 168 patches of lag.
      {24, 12, 12, "hourly", 40, patch + "lookback=12, patch_width=1, seasonal_lag_patches=168"},
      // Weekly in capitals: a lag of 24 patches, so 25 passes the rule and
      // the frame (T = L + H) then fails the length check.
      {24, 25, 12, "WEEKLY", 26, length},
      {48, 15, 12, "weekly", 40, patch + "lookback=15, patch_width=2, seasonal_lag_patches=24"},
  };
  for (const Case& c : cases) {
    PaperGraphTransformerConfig cfg = lsttn_config();
    cfg.periodicity = c.periodicity;
    cfg.lookback = c.lookback;
    cfg.recent_window = c.recent;
    auto m = new_model(cfg);
    EXPECT_EQ(fit_error(m, wave_frame(c.t_count, 2, 1, c.frequency)), c.expected) << c.lookback;
  }
  // Other profiles: T = L + H is refused, one more step passes.
  auto m = new_model(small_config(kGated));
  // `small_config` has lookback 3 and the frame has horizon 1. T = 4 equals L + H and is refused,
  // while T = 5 leaves one origin.
  EXPECT_EQ(fit_error(m, wave_frame(4, 3, 1)), length);
  EXPECT_EQ(fit_error(m, wave_frame(5, 3, 1)), "ok");
  EXPECT_TRUE(m.is_fitted());
}

TEST(GraphTransformerFit, NormalisationFromObservedValues) {
  // Nothing observed: nothing to learn from, refused before any training.
  GraphTemporalFrame f = wave_frame(8, 3, 1);
  // A mask that is false everywhere leaves no observed value, so the fit stops before touching the
  // model.
  f.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(8, std::vector<bool>(3, false)));
  auto m = new_model(small_config(kGated));
  EXPECT_EQ(fit_error(m, f),
            "invalid graph temporal frame: graph transformer fit requires at least one observed target value; "
            "target_mask and imputed_mask leave none");
  EXPECT_FALSE(m.is_fitted());

  // Masked and imputed values are left out; a constant remainder gives the floor.
  GraphTemporalFrame g = wave_frame(8, 3, 1);
  // Node 2 is marked imputed at every step, so its 99s are excluded. The remaining values are all
  // 5, so the mean is 5 with zero spread.
  g.imputed_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(8, std::vector<bool>(3, false)));
  for (std::size_t t = 0; t < 8; ++t) {
    g.target[t][0] = 5.0;
    g.target[t][1] = 5.0;
    g.target[t][2] = 99.0;
    (*g.imputed_mask)[t][2] = true;
  }
  ASSERT_EQ(fit_error(m, g), "ok");
  EXPECT_EQ(m.target_mean, 5.0);
  // The scale floors at 1e-6 instead of being zero.
  EXPECT_EQ(m.target_scale, 0.000001);
  // An observed entry normalises to (5 − 5) / 1e-6 = 0.
  EXPECT_EQ(m.history[0][0], 0.0);
  EXPECT_EQ(m.history[0][2], -5.0 / 0.000001);  // the normalised zero, not (99 - 5) / d
}

TEST(GraphTransformerFit, NormalisationOverrideAndSharedState) {
  const GraphTemporalFrame f = wave_frame(8, 3, 1);
  const std::string bad = "invalid graph temporal frame: global LSTTN normalization must be finite with positive scale";
  // Each pair breaks one rule: a scale that is zero, negative, infinite or NaN, or a mean that is
  // NaN or infinite.
  for (auto [mean, scale] : std::vector<std::pair<double, double>>{
           {0.0, 0.0}, {0.0, -1.0}, {0.0, INFINITY}, {0.0, NAN}, {NAN, 1.0}, {INFINITY, 1.0}}) {
    auto m = new_model(small_config(kGated));
    PaperTransformerFitOptions o;
    o.normalization = std::make_pair(mean, scale);
    EXPECT_EQ(fit_error(m, f, o), bad) << mean << " " << scale;
  }
  auto m = new_model(small_config(kGated));
  PaperTransformerFitOptions o;
  o.normalization = std::make_pair(2.0, 5e-324);  // a positive subnormal passes
  ASSERT_EQ(fit_error(m, f, o), "ok");
  EXPECT_EQ(m.target_mean, 2.0);
  EXPECT_EQ(m.target_scale, 5e-324);

  // A shared state decides the normalisation; the override is then ignored
  // unchecked, but the shared values get the same check.
  auto base = new_model(small_config(kGated));
  ASSERT_EQ(fit_error(base, f), "ok");
  PaperTransformerFitOptions with_shared;
  // The shared state carries a mean of 3 and a scale of 4, taken from a state that was already
  // fitted.
  with_shared.shared_state = build_shared_state(*base.trainable_state, 3.0, 4.0);
  // This override would be refused on its own. With a shared state it is not read.
  with_shared.normalization = std::make_pair(0.0, 0.0);
  auto n = new_model(small_config(kGated));
  ASSERT_EQ(fit_error(n, f, with_shared), "ok");
  EXPECT_EQ(n.target_mean, 3.0);
  EXPECT_EQ(n.target_scale, 4.0);
  // A zero scale inside the shared state is refused with the same message as an override.
  with_shared.shared_state->target_scale = 0.0;
  EXPECT_EQ(fit_error(n, f, with_shared), bad);
}

TEST(GraphTransformerFit, TimeOfDayRoleAndRecordedMembers) {
  const std::string no_role = "invalid graph temporal frame: LSTTN covariates require a declared 'time_of_day' role; "
                              "positional channel 0 is no longer supported";
  GraphTemporalFrame f = wave_frame(8, 3, 1);
  // The covariates have two channels. Channel 1 is rewritten below as (t mod 4) / 4, repeating 0,
  // 0.25, 0.5, 0.75.
  f.covariates = GraphCovariates{8, 3, 2, std::vector<double>(8 * 3 * 2, 0.5)};
  for (std::size_t t = 0; t < 8; ++t)
    for (std::size_t i = 0; i < 3; ++i) f.covariates->row(t, i)[1] = static_cast<double>(t % 4) / 4.0;
  for (auto profile : {kGated, GraphTransformerProfile::heterogeneous_mo_e}) {
    auto m = new_model(small_config(profile));
    EXPECT_EQ(fit_error(m, f), no_role);  // roles absent
    GraphTemporalFrame g = f;
    g.covariate_roles = std::vector<std::string>{"load", "hour"};
    EXPECT_EQ(fit_error(m, g), no_role);
    // A refused fit leaves the forecaster equal to a fresh one.
    EXPECT_EQ(m, new_model(small_config(profile)));  // a refusal changes nothing, roles included
  }
  f.covariate_roles = std::vector<std::string>{"load", "time_of_day"};
  f.owner_mask = std::vector<bool>{true, false, true};
  auto m = new_model(small_config(kGated));
  ASSERT_EQ(fit_error(m, f), "ok");
  ASSERT_TRUE(m.history_time_features);
  // At t = 3, (3 mod 4) / 4 = 0.75. This is the channel declared 'time_of_day'.
  EXPECT_EQ((*m.history_time_features)[3][1], 0.75);
  EXPECT_EQ(m.covariate_roles, f.covariate_roles);
  EXPECT_EQ(m.owner_mask, (std::vector<bool>{true, false, true}));
  // The history keeps the unowned node's values; only training targets blank them.
  EXPECT_NE(m.history[2][1], m.history[3][1]);
  EXPECT_EQ(m.node_ids, f.node_ids);
  EXPECT_EQ(m.frequency, "hourly");
  EXPECT_EQ(m.horizon, 1u);
  // The product 4·3·3·4·16 = 2304 is fixed by `small_config` and this three-node frame.
  EXPECT_EQ(m.fit_activation_tape_bytes, 4u * 3u * 3u * 4u * 16u);
  // The gated profile builds no frozen patch cache, while the LSTTN fit below does.
  EXPECT_EQ(m.fit_frozen_patch_cache_bytes, 0u);
  EXPECT_EQ(*m.adjacency, row_normalize_csr(f.adjacency));

  auto plain = new_model(small_config(kGated));
  ASSERT_EQ(fit_error(plain, wave_frame(8, 3, 1)), "ok");
  // Without an `owner_mask`, every node is recorded as owned.
  EXPECT_EQ(plain.owner_mask, std::vector<bool>(3, true));
  EXPECT_FALSE(plain.covariate_roles);
  EXPECT_FALSE(plain.history_time_features);
}

TEST(GraphTransformerFit, InitialStateBindingAndIncompatibility) {
  const GraphTemporalFrame f = wave_frame(8, 3, 1);
  const PaperGraphTransformerConfig cfg = small_config(kGated);
  PaperTransformerFitOptions o;
  // The sizes passed here must match this configuration and the three-node frame, or the state is
  // refused as incompatible.
  o.initial_state = new_trainable_graph_transformer_state(3, 4, 2, 4, 2, 3, 1, 2, 1);
  auto m = new_model(cfg);
  ASSERT_EQ(fit_error(m, f, o), "ok");
  const TrainableGraphTransformerState& s = *m.trainable_state;
  EXPECT_NE(s.architecture_fingerprint, 0u);
  // Without an identity, the backbone and warm-start fingerprints stay 0, and the shard data
  // fingerprint is the raw frame hash.
  EXPECT_EQ(s.backbone_fingerprint, 0u);
  EXPECT_EQ(s.shard_data_fingerprint, frame_data_hash(f));
  EXPECT_EQ(s.warm_start_policy_fingerprint, 0u);
  EXPECT_EQ(s.target_scale, m.target_scale);
  // The normalised zero is where a raw 0 lands: (0 − mean) / scale.
  EXPECT_EQ(s.normalized_zero, (-m.target_mean) / m.target_scale);

  const std::string incompatible = "local LSTTN state is incompatible with the architecture, backbone, node "
                                   "registry, cutoff, or shard policy";
  // The message is pinned by its length as well as by its text.
  EXPECT_EQ(incompatible.size(), 105u);
  // Each copy is broken in one way, and each must fail with the same message.
  std::vector<TrainableGraphTransformerState> refused(4, *o.initial_state);
  refused[0].architecture_fingerprint = 12345;  // bound to another architecture
  refused[1].nodes = 4;
  refused[2].shard_data_fingerprint = 7;
  refused[3].parameters.pop_back();  // not a whole state of these sizes
  for (const auto& st : refused) {
    auto n = new_model(cfg);
    o.initial_state = st;
    EXPECT_EQ(fit_error(n, f, o), "invalid graph temporal frame: " + incompatible);
  }
}

TEST(GraphTransformerFit, PhasesNeedAnIdentityAndLocalAdaptationRunsOnTheCpu) {
  const GraphTemporalFrame f = wave_frame(8, 3, 1);
  PaperGraphTransformerConfig cfg = small_config(kGated);
  // A backend this machine cannot run: every service call would fail.
  cfg.backend = {"metal", "metal", {"cpu", "metal"}};
  auto m = new_model(cfg);
  PaperTransformerFitOptions o;
  o.phase = ShardTrainingPhase::LocalAdaptation;
  // Training in a phase requires an explicit identity. Without one, the fit is refused.
  EXPECT_EQ(fit_error(m, f, o),
            "invalid graph temporal frame: shared LSTTN shard training requires an explicit backbone/shard identity");
  o.identity = LsttnShardIdentity{"bb", "pump", "kW", "reg1", "2024-01-01", "pol", 3};
  ASSERT_EQ(fit_error(m, f, o), "ok");
  EXPECT_EQ(m.config.backend.selected, "metal");
  const TrainableGraphTransformerState& s = *m.trainable_state;
  EXPECT_TRUE(s.segment_masked_updates);
  EXPECT_TRUE(s.shared_segments_frozen);
  EXPECT_EQ(s.backbone_fingerprint, *compute_backbone_fingerprint(*o.identity));
  EXPECT_EQ(s.warm_start_policy_fingerprint, compute_warm_start_policy_fingerprint(*o.identity));
  // Shared segments stay as initialised: only local ranges train.
  const TrainableGraphTransformerState init = new_trainable_graph_transformer_state(3, 4, 2, 4, 2, 3, 1, 2, 1);
  // Every index inside each shared segment must still hold its initial value.
  for (const SharedSegment& seg : graph_transformer_shared_segments(s))
    for (std::uint64_t k = seg.start; k < seg.end; ++k) ASSERT_EQ(s.parameters[k], init.parameters[k]) << k;
}

TEST(GraphTransformerFit, SameResultOnOneAndFourThreads) {
  const GraphTemporalFrame f = lsttn_frame();
  auto fit_in = [&](std::size_t threads) {
    // The fit runs inside a pool of the given size. The captured stderr is discarded so that fit
    // logging stays out of the test output.
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto m = new_model(lsttn_config());
      ::testing::internal::CaptureStderr();
      auto r = fit_paper_graph_transformer(m, f);
      ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(r) << r.error().display();
      return m;
    });
  };
  const PaperGraphTransformerForecaster one = fit_in(1);
  // The whole forecaster must be identical on one and four threads.
  EXPECT_EQ(one, fit_in(4));
  EXPECT_GT(one.fit_frozen_patch_cache_bytes, 0u);
  EXPECT_EQ(one.trainable_state->periodic_short_lag, 1u);  // weekly frame
}

TEST(GraphTransformerFit, SpatialShiftProfileTrainsWithItsDivision) {
  PaperGraphTransformerConfig cfg = small_config(GraphTransformerProfile::spatial_shift_graphon_mo_e);
  auto m = new_model(cfg);
  ASSERT_EQ(fit_error(m, wave_frame(8, 3, 1)), "ok");
  // Two half-rate updates per window: 2 x 5 origins.
  EXPECT_EQ(m.trainable_state->steps, 10u);
  // Nine phases need nine observations, but the frame has only eight rows.
  cfg.periodicity = 9;  // more phases than rows
  auto n = new_model(cfg);
  EXPECT_EQ(fit_error(n, wave_frame(8, 3, 1)),
            "invalid graph temporal frame: spatial-shift graph division requires at least one complete period (9 "
            "observations)");
}

TEST(GraphTransformerFit, TrainingBeyondTheMachinesMemoryIsRefused) {
  auto m = new_model(small_config(kGated));
  ASSERT_EQ(fit_error(m, wave_frame(8, 3, 1)), "ok");
  const TrainableGraphTransformerState& s = *m.trainable_state;
  EXPECT_TRUE(check_graph_transformer_training_memory(s, m.config, *m.adjacency, 1));
  // So many windows at once that the byte count saturates.
  auto r = check_graph_transformer_training_memory(s, m.config, *m.adjacency, std::uint64_t{1} << 62);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidFrame);
  const std::string text = r.error().display();
  EXPECT_NE(text.find("over 3 nodes needs 18446744073709551615 bytes of tape"), std::string::npos) << text;
}

// Counts the interrupt checks and answers yes from the n-th on.
std::atomic<int> g_checks{0};
// `g_stop_at` is the check number from which `stop_at_check` returns true. `g_checks` counts every
// call.
int g_stop_at = 0;
bool stop_at_check() noexcept { return ++g_checks >= g_stop_at; }

TEST(GraphTransformerFit, InterruptAtAnyStageLeavesTheForecasterUnchanged) {
  // The LSTTN fit checks between pretraining windows, cache origins and
  // batches; the spatial-shift fit inside its division and between windows.
  for (const PaperGraphTransformerConfig& cfg :
       {lsttn_config(), small_config(GraphTransformerProfile::spatial_shift_graphon_mo_e)}) {
    const bool lsttn = cfg.profile == GraphTransformerProfile::long_short_fusion;
    const GraphTemporalFrame f = lsttn ? lsttn_frame() : wave_frame(8, 3, 1);
    auto m = new_model(cfg);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(fit_error(m, f), "ok");
    g_checks = 0;
    // The first refit uses a threshold it never reaches, only to count how many checks a full fit
    // makes.
    g_stop_at = 1 << 30;
    common::set_interrupt_hook(&stop_at_check);
    auto again = m;
    const bool refit = static_cast<bool>(fit_paper_graph_transformer(again, f));
    const int checks = g_checks;
    common::set_interrupt_hook(nullptr);
    ASSERT_TRUE(refit);
    // More than three checks keeps 1, half and the last distinct stopping points.
    ASSERT_GT(checks, 3);
    for (int stop : {1, checks / 2, checks}) {
      g_checks = 0;
      g_stop_at = stop;
      auto target = m;
      common::set_interrupt_hook(&stop_at_check);
      auto r = fit_paper_graph_transformer(target, f);
      common::set_interrupt_hook(nullptr);
      ASSERT_FALSE(r) << stop;
      EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Interrupted) << stop;
      // Stopping at any check leaves the copy equal to the fitted model, so state only changes
      // when a fit completes.
      EXPECT_EQ(target, m) << stop;
    }
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(SpatialShiftDivisionInterrupt, AnInterruptEndsTheDivision) {
  const std::vector<std::vector<double>> rows(48, std::vector<double>{1.0, 2.0, 3.0});
  // This hook answers yes at the first check, so the division over 48 rows must end as
  // Interrupted.
  common::set_interrupt_hook([]() noexcept { return true; });
  auto r = spatial_shift_graph_division(rows, rows.size(), 24, 4);
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Interrupted);
}

}  // namespace
}  // namespace ostrel::graph_st
