/*
 * Turns stored variant names into variant numbers, in variant order, and builds the error text for
 * names not in the list. A linear scan (`find`) finds the first equal name. Two entry points share
 * it: `match_variant_name` returns the error as a value, and the reader-based functions report it
 * through the reader at its current position. `read_variant_key_text` checks the next character
 * before reading the key, so a bad tagged object gets a specific message.
 */
#include "boosting/io/variant_names.hpp"

#include <string>

namespace ostrel::boosting {

namespace json = common::json;

namespace {

// Wording depends on the count: one name gives "`a`", two give "`a` or `b`", and three or more
// give "one of `a`, `b`, `c`".
std::string expected_names(VariantNames names) {
  std::string e;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  e = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) e += ", ";
    e += "`" + std::string(names[i]) + "`";
  }
  return e;
}

std::string unknown_variant(std::string_view name, VariantNames names) {
  return "unknown variant `" + std::string(name) + "`, expected " + expected_names(names);
}

// Returns the first matching position, so if a list held a name twice, only the earlier position
// could be returned.
std::optional<std::size_t> find(std::string_view name, VariantNames names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// The string is consumed before the lookup, so the reader's position for a failure is just past
// the unknown name.
std::size_t read_name(json::Reader& r, VariantNames names) {
  const std::string_view name = r.read_string();
  if (auto i = find(name, names)) return *i;
  r.fail(unknown_variant(name, names));
}

}  // namespace

common::Result<std::size_t, json::JsonError> match_variant_name(std::string_view name, VariantNames names) {
  if (auto i = find(name, names)) return *i;
  return std::unexpected(json::JsonError::bare(unknown_variant(name, names)));
}

common::Result<std::size_t, json::JsonError> spatial_model_kind_from_name(std::string_view name) {
  return match_variant_name(name, kSpatialModelKindNames);
}

common::Result<std::size_t, json::JsonError> graph_transformer_profile_from_name(std::string_view name) {
  return match_variant_name(name, kGraphTransformerProfileNames);
}

std::size_t read_variant_name_text(json::Reader& r, VariantNames names) { return read_name(r, names); }

// The peek checks run before any read, so the three messages stay distinct: end of input, an empty
// object "{}" that has no variant key, and a key that is not a string.
std::size_t read_variant_key_text(json::Reader& r, VariantNames names) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing an object");
  if (c == '}') r.fail_peek("expected value");
  if (c != '"') r.fail_peek("key must be a string");
  const std::size_t variant = read_name(r, names);
  r.object_colon();
  return variant;
}

// The returned position follows the order of kFields, so callers that index metadata members by it
// depend on this order.
std::optional<std::size_t> match_forecast_frame_metadata_field(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kFields = {
      "timestamp_col",         "target_col",          "series_id_col",
      "static_covariates",     "known_future_covariates", "historical_covariates",
      "allow_irregular",       "allow_missing_targets",   "allow_missing_covariates"};
  return find(key, kFields);
}

}  // namespace ostrel::boosting
