// Randomised mutations of valid record texts through the six geo readers
// (the same properties the libFuzzer target checks, in every test run).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "geo_reader_checks.hpp"

namespace {

// Valid seed texts: each reader's record in an object form, most also in an array form. The static
// local builds them once and later calls reuse them.
const std::vector<std::string>& seed_texts() {
  static const std::vector<std::string> seeds = {
      R"({"timestamps":["2024-01-01T00:00:00Z","2024-03-01T12:00:00.250+02:00"],"frequency":"D","timezone":"UTC"})",
      R"([["2024-01-01T00:00:00Z"],null,"Europe/Paris"])",
      R"({"entity_ids":["a","a","b"],"time":{"timestamps":["2024-01-01T00:00:00Z","2024-01-02T00:00:00Z","2024-01-03T00:00:00Z"],"timezone":"UTC"}})",
      R"([["a"],null])",
      R"({"x":[1.0,-73.5,1e16],"y":[0.1,2,3],"crs":"EPSG:4326","id_col":null})",
      R"([[1],[2],null,"id"])",
      R"({"n_nodes":3,"indptr":[0,1,2,2],"indices":[1,0],"data":[0.5,1.0],"node_ids":["a","b","c"],"row_normalized":false})",
      R"([2,[0,1,1],[1],[1.0],null,true])",
      R"({"split_id":"s","split_kind":"spatial_block_cv","row_count":3,"folds":[{"fold_id":"block_0","train_indices":[1,2],"test_indices":[0]},["block_1",[0],[1,2]]],"dataset_fingerprint":"sha256:x","coordinate_crs_note":"EPSG:4326","model_version":"1","dependency_versions":{"numpy":"2.0","a":"\u00e9"},"random_seed":7})",
      R"(["s","k",2,[["f",[1],[0]]],"sha256:","c","v",{},null])",
      R"({"fold_id":"f","train_indices":[0,18446744073709551615],"test_indices":[2]})",
  };
  return seeds;
}

// Applies 1 to 4 random edits. at runs up to s.size(), so insertion and truncation may act at the
// end. Kinds that need an existing byte check at < s.size() and otherwise do nothing.
std::string mutate(const std::string& seed, std::mt19937_64& rng) {
  static const std::string alphabet = "{}[]\",:0123456789-+.eEtrufalsn \\u/Zz";
  std::string s = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // a byte from the JSON alphabet
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
        break;
      case 1:  // any byte
        if (at < s.size()) s[at] = static_cast<char>(rng() & 0xff);
        break;
      case 2:  // delete a run
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:  // duplicate a run
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16));
        break;
      case 4:  // truncate
        s.resize(at);
        break;
      case 5:  // splice another seed's tail
      {
        const std::string& other = seed_texts()[rng() % seed_texts().size()];
        // Keeps s up to at and appends another seed from a random offset. The empty check keeps
        // the modulo away from zero.
        s = s.substr(0, at) + other.substr(other.empty() ? 0 : rng() % other.size());
        break;
      }
      default:  // deep nesting
        // Inserts 1 to 300 copies of one opening bracket kind to drive deep nesting.
        s.insert(at, std::string(1 + rng() % 300, rng() % 2 ? '[' : '{'));
        break;
    }
  }
  return s;
}

// Every seed must pass first, so a later failure comes from the mutation. The fixed seed makes all
// 20000 texts reproducible, and a non-null result is the fault text, printed with its input.
TEST(GeoReaders, SurviveMutatedTexts) {
  for (const auto& seed : seed_texts()) ASSERT_EQ(geo_checks::check_geo_readers(seed), nullptr) << seed;
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    const std::string& seed = seed_texts()[rng() % seed_texts().size()];
    const std::string text = mutate(seed, rng);
    const char* fault = geo_checks::check_geo_readers(text);
    ASSERT_EQ(fault, nullptr) << fault << "\ninput: " << text;
  }
}

}  // namespace
