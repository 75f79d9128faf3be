/*
 * Checks the boosting library's validators for parameters, feature inputs and quantile levels by
 * comparing results and exact error texts with expected strings. The helpers error_of and
 * message_of turn any result into text, so a failure and a success can be compared in the same
 * way. Many tests are tables. Several rows break more than one rule at once, so only the rule
 * checked first can produce the expected text, and this fixes the checking order.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boosting/params/booster_params.hpp"
#include "boosting/params/feature_inputs.hpp"
#include "boosting/params/quantile_rows.hpp"

namespace ostrel::boosting {
namespace {

// The text a caller shows for the failure (its display).
template <class R>
std::string error_of(const R& r) {
  // A result that converts to true counts as success and becomes "<ok>", so an unexpected pass
  // shows up as a readable mismatch. Otherwise error() is read, so R must offer both. display()
  // can carry a kind prefix such as "invalid input: ", as the expected texts below show.
  return r ? std::string("<ok>") : r.error().display();
}
// The message alone, for checks whose callers add the context.
template <class R>
std::string message_of(const R& r) {
  // Gives the bare message without the kind prefix that display() may add. It is used where the
  // check under test reports only the message.
  return r ? std::string("<ok>") : r.error().message;
}

// The first row has both n = 0 and a negative learning rate, and only the n_estimators text is
// expected. Each later row adds one more valid field, so together the rows fix the order of all
// eleven rules.
TEST(BoosterParams, FirstFailingRuleWinsInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // The fields follow the argument order of validate_booster_params: count, min_samples_leaf,
  // rate, min_gain, l2, constant l2, fuzzy bandwidth, quantile alpha, huber delta and log offset.
  struct Case {
    std::uint64_t n, leaf;
    double lr, gain, l2, cl2, bw, alpha, delta, offset;
    const char* message;
  };
  const Case cases[] = {
      {0, 20, -1.0, 0, 1, 0, 0, 0.5, 1, 1, "n_estimators must be positive"},
      {1, 20, 0.0, 0, 1, 0, 0, 0.5, 1, 1, "learning_rate must be positive and finite"},
      {1, 20, inf, 0, 1, 0, 0, 0.5, 1, 1, "learning_rate must be positive and finite"},
      {1, 0, 0.1, 0, 1, 0, 0, 0.5, 1, 1, "min_samples_leaf must be positive"},
      {1, 1, 0.1, -1, 1, 0, 0, 0.5, 1, 1, "min_gain must be finite and non-negative"},
      {1, 1, 0.1, 0, NAN, 0, 0, 0.5, 1, 1, "l2_regularization must be finite and non-negative"},
      {1, 1, 0.1, 0, 1, -1, 0, 0.5, 1, 1, "constant_l2_regularization must be finite and non-negative"},
      {1, 1, 0.1, 0, 1, 0, inf, 0.5, 1, 1, "fuzzy_bandwidth must be finite and non-negative"},
      {1, 1, 0.1, 0, 1, 0, 0, 1.0, 1, 1, "quantile_alpha must be finite and in (0, 1)"},
      {1, 1, 0.1, 0, 1, 0, 0, 0.5, 0, 1, "huber_delta must be positive and finite"},
      {1, 1, 0.1, 0, 1, 0, 0, 0.5, 1, -1, "log_offset must be positive and finite"},
  };
  // Each row must give exactly its message. A call that passes would give "<ok>" and fail here.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(validate_booster_params(c.n, c.leaf, c.lr, c.gain, c.l2, c.cl2, c.bw, c.alpha, c.delta, c.offset)),
              c.message);
  // Negative zero and the smallest subnormal pass.
  EXPECT_TRUE(validate_booster_params(1, 1, 5e-324, -0.0, -0.0, -0.0, -0.0, 0.5, 1, 1));
}

// The tests below infer the argument order of parse_regression_loss from its use: name, quantile
// alpha, huber delta, log offset.
TEST(BoosterParams, LossNames) {
  // "mae" is an accepted alias and yields the variant's alternative at index 1.
  EXPECT_EQ(parse_regression_loss("mae", 0.5, 1, 1)->index(), 1u);
  // "pinball" maps to the quantile config and keeps the alpha it is given.
  EXPECT_EQ(std::get<QuantileLossConfig>(*parse_regression_loss("pinball", 0.9, 1, 1)).alpha, 0.9);
  EXPECT_EQ(std::get<HuberLossConfig>(*parse_regression_loss("huber", 0.5, 2.5, 1)).delta, 2.5);
  // Names are case-sensitive: "MAE" is refused even though "mae" is accepted.
  EXPECT_EQ(error_of(parse_regression_loss("MAE", 0.5, 1, 1)),
            "unknown loss \"MAE\"; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'");
  // "log" is accepted as a name, so this failure comes from the offset of 2.0 and not from the
  // name.
  EXPECT_EQ(error_of(parse_regression_loss("log", 0.5, 1, 2.0)), "log_l2 currently supports log_offset=1.0");
  // An offset that differs from 1.0 by 1e-13 still passes, so the offset check allows a tiny
  // difference.
  EXPECT_TRUE(parse_regression_loss("log_l2", 0.5, 1, 1.0 + 1e-13));
}

TEST(BoosterParams, Splitters) {
  auto kinds = [](std::vector<std::string> names) { return parse_splitters(names); };
  // A bare "axis_hist" with no count defaults to 64 bins.
  EXPECT_EQ(std::get<AxisHistogramSplitter>(kinds({"axis_hist"})->at(0)).bins, 64u);
  // The accepted forms include a leading plus, an exponent in the period, a fractional period and
  // the underscore form "periodic_24".
  for (const char* ok : {"axis_hist:2", "axis_hist:+16", "axis_histogram:5000", "periodic:7", "periodic:1e1",
                         "periodic:0.5", "radial", "sparse", "periodic_24"})
    EXPECT_TRUE(kinds({ok})) << ok;
  // The rejected forms include bin counts below 2, empty or signless counts, a leading space, a
  // count one past the 64-bit maximum, zero, negative or non-finite periods, and a wrong case.
  // Every one of them gets the same message, which quotes the input through quoted_text.
  for (const char* bad : {"axis_hist:1", "axis_hist:0", "axis_hist:", "axis_hist:-", "axis_hist: 3",
                          "axis_hist:18446744073709551616", "periodic:0", "periodic:-3", "periodic:inf", "periodic:nan",
                          "Axis"})
    EXPECT_EQ(error_of(kinds({bad})),
              std::string("unknown splitter ") + quoted_text(bad) +
                  "; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', "
                  "'periodic_time', or 'sparse_set'")
        << bad;
  // An empty list still resolves to a single splitter kind.
  EXPECT_EQ(kinds({})->size(), 1u);
  // Every restored name reads back to the same kind.
  for (const SplitterKind& k : std::vector<SplitterKind>{AutoSplitter{}, AxisHistogramSplitter{32}, PeriodicSplitter{24.0},
                                                         PeriodicSplitter{168.0}, PeriodicSplitter{7.5},
                                                         SparseSetSplitter{}, Gaussian2DSplitter{}})
    EXPECT_EQ(kinds({splitter_name(k)})->at(0), k) << splitter_name(k);
  // A period other than 24 prints with no trailing ".0".
  EXPECT_EQ(splitter_name(PeriodicSplitter{168.0}), "periodic:168");
  // A period of 24 prints under its own name instead of the numeric form.
  EXPECT_EQ(splitter_name(PeriodicSplitter{24.0}), "periodic_time");
}

// Quote and backslash are escaped with a backslash. Tab, newline and carriage return use their
// letter escapes.
TEST(BoosterParams, QuotedTextEscapes) {
  EXPECT_EQ(quoted_text("a\"b\\c\t\n\r"), "\"a\\\"b\\\\c\\t\\n\\r\"");
  // The length is passed explicitly so the embedded NUL stays in the string. It is then written as
  // \0.
  EXPECT_EQ(quoted_text(std::string("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(quoted_text("\x01"), "\"\\u{1}\"");
  // Non-ASCII UTF-8 text passes through unescaped.
  EXPECT_EQ(quoted_text("é"), "\"é\"");
}

TEST(BoosterParams, Objectives) {
  // "auto" decides by class count: 2 classes give binary, 3 give multiclass.
  EXPECT_EQ(*parse_classification_objective_is_multiclass("auto", 2), false);
  EXPECT_EQ(*parse_classification_objective_is_multiclass("auto", 3), true);
  EXPECT_EQ(error_of(parse_classification_objective_is_multiclass("softmax", 3)),
            "unknown classification objective \"softmax\"; expected 'auto', 'binary_logloss', or 'multiclass_logloss'");
  // "pairwise" is accepted as a short form and means not lambdarank.
  EXPECT_EQ(*parse_ranking_objective_is_lambdarank("pairwise"), false);
  EXPECT_EQ(error_of(parse_ranking_objective_is_lambdarank("x")),
            "unknown ranking objective \"x\"; expected 'pairwise_logit' or 'lambdarank'");
}

TEST(BoosterParams, GraphArguments) {
  using V = std::vector<std::uint64_t>;
  GraphArguments g;
  // A default GraphArguments passes, since it carries no graph.
  EXPECT_TRUE(validate_graph_arguments(g));
  g.iterations = 0;  // without a graph the count is not tested
  EXPECT_TRUE(validate_graph_arguments(g));
  // Setting only the weights fails, because indptr, indices and weights must all be present or all
  // absent.
  g.weights = std::vector<double>{};
  EXPECT_EQ(error_of(validate_graph_arguments(g)), "graph_indptr, graph_indices, and graph_weights must be provided together");
  // All three are present now, but indptr is empty, so the offset-count rule fires.
  g.indptr = V{};
  g.indices = V{};
  g.iterations = 4;
  EXPECT_EQ(error_of(validate_graph_arguments(g)), "graph_indptr must contain at least two offsets");
  // A single offset is reported as a graph with no nodes.
  g.indptr = V{0};
  EXPECT_EQ(error_of(validate_graph_arguments(g)), "invalid input: graph must contain at least one node");
  // This is a CSR graph with two nodes. Node 0 has one edge, to node 1, with weight 0.5. Node 1
  // has none, because its offsets are 1..1.
  g.indptr = V{0, 1, 1};
  g.indices = V{1};
  g.weights = std::vector<double>{0.5};
  g.smoothing = 0.25;
  // The result is checked twice: the outer check is for success and the inner check is for a
  // present smoothing value.
  auto smoothing = graph_leaf_smoothing_from_arguments(g);
  ASSERT_TRUE(smoothing && *smoothing);
  // The node count is indptr.size() - 1, which is 3 - 1 = 2.
  EXPECT_EQ((*smoothing)->graph.node_count, 2u);
  // Converting back gives the same indptr and smoothing, so the round trip keeps the arguments.
  auto back = graph_arguments_from_smoothing(*smoothing);
  EXPECT_EQ(back.indptr, g.indptr);
  EXPECT_EQ(back.smoothing, 0.25);
  g.smoothing = -1;
  EXPECT_EQ(error_of(validate_graph_arguments(g)), "graph_smoothing must be finite and non-negative");
}

TEST(BoosterParams, LinearLeafFeaturesBelowColumnCount) {
  const std::vector<std::uint64_t> ok{0, 2}, bad{0, 3};
  // Indices must be below the column count. With 3 columns, index 2 passes and index 3 fails.
  EXPECT_TRUE(check_linear_leaf_features(ok, 3));
  EXPECT_EQ(message_of(check_linear_leaf_features(bad, 3)), "linear_leaf_features contains an out-of-range feature index");
}

TEST(FeatureInputs, RowChecksInOrder) {
  EXPECT_EQ(error_of(build_feature_matrix({}, std::nullopt, std::nullopt)), "X must not be empty");
  EXPECT_EQ(error_of(build_feature_matrix({{}}, std::nullopt, std::nullopt)), "X rows must contain at least one feature");
  // The second row is both shorter and non-finite. The finite-values message wins, so values are
  // checked before row lengths.
  EXPECT_EQ(error_of(build_feature_matrix({{1.0, 2.0}, {NAN}}, std::nullopt, std::nullopt)),
            "X must contain only finite values");
  EXPECT_EQ(error_of(build_feature_matrix({{1.0, 2.0}, {3.0}}, std::nullopt, std::nullopt)),
            "invalid input: all rows must have the same number of columns");
  // The one sparse-set column gives row 0 the ids {5, 3, 5} and row 1 none.
  auto m = build_feature_matrix({{1.0}, {2.0}}, std::vector<SparseSetColumn>{{{5, 3, 5}, {}}}, std::nullopt);
  ASSERT_TRUE(m);
  auto set = m->sparse_set(0, 0);
  // The stored set is sorted and deduplicated: {5, 3, 5} becomes {3, 5}.
  EXPECT_EQ(std::vector<std::uint64_t>(set.begin(), set.end()), (std::vector<std::uint64_t>{3, 5}));
  // The schema JSON lacks its closing brace. rfind(prefix, 0) == 0 tests only that the error
  // starts with "invalid feature_schema: ".
  EXPECT_EQ(error_of(build_feature_matrix({{1.0}}, std::nullopt, std::string("{\"names\":[\"a\"]"))).rfind(
                "invalid feature_schema: ", 0),
            0u);
}

TEST(FeatureInputs, ArrayOffsets) {
  using C = std::vector<std::vector<std::uint64_t>>;
  // Offsets {0, 2, 3} give row 0 the ids [0, 2), which are {7, 7}, and row 1 the id [2, 3), which
  // is {9}.
  auto m = build_feature_matrix_from_arrays(2, 1, {1.0, 2.0}, C{{0, 2, 3}}, C{{7, 7, 9}}, std::nullopt);
  ASSERT_TRUE(m);
  // The duplicated 7 collapses, so row 0's set has size 1.
  EXPECT_EQ(m->sparse_set(0, 0).size(), 1u);
  EXPECT_EQ(m->sparse_set(0, 1)[0], 9u);
  EXPECT_EQ(error_of(build_feature_matrix_from_arrays(3, 1, {1, 2, 3}, C{{0, 2, 1, 3}}, C{{1, 2, 3}}, std::nullopt)),
            "sparse_offsets column 0 must be non-decreasing");
  // These offsets both decrease and end at 2 while 3 ids are given. The final-offset message wins,
  // so that check runs before the ordering check.
  EXPECT_EQ(error_of(build_feature_matrix_from_arrays(3, 1, {1, 2, 3}, C{{0, 2, 1, 2}}, C{{1, 2, 3}}, std::nullopt)),
            "sparse_offsets column 0 final offset must match sparse_ids length");
  // One offsets column against no ids columns fails on the column counts.
  EXPECT_EQ(error_of(build_feature_matrix_from_arrays(1, 1, {1}, C{{0, 0}}, std::nullopt, std::nullopt)),
            "sparse_offsets and sparse_ids must contain the same number of columns");
  EXPECT_EQ(error_of(build_feature_matrix_from_arrays(0, 3, {}, std::nullopt, std::nullopt, std::nullopt)),
            "invalid input: dataset must contain at least one row");
  // Empty offsets and ids lists, with zero columns each, are accepted.
  EXPECT_TRUE(build_feature_matrix_from_arrays(1, 1, {1}, C{}, C{}, std::nullopt));
}

TEST(QuantileRows, RunningMaximumAndLengthCheck) {
  // There are three levels, each with one value per row, and 2 rows.
  auto rows = quantile_rows(std::vector<double>{0.1, 0.5, 0.9}, {{3.0, 0.0}, {1.0, 1.0}, {2.0, 2.0}}, 2);
  ASSERT_TRUE(rows);
  // Within each row the values are made non-decreasing across levels by a running maximum, and the
  // output is written row by row. Row 0 reads 3, max(3, 1), max(3, 2), which gives 3, 3, 3. Row 1
  // is already rising: 0, 1, 2.
  EXPECT_EQ(*rows, (std::vector<double>{3.0, 3.0, 3.0, 0.0, 1.0, 2.0}));
  // Two levels against three value lists is a length mismatch.
  EXPECT_EQ(message_of(quantile_rows(std::vector<double>{0.1, 0.9}, {{1.0}, {2.0}, {3.0}}, 1)),
            "quantiles and values must have the same length");
  EXPECT_EQ(message_of(validate_quantile_level_list(std::vector<double>{0.5, 1.5})), "quantile must be finite and in (0, 1)");
  EXPECT_EQ(message_of(validate_quantile_level_list(std::vector<double>{0.5, 0.5})), "quantiles must be strictly increasing");
  // Any level strictly inside (0, 1) passes, even one as small as 1e-300.
  EXPECT_TRUE(validate_quantile_level_list(std::vector<double>{1e-300}));
}

}  // namespace
}  // namespace ostrel::boosting
