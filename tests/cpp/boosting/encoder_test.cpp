/*
 * Checks the encoder that turns rows of strings into a DenseMatrix. It chooses per categorical
 * column between subset partition, one-hot and a smoothed target mean by the number of distinct
 * values, ranks ordinal columns by byte order, and parses numeric columns. A fit returns the
 * encoded training matrix as first and the encoder as second. Applying the encoder to new rows
 * reuses its mappings, and the tests check exact messages for malformed input.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "boosting/encoding/categorical_encoder.hpp"

namespace ostrel::boosting {
namespace {

using K = FeatureKind;

TextRows column_rows(std::vector<std::string> values) {
  TextRows rows;
  for (auto& v : values) rows.push_back({std::move(v)});
  return rows;
}

// Defaults are smoothing 10 and threshold 16. The weights, when given, pass as a span.
auto fit(const TextRows& rows, std::vector<double> y, std::optional<FeatureSchema> schema, double smoothing = 10.0,
         std::uint64_t threshold = 16, std::optional<std::vector<double>> w = std::nullopt) {
  std::optional<std::span<const double>> ws;
  // The span points into the parameter `w`, which stays alive until fit_categorical_encoder has
  // returned.
  if (w) ws = *w;  // `w` outlives the call below
  return fit_categorical_encoder(rows, y, schema, smoothing, ws, threshold);
}

std::vector<double> column(const DenseMatrix& m, std::size_t c) {
  std::vector<double> out;
  for (std::size_t r = 0; r < m.rows(); ++r) out.push_back(m.value(r, c));
  return out;
}

// With threshold 16, both 3 and 4 distinct values give partition columns, 3 and 7 of them, while 2
// and 5 give one-hot. Above the threshold the column gets a single target-mean feature.
TEST(CategoricalEncoder, StrategyByCardinality) {
  const FeatureSchema cat{{"c"}, {K::categorical()}};
  // N = 3 within the threshold: partition into {a}, {b}, {c}.
  auto p = fit(column_rows({"b", "a", "b", "c"}), {1, 2, 3, 4}, cat);
  ASSERT_TRUE(p);
  // Partition columns are named over the sorted values, even though the rows start with "b".
  EXPECT_EQ(p->second.encoded_feature_names, (std::vector<std::string>{"c in {a}", "c in {b}", "c in {c}"}));
  EXPECT_EQ(p->second.columns[0].strategy, CategoricalStrategy::Partition);
  // Column 1 tests membership in {b}, so rows b, a, b, c encode to 1, 0, 1, 0.
  EXPECT_EQ(column(p->first, 1), (std::vector<double>{1, 0, 1, 0}));
  // The encoded matrix carries a schema whose names are the encoded names.
  EXPECT_EQ(p->first.schema()->names, p->second.encoded_feature_names);

  // N = 4: seven subsets in mask order.
  auto p4 = fit(column_rows({"a", "b", "c", "d"}), {1, 2, 3, 4}, cat);
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->second.encoded_feature_names,
            (std::vector<std::string>{"c in {a}", "c in {b}", "c in {a|b}", "c in {c}", "c in {a|c}", "c in {d}",
                                      "c in {a|d}"}));

  // N = 2 and N = 5: one-hot.
  auto oh = fit(column_rows({"x", "y", "x"}), {1, 2, 3}, cat);
  EXPECT_EQ(oh->second.encoded_feature_names, (std::vector<std::string>{"c=x", "c=y"}));
  auto oh5 = fit(column_rows({"1", "2", "3", "4", "5"}), {1, 2, 3, 4, 5}, cat);
  EXPECT_EQ(oh5->second.columns[0].strategy, CategoricalStrategy::OneHot);
  EXPECT_EQ(oh5->first.cols(), 5u);

  // Above the threshold: target mean.
  auto tm = fit(column_rows({"a", "b", "c"}), {1, 2, 3}, cat, 10.0, 2);
  EXPECT_EQ(tm->second.columns[0].strategy, CategoricalStrategy::TargetMean);
  EXPECT_EQ(tm->second.encoded_feature_names, std::vector<std::string>{"c_target_mean"});
}

// The weights are 1, 1, 1, 0, so the prior is the weighted mean (4 + 1 + 3) / 3 = 8/3. The
// zero-weight "z" adds nothing and maps to the prior. Row 0's training value drops its own row,
// which leaves no "a" rows, so it gets the prior. Row 1 keeps only the other "b", whose target is
// 3.
TEST(CategoricalEncoder, TargetMeanLeaveOneOut) {
  const FeatureSchema cat{{"c"}, {K::categorical()}};
  // Smoothing 0: a singleton's training value is the prior, its mapping its target.
  auto r = fit(column_rows({"a", "b", "b", "z"}), {4, 1, 3, 8}, cat, 0.0, 1, std::vector<double>{1, 1, 1, 0});
  ASSERT_TRUE(r);
  const auto& enc = r->second.columns[0];
  const double prior = (4 + 1 + 3) / 3.0;
  EXPECT_DOUBLE_EQ(enc.unknown_value, prior);
  EXPECT_EQ(enc.mapping.at("a"), 4.0);
  EXPECT_EQ(enc.mapping.at("b"), 2.0);
  EXPECT_DOUBLE_EQ(enc.mapping.at("z"), prior);  // all weights zero
  const auto v = column(r->first, 0);
  EXPECT_DOUBLE_EQ(v[0], prior);
  EXPECT_EQ(v[1], 3.0);  // leave row 1 out of b: the other b
  EXPECT_EQ(v[2], 1.0);
  // Smoothed with s = 2.
  auto s = fit(column_rows({"a", "a", "b"}), {1, 3, 5}, cat, 2.0, 1);
  const double p = 3.0;
  EXPECT_DOUBLE_EQ(s->second.columns[0].mapping.at("a"), (2 * p + 4) / (2 + 2));
  EXPECT_DOUBLE_EQ(column(s->first, 0)[0], (2 * p + 3) / (1 + 2));

  // Apply uses the mapping (no leave-one-out) and the prior for unseen values.
  auto applied = apply_categorical_encoder(s->second, column_rows({"a", "q"}));
  ASSERT_TRUE(applied);
  EXPECT_DOUBLE_EQ(applied->value(0, 0), (2 * p + 4) / 4);
  EXPECT_DOUBLE_EQ(applied->value(1, 0), p);
}

// Ordinal values are ranked by byte order. The leading space sorts " 9" first, so rows "9", "10",
// " 9" get 2, 1, 0. The numeric column accepts exponent and plus-sign forms.
TEST(CategoricalEncoder, OrdinalAndPassThrough) {
  const FeatureSchema schema{{"o", "n"}, {K::ordinal(), K::numeric()}};
  const TextRows rows = {{"9", "1.5"}, {"10", "-2e1"}, {" 9", "+3"}};
  auto r = fit(rows, {1, 2, 3}, schema);
  ASSERT_TRUE(r);
  // Byte order: " 9" < "10" < "9".
  EXPECT_EQ(column(r->first, 0), (std::vector<double>{2, 1, 0}));
  EXPECT_EQ(column(r->first, 1), (std::vector<double>{1.5, -20, 3}));
  EXPECT_EQ(r->second.encoded_feature_names, (std::vector<std::string>{"o", "n"}));
  auto applied = apply_categorical_encoder(r->second, TextRows{{"unseen", "0"}});
  ASSERT_TRUE(applied);
  // An ordinal value not seen in fitting encodes as -1.
  EXPECT_EQ(applied->value(0, 0), -1.0);
  auto narrow = apply_categorical_encoder(r->second, TextRows{{"9"}});
  EXPECT_EQ(narrow.error().message, "categorical encoder expected 2 features but received 1");
}

// A leading space makes " 1" non-numeric. "nan" and "-Infinity" parse as numbers but fail the
// finiteness check. In the last case, the one-hot name "c=x" generated for column c collides with
// the numeric column literally named "c=x".
TEST(CategoricalEncoder, Errors) {
  auto msg = [](const auto& r) { return r ? std::string() : r.error().message; };
  const FeatureSchema cat{{"c"}, {K::categorical()}};
  EXPECT_EQ(msg(fit(TextRows{}, {}, std::nullopt)), "categorical rows must not be empty");
  EXPECT_EQ(msg(fit(TextRows{{}}, {1}, std::nullopt)), "categorical rows must contain at least one feature");
  EXPECT_EQ(msg(fit(TextRows{{"1"}, {"1", "2"}}, {1, 2}, std::nullopt)), "categorical rows must be rectangular");
  EXPECT_EQ(msg(fit(column_rows({"a"}), {1}, cat, 1.0, 0)), "low_cardinality_threshold must be positive");
  EXPECT_EQ(msg(fit(column_rows({"a"}), {1}, cat, -1.0)), "categorical smoothing must be finite and non-negative");
  EXPECT_EQ(msg(fit(column_rows({"a"}), {1, 2}, cat)), "target length must match categorical rows");
  EXPECT_EQ(msg(fit(column_rows({"a"}), {NAN}, cat)), "categorical targets must be finite");
  EXPECT_EQ(msg(fit(column_rows({"a"}), {1}, cat, 1.0, 16, std::vector<double>{-1})),
            "sample weights must be finite and non-negative");
  EXPECT_EQ(msg(fit(column_rows({"a"}), {1}, FeatureSchema{{"a", "b"}, {K::numeric(), K::numeric()}})),
            "feature schema length 2 does not match categorical feature count 1");
  EXPECT_EQ(msg(fit(column_rows({"a"}), {1}, FeatureSchema{{"s"}, {K::sparse_set()}})),
            "categorical encoder cannot encode sparse-set feature 's'");
  EXPECT_EQ(msg(fit(column_rows({"word"}), {1}, std::nullopt)), "feature 'feature_0' must be numeric or marked categorical");
  EXPECT_EQ(msg(fit(column_rows({" 1"}), {1}, std::nullopt)), "feature 'feature_0' must be numeric or marked categorical");
  EXPECT_EQ(msg(fit(column_rows({"nan"}), {1}, std::nullopt)), "feature 'feature_0' must contain finite numeric values");
  EXPECT_EQ(msg(fit(column_rows({"-Infinity"}), {1}, std::nullopt)), "feature 'feature_0' must contain finite numeric values");
  // Generated names that coincide fail at the schema.
  EXPECT_EQ(msg(fit(TextRows{{"x", "1"}, {"y", "2"}}, {1, 2}, FeatureSchema{{"c", "c=x"}, {K::categorical(), K::numeric()}})),
            "feature schema contains duplicate feature name 'c=x'");
}

}  // namespace
}  // namespace ostrel::boosting
