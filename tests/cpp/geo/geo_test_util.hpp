// Helpers shared by the geo test files.
#pragma once

#include <string>
#include <vector>

#include "geo/split/manifest.hpp"

namespace geo_test {

// Dereferences unchecked; the fixed fingerprint, CRS note and version pass validation, so only
// rows and seed vary.
inline ostrel::geo::SplitMetadata metadata_for(std::uint64_t rows, std::optional<std::uint64_t> seed = std::nullopt) {
  return *ostrel::geo::validate_split_metadata("sha256:data", "EPSG:3857", "1.0", {{"numpy", "2.0"}}, seed, rows,
                                               "split");
}

template <class R>
std::string error_of(const R& r) {
  // Empty means success, so tests compare against "".
  return r ? std::string() : r.error().display();
}

using Rows = std::vector<std::uint64_t>;

}  // namespace geo_test
