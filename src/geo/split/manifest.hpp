// The record every geo splitter returns: its folds together with the
// provenance of the split (data fingerprint, CRS note, model and dependency
// versions, seed), its compact JSON form and its hash. The hash is four
// FNV-1a words behind a "sha256:" prefix that stored manifests already
// carry: it tells manifests apart, it is not a cryptographic digest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.hpp"
#include "geo/error.hpp"

namespace ostrel::geo {

// Ordered by byte-wise key order, so the JSON form and the hash do not depend
// on the order in which a map was filled.
using DependencyVersions = std::map<std::string, std::string>;

struct SplitFold {
  std::string fold_id;
  std::vector<std::uint64_t> train_indices;  // row positions, in the splitter's order
  std::vector<std::uint64_t> test_indices;

  bool operator==(const SplitFold&) const = default;
};

// The checked provenance of one split request; only validate_split_metadata
// makes one.
struct SplitMetadata {
  std::string dataset_fingerprint;  // begins with "sha256:"
  std::string coordinate_crs_note;  // not blank, kept untrimmed
  std::string model_version;        // not blank, kept untrimmed
  DependencyVersions dependency_versions;
  std::optional<std::uint64_t> random_seed;
  std::uint64_t row_count = 0;  // rows the caller is about to split
  std::string split_id;

  bool operator==(const SplitMetadata&) const = default;
};

// Members in JSON order. Only build_split_manifest makes one (the reader's
// raw record goes through it too), so every manifest satisfies its checks.
struct SplitManifest {
  std::string split_id;
  std::string split_kind;
  std::uint64_t row_count = 0;
  std::vector<SplitFold> folds;
  std::string dataset_fingerprint;
  std::string coordinate_crs_note;
  std::string model_version;
  DependencyVersions dependency_versions;
  std::optional<std::uint64_t> random_seed;

  bool operator==(const SplitManifest&) const = default;
};

GeoResult<SplitMetadata> validate_split_metadata(std::string dataset_fingerprint, std::string coordinate_crs_note,
                                                 std::string model_version, DependencyVersions dependency_versions,
                                                 std::optional<std::uint64_t> random_seed, std::uint64_t row_count,
                                                 std::string split_id);

GeoResult<SplitManifest> build_split_manifest(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                              std::vector<SplitFold> folds, std::string dataset_fingerprint,
                                              std::string coordinate_crs_note, std::string model_version,
                                              DependencyVersions dependency_versions,
                                              std::optional<std::uint64_t> random_seed);

// The last step of every splitter: the provenance comes from `metadata`
// (its own split id and row count are not used here).
GeoResult<SplitManifest> manifest_from_folds(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                             std::vector<SplitFold> folds, SplitMetadata metadata);

// Compact JSON, every member written, absent seed as null.
GeoResult<std::string> split_manifest_to_json(const SplitManifest& manifest);
// Reads the record, then runs build_split_manifest on it.
GeoResult<SplitManifest> split_manifest_from_json(std::string_view text);
// "sha256:" and four FNV-1a words of the compact JSON (see manifest.cpp).
GeoResult<std::string> split_manifest_hash(const SplitManifest& manifest);
// The four words over any bytes, with the prefix.
std::string split_manifest_digest(std::string_view bytes);

const common::json::RecordDesc& json_record(const SplitFold*);
const common::json::RecordDesc& json_record(const SplitManifest*);

}  // namespace ostrel::geo

OSTREL_JSON_EXTERN(ostrel::geo::SplitFold);
OSTREL_JSON_EXTERN(ostrel::geo::SplitManifest);
