/*
 * Tests the two reference-path decoders, Viterbi and posterior mean. Each decoder maps every row
 * of a sequence series onto a state of a reference grid of axis/signal points. Each test builds a
 * series with seq_series (target rows, then a suffix without targets) and a grid, runs one or both
 * decoders, and compares per-row axes, signals, row ids and the score. The checks cover the order
 * of configuration refusals, tie-breaking, smoothness and start penalties, interpolated signals on
 * the posterior path, and equal results across pool sizes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/pool.hpp"
#include "forecast/sequence/sequence_tools.hpp"
#include "sequence_test_util.hpp"

namespace ostrel::forecast {
namespace {

using namespace sequence_test;

// Builds an n-point grid whose axis and signal both equal the index, so a target t fits best at
// the state with axis t; for n = 3 the points are (0,0), (1,1), (2,2).
ReferenceSignal identity_grid(std::size_t n) {
  ReferenceSignal r;
  for (std::size_t i = 0; i < n; ++i) {
    r.axis.push_back(static_cast<double>(i));
    r.signal.push_back(static_cast<double>(i));
  }
  return r;
}

// Reduces a path result to its per-row axes so whole paths compare with one vector equality.
std::vector<double> path_axes(const SequencePathResult& r) {
  std::vector<double> out;
  for (const auto& p : r.points) out.push_back(p.axis);
  return out;
}

// Some cases break two settings but expect only the first one's message. This pins validation to
// checking fields in the listed order and stopping at the first failure, the same way for both
// decoders.
TEST(SequencePath, ConfigurationMessagesInOrder) {
  struct Case {
    void (*edit)(ReferencePathConfig&);
    const char* message;
  };
  const Case cases[] = {
      {[](auto& c) {
         c.emission_scale = 0.0;
         c.student_t_df = -1.0;
       },
       "emission_scale must be finite and positive"},
      {[](auto& c) { c.student_t_df = kInf; }, "student_t_df must be finite and positive"},
      {[](auto& c) { c.transition_penalty = -1.0; }, "transition_penalty must be finite and non-negative"},
      {[](auto& c) { c.smoothness_penalty = kNaN; }, "smoothness_penalty must be finite and non-negative"},
      {[](auto& c) {
         c.start_penalty = -kInf;
         c.start_axis = kNaN;
       },
       "start_penalty must be finite and non-negative"},
      {[](auto& c) { c.start_axis = kInf; }, "start_axis must be finite when provided"},
  };
  // One target row and one suffix row make a valid series, so every refusal in the loop comes from
  // the configuration.
  const auto s = seq_series({1.0}, 1);
  for (const auto& c : cases) {
    ReferencePathConfig config;
    c.edit(config);
    const std::string expected = "invalid input: " + std::string(c.message);
    EXPECT_EQ(error_text(decode_reference_path_viterbi(s, identity_grid(3), config)), expected);
    EXPECT_EQ(error_text(reference_path_posterior_mean(s, identity_grid(3), config)), expected);
  }
  // Negative zero counts as non-negative, so a transition_penalty of -0.0 passes validation.
  ReferencePathConfig zero;
  zero.transition_penalty = -0.0;
  EXPECT_TRUE(validate_reference_path_config(zero));
  // The config here is also invalid, yet the expected messages concern the series or the
  // reference, so those input checks run before the config checks.
  ReferencePathConfig bad;
  bad.emission_scale = 0.0;
  EXPECT_EQ(error_text(decode_reference_path_viterbi(seq_series({}, 2), ReferenceSignal{}, bad)),
            "invalid input: known prefix must be nonempty");
  EXPECT_EQ(error_text(reference_path_posterior_mean(s, ReferenceSignal{{0.0}, {0.0}}, bad)),
            "invalid input: reference signal requires matching axis/signal arrays with at least two points");
}

TEST(SequencePath, ViterbiFollowsTargetsThenStays) {
  // Targets 0, 1, 2 pick states 0, 1, 2 (two unit steps); the target-less
  // suffix costs nothing to stay on the last known state.
  auto r = decode_reference_path_viterbi(seq_series({0.0, 1.0, 2.0}, 3), identity_grid(4), {});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(path_axes(*r), (std::vector<double>{0, 1, 2, 2, 2, 2}));
  // The emission terms add nothing because each target equals its state's signal exactly; only the
  // two steps are charged.
  EXPECT_DOUBLE_EQ(r->score, 0.01 + 0.01);
  // Row 3 is the first suffix row: it keeps its own row id while taking the signal 2.0 of the
  // state it stays on.
  EXPECT_EQ(r->points[3].row_id, "r3");
  EXPECT_EQ(r->points[3].signal, 2.0);

  // A start penalty pulls the first state towards start_axis.
  ReferencePathConfig c;
  c.start_axis = 3.0;
  c.start_penalty = 100.0;
  // Target 0 fits state 0 exactly, yet the start penalty of 100 outweighs the misfit at state 3,
  // so the single row lands on axis 3.
  auto pulled = decode_reference_path_viterbi(seq_series({0.0}, 1), identity_grid(4), c);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->points[0].axis, 3.0);
}

TEST(SequencePath, TiesGoToTheLowestState) {
  // Signal 1, 0, 1: the target 1 fits states 0 and 2 equally.
  const ReferenceSignal r{{0.0, 1.0, 2.0}, {1.0, 0.0, 1.0}};
  // The expected path stays on state 0 with score 0, so the suffix rows pay nothing for staying
  // either.
  auto v = decode_reference_path_viterbi(seq_series({1.0}, 2), r, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(path_axes(*v), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(v->score, 0.0);
}

TEST(SequencePath, SmoothnessChangesViterbiNotPosteriorMean) {
  const auto s = seq_series({0.0, 3.0}, 2);
  const auto grid = identity_grid(10);
  ReferencePathConfig smooth;
  smooth.smoothness_penalty = 1.0;
  auto plain = decode_reference_path_viterbi(s, grid, {});
  auto kept = decode_reference_path_viterbi(s, grid, smooth);
  ASSERT_TRUE(plain && kept);
  // Without smoothness, the path jumps to the target 3 once and then stays there for the two
  // suffix rows.
  EXPECT_EQ(path_axes(*plain), (std::vector<double>{0, 3, 3, 3}));
  // Keeping the step of 3 costs 0.01 * 9 per row; stopping would cost 9.
  EXPECT_EQ(path_axes(*kept), (std::vector<double>{0, 3, 6, 9}));
  // Three transitions, 0→3, 3→6 and 6→9, each pay 0.09, giving 0.27. The first has no earlier step
  // to compare with, so it carries no smoothness term.
  EXPECT_DOUBLE_EQ(kept->score, 3 * 0.09);

  auto m1 = reference_path_posterior_mean(s, grid, {});
  auto m2 = reference_path_posterior_mean(s, grid, smooth);
  ASSERT_TRUE(m1 && m2);
  // The posterior mean gives the same axes with and without smoothness_penalty, and reports a
  // score of 0 here.
  EXPECT_EQ(path_axes(*m1), path_axes(*m2));
  EXPECT_EQ(m1->score, 0.0);
}

TEST(SequencePath, PosteriorMeanIsInsideTheGridWithInterpolatedSignal) {
  // Axes run from 0 to 3.5 in steps of 0.5, with signal i * i * 0.25, which equals the axis
  // squared, so interpolation is not a straight line through the grid.
  ReferenceSignal curved;
  for (int i = 0; i < 8; ++i) {
    curved.axis.push_back(i * 0.5);
    curved.signal.push_back(i * i * 0.25);
  }
  auto m = reference_path_posterior_mean(seq_series({0.1, 1.2, 2.0, 4.1}, 3), curved, {});
  ASSERT_TRUE(m) << error_text(m);
  // Every point, including the suffix rows, must lie within the grid's axis range and carry
  // exactly the interpolated signal at its axis.
  for (const auto& p : m->points) {
    EXPECT_GE(p.axis, 0.0);
    EXPECT_LE(p.axis, 3.5);
    EXPECT_EQ(p.signal, *interpolate_reference_signal(curved, p.axis));
  }
  EXPECT_EQ(m->score, 0.0);
}

TEST(SequencePath, ResultsDoNotDependOnTheThreadCount) {
  ReferenceSignal wave;
  for (int i = 0; i < 300; ++i) {
    wave.axis.push_back(i * 0.1);
    wave.signal.push_back(std::sin(i * 0.07) * 3.0);
  }
  std::vector<double> targets;
  for (int t = 0; t < 20; ++t) targets.push_back(std::sin(t * 0.4) * 2.5);
  const auto s = seq_series(targets, 5);
  ReferencePathConfig c;
  c.smoothness_penalty = 0.3;
  // EXPECT_EQ on doubles demands identical results, not just close ones, between a one-thread and
  // a four-thread pool.
  common::ThreadPool one(1), four(4);
  auto v1 = one.run([&] { return decode_reference_path_viterbi(s, wave, c); });
  auto v4 = four.run([&] { return decode_reference_path_viterbi(s, wave, c); });
  auto p1 = one.run([&] { return reference_path_posterior_mean(s, wave, c); });
  auto p4 = four.run([&] { return reference_path_posterior_mean(s, wave, c); });
  ASSERT_TRUE(v1 && v4 && p1 && p4);
  EXPECT_EQ(path_axes(*v1), path_axes(*v4));
  EXPECT_EQ(v1->score, v4->score);
  EXPECT_EQ(path_axes(*p1), path_axes(*p4));
}

}  // namespace
}  // namespace ostrel::forecast
