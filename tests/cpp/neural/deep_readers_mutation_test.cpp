// Randomised mutations of valid deep record texts through every deep reader
// (the properties the JSON fuzz target checks, in every test run).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "deep_reader_checks.hpp"

namespace {

// There is one valid seed per reader, in the order of the checks. The event and service-residual
// artifacts and the row arrays use the array form, which the readers accept along with objects.
const std::vector<std::string>& deep_seed_texts() {
  static const std::vector<std::string> seeds = {
      R"({"model_class":"ResponseCurveModel","model_version":"1","response_type":"binary","monotone":"increasing","feature_means":[0.5,1],"feature_weights":[0.25,-1.5],"intercept":0.1,"candidate_slope":2,"hidden_weights":[[0.1,0.2],[0.3,0.4]],"hidden_biases":[0,0.5],"output_weights":[1,-1],"calibration":{"positive_rate":0.4},"schema_hash":"binary:2:1","backend":{"requested":"cpu","selected":"cpu","available":["cpu"]}})",
      R"(["EventOutcomeModel","1",[0.5],[1],0,[[1e-6]],[0],[1],1.5,{"positive_rate":0.25},"event:1:9",["auto","cpu",["cpu"]]])",
      R"({"model_class":"DirectionalPairForecaster","model_version":"1","architecture":"pair_embedding_mlp","pair_weights":{"a->b":1},"source_weights":{"a":0.5},"target_weights":{"b":-0.5},"feature_means":[1],"feature_weights":[2],"intercept":0.5,"global_mean":3,"schema_hash":"h","loss":"squared_error","seed":7,"source_id_map":{"__unknown__":0,"a":1},"target_id_map":{"b":1},"pair_bucket_count":4,"pair_global_bucket":0,"embedding_dim":2,"source_embeddings":[[0.1,0.2]],"target_embeddings":[],"pair_bucket_embeddings":[[1,2]],"dense_projection":[[1]],"hidden_weights":[],"hidden_biases":[],"output_weights":[],"train_metrics":{"expanded_feature_count":9}})",
      R"(["ServiceTimeResidualModel","1",[],[],0,1,[],[],[],0.5,"h"])",
      R"({"model_class":"TemporalEntityTransformer","model_version":"1","lookback":2,"horizon":1,"entity_count":1,"attention_heads":1,"attention_queries":[[1]],"attention_keys":[[1]],"decoder_weights":[[[1,2]]],"intercepts":[[0]],"residual_scales":[1],"last_window":[[1],[2]],"schema_hash":"t"})",
      R"({"architecture":"pair_embedding_mlp","epochs":5,"learning_rate":1,"loss":"huber"})",
      R"([{"features":[1,2],"candidate_value":3,"response":null,"group_id":"g"},[[1],2,3,null,"c"]])",
      R"([{"source_id":"a","target_id":"b","timestamp":-12,"features":[0.5],"target":2},["a","b",null,[],null]])",
      R"([{"baseline_value":12,"actual_value":null,"features":[1,2]},[1.5,2,[]]])",
  };
  return seeds;
}

// Applies one to four random edits, each at a position from 0 to the text's length.
std::string mutate_deep(const std::string& seed, std::mt19937_64& rng) {
  static const std::string alphabet = "{}[]\",:0123456789-+.eEtrufalsn \\u/";
  std::string s = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // at can equal the length so that inserts can append. Edits that read or erase at that
    // position check at < size first.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
        break;
      case 1:
        // Overwrites with an arbitrary byte, which may not be valid UTF-8.
        if (at < s.size()) s[at] = static_cast<char>(rng() & 0xff);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:
        // Duplicates up to 16 characters in place.
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16));
        break;
      case 4:
        s.resize(at);
        break;
      case 5: {
        const std::string& other = deep_seed_texts()[rng() % deep_seed_texts().size()];
        // Cuts the text at at and appends the tail of a random seed starting at a random offset.
        s = s.substr(0, at) + other.substr(other.empty() ? 0 : rng() % other.size());
        break;
      }
      default:
        // Inserts up to 300 opening brackets or braces, to test deep nesting.
        s.insert(at, std::string(1 + rng() % 300, rng() % 2 ? '[' : '{'));
        break;
    }
  }
  return s;
}

TEST(DeepReaders, SurviveMutatedTexts) {
  // Every seed must pass all the checks before any mutation runs.
  for (const auto& seed : deep_seed_texts()) ASSERT_EQ(deep_checks::check_deep_readers(seed), nullptr) << seed;
  // A fixed seed makes every run repeatable. A failure prints the mutated input.
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate_deep(deep_seed_texts()[rng() % deep_seed_texts().size()], rng);
    const char* fault = deep_checks::check_deep_readers(text);
    ASSERT_EQ(fault, nullptr) << fault << "\ninput: " << text;
  }
}

}  // namespace
