/*
 * Checks building a DenseMatrix from rows or from a flat row-major buffer, attaching sparse-set
 * columns, and validating and attaching feature schemas. Cases compare exact error messages, and
 * several tables are ordered so that only the first failing check shows. error_of maps success to
 * an empty string, so passing and failing inputs can share one table.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "boosting/data/dense_matrix.hpp"
#include "boosting_test_util.hpp"

namespace ostrel::boosting {
namespace {

using testing::kInf;
using testing::kNaN;

// An empty string stands for success; otherwise this returns the error's message.
std::string error_of(const CoreResult<DenseMatrix>& r) { return r ? "" : r.error().message; }

// The first row decides the column count, so an empty first row fails on columns before the ragged
// rows are checked. Both NaN and -inf fail the finiteness check.
TEST(DenseMatrix, BuildFromRowsChecksInOrder) {
  struct Case {
    std::vector<std::vector<double>> rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "dataset must contain at least one row"},
      {{{}, {1.0}}, "dataset must contain at least one column"},
      {{{1.0}, {1.0, 2.0}}, "all rows must have the same number of columns"},
      {{{1.0, kNaN}}, "dataset values must be finite"},
      {{{1.0}, {-kInf}}, "dataset values must be finite"},
      {{{1.0}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(dense_matrix_from_rows(c.rows)), c.message);
}

TEST(DenseMatrix, RowsRoundTrip) {
  const std::vector<std::vector<double>> rows{{1, 2, 3}, {4, 5, 6}};
  auto m = dense_matrix_from_rows(rows);
  ASSERT_TRUE(m);
  EXPECT_EQ(dense_matrix_rows(*m), rows);
}

// The row count is checked before the column count, and both before the value count.
TEST(DenseMatrix, BuildFromPartsChecksInOrder) {
  EXPECT_EQ(error_of(dense_matrix_from_parts(0, 0, {})), "dataset must contain at least one row");
  EXPECT_EQ(error_of(dense_matrix_from_parts(1, 0, {})), "dataset must contain at least one column");
  EXPECT_EQ(error_of(dense_matrix_from_parts(2, 3, std::vector<double>(5, 0.0))),
            "matrix shape 2x3 does not match 5 values");
  // The message prints both dimensions in full even though their product, 2^66, does not fit in 64
  // bits.
  EXPECT_EQ(error_of(dense_matrix_from_parts(1ull << 33, 1ull << 33, {1.0})),
            "matrix shape 8589934592x8589934592 does not match 1 values");
  auto m = dense_matrix_from_parts(2, 2, {1, 2, 3, 4});
  ASSERT_TRUE(m);
  // Values are row-major: in a 2x2 matrix, row 1 column 0 is the third value.
  EXPECT_EQ(m->value(1, 0), 3.0);
  EXPECT_EQ(m->row(1)[1], 4.0);
  EXPECT_EQ(m->finite_rows(1, 0, 2), (std::vector<std::size_t>{0, 1}));
}

// Normalising sorts each row's ids and drops duplicates: {5, 3, 5, 3} becomes {3, 5}. The copying
// form applied to an already normalised column leaves it unchanged.
TEST(DenseMatrix, SparseSetsAreNormalisedAndChecked) {
  SparseSetColumn col = {{5, 3, 5, 3}, {}};
  normalize_sparse_set_column(col);
  EXPECT_EQ(col[0], (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(normalized_sparse_set_column(col), col);

  auto base = *dense_matrix_from_parts(4, 1, {1, 2, 3, 4});
  // The message names the first column whose row count differs from the dense rows, here column 1
  // with 3 rows against 4.
  auto bad = attach_sparse_sets(base, {SparseSetColumn(4), SparseSetColumn(3)});
  EXPECT_EQ(error_of(bad), "sparse set column 1 has 3 rows but dense matrix has 4 rows");

  // Attaching normalises the ids: {9, 1, 9} is read back as {1, 9}, and {7, 7} keeps a single id.
  auto m = attach_sparse_sets(base, {SparseSetColumn{{9, 1, 9}, {}, {2}, {7, 7}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sparse_set_count(), 1u);
  EXPECT_EQ(std::vector<std::uint64_t>(m->sparse_set(0, 0).begin(), m->sparse_set(0, 0).end()),
            (std::vector<std::uint64_t>{1, 9}));
  EXPECT_TRUE(m->sparse_set(0, 1).empty());
  EXPECT_EQ(m->sparse_set(0, 3).size(), 1u);
}

// A length mismatch is reported before any name. A blank name at index 1 is reported before the
// duplicate "a" at index 2. A whitespace-only or multibyte blank name counts as empty. "a" and "
// a" are distinct names, so names are compared without trimming. A duplicate name is reported
// before the zero period on the same entry.
TEST(FeatureSchema, ValidationMessages) {
  using K = FeatureKind;
  struct Case {
    FeatureSchema schema;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"a", "b", "c"}, {K::numeric(), K::numeric()}}, "feature schema names length 3 does not match kinds length 2"},
      {{{"a", " ", "a"}, {K::numeric(), K::numeric(), K::numeric()}}, "feature schema name at index 1 must not be empty"},
      {{{"a", "\xe2\x80\x83"}, {K::numeric(), K::numeric()}}, "feature schema name at index 1 must not be empty"},
      {{{"a", ""}, {K::numeric(), K::numeric()}}, "feature schema name at index 1 must not be empty"},
      {{{"x", "x"}, {K::periodic(0), K::numeric()}}, "feature schema contains duplicate feature name 'x'"},
      {{{"x", "y"}, {K::numeric(), K::periodic(0)}}, "periodic feature 'y' at index 1 must have a positive period"},
      {{{"a", " a"}, {K::numeric(), K::numeric()}}, ""},
      {{{}, {}}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_feature_schema(c.schema);
    EXPECT_EQ(r ? "" : r.error().message, c.message);
  }
}

// The schema must have one entry per dense column plus one per sparse-set column, and sparse_set
// kinds must sit exactly on the trailing sparse-set entries.
TEST(FeatureSchema, AttachAgainstMatrix) {
  using K = FeatureKind;
  auto dense = *dense_matrix_from_parts(2, 2, {1, 2, 3, 4});
  const FeatureSchema with_sparse{{"a", "b", "s"}, {K::numeric(), K::categorical(), K::sparse_set()}};

  // The sparse-set entry needs its column first.
  EXPECT_EQ(error_of(attach_feature_schema(dense, with_sparse)),
            "feature schema length 3 does not match dataset feature count 2 (2 dense + 0 sparse-set)");
  // Adds one sparse-set column of 2 rows, so the dataset has 3 features and the 3-entry schema
  // fits.
  auto with_cols = *attach_sparse_sets(dense, {SparseSetColumn(2)});
  auto attached = attach_feature_schema(with_cols, with_sparse);
  ASSERT_TRUE(attached);
  EXPECT_EQ(effective_feature_schema(*attached), with_sparse);

  EXPECT_EQ(error_of(attach_feature_schema(with_cols, {{"a", "b", "s"}, {K::numeric(), K::numeric(), K::numeric()}})),
            "feature schema entry 's' at sparse-set index 0 must be sparse_set");
  EXPECT_EQ(error_of(attach_feature_schema(with_cols, {{"a", "b", "s"}, {K::sparse_set(), K::numeric(), K::sparse_set()}})),
            "feature schema entry 'a' at dense index 0 is sparse_set; sparse_set entries must correspond to sparse-set "
            "columns after the 2 dense features");

  // Re-attaching sparse columns re-checks the stored schema.
  EXPECT_EQ(error_of(attach_sparse_sets(*attached, {})),
            "feature schema length 3 does not match dataset feature count 2 (2 dense + 0 sparse-set)");

  // An empty schema fits every matrix and stays empty.
  auto empty = attach_feature_schema(with_cols, FeatureSchema{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(effective_feature_schema(*empty), FeatureSchema{});

  // With no schema attached, names default to feature_i for dense columns and sparse_set_i for
  // sparse columns, with matching default kinds.
  const auto def = effective_feature_schema(with_cols);
  EXPECT_EQ(def.names, (std::vector<std::string>{"feature_0", "feature_1", "sparse_set_0"}));
  EXPECT_EQ(def.kinds, (std::vector<FeatureKind>{K::numeric(), K::numeric(), K::sparse_set()}));
}

}  // namespace
}  // namespace ostrel::boosting
