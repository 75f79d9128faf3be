// Split manifests: provenance check, fold checks, JSON form and hash.
#include "geo/split/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>
#include <utility>

#include "common/json/json.hpp"
#include "common/text/white_space.hpp"

namespace ostrel::geo {

namespace json = common::json;

const json::RecordDesc& json_record(const SplitFold*) {
  using R = SplitFold;
  static const auto d = json::record<R>("SplitFold", {
                                                         json::field(&R::fold_id, "fold_id"),
                                                         json::field(&R::train_indices, "train_indices"),
                                                         json::field(&R::test_indices, "test_indices"),
                                                     });
  return d;
}

const json::RecordDesc& json_record(const SplitManifest*) {
  using R = SplitManifest;
  static const auto d = json::record<R>("SplitManifest", {
                                                             json::field(&R::split_id, "split_id"),
                                                             json::field(&R::split_kind, "split_kind"),
                                                             json::field(&R::row_count, "row_count"),
                                                             json::field(&R::folds, "folds"),
                                                             json::field(&R::dataset_fingerprint, "dataset_fingerprint"),
                                                             json::field(&R::coordinate_crs_note, "coordinate_crs_note"),
                                                             json::field(&R::model_version, "model_version"),
                                                             json::field(&R::dependency_versions, "dependency_versions"),
                                                             json::field(&R::random_seed, "random_seed"),
                                                         });
  return d;
}

GeoResult<SplitMetadata> validate_split_metadata(std::string dataset_fingerprint, std::string coordinate_crs_note,
                                                 std::string model_version, DependencyVersions dependency_versions,
                                                 std::optional<std::uint64_t> random_seed, std::uint64_t row_count,
                                                 std::string split_id) {
  // Only the prefix is checked: "sha256:" alone passes.
  if (!std::string_view(dataset_fingerprint).starts_with("sha256:") || common::is_blank(coordinate_crs_note) ||
      common::is_blank(model_version))
    return geo_invalid("metadata requires sha256 dataset_fingerprint, CRS note, and model version");
  return SplitMetadata{std::move(dataset_fingerprint), std::move(coordinate_crs_note), std::move(model_version),
                       std::move(dependency_versions), random_seed, row_count, std::move(split_id)};
}

namespace {

// Empty id or list, a repeated position, or a position in both lists. When
// every position is below row_count and the rows are not many more than the
// positions, one mark per row finds repeats and overlaps in linear time;
// otherwise sorted copies are compared. (A tree set per list cost seconds on
// a million rows.)
bool is_malformed_fold(const SplitFold& fold, std::uint64_t row_count, std::vector<std::uint8_t>& marks) {
  const auto& train = fold.train_indices;
  const auto& test = fold.test_indices;
  if (fold.fold_id.empty() || train.empty() || test.empty()) return true;
  const std::uint64_t top = std::max(*std::max_element(train.begin(), train.end()),
                                     *std::max_element(test.begin(), test.end()));
  const std::uint64_t positions = train.size() + test.size();
  if (top < row_count && row_count <= 4 * positions + 4096) {
    marks.assign(row_count, 0);
    for (std::uint64_t i : train) {
      if (marks[i]) return true;
      marks[i] = 1;
    }
    for (std::uint64_t i : test) {
      if (marks[i]) return true;
      marks[i] = 1;
    }
    return false;
  }
  std::vector<std::uint64_t> a(train), b(test);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (std::adjacent_find(a.begin(), a.end()) != a.end() || std::adjacent_find(b.begin(), b.end()) != b.end())
    return true;
  auto x = a.begin();
  auto y = b.begin();
  while (x != a.end() && y != b.end()) {
    if (*x < *y) ++x;
    else if (*y < *x) ++y;
    else return true;
  }
  return false;
}

}  // namespace

GeoResult<SplitManifest> build_split_manifest(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                              std::vector<SplitFold> folds, std::string dataset_fingerprint,
                                              std::string coordinate_crs_note, std::string model_version,
                                              DependencyVersions dependency_versions,
                                              std::optional<std::uint64_t> random_seed) {
  if (common::is_blank(split_id) || common::is_blank(split_kind) || folds.empty())
    return geo_invalid("split manifests require ids and at least one fold");
  OSTREL_TRY_VOID(validate_split_metadata(dataset_fingerprint, coordinate_crs_note, model_version,
                                          dependency_versions, random_seed, row_count, split_id));
  std::vector<std::uint8_t> marks;
  for (const SplitFold& fold : folds) {
    if (is_malformed_fold(fold, row_count, marks)) return geo_invalid("invalid split fold");
    for (const auto* list : {&fold.train_indices, &fold.test_indices})
      if (*std::max_element(list->begin(), list->end()) >= row_count) return geo_invalid("fold index outside row_count");
  }
  return SplitManifest{std::move(split_id),
                       std::move(split_kind),
                       row_count,
                       std::move(folds),
                       std::move(dataset_fingerprint),
                       std::move(coordinate_crs_note),
                       std::move(model_version),
                       std::move(dependency_versions),
                       random_seed};
}

GeoResult<SplitManifest> manifest_from_folds(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                             std::vector<SplitFold> folds, SplitMetadata metadata) {
  return build_split_manifest(std::move(split_id), std::move(split_kind), row_count, std::move(folds),
                              std::move(metadata.dataset_fingerprint), std::move(metadata.coordinate_crs_note),
                              std::move(metadata.model_version), std::move(metadata.dependency_versions),
                              metadata.random_seed);
}

GeoResult<std::string> split_manifest_to_json(const SplitManifest& manifest) {
  // The engine's compact writer escapes exactly as the stored form needs
  // (quote, backslash, \b \t \n \f \r, other controls as \u00xx, the rest raw).
  return json::to_text(manifest, json::Layout::Compact);
}

GeoResult<SplitManifest> split_manifest_from_json(std::string_view text) {
  OSTREL_TRY(SplitManifest raw, from_reader(json::from_text<SplitManifest>(text)));
  return build_split_manifest(std::move(raw.split_id), std::move(raw.split_kind), raw.row_count,
                              std::move(raw.folds), std::move(raw.dataset_fingerprint),
                              std::move(raw.coordinate_crs_note), std::move(raw.model_version),
                              std::move(raw.dependency_versions), raw.random_seed);
}

// Four 64-bit FNV-1a words over the same bytes, the i-th started from the
// offset basis XOR i. This is a fingerprint for telling manifests apart, NOT
// a cryptographic hash: it is easy to forge. The "sha256:" prefix is kept only
// because stored manifests and callers compare these texts as they are.
std::string split_manifest_digest(std::string_view bytes) {
  constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::string out = "sha256:";
  for (std::uint64_t i = 0; i < 4; ++i) {
    std::uint64_t h = kBasis ^ i;
    for (unsigned char b : bytes) h = (h ^ b) * kPrime;
    char word[17];
    std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(h));
    out.append(word, 16);
  }
  return out;
}

GeoResult<std::string> split_manifest_hash(const SplitManifest& manifest) {
  OSTREL_TRY(std::string text, split_manifest_to_json(manifest));
  return split_manifest_digest(text);
}

}  // namespace ostrel::geo

OSTREL_JSON_INSTANTIATE(ostrel::geo::SplitFold);
OSTREL_JSON_INSTANTIATE(ostrel::geo::SplitManifest);
