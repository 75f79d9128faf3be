/*
 * Checks split manifests: the metadata rules for fingerprint, CRS note and model version, and the
 * order in which build_split_manifest checks ids, folds, metadata and index ranges. It pins the
 * exact compact JSON bytes and string escapes, the digest and its independence from the order a
 * dependency map was filled, and the reader's field rules. The helpers wrap build_split_manifest
 * with fixed valid metadata, so each case varies only the folds, the row count or the split id.
 * They turn results into message strings where empty means success.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geo/split/manifest.hpp"

namespace geo = ostrel::geo;
using geo::SplitFold;
using geo::SplitManifest;

namespace {

// One message for every metadata refusal, whichever field is at fault.
const char* const kMetaMessage = "metadata requires sha256 dataset_fingerprint, CRS note, and model version";
// Shared by an empty fold list and a blank split id.
const char* const kIdsMessage = "split manifests require ids and at least one fold";

// Three rows, no seed and no dependencies; only the three strings vary.
std::string metadata_error(std::string fingerprint, std::string crs, std::string version) {
  auto m = geo::validate_split_metadata(fingerprint, crs, version, {}, std::nullopt, 3, "s");
  return m ? "" : m.error().display();
}

// The metadata is valid, so folds, row count and split id alone decide the outcome.
geo::GeoResult<SplitManifest> manifest_of(std::vector<SplitFold> folds, std::uint64_t rows = 3,
                                          std::string split_id = "s") {
  return geo::build_split_manifest(split_id, "spatial_block_cv", rows, std::move(folds), "sha256:x", "EPSG:4326",
                                   "1", {{"numpy", "2.0"}}, std::nullopt);
}

std::string manifest_error(std::vector<SplitFold> folds, std::uint64_t rows = 3, std::string split_id = "s") {
  auto m = manifest_of(std::move(folds), rows, std::move(split_id));
  return m ? "" : m.error().display();
}

TEST(GeoManifest, MetadataRules) {
  // The prefix "sha256:" with nothing after it already passes.
  EXPECT_EQ(metadata_error("sha256:", "EPSG:4326", "1"), "");
  // The prefix must be exactly lower-case "sha256" followed by a colon.
  for (const char* bad : {"SHA256:abc", "sha256", "sha-256:abc", ""})
    EXPECT_EQ(metadata_error(bad, "EPSG:4326", "1"), kMetaMessage) << bad;
  // Unicode white space (a no-break space, an ideographic space) is blank.
  for (const char* blank : {"", "   ", "\t\n", "\xc2\xa0", "\xe3\x80\x80"}) {
    EXPECT_EQ(metadata_error("sha256:x", blank, "1"), kMetaMessage);
    EXPECT_EQ(metadata_error("sha256:x", "EPSG:4326", blank), kMetaMessage);
  }
  // Surrounding spaces pass and are stored untrimmed; the seed 7 is kept.
  auto kept = geo::validate_split_metadata("sha256:x", "  EPSG:4326  ", "1", {}, 7, 3, "s");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->coordinate_crs_note, "  EPSG:4326  ");
  EXPECT_EQ(kept->random_seed, 7u);
}

TEST(GeoManifest, FoldChecksInOrder) {
  EXPECT_EQ(manifest_error({}), kIdsMessage);
  // A split id of spaces counts as missing and gets the ids message.
  EXPECT_EQ(manifest_error({{"f", {0}, {1}}}, 3, "   "), kIdsMessage);
  // No folds fails before the metadata is looked at.
  EXPECT_EQ(geo::build_split_manifest("s", "k", 1, {}, "bad", "", "", {}, std::nullopt).error().display(),
            kIdsMessage);
  // Valid folds with a bad fingerprint give the metadata message, so metadata is checked only
  // after the folds.
  EXPECT_EQ(geo::build_split_manifest("s", "k", 3, {{"f", {0}, {1}}}, "bad", "c", "v", {}, std::nullopt)
                .error()
                .display(),
            kMetaMessage);
  // A fold id of one space is accepted, unlike a blank split id; only an empty fold id is refused.
  EXPECT_EQ(manifest_error({{" ", {0}, {1}}}), "");
  // With row_count 3: an empty id, train or test list, a repeat within train or within test, and a
  // row in both lists are invalid folds. Index 3 or 5 is outside the range; unsorted {2, 0}
  // passes.
  const struct {
    SplitFold fold;
    const char* message;
  } cases[] = {
      {{"", {0}, {1}}, "invalid split fold"},
      {{"f", {}, {1}}, "invalid split fold"},
      {{"f", {0}, {}}, "invalid split fold"},
      {{"f", {0, 0}, {1}}, "invalid split fold"},
      {{"f", {0}, {1, 1}}, "invalid split fold"},
      {{"f", {0, 1}, {1, 2}}, "invalid split fold"},
      {{"f", {0}, {3}}, "fold index outside row_count"},
      {{"f", {5}, {1}}, "fold index outside row_count"},
      {{"f", {2, 0}, {1}}, ""},
      // With a position past row_count the fold is still checked first
      // (sorted copies instead of one mark per row).
      {{"f", {5, 5}, {1}}, "invalid split fold"},
      {{"f", {0}, {7, 0}}, "invalid split fold"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_error({c.fold}), c.message) << c.fold.fold_id;
  // Far more rows than positions: the sorted copies again.
  EXPECT_EQ(manifest_error({{"f", {0, 9}, {9}}}, 1'000'000'000'000), "invalid split fold");
  // Without the overlap the same huge row count passes.
  EXPECT_EQ(manifest_error({{"f", {0, 9}, {8}}}, 1'000'000'000'000), "");
  // The first bad fold decides.
  EXPECT_EQ(manifest_error({{"a", {0}, {1}}, {"b", {0}, {0}}, {"c", {0}, {9}}}), "invalid split fold");
}

TEST(GeoManifest, CompactJsonPinnedBytesAndRoundTrip) {
  auto m = geo::build_split_manifest("s", "spatial_block_cv", 2, {{"block_0", {1}, {0}}}, "sha256:x", "EPSG:4326",
                                     "1", {{"numpy", "2.0"}}, std::nullopt);
  ASSERT_TRUE(m);
  // Fields appear in a fixed order, folds as objects, and the absent seed as null.
  const std::string expected =
      R"({"split_id":"s","split_kind":"spatial_block_cv","row_count":2,"folds":[{"fold_id":"block_0","train_indices":[1],"test_indices":[0]}],"dataset_fingerprint":"sha256:x","coordinate_crs_note":"EPSG:4326","model_version":"1","dependency_versions":{"numpy":"2.0"},"random_seed":null})";
  EXPECT_EQ(*geo::split_manifest_to_json(*m), expected);
  auto back = geo::split_manifest_from_json(expected);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->random_seed.has_value());
  EXPECT_EQ(*geo::split_manifest_to_json(*back), expected);
  // The re-read record hashes the same as the built one.
  EXPECT_EQ(*geo::split_manifest_hash(*back), *geo::split_manifest_hash(*m));

  // String escapes: quote, backslash, the five short forms, other controls
  // as \u00xx in lower case; slash, DEL and non-ASCII raw.
  auto esc = geo::build_split_manifest("q\"b\\/\x7f\xc3\xa9", "k", 2, {{"\b\t\n\f\r\x01\x1f", {1}, {0}}},
                                       "sha256:", "c", "v", {}, 5);
  ASSERT_TRUE(esc);
  const std::string text = *geo::split_manifest_to_json(*esc);
  EXPECT_NE(text.find(R"("split_id":"q\"b\\/)" "\x7f\xc3\xa9\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fold_id":"\b\t\n\f\r\u0001\u001f")"), std::string::npos) << text;
  // The seed is written as a bare integer, last before the closing brace.
  EXPECT_NE(text.find(R"("random_seed":5})"), std::string::npos) << text;
  auto esc_back = geo::split_manifest_from_json(text);
  ASSERT_TRUE(esc_back);
  EXPECT_EQ(*esc_back, *esc);
}

TEST(GeoManifest, HashIsFourFnvWords) {
  // The pinned digest has the same "sha256:" plus 64 hex digit form that manifest hashes take.
  EXPECT_EQ(geo::split_manifest_digest("abc"),
            "sha256:e71fa2190541574beee2c319096641ecf5d904190cdc498900431519134165f2");
  // Filling the dependency map in another order changes neither text nor hash.
  geo::DependencyVersions a, b;
  a["numpy"] = "2.0";
  a["scipy"] = "1.1";
  b["scipy"] = "1.1";
  b["numpy"] = "2.0";
  auto ma = geo::build_split_manifest("s", "k", 2, {{"f", {1}, {0}}}, "sha256:", "c", "v", a, std::nullopt);
  auto mb = geo::build_split_manifest("s", "k", 2, {{"f", {1}, {0}}}, "sha256:", "c", "v", b, std::nullopt);
  // Equal hashes here show the map's fill order does not reach the serialized text.
  EXPECT_EQ(*geo::split_manifest_hash(*ma), *geo::split_manifest_hash(*mb));
  // Seven prefix characters plus 64 hex digits.
  EXPECT_EQ(geo::split_manifest_hash(*ma)->size(), 71u);
}

TEST(GeoManifest, ReaderRulesAndFromJsonChecks) {
  // The fold is given in array form and key "b" appears twice.
  const std::string body =
      R"("split_kind":"k","row_count":2,"folds":[["f",[1],[0]]],"dataset_fingerprint":"sha256:","coordinate_crs_note":"c","model_version":"v","dependency_versions":{"b":"1","a":"2","b":"3"})";
  auto ok = geo::split_manifest_from_json(R"({"split_id":"s",)" + body + "}");
  ASSERT_TRUE(ok);
  // A repeated dependency key: the later value wins; keys in byte order.
  EXPECT_EQ(ok->dependency_versions, (geo::DependencyVersions{{"a", "2"}, {"b", "3"}}));

  // Cases: missing split_id, repeated split_id, explicit null seed, a tenth array element, a fold
  // of two elements, a three-element manifest, a bare integer, an md5 fingerprint, a test index
  // equal to row_count, and negative or fractional row_count. The md5 and index cases show the
  // reader applies the builder's checks.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{" + body + "}", "serialization failed: missing field `split_id`"},
      {R"({"split_id":"s","split_id":"t",)" + body + "}", "serialization failed: duplicate field `split_id`"},
      {R"({"split_id":"s",)" + body + R"(,"random_seed":null})", ""},
      {R"(["s","k",2,[],"sha256:","c","v",{},null,1])", "serialization failed: trailing characters"},
      {R"(["s","k",2,[["f",[1]]],"sha256:","c","v",{},null])",
       "serialization failed: invalid length 2, expected struct SplitFold with 3 elements"},
      {R"(["s","k",2])", "serialization failed: invalid length 3, expected struct SplitManifest with 9 elements"},
      {"5", "serialization failed: invalid type: integer `5`, expected struct SplitManifest"},
      {R"(["s","k",2,[["f",[1],[0]]],"md5:","c","v",{},null])", kMetaMessage},
      {R"(["s","k",2,[["f",[1],[2]]],"sha256:","c","v",{},null])", "fold index outside row_count"},
      {R"(["s","k",-1,[],"sha256:","c","v",{},null])", "serialization failed: "},
      {R"(["s","k",1.5,[],"sha256:","c","v",{},null])", "serialization failed: "},
  };
  for (const auto& c : cases) {
    auto r = geo::split_manifest_from_json(c.text);
    const std::string got = r ? "" : r.error().display();
    // For the negative and fractional row counts only the prefix and the Serialization kind are
    // checked.
    if (c.message == "serialization failed: ") {
      EXPECT_TRUE(got.starts_with(c.message)) << c.text << " -> " << got;
      EXPECT_EQ(r.error().kind, geo::GeoCoreError::Kind::Serialization);
    } else {
      EXPECT_TRUE(got.starts_with(c.message) && (c.message.empty() == got.empty())) << c.text << " -> " << got;
    }
  }
}

}  // namespace
