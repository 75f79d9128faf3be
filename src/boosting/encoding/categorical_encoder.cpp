/*
 * Turns text rows into a numeric matrix by fitting an encoder per categorical or ordinal column,
 * and applies a fitted encoder to new rows. Both paths transpose the rows into columns, pass
 * numeric columns through as parsed doubles, encode the others and hand the output columns with
 * their names to `assemble`, which builds the matrix and attaches an all-numeric schema of the
 * encoded names. The fit chooses ordinal codes, partition indicators, smoothed target means or
 * one-hot indicators for each column and records the choice with its categories or mapping. Apply
 * replays those records in column order, so the names stored at fit time must match the columns it
 * produces.
 */
#include "boosting/encoding/categorical_encoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "boosting/loss/regression_loss.hpp"

namespace ostrel::boosting {

namespace {

using Columns = std::vector<std::vector<std::string_view>>;

// The columns hold views into the strings of `rows`, so rows must outlive every use of the result.
CoreResult<Columns> rows_to_columns(const TextRows& rows) {
  if (rows.empty()) return invalid_input("categorical rows must not be empty");
  const std::size_t width = rows.front().size();
  if (width == 0) return invalid_input("categorical rows must contain at least one feature");
  for (const auto& row : rows) {
    if (row.size() != width) return invalid_input("categorical rows must be rectangular");
  }
  Columns cols(width);
  for (auto& c : cols) c.reserve(rows.size());
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < width; ++c) cols[c].push_back(row[c]);
  }
  return cols;
}

