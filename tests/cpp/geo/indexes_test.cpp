/*
 * Checks the time index, panel index, coordinate matrix and spatial weights records: which
 * timestamp texts the time index accepts and how it renders them in UTC, each constructor's
 * validation rules and messages, and the JSON readers and writers. Readers take both an object
 * with named fields and a positional array; parse faults begin with "serialization failed:", while
 * records that parse but break a rule get the constructor's own message. Several cases compare
 * only a message prefix, since some reader errors end with a line and column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/time/text.hpp"
#include "geo/index/indexes.hpp"
#include "geo/weights/weights.hpp"

namespace geo = ostrel::geo;

namespace {

// Builds with no frequency or zone and returns the error text, or "" on success.
std::string ts_error(std::vector<std::string> texts) {
  auto t = geo::new_time_index(texts, std::nullopt, std::nullopt);
  return t ? "" : t.error().display();
}

// Returns the first rendered timestamp or the error text, so one string comparison covers both
// outcomes.
std::string index_text(const std::vector<std::string>& texts) {
  auto t = geo::new_time_index(texts, std::nullopt, std::nullopt);
  return t ? geo::time_index_timestamps(*t).front() : t.error().display();
}

TEST(GeoTimeIndex, ParsesThreeFormsToUtc) {
  // Accepted: a bare date (midnight UTC), a naive T datetime (taken as UTC), an offset (shifted to
  // UTC), a space or lower-case separator with Z, fractions shown with three, six or nine digits,
  // and a leap second kept as :60. Refused: a space without a zone, a fraction without a zone,
  // missing seconds, and empty text.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-01", "2024-01-01T00:00:00+00:00"},
      {"2024-01-01T12:00:00", "2024-01-01T12:00:00+00:00"},
      {"2024-01-01T12:00:00+02:00", "2024-01-01T10:00:00+00:00"},
      {"2024-01-01 12:00:00Z", "2024-01-01T12:00:00+00:00"},
      {"2024-01-01t12:00:00z", "2024-01-01T12:00:00+00:00"},
      {"2024-01-01T00:00:00.25Z", "2024-01-01T00:00:00.250+00:00"},
      {"2024-01-01T00:00:00.000001Z", "2024-01-01T00:00:00.000001+00:00"},
      {"2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000001+00:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"},
      // Forms that none of the three readers takes.
      {"2024-01-01 12:00:00", "invalid timestamp 2024-01-01 12:00:00"},
      {"2024-01-01T12:00:00.5", "invalid timestamp 2024-01-01T12:00:00.5"},
      {"2024-01-01T12:00", "invalid timestamp 2024-01-01T12:00"},
      {"", "invalid timestamp "},
  };
  for (const auto& c : cases) EXPECT_EQ(index_text({c.in}), c.out) << c.in;
  EXPECT_EQ(ts_error({}), "timestamps must not be empty");
  // The first bad text is named; nothing is built.
  EXPECT_EQ(ts_error({"2024-01-01", "x", "y"}), "invalid timestamp x");
}

TEST(GeoTimeIndex, JsonFormAndReader) {
  auto t = geo::new_time_index({"2024-01-01"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(t);
  // With no zone given the label is "UTC".
  EXPECT_EQ(t->timezone, "UTC");
  // The writer ends timestamps with Z, while time_index_timestamps renders +00:00; an absent
  // frequency is written as null.
  EXPECT_EQ(*geo::time_index_to_json(*t), R"({"timestamps":["2024-01-01T00:00:00Z"],"frequency":null,"timezone":"UTC"})");
  // The instant at +01:00 is stored as 23:00 UTC the day before; frequency and zone name are kept
  // as given.
  auto paris = geo::new_time_index({"2024-01-01T00:00:00+01:00"}, "D", "Europe/Paris");
  EXPECT_EQ(*geo::time_index_to_json(*paris),
            R"({"timestamps":["2023-12-31T23:00:00Z"],"frequency":"D","timezone":"Europe/Paris"})");
  // Years beyond four digits carry their sign.
  auto far = geo::time_index_from_json(R"({"timestamps":["+10000-01-01T00:00:00Z","-0001-06-01T00:00:00Z"],"timezone":"UTC"})");
  ASSERT_TRUE(far) << far.error().display();
  EXPECT_EQ(geo::time_index_timestamps(*far),
            (std::vector<std::string>{"+10000-01-01T00:00:00+00:00", "-0001-06-01T00:00:00+00:00"}));

  // An empty message means the text must read; otherwise the error must begin with it. Cases:
  // unknown field ignored, full three-element array, short array, missing timezone while frequency
  // may be omitted, empty list, naive timestamp (refused here though new_time_index takes it),
  // number, bare string, trailing text.
  const struct {
    const char* text;
    const char* message;  // "" reads
  } cases[] = {
      {R"({"timestamps":["2024-01-01T00:00:00Z"],"timezone":"UTC","extra":[1,2,{}]})", ""},
      {R"([["2024-01-01T00:00:00Z"],null,"UTC"])", ""},
      {R"([["2024-01-01T00:00:00Z"]])",
       "serialization failed: invalid length 1, expected struct TimeIndex with 3 elements"},
      {R"({"timestamps":["2024-01-01T00:00:00Z"]})", "serialization failed: missing field `timezone`"},
      {R"({"timestamps":[],"timezone":"UTC"})", "timestamps must not be empty"},
      {R"({"timestamps":["2024-01-01T00:00:00"],"timezone":"UTC"})", "serialization failed: invalid value: string"},
      {R"({"timestamps":[5],"timezone":"UTC"})", "serialization failed: invalid type: integer `5`"},
      {R"("x")", "serialization failed: invalid type: string \"x\", expected struct TimeIndex"},
      {R"({"timestamps":["2024-01-01T00:00:00Z"],"timezone":"UTC"} x)", "serialization failed: trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = geo::time_index_from_json(c.text);
    const std::string got = r ? "" : r.error().display();
    // starts_with alone would accept anything for "", so the emptiness of both strings must also
    // agree.
    EXPECT_TRUE(got.starts_with(c.message) && got.empty() == std::string(c.message).empty()) << c.text << " -> "
                                                                                              << got;
  }
  auto read = geo::time_index_from_json(R"({"timestamps":["2024-01-01T00:00:00Z"],"timezone":"UTC","extra":1})");
  // An omitted frequency reads as none.
  EXPECT_FALSE(read->frequency.has_value());
}

TEST(GeoPanelIndex, ChecksAndReader) {
  // Repeated entity ids are allowed.
  auto ok = geo::new_panel_index({"a", "a", "b"}, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_EQ(*geo::panel_index_to_json(*ok), R"({"entity_ids":["a","a","b"],"time":null})");
  // An id of one space counts as non-empty.
  EXPECT_TRUE(geo::new_panel_index({" "}, std::nullopt));
  EXPECT_EQ(geo::new_panel_index({}, std::nullopt).error().display(), "entity ids must be non-empty");
  // An empty list and an empty id share one message.
  EXPECT_EQ(geo::new_panel_index({"a", ""}, std::nullopt).error().display(), "entity ids must be non-empty");
  auto two = geo::new_time_index({"2024-01-01", "2024-01-02"}, std::nullopt, std::nullopt);
  // Two timestamps against three ids.
  EXPECT_EQ(geo::new_panel_index({"a", "b", "c"}, *two).error().display(), "time length must match entity ids");

  auto with_time = geo::new_panel_index({"a", "b"}, *two);
  const std::string text = *geo::panel_index_to_json(*with_time);
  // A nested time index survives write and read as an equal record.
  EXPECT_EQ(*geo::panel_index_from_json(text), *with_time);
  EXPECT_FALSE(geo::panel_index_from_json(R"({"entity_ids":["a"]})")->time.has_value());
  // The nested empty list reports the length mismatch, not the time index's own empty-list
  // message.
  EXPECT_EQ(geo::panel_index_from_json(R"({"entity_ids":["a"],"time":{"timestamps":[],"timezone":"UTC"}})")
                .error()
                .display(),
            "time length must match entity ids");
  EXPECT_EQ(geo::panel_index_from_json(R"({"entity_ids":[""]})").error().display(), "entity ids must be non-empty");
  // This reader's message carries a line and column suffix.
  EXPECT_EQ(geo::panel_index_from_json(R"([["a"]])").error().display(),
            "serialization failed: invalid length 1, expected struct PanelIndex with 2 elements at line 1 column 7");
}

TEST(GeoCoordinateMatrix, ChecksAndReader) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Empty and unequal lengths share one message.
  EXPECT_EQ(geo::new_coordinate_matrix({}, {}, std::nullopt, std::nullopt).error().display(),
            "x and y must have the same positive length");
  EXPECT_EQ(geo::new_coordinate_matrix({1.0}, {}, std::nullopt, std::nullopt).error().display(),
            "x and y must have the same positive length");
  EXPECT_EQ(geo::new_coordinate_matrix({0.0}, {nan}, std::nullopt, std::nullopt).error().display(),
            "coordinates must be finite");
  auto m = geo::new_coordinate_matrix({1.0, -73.5}, {0.1, 1e16}, "EPSG:4326", std::nullopt);
  ASSERT_TRUE(m);
  const std::string text = *geo::coordinate_matrix_to_json(*m);
  // The writer prints 1.0 with a decimal point, 1e16 in exponent form, and absent fields as null.
  EXPECT_EQ(text, R"({"x":[1.0,-73.5],"y":[0.1,1e16],"crs":"EPSG:4326","id_col":null})");
  EXPECT_EQ(*geo::coordinate_matrix_from_json(text), *m);

  // An integer literal reads as a double; crs and id_col may be omitted.
  auto bare = geo::coordinate_matrix_from_json(R"({"x":[1],"y":[3.0]})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->crs || bare->id_col);
  EXPECT_EQ(bare->x, std::vector<double>{1.0});
  // A repeated key is refused, with the position where the second one ends.
  EXPECT_EQ(geo::coordinate_matrix_from_json(R"({"x":[1.0],"x":[2.0],"y":[3.0]})").error().display(),
            "serialization failed: duplicate field `x` at line 1 column 14");
  EXPECT_EQ(geo::coordinate_matrix_from_json(R"({"x":[],"y":[]})").error().display(),
            "x and y must have the same positive length");
  // The four-element array form, here with id column "id".
  EXPECT_TRUE(geo::coordinate_matrix_from_json(R"([[1.0],[2.0],null,"id"])"));
  // 1e400 lies beyond the double range; only the error kind is checked.
  EXPECT_EQ(geo::coordinate_matrix_from_json(R"({"x":[1e400],"y":[1]})").error().kind,
            geo::GeoCoreError::Kind::Serialization);
}

// The sixth reader's record name in its messages.
TEST(GeoReaders, SpatialWeightsMessagesNameTheRecord) {
  // row_normalized has no default, unlike the optional fields of the other records.
  EXPECT_EQ(geo::geo_spatial_weights_from_json(R"({"n_nodes":1,"indptr":[0,0],"indices":[],"data":[]})")
                .error()
                .display(),
            "serialization failed: missing field `row_normalized` at line 1 column 51");
  // The array form of this record needs six elements.
  EXPECT_TRUE(geo::geo_spatial_weights_from_json("[1]").error().display().find("struct SpatialWeights with 6 elements") !=
              std::string::npos);
}

}  // namespace
