/*
 * Checks series, frame and reference-signal validation, reference interpolation and slope,
 * initial-axis inference, and the two-state (axis, rate) filters: forward EKF, RTS smoothing, UKF
 * and the missing-target continuation, plus the JSON-text entry points. Tables of broken inputs
 * fix both the message and which check wins when several fail. Filter tests trace single updates
 * and prediction steps by hand from the default configuration, using the identity line kSeqLine or
 * small piecewise-linear references, and compare the filters with each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "forecast/sequence/sequence_tools.hpp"
#include "forecast/sequence/sequence_values.hpp"
#include "sequence_test_util.hpp"

namespace ostrel::forecast {
namespace {

using namespace sequence_test;

TEST(SequenceValidation, SeriesMessagesInOrder) {
  struct Case {
    const char* what;
    SequenceSeries series;
    const char* message;
  };
  // The series is taken by value, so each case edits its own copy and base stays intact.
  auto with = [](SequenceSeries s, auto edit) {
    edit(s);
    return s;
  };
  // base has two known targets and two suffix rows, r0 to r3, with r2 and r3 as the prediction
  // rows.
  const SequenceSeries base = seq_series({1.0, 2.0}, 2);
  // The ideographic space in the first id counts as blank. Row 2 in the duplicate case repeats
  // both r0's id and its position, and the duplicate is reported. A NaN position fails the same
  // ordering test as equal positions. A target after a target-less first row is reported as
  // leakage, not as an empty prefix, whether the leak comes right after or further into the
  // suffix.
  const Case cases[] = {
      {"blank series id", with(base, [](auto& s) { s.series_id = " \u3000\t"; }),
       "sequence series_id must be non-empty"},
      {"one row", seq_series({1.0}, 0), "sequence series requires at least two rows"},
      {"blank row id", with(base, [](auto& s) { s.rows[1].row_id = "  "; }), "sequence row_id must be non-empty"},
      {"duplicate row id before position",
       with(base,
            [](auto& s) {
              s.rows[2].row_id = "r0";
              s.rows[2].position = 0.0;
            }),
       "duplicate sequence row_id 'r0'"},
      {"equal positions", with(base, [](auto& s) { s.rows[2].position = 1.0; }),
       "sequence positions must be finite and strictly ordered"},
      {"NaN position", with(base, [](auto& s) { s.rows[0].position = kNaN; }),
       "sequence positions must be finite and strictly ordered"},
      {"target checked first",
       with(base,
            [](auto& s) {
              s.rows[0].target = kInf;
              s.rows[0].reference_axis = kNaN;
            }),
       "sequence targets must be finite when provided"},
      {"axis", with(base, [](auto& s) { s.rows[1].reference_axis = kNaN; }),
       "sequence reference axes must be finite when provided"},
      {"signal", with(base, [](auto& s) { s.rows[3].reference_signal = -kInf; }),
       "sequence reference signals must be finite when provided"},
      {"rate", with(base, [](auto& s) { s.rows[2].auxiliary_rate = kInf; }),
       "sequence auxiliary rates must be finite when provided"},
      {"all targets", seq_series({1, 2, 3}, 0), "prediction suffix must be nonempty"},
      {"no targets", seq_series({}, 3), "known prefix must be nonempty"},
      {"first row without target, later with", with(seq_series({}, 3), [](auto& s) { s.rows[2].target = 1.0; }),
       "target leakage: prediction rows must not contain targets after the known prefix"},
      {"leak before later suffix rows", with(seq_series({1.0}, 4), [](auto& s) { s.rows[2].target = 1.0; }),
       "target leakage: prediction rows must not contain targets after the known prefix"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(validate_sequence_series(c.series)), "invalid input: " + std::string(c.message)) << c.what;

  // Ids compare untrimmed: "r0" and "r0 " are two rows.
  auto spaced = with(base, [](auto& s) { s.rows[1].row_id = "r0 "; });
  // Since "r0 " differs from "r0", the series is valid, and the result is the known-prefix row
  // count, 2.
  auto known = validate_sequence_series(spaced);
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, 2u);
  auto ids = sequence_prediction_row_ids(spaced);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"r2", "r3"}));
}

TEST(SequenceValidation, FrameChecksEachSeriesBeforeItsId) {
  EXPECT_EQ(error_text(validate_sequence_frame({})), "invalid input: sequence frame requires at least one series");
  // The second series has a single row, and that error wins over its repeated id "a", so each
  // series is validated before ids are compared; "a " later counts as a different id.
  SequenceFrame f{{seq_series({1.0}, 1, "a"), seq_series({1.0}, 0, "a")}};
  EXPECT_EQ(error_text(validate_sequence_frame(f)), "invalid input: sequence series requires at least two rows");
  f.series[1] = seq_series({2.0}, 3, "a");
  EXPECT_EQ(error_text(validate_sequence_frame(f)), "invalid input: duplicate sequence series_id 'a'");
  f.series[1].series_id = "a ";
  EXPECT_TRUE(validate_sequence_frame(f));
}

TEST(SequenceValidation, ReferenceMessages) {
  struct Case {
    ReferenceSignal r;
    const char* message;
  };
  const char* shape = "reference signal requires matching axis/signal arrays with at least two points";
  // A decreasing axis is refused too, so only strictly increasing axes pass; a NaN is reported as
  // non-finite before the ordering it also breaks.
  const Case cases[] = {
      {{{0.0}, {1.0}}, shape},
      {{{0.0, 1.0}, {1.0}}, shape},
      {{{}, {}}, shape},
      {{{0.0, kNaN, -1.0}, {1, 2, 3}}, "reference axis and signal values must be finite"},
      {{{0.0, 1.0, 2.0}, {1, 2, kInf}}, "reference axis and signal values must be finite"},
      {{{0.0, 1.0, 1.0}, {1, 2, 3}}, "reference axis must be strictly monotonic and deduplicated"},
      {{{0.0, -1.0}, {1, 2}}, "reference axis must be strictly monotonic and deduplicated"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(validate_reference_signal(c.r)), "invalid input: " + std::string(c.message));
  // A flat signal passes; only the axis must be strictly ordered.
  EXPECT_TRUE(validate_reference_signal({{0.0, 1.0}, {5.0, 5.0}}));
}

TEST(SequenceValidation, InterpolationSlopeAndInitialAxis) {
  const ReferenceSignal r{{0.0, 1.0, 3.0}, {0.0, 2.0, 3.0}};
  struct Point {
    double a, value, slope;
  };
  // Outside [0, 3] the value holds the end signal and the slope is 0. At an inner knot the slope
  // is that of the segment on its left: at 1 it is 2, not 0.5. At 2 the value is 2 + 0.5 * 1 =
  // 2.5.
  const Point points[] = {{-1.0, 0.0, 0.0}, {0.0, 0.0, 2.0}, {0.5, 1.0, 2.0}, {1.0, 2.0, 2.0},
                          {2.0, 2.5, 0.5},  {3.0, 3.0, 0.5}, {3.5, 3.0, 0.0}};
  for (const auto& p : points) {
    EXPECT_EQ(*interpolate_reference_signal(r, p.a), p.value) << p.a;
    EXPECT_EQ(*reference_signal_slope(r, p.a), p.slope) << p.a;
  }
  // A reference the functions cannot read is an error, not a read out of range.
  EXPECT_EQ(error_text(interpolate_reference_signal(ReferenceSignal{}, 0.0)),
            "invalid input: reference signal requires matching axis/signal arrays with at least two points");
  EXPECT_FALSE(reference_signal_slope(ReferenceSignal{{1.0, 2.0}, {1.0}}, 1.0));
  EXPECT_FALSE(initial_sequence_axis(seq_row("a", 0, 1.0), ReferenceSignal{}));

  // Closest signal to the first target, ties to the lower index.
  const ReferenceSignal tie{{10.0, 20.0, 30.0, 40.0}, {5.0, 1.0, 3.0, 9.0}};
  auto inferred = initial_sequence_axis(seq_row("a", 0, 2.0), tie);
  ASSERT_TRUE(inferred);
  EXPECT_TRUE(inferred->inferred);
  EXPECT_EQ(inferred->axis, 20.0);
  SequenceRow given = seq_row("a", 0, 2.0);
  // A given axis is used unchanged, even outside the reference axis range, and is not flagged as
  // inferred.
  given.reference_axis = 99.0;
  auto fixed = initial_sequence_axis(given, tie);
  EXPECT_FALSE(fixed->inferred);
  EXPECT_EQ(fixed->axis, 99.0);
}

// ---- filters ----

const ReferenceSignal kSeqLine{{0.0, 10.0}, {0.0, 10.0}};

TEST(SequenceFilter, ConfigurationMessagesInOrder) {
  struct Case {
    void (*edit)(SequenceStateSpaceConfig&);
    const char* message;
  };
  // With both initial variances bad, the axis one is named first. kappa -2 makes alpha^2 * (2 +
  // kappa) zero for the two-dimensional state, and alpha 1e200 makes alpha^2 overflow to infinity;
  // both fail the scale check although each passes its own field check.
  const Case cases[] = {
      {[](auto& c) {
         c.initial_axis_variance = 0.0;
         c.initial_rate_variance = -1;
       },
       "initial_axis_variance must be finite and positive"},
      {[](auto& c) { c.initial_rate_variance = kInf; }, "initial_rate_variance must be finite and positive"},
      {[](auto& c) { c.axis_process_variance = -1e-9; }, "axis_process_variance must be finite and non-negative"},
      {[](auto& c) { c.rate_process_variance = kNaN; }, "rate_process_variance must be finite and non-negative"},
      {[](auto& c) { c.signal_observation_variance = 0.0; }, "signal_observation_variance must be finite and positive"},
      {[](auto& c) { c.rate_observation_variance = 0.0; }, "rate_observation_variance must be finite and positive"},
      {[](auto& c) { c.sigma_point_alpha = -1.0; }, "sigma_point_alpha must be finite and positive"},
      {[](auto& c) { c.sigma_point_beta = 0.0; }, "sigma_point_beta must be finite and positive"},
      {[](auto& c) { c.sigma_point_kappa = kNaN; }, "sigma_point_kappa must be finite"},
      {[](auto& c) { c.sigma_point_kappa = -2.0; },
       "sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive"},
      {[](auto& c) { c.sigma_point_alpha = 1e200; },
       "sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive"},
  };
  const SequenceSeries s = seq_series({1.0, 2.0}, 1);
  for (const auto& c : cases) {
    SequenceStateSpaceConfig config;
    c.edit(config);
    const std::string expected = "invalid input: " + std::string(c.message);
    // Every method gives the same configuration messages.
    for (auto method : {SequenceStateSpaceMethod::Ekf, SequenceStateSpaceMethod::RtsSmoother,
                        SequenceStateSpaceMethod::Ukf, SequenceStateSpaceMethod::Continuation})
      EXPECT_EQ(error_text(run_sequence_state_space(s, kSeqLine, config, method)), expected);
  }
  SequenceStateSpaceConfig zeros;
  // Zero process noise is allowed, negative zero included.
  zeros.axis_process_variance = -0.0;
  zeros.rate_process_variance = 0.0;
  EXPECT_TRUE(validate_state_space_config(zeros));

  // The series is checked before the reference, the reference before the configuration.
  SequenceStateSpaceConfig bad;
  bad.initial_axis_variance = 0.0;
  EXPECT_EQ(error_text(filter_sequence_ekf(seq_series({1.0}, 0), ReferenceSignal{}, bad, false)),
            "invalid input: sequence series requires at least two rows");
  EXPECT_EQ(error_text(filter_sequence_ukf(s, ReferenceSignal{}, bad)),
            "invalid input: reference signal requires matching axis/signal arrays with at least two points");
}

TEST(SequenceFilter, MethodNames) {
  struct Case {
    const char* name;
    std::optional<SequenceStateSpaceMethod> method;
  };
  const Case cases[] = {{"ekf", SequenceStateSpaceMethod::Ekf},
                        {"Forward_EKF", SequenceStateSpaceMethod::Ekf},
                        {"RTS", SequenceStateSpaceMethod::RtsSmoother},
                        {"rTs_SmOoThEr", SequenceStateSpaceMethod::RtsSmoother},
                        {"ukf_reference", SequenceStateSpaceMethod::Ukf},
                        {"Missing_Target_Continuation", SequenceStateSpaceMethod::Continuation},
                        {"continuation", SequenceStateSpaceMethod::Continuation}};
  // Names match without case, and each method accepts several aliases.
  for (const auto& c : cases) EXPECT_EQ(*parse_sequence_state_space_method(c.name), *c.method) << c.name;
  auto bad = parse_sequence_state_space_method("Kal\"man ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, boosting::CoreError::Kind::InvalidInput);
  // The message lowercases the name, keeps its trailing space and escapes the quote.
  EXPECT_EQ(bad.error().display(), "invalid input: unknown sequence state-space method \"kal\\\"man \"");
}

TEST(SequenceFilter, FirstRowUpdateOnlyWithGivenAxis) {
  // Slope 1, axis given at 2, target 3, default configuration: one scalar
  // Kalman update with S = 1 + 0.01.
  SequenceSeries s = seq_series({3.0, 3.5}, 1);
  // On the identity line the given axis 2 predicts signal 2, so the innovation is 3 - 2 = 1, and S
  // = 1.01 implies prior axis variance 1 and observation variance 0.01. The gain 1/1.01 moves the
  // axis to 2 + 1/1.01 and leaves variance (1 - 1/1.01) = 0.01/1.01; the rate and its variance 1
  // are untouched because axis and rate start uncorrelated.
  s.rows[0].reference_axis = 2.0;
  auto r = filter_sequence_ekf(s, kSeqLine, {}, false);
  ASSERT_TRUE(r) << error_text(r);
  const SequenceStateRow& first = r->points[0];
  ASSERT_TRUE(first.innovation && first.innovation_variance);
  EXPECT_DOUBLE_EQ(*first.innovation, 1.0);
  EXPECT_DOUBLE_EQ(*first.innovation_variance, 1.01);
  EXPECT_NEAR(first.predicted_axis, 2.0 + 1.0 / 1.01, 1e-14);
  EXPECT_EQ(first.predicted_rate, 0.0);
  EXPECT_NEAR(first.covariance[0][0], 0.01 / 1.01, 1e-15);
  EXPECT_EQ(first.covariance[1][1], 1.0);
  EXPECT_NEAR(first.predicted_signal, first.predicted_axis, 1e-15);

  // Without a given axis, the first row's axis is inferred from its own target, so that row gets
  // no update and no innovation, though its target is still recorded as observed.
  auto inferred = filter_sequence_ekf(seq_series({3.0, 3.5}, 1), kSeqLine, {}, false);
  ASSERT_TRUE(inferred);
  EXPECT_FALSE(inferred->points[0].innovation);
  EXPECT_FALSE(inferred->points[0].innovation_variance);
  EXPECT_EQ(*inferred->points[0].observed, 3.0);
  EXPECT_TRUE(inferred->points[1].innovation);
  // Only the second row's update counts.
  const double nu = *inferred->points[1].innovation, var = *inferred->points[1].innovation_variance;
  // The log density of one scalar Gaussian innovation, log N(nu; 0, var).
  EXPECT_NEAR(inferred->log_likelihood, -0.5 * (nu * nu / var + std::log(2.0 * std::numbers::pi * var)), 1e-14);
}

TEST(SequenceFilter, PredictionRowsAdvanceWithoutInnovation) {
  const ReferenceSignal r{{0.0, 1.0, 2.0}, {0.0, 1.0, 4.0}};
  SequenceStateSpaceConfig c;
  c.axis_process_variance = 0.01;
  c.rate_process_variance = 0.02;
  SequenceSeries s = seq_series({0.1, 0.3, 0.5}, 30);
  auto out = filter_sequence_ekf(s, r, c, false);
  ASSERT_TRUE(out) << error_text(out);
  const auto& p = out->points;
  // Rows from 3 on are the 30 suffix rows: no observation, and each is a constant-rate step of
  // unit length with F = [[1, 1], [0, 1]]. The axis is clamped to the reference range [0, 2], and
  // the covariance is F P F^T plus process noise 0.01 on the axis and 0.02 on the rate.
  for (std::size_t k = 3; k < p.size(); ++k) {
    EXPECT_FALSE(p[k].observed || p[k].innovation || p[k].innovation_variance);
    const auto& q = p[k - 1];
    EXPECT_EQ(p[k].predicted_rate, q.predicted_rate);
    EXPECT_EQ(p[k].predicted_axis, std::clamp(q.predicted_axis + q.predicted_rate * 1.0, 0.0, 2.0));
    EXPECT_EQ(p[k].predicted_signal, *interpolate_reference_signal(r, p[k].predicted_axis));
    const auto& pc = q.covariance;
    EXPECT_DOUBLE_EQ(p[k].covariance[0][0], pc[0][0] + (pc[0][1] + pc[1][0]) + pc[1][1] + 0.01);
    EXPECT_DOUBLE_EQ(p[k].covariance[0][1], pc[0][1] + pc[1][1]);
    EXPECT_DOUBLE_EQ(p[k].covariance[1][1], pc[1][1] + 0.02);
  }
  // A positive rate carries the axis to the grid's end and holds it there.
  EXPECT_GT(p[2].predicted_rate, 0.0);
  EXPECT_EQ(p.back().predicted_axis, 2.0);
  EXPECT_EQ(p.back().predicted_signal, 4.0);

  // The continuation gives the same suffix rows and no likelihood.
  auto cont = continue_sequence_ekf(s, r, c);
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->points.size(), 30u);
  EXPECT_EQ(cont->points[0].row_id, "r3");
  // The continuation returns only the suffix, starting at r3, and reports no likelihood, while the
  // full filter's likelihood is nonzero.
  EXPECT_EQ(cont->log_likelihood, 0.0);
  EXPECT_NE(out->log_likelihood, 0.0);
  EXPECT_EQ(cont->points.back().covariance, p.back().covariance);
}

TEST(SequenceFilter, SteepEndUsesLastSegmentSlope) {
  // The axis sits at the end point; the update's slope is the last segment's (3).
  const ReferenceSignal r{{0.0, 1.0, 2.0}, {0.0, 1.0, 4.0}};
  SequenceSeries s = seq_series({4.0, 4.5}, 1);
  s.rows[0].reference_axis = 5.0;  // clamped to 2
  auto out = filter_sequence_ekf(s, r, {}, false);
  ASSERT_TRUE(out);
  // S = 3^2 * 1 + 0.01, where the slope 3 = (4 - 1)/(2 - 1); the target 4 equals the signal at the
  // clamped axis, so the innovation is 0.
  EXPECT_DOUBLE_EQ(*out->points[0].innovation_variance, 9.0 * 1.0 + 0.01);
  EXPECT_EQ(*out->points[0].innovation, 0.0);
}

TEST(SequenceFilter, RateObservations) {
  SequenceSeries s = seq_series({1.0, 2.0}, 2);
  s.rows[3].auxiliary_rate = 3.0;  // a suffix row: no target, still a rate update
  // Under the default configuration the rate value leaves the rate estimate exactly as if it were
  // absent.
  auto ignored = filter_sequence_ekf(s, kSeqLine, {}, false);
  SequenceSeries plain = s;
  plain.rows[3].auxiliary_rate.reset();
  auto reference = filter_sequence_ekf(plain, kSeqLine, {}, false);
  ASSERT_TRUE(ignored && reference);
  EXPECT_EQ(ignored->points[3].predicted_rate, reference->points[3].predicted_rate);

  SequenceStateSpaceConfig c;
  c.rate_observation_variance = 0.5;
  auto used = filter_sequence_ekf(s, kSeqLine, c, false);
  ASSERT_TRUE(used);
  const auto& before = used->points[2];
  const auto& row = used->points[3];
  // A scalar Kalman update on the rate alone: the predicted rate variance is the previous one plus
  // rate process noise, and the gain p_rr/(p_rr + 0.5) pulls the rate toward the observed 3.
  const double p_rr = before.covariance[1][1] + c.rate_process_variance;
  const double gain = p_rr / (p_rr + 0.5);
  EXPECT_NEAR(row.predicted_rate, before.predicted_rate + gain * (3.0 - before.predicted_rate), 1e-12);
  EXPECT_LT(row.covariance[1][1], p_rr);
  EXPECT_FALSE(row.innovation);
  // A rate observation records no innovation and adds nothing to the log-likelihood.
  EXPECT_EQ(used->log_likelihood, reference->log_likelihood);
}

TEST(SequenceFilter, UnscentedMatchesExtendedOnALine) {
  // On a straight reference the sigma points see the same linear map as the
  // EKF's slope, so the two filters agree (the centre weight -999999 and the
  // others 250000 must sum to one for that).
  const ReferenceSignal r{{-1000.0, 1000.0}, {-1000.0, 1000.0}};
  SequenceSeries s = seq_series({0.3, 0.9, 1.4, 2.2, 2.9}, 3);
  s.rows[0].reference_axis = 0.0;
  auto e = filter_sequence_ekf(s, r, {}, false);
  auto u = filter_sequence_ukf(s, r, {});
  ASSERT_TRUE(e && u);
  EXPECT_NEAR(u->log_likelihood, e->log_likelihood, 1e-6);
  for (std::size_t k = 0; k < s.rows.size(); ++k) {
    EXPECT_NEAR(u->points[k].predicted_axis, e->points[k].predicted_axis, 1e-6);
    EXPECT_NEAR(u->points[k].predicted_rate, e->points[k].predicted_rate, 1e-6);
    EXPECT_NEAR(u->points[k].covariance[0][0], e->points[k].covariance[0][0], 1e-6);
  }
}

TEST(SequenceFilter, SmootherChecksAndResult) {
  SequenceSeries s = seq_series({0.5, 1.0, 1.6}, 3);
  auto f = filter_sequence_ekf(s, kSeqLine, {}, false);
  auto sm = filter_sequence_ekf(s, kSeqLine, {}, true);
  ASSERT_TRUE(f && sm);
  // Forward quantities stay; the last row is its filtered estimate.
  EXPECT_EQ(sm->log_likelihood, f->log_likelihood);
  EXPECT_EQ(sm->points.back().predicted_axis, f->points.back().predicted_axis);
  EXPECT_EQ(sm->points.back().covariance, f->points.back().covariance);
  EXPECT_EQ(sm->points[1].innovation, f->points[1].innovation);
  // Smoothing shrinks the earlier rows' uncertainty.
  EXPECT_LE(sm->points[3].covariance[0][0], f->points[3].covariance[0][0]);

  // An overflowing predicted covariance: the filter reports it, the smoother refuses it.
  SequenceSeries far = seq_series({1.0}, 1);
  // A position of 1e200 makes the time step so large that the predicted covariance overflows.
  far.rows[1].position = 1e200;
  auto forward = filter_sequence_ekf(far, kSeqLine, {}, false);
  ASSERT_TRUE(forward);
  EXPECT_TRUE(std::isinf(forward->points[1].covariance[0][0]));
  EXPECT_EQ(error_text(filter_sequence_ekf(far, kSeqLine, {}, true)),
            "invalid input: RTS predicted covariance must be finite");

  // A nearly singular one is refused as ill-conditioned.
  SequenceStateSpaceConfig thin;
  thin.initial_rate_variance = 1e-20;
  thin.axis_process_variance = 0.0;
  thin.rate_process_variance = 0.0;
  EXPECT_EQ(error_text(filter_sequence_ekf(seq_series({1.0}, 1), kSeqLine, thin, true)),
            "invalid input: RTS predicted covariance must be positive definite and well-conditioned");
}

}  // namespace
}  // namespace ostrel::forecast

namespace ostrel::forecast {
namespace {

using namespace sequence_test;

TEST(SequenceValues, TextEntriesReadInOrder) {
  // Each row is a six-element array whose first three entries are row id, position and target; row
  // a has a target and b does not, so the prefix is one row and b is the one prediction row.
  const char* series = R"({"series_id":"s","rows":[["a",0,1.0,null,null,null],["b",1,null,null,null,null]]})";
  const char* reference = R"({"axis":[0,1,2],"signal":[0,1,2]})";
  // Output object keys come sorted alphabetically.
  EXPECT_EQ(*sequence_validate_value(std::string(R"({"series":[)") + series + "]}"),
            R"({"series":[{"known_prefix_rows":1,"prediction_row_ids":["b"],"series_id":"s"}]})");
  EXPECT_EQ(sequence_validate_value(R"({"series":[]})").error().display(),
            "invalid input: sequence frame requires at least one series");

  auto starts = [](const boosting::CoreResult<std::string>& r, std::string_view prefix) {
    return !r && r.error().display().rfind(prefix, 0) == 0;
  };
  // Arguments are read in order (series, reference, configuration, method), so each call fails at
  // its first bad argument, even though the "nope" method is bad too.
  EXPECT_TRUE(starts(sequence_state_space_value("[]", "[]", "[]", "nope"), "invalid sequence series: "));
  EXPECT_TRUE(starts(sequence_state_space_value(series, "{}", "[]", "nope"), "invalid reference signal: "));
  EXPECT_TRUE(starts(sequence_state_space_value(series, reference, R"({"initial_axis_variance":1})", "nope"),
                     "invalid state-space config: missing field `initial_rate_variance`"));
  // Without configuration text the call gets past the configuration, and the method name is the
  // next check.
  EXPECT_EQ(sequence_state_space_value(series, reference, std::nullopt, "nope").error().display(),
            "invalid input: unknown sequence state-space method \"nope\"");
  // The continuation output holds only prediction row b, with null observation fields and zero
  // likelihood.
  auto cont = sequence_state_space_value(series, reference, std::nullopt, "Continuation");
  ASSERT_TRUE(cont) << error_text(cont);
  EXPECT_EQ(cont->rfind(R"({"points":[{"row_id":"b","position":1.0,"observed":null,)", 0), 0u) << *cont;
  EXPECT_NE(cont->find(R"("innovation":null,"innovation_variance":null}],"log_likelihood":0.0})"), std::string::npos);

  EXPECT_TRUE(
      starts(sequence_reference_path_viterbi_value(series, reference, "[1]"),
             "invalid reference path config: invalid length 1, expected struct ReferencePathConfig with 6 elements"));
  // The posterior mean also runs without configuration text and reports a score of 0.0.
  auto mean = sequence_reference_path_posterior_mean_value(series, reference, std::nullopt);
  ASSERT_TRUE(mean);
  EXPECT_NE(mean->find(R"("score":0.0})"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::forecast