// Decimal number with optional sign, fraction and exponent, or inf/infinity/nan
// in any letter case; no surrounding white space.
std::optional<double> parse_number(std::string_view text) {
  // fast_float's from_chars does not skip leading white space, so " 1" and "1 " are rejected here.
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  if (text[0] == '+') start = 1;  // the parser takes '-' itself but not '+'
  // After a leading '+', another sign such as "+-1" or "++1" is rejected, since the parser would
  // otherwise accept the second sign.
  if (start < text.size() && start == 1 && (text[1] == '+' || text[1] == '-')) return std::nullopt;
  // A bare "+" is rejected, and so is any text with '(', which keeps out the nan(...) form the
  // parser accepts.
  if (start >= text.size() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto res = fast_float::from_chars(first, last, value);
  // Trailing characters leave res.ptr before the end and are rejected; for example "1.5x" gives no
  // value.
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return value;
}

struct Output {
  std::vector<std::vector<double>> columns;
  std::vector<std::string> names;
};

// Any row that does not parse fails the column, and no output column is added.
CoreResult<void> pass_through(std::span<const std::string_view> column, const std::string& name, Output& out) {
  std::vector<double> values;
  values.reserve(column.size());
  for (auto text : column) {
    auto v = parse_number(text);
    if (!v) return invalid_input(fmt::format("feature '{}' must be numeric or marked categorical", name));
    values.push_back(*v);
  }
  // Parsing runs over the whole column before finiteness is checked, so a column holding "inf" and
  // "x" reports the numeric error, not the finite one.
  for (double v : values) {
    if (!std::isfinite(v)) return invalid_input(fmt::format("feature '{}' must contain finite numeric values", name));
  }
  out.columns.push_back(std::move(values));
  out.names.push_back(name);
  return {};
}

// Columns come in column-major; each must have the same row count, and an empty output fails.
CoreResult<DenseMatrix> assemble(Output out, std::vector<std::string> schema_names) {
  if (out.columns.empty()) return invalid_input("encoded categorical matrix must contain at least one column");
  const std::size_t rows = out.columns.front().size();
  for (const auto& c : out.columns) {
    if (c.size() != rows) return invalid_input("encoded categorical columns must be rectangular");
  }
  const std::size_t cols = out.columns.size();
  if (rows == 0) return invalid_input("dataset must contain at least one row");
  // Value (r, c) goes to r*cols + c, giving the row-major layout dense_matrix_from_parts expects.
  std::vector<double> values(rows * cols);
  for (std::size_t c = 0; c < cols; ++c) {
    const auto& col = out.columns[c];
    for (std::size_t r = 0; r < rows; ++r) values[r * cols + c] = col[r];
  }
  OSTREL_TRY(auto matrix, dense_matrix_from_parts(rows, cols, std::move(values)));
  // The schema check inside attach_feature_schema rejects blank or repeated encoded names and a
  // name count that differs from the column count.
  return attach_feature_schema(std::move(matrix), numeric_feature_schema(std::move(schema_names)));
}

// For example name "color" with subset {red, blue} gives "color in {red|blue}".
std::string join_partition(const std::string& name, const std::vector<std::string>& subset) {
  std::string s = name + " in {";
  for (std::size_t i = 0; i < subset.size(); ++i) {
    if (i > 0) s += '|';
    s += subset[i];
  }
  s += '}';
  return s;
}

// Bipartitions of the sorted categories: of two complementary halves only the
// one holding the first category is kept.
std::vector<std::vector<std::string>> enumerate_partitions(const std::vector<std::string>& cats) {
  // Masks run from 1 to 2^n - 2, leaving out the empty and full sets; each mask bit j selects
  // cats[j].
  const std::size_t n = cats.size();
  std::vector<std::vector<std::string>> out;
  for (std::uint64_t m = 1; m + 1 < (std::uint64_t{1} << n); ++m) {
    const auto bits = static_cast<std::size_t>(std::popcount(m));
    // Subsets larger than half are skipped because their complement already appears.
    if (bits > n / 2) continue;
    // For even n, halves of exactly n/2 are kept only when they hold category 0 (odd mask). For n
    // = 4 the masks kept are 1,2,3,4,5,8,9: the four singletons and the three pairs with the first
    // category, seven in all.
    if (bits == n / 2 && n % 2 == 0 && m % 2 == 0) continue;
    std::vector<std::string> subset;
    for (std::size_t j = 0; j < n; ++j) {
      if (m & (std::uint64_t{1} << j)) subset.push_back(cats[j]);
    }
    out.push_back(std::move(subset));
  }
  return out;
}

// Each category or subset adds one 0/1 column; a value not among them gets 0 in every indicator
// column.
void encode_indicators(std::span<const std::string_view> column, const CategoricalColumnEncoder& enc, Output& out) {
  if (enc.strategy == CategoricalStrategy::OneHot) {
    for (const auto& cat : enc.categories) {
      std::vector<double> v(column.size());
      for (std::size_t r = 0; r < column.size(); ++r) v[r] = column[r] == cat ? 1.0 : 0.0;
      out.columns.push_back(std::move(v));
    }
  } else {
    // A row scores 1.0 when its value is in the subset; subsets are found by linear search.
    for (const auto& subset : enc.partitions) {
      std::vector<double> v(column.size());
      for (std::size_t r = 0; r < column.size(); ++r) {
        v[r] = std::find(subset.begin(), subset.end(), column[r]) != subset.end() ? 1.0 : 0.0;
      }
      out.columns.push_back(std::move(v));
    }
  }
}

double mapped(const CategoricalColumnEncoder& enc, std::string_view value, double unknown) {
  // The view is copied into a std::string for the lookup; an unknown value gets `unknown`.
  const auto it = enc.mapping.find(std::string(value));
  return it == enc.mapping.end() ? unknown : it->second;
}

}  // namespace

