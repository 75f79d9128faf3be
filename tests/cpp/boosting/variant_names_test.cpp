// Stored variant names of other families' enumerations, string and tagged forms.
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "boosting/io/variant_names.hpp"

namespace ostrel::boosting {
namespace {

namespace json = common::json;

// The tagged form as an owning reader would read it: "{", key, null, "}".
std::string tagged(std::string_view text, VariantNames names) {
  // The reader works straight on the text. Layout mismatches the helper checks itself return a
  // short label. Failures inside the reader reach the catch and return its display text, which
  // ends with a line and column.
  json::Reader r(text);
  try {
    // peek_ws skips whitespace before looking, so spaced input such as `{"pair" : null}` reads the
    // same as the compact form.
    if (r.peek_ws() != '{') return "not an object";
    r.advance();
    // read_variant_key_text consumes the quoted key and its colon, then returns the key's index in
    // names. The next peek must see the 'n' of null. Empty objects, numeric keys, a missing colon
    // and early EOF all fail inside this call.
    std::size_t v = read_variant_key_text(r, names);
    if (r.peek_ws() != 'n') return "no null";
    r.advance();
    // advance has already taken the 'n', so only the rest of the literal is matched here.
    r.expect_ident("ull");
    if (r.peek_ws() != '}') return "no brace";
    r.advance();
    return std::to_string(v);
  } catch (const json::ReadFailure& f) {
    // The position points at the key's closing quote: in `{"Weekly":null}` that quote is character
    // 9, and in `{"u32":null}` it is character 6.
    return f.error.display();
  }
}

std::string named(std::string_view text, VariantNames names) {
  json::Reader r(text);
  try {
    // The peeked character is discarded; the call only moves the reader past leading whitespace
    // before the name is read.
    r.peek_ws();
    // The index is turned into decimal text so that successes and error messages can be compared
    // as strings by the same EXPECT_EQ.
    return std::to_string(read_variant_name_text(r, names));
  } catch (const json::ReadFailure& f) {
    return f.error.display();
  }
}

TEST(VariantNames, TaggedAndStringForms) {
  // Indices follow the order of the stored names: hourly 0, daily 1, weekly 2.
  EXPECT_EQ(tagged(R"({"weekly":null})", kFrequencyNames), "2");
  // Matching is case-sensitive. With three or more names the message lists them all after
  // "expected one of".
  EXPECT_EQ(tagged(R"({"Weekly":null})", kFrequencyNames),
            "unknown variant `Weekly`, expected one of `hourly`, `daily`, `weekly` at line 1 column 9");
  EXPECT_EQ(tagged(R"({"u64":null})", kEmbeddingIdTypeNames), "0");
  // With a single stored name the message reads "expected `u64`"; with two, the next case shows
  // them joined by "or".
  EXPECT_EQ(tagged(R"({"u32":null})", kEmbeddingIdTypeNames), "unknown variant `u32`, expected `u64` at line 1 column 6");
  EXPECT_EQ(tagged(R"({"pair" : null})", kEmbeddingRegressionModeNames), "1");
  EXPECT_EQ(tagged(R"({"x":null})", kEmbeddingRegressionModeNames).substr(0, 50),
            "unknown variant `x`, expected `node` or `pair` at ");
  // The substr calls cut off the position suffix, so only the message kind is pinned.
  EXPECT_EQ(tagged("{}", kShiftModeNames).substr(0, 14), "expected value");
  EXPECT_EQ(tagged("{1:null}", kShiftModeNames).substr(0, 20), "key must be a string");
  EXPECT_EQ(tagged(R"({"node" null})", kEmbeddingRegressionModeNames).substr(0, 12), "expected `:`");
  EXPECT_EQ(tagged("{", kShiftModeNames).substr(0, 27), "EOF while parsing an object");
  EXPECT_EQ(tagged(R"({"zero_vector")", kArtifactFallbackKindNames).substr(0, 27), "EOF while parsing an object");

  EXPECT_EQ(named(R"("daily")", kFrequencyNames), "1");
  EXPECT_EQ(named(R"("Daily")", kFrequencyNames),
            "unknown variant `Daily`, expected one of `hourly`, `daily`, `weekly` at line 1 column 7");
  // Names are compared exactly against the stored spellings, so this one is refused while
  // "spatial_shift_graphon_mo_e" resolves to index 4.
  EXPECT_EQ(named(R"("heterogeneous_moe")", kGraphTransformerProfileNames).substr(0, 36),
            "unknown variant `heterogeneous_moe`,");
  EXPECT_EQ(named(R"("spatial_shift_graphon_mo_e")", kGraphTransformerProfileNames), "4");
}

TEST(VariantNames, NameLookups) {
  // The from_name lookups return value-or-error results. The error lists the stored capitalised
  // names, so lowercase "ols" is refused.
  EXPECT_EQ(spatial_model_kind_from_name("SpatialDurbin").value(), 3u);
  EXPECT_EQ(spatial_model_kind_from_name("ols").error().display(),
            "unknown variant `ols`, expected one of `Ols`, `SpatialLag`, `SpatialError`, `SpatialDurbin`, "
            "`SpatialTwoStageLeastSquares`");
  EXPECT_EQ(graph_transformer_profile_from_name("long_short_fusion").value(), 2u);
  // The metadata field match returns an optional index instead of an error. It gives nullopt for
  // an unknown field or for a known field with different case.
  EXPECT_EQ(match_forecast_frame_metadata_field("allow_missing_covariates"), 8u);
  EXPECT_EQ(match_forecast_frame_metadata_field("timestamp_col"), 0u);
  EXPECT_EQ(match_forecast_frame_metadata_field("Target_col"), std::nullopt);
  EXPECT_EQ(match_forecast_frame_metadata_field("comment"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::boosting
