/*
 * Checks feature schemas and builds the default and all-numeric ones. validate_feature_schema
 * checks a schema alone; validate_schema_for_matrix then checks its kinds against a matrix's dense
 * and sparse-set counts and relies on the first check having passed. A name counts as blank when
 * it is empty or decodes as UTF-8 to white-space code points only.
 */
#include "boosting/data/feature_schema.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace ostrel::boosting {

namespace {

bool is_white_space(char32_t c) {
  // The Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the name is empty or every code point is white space. Bytes that
// do not decode as UTF-8 count as non-blank.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  // Each pass decodes one code point: the lead byte sets its length and high bits, and each
  // continuation byte adds six more bits.
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    std::size_t len = 0;
    // Lead byte patterns 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give lengths 1 to 4; any other
    // lead byte is not valid UTF-8, so the name is not blank.
    if (b0 < 0x80) {
      c = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      c = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      c = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      c = b0 & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut short by the end of the name is treated as non-blank.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // For example bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, which is white space.
      c = (c << 6) | (b & 0x3F);
    }
    // The first non-white-space code point settles the answer, so the rest of the name is not
    // decoded.
    if (!is_white_space(c)) return false;
    i += len;
  }
  // An empty name never enters the loop and is therefore blank.
  return true;
}

}  // namespace

CoreResult<void> validate_feature_schema(const FeatureSchema& schema) {
  // Lengths are checked first, so the loops below may index names and kinds with the same index.
  if (schema.names.size() != schema.kinds.size()) {
    return invalid_input(fmt::format("feature schema names length {} does not match kinds length {}",
                                     schema.names.size(), schema.kinds.size()));
  }
  // The set holds views into schema.names, which stay valid for the whole call; names compare byte
  // for byte, so "a" and "A" are different.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < schema.names.size(); ++i) {
    const std::string& name = schema.names[i];
    if (is_blank(name)) return invalid_input(fmt::format("feature schema name at index {} must not be empty", i));
    if (!seen.insert(name).second) {
      return invalid_input(fmt::format("feature schema contains duplicate feature name '{}'", name));
    }
  }
  for (std::size_t j = 0; j < schema.kinds.size(); ++j) {
    // period is unsigned, so rejecting zero is the only check needed for a positive period.
    if (schema.kinds[j].is(FeatureKind::Tag::Periodic) && schema.kinds[j].period == 0) {
      return invalid_input(
          fmt::format("periodic feature '{}' at index {} must have a positive period", schema.names[j], j));
    }
  }
  return {};
}

CoreResult<void> validate_schema_for_matrix(const FeatureSchema& schema, std::uint64_t dense, std::uint64_t sparse) {
  // A schema with no entries passes against any matrix.
  if (schema.names.empty() && schema.kinds.empty()) return {};
  // For a schema checked by validate_feature_schema both lengths are equal, which the kinds
  // indexing below depends on.
  const std::size_t len = std::max(schema.names.size(), schema.kinds.size());
  if (len != dense + sparse) {
    return invalid_input(
        fmt::format("feature schema length {} does not match dataset feature count {} ({} dense + {} sparse-set)",
                    len, dense + sparse, dense, sparse));
  }
  // For example with 2 dense and 1 sparse column, kinds Numeric, Periodic, SparseSet pass, but
  // SparseSet in either of the first two places fails.
  for (std::uint64_t i = 0; i < dense; ++i) {
    if (schema.kinds[i].is(FeatureKind::Tag::SparseSet)) {
      return invalid_input(fmt::format(
          "feature schema entry '{}' at dense index {} is sparse_set; sparse_set entries must correspond to "
          "sparse-set columns after the {} dense features",
          schema.names[i], i, dense));
    }
  }
  for (std::uint64_t j = 0; j < sparse; ++j) {
    if (!schema.kinds[dense + j].is(FeatureKind::Tag::SparseSet)) {
      return invalid_input(fmt::format("feature schema entry '{}' at sparse-set index {} must be sparse_set",
                                       schema.names[dense + j], j));
    }
  }
  return {};
}

FeatureSchema default_feature_schema(std::size_t n) {
  FeatureSchema s;
  s.names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.names.push_back(fmt::format("feature_{}", i));
  // Every entry gets the Numeric kind with period 0.
  s.kinds.assign(n, FeatureKind::numeric());
  return s;
}

FeatureSchema numeric_feature_schema(std::vector<std::string> names) {
  FeatureSchema s;
  // kinds is sized before names is moved, since the move leaves `names` without its entries.
  s.kinds.assign(names.size(), FeatureKind::numeric());
  s.names = std::move(names);
  return s;
}

}  // namespace ostrel::boosting