CoreResult<std::pair<DenseMatrix, CategoricalEncoder>> fit_categorical_encoder(
    const TextRows& rows, std::span<const double> targets, const std::optional<FeatureSchema>& schema,
    double smoothing, std::optional<std::span<const double>> sample_weights,
    std::uint64_t low_cardinality_threshold) {
  // Row shape is checked before the parameters, so ragged rows are reported first.
  OSTREL_TRY(const auto columns, rows_to_columns(rows));
  const std::size_t n = rows.size();
  // A threshold of 0 would send every categorical column to target-mean encoding, so it is
  // rejected.
  if (low_cardinality_threshold == 0) return invalid_input("low_cardinality_threshold must be positive");
  if (!std::isfinite(smoothing) || smoothing < 0.0) {
    return invalid_input("categorical smoothing must be finite and non-negative");
  }
  if (targets.size() != n) return invalid_input("target length must match categorical rows");
  for (double y : targets) {
    if (!std::isfinite(y)) return invalid_input("categorical targets must be finite");
  }
  // `weights` has one entry per row from here on.
  OSTREL_TRY(const auto weights, resolve_sample_weights(sample_weights, n));
  // Without a schema every column is Numeric and is therefore parsed as a number.
  FeatureSchema used = schema ? *schema : default_feature_schema(columns.size());
  if (schema) {
    OSTREL_TRY_VOID(validate_feature_schema(used));
    const std::size_t len = std::max(used.names.size(), used.kinds.size());
    if (len != columns.size()) {
      return invalid_input(
          fmt::format("feature schema length {} does not match categorical feature count {}", len, columns.size()));
    }
  }
  // prior is the weighted mean target, used as the smoothing anchor and unknown value; it falls
  // back to 0 when the total weight is not positive.
  double sw = 0.0, swy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    swy += weights[i] * targets[i];
    sw += weights[i];
  }
  const double prior = sw <= 0.0 ? 0.0 : swy / sw;

  CategoricalEncoder encoder;
  encoder.original_feature_count = columns.size();
  Output out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& column = columns[i];
    const std::string& name = used.names[i];
    const FeatureKind kind = used.kinds[i];
    // Sparse-set columns cannot appear in text rows, so that kind is an error.
    if (kind.is(FeatureKind::Tag::SparseSet)) {
      return invalid_input(fmt::format("categorical encoder cannot encode sparse-set feature '{}'", name));
    }
    // Kinds other than Categorical and Ordinal, such as Periodic or Spatial, are parsed as plain
    // numbers.
    if (!kind.is(FeatureKind::Tag::Categorical) && !kind.is(FeatureKind::Tag::Ordinal)) {
      OSTREL_TRY_VOID(pass_through(column, name, out));
      continue;
    }
    // Categories are sorted in byte order and de-duplicated, and this order sets the ordinal
    // codes, the one-hot order and the partition masks.
    std::vector<std::string> cats(column.begin(), column.end());
    std::sort(cats.begin(), cats.end());
    cats.erase(std::unique(cats.begin(), cats.end()), cats.end());
    const std::size_t ncat = cats.size();

    CategoricalColumnEncoder enc;
    enc.index = i;
    enc.name = name;
    enc.categories = cats;
    if (kind.is(FeatureKind::Tag::Ordinal)) {
      enc.kind = FeatureKind::ordinal();
      enc.strategy = CategoricalStrategy::Ordinal;
      // Codes are sorted ranks; for example "lo", "hi", "mid" map to hi=0, lo=1, mid=2.
      for (std::size_t k = 0; k < ncat; ++k) enc.mapping.emplace(cats[k], static_cast<double>(k));
      enc.unknown_value = -1.0;
      std::vector<double> v(n);
      // Every value of the column is among cats, so at() always finds it.
      for (std::size_t r = 0; r < n; ++r) v[r] = enc.mapping.at(std::string(column[r]));
      out.columns.push_back(std::move(v));
      out.names.push_back(name);
    } else if (ncat <= low_cardinality_threshold && (ncat == 3 || ncat == 4)) {
      enc.strategy = CategoricalStrategy::Partition;
      enc.partitions = enumerate_partitions(cats);
      encode_indicators(column, enc, out);
      for (const auto& subset : enc.partitions) out.names.push_back(join_partition(name, subset));
    } else if (ncat > low_cardinality_threshold) {
      enc.strategy = CategoricalStrategy::TargetMean;
      enc.unknown_value = prior;
      enc.smoothing = smoothing;
      // The keys are views into the rows' strings, valid for the whole call.
      std::unordered_map<std::string_view, std::pair<double, double>> sums;  // category -> (Sy, Sw)
      for (std::size_t r = 0; r < n; ++r) {
        auto& s = sums[column[r]];
        s.first += weights[r] * targets[r];
        s.second += weights[r];
      }
      const double sp = smoothing * prior;
      for (const auto& cat : cats) {
        const auto& s = sums.at(cat);
        const double denom = s.second + smoothing;
        enc.mapping.emplace(cat, denom > 0.0 ? (sp + s.first) / denom : prior);
      }
      std::vector<double> v(n);
      for (std::size_t r = 0; r < n; ++r) {
        const auto& s = sums.at(column[r]);
        // The training column leaves the row itself out: in the example, the row with target 1
        // gets (2 + 3)/(1 + 1) = 2.5. A zero denominator, such as a category's only row with
        // smoothing 0, falls back to prior.
        const double denom = (s.second - weights[r]) + smoothing;
        v[r] = denom > 0.0 ? (sp + (s.first - weights[r] * targets[r])) / denom : prior;
      }
      out.columns.push_back(std::move(v));
      out.names.push_back(name + "_target_mean");
    } else {
      // One-hot covers the remaining cases, within the threshold but not 3 or 4 categories, for
      // example 2 categories or 5 with a threshold of 5.
      enc.strategy = CategoricalStrategy::OneHot;
      encode_indicators(column, enc, out);
      for (const auto& cat : cats) out.names.push_back(name + "=" + cat);
    }
    encoder.columns.push_back(std::move(enc));
  }
  // The names are copied before `out` is moved, and the stored names fix what
  // apply_categorical_encoder must produce.
  encoder.encoded_feature_names = out.names;
  auto names = out.names;
  OSTREL_TRY(auto matrix, assemble(std::move(out), std::move(names)));
  return std::pair<DenseMatrix, CategoricalEncoder>{std::move(matrix), std::move(encoder)};
}

// Apply uses the stored mappings, which are the full-data smoothed means, not the leave-one-out
// values used in training.
CoreResult<DenseMatrix> apply_categorical_encoder(const CategoricalEncoder& encoder, const TextRows& rows) {
  OSTREL_TRY(const auto columns, rows_to_columns(rows));
  if (columns.size() != encoder.original_feature_count) {
    return invalid_input(fmt::format("categorical encoder expected {} features but received {}",
                                     encoder.original_feature_count, columns.size()));
  }
  // Lookup by original column index; a column without a record is treated as numeric.
  std::unordered_map<std::uint64_t, const CategoricalColumnEncoder*> by_index;
  for (const auto& c : encoder.columns) by_index[c.index] = &c;  // the last record of an index wins
  Output out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& column = columns[i];
    const auto it = by_index.find(i);
    if (it == by_index.end()) {
      const std::size_t pos = out.columns.size();
      // The output position gives the name fit used for this numeric column, which only appears in
      // its error message; past the stored names, a generated name is used.
      const std::string name = pos < encoder.encoded_feature_names.size() ? encoder.encoded_feature_names[pos]
                                                                           : fmt::format("feature_{}", i);
      OSTREL_TRY_VOID(pass_through(column, name, out));
      continue;
    }
    const auto& enc = *it->second;
    switch (enc.strategy) {
      case CategoricalStrategy::OneHot:
      case CategoricalStrategy::Partition: encode_indicators(column, enc, out); break;
      case CategoricalStrategy::Ordinal:
      case CategoricalStrategy::TargetMean: {
        // Ordinal unknowns always get -1, and target-mean unknowns get the stored prior.
        const double unknown = enc.strategy == CategoricalStrategy::Ordinal ? -1.0 : enc.unknown_value;
        std::vector<double> v(column.size());
        for (std::size_t r = 0; r < column.size(); ++r) v[r] = mapped(enc, column[r], unknown);
        out.columns.push_back(std::move(v));
        break;
      }
    }
  }
  // If the produced column count differs from the stored names, the schema check in assemble
  // fails.
  return assemble(std::move(out), encoder.encoded_feature_names);
}

}  // namespace ostrel::boosting
