// libFuzzer target for model files (seed it with saved models; see
// model_fuzz_seeds.sh). Per input: the four boosting loaders, the model text
// reader and the three graph encoder loaders never crash, hang or read out
// of bounds; a refusal is a non-empty error; a model that loads predicts (or
// encodes) without fault, saves, and reads back to the same text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "boosting/tree/evaluate.hpp"
#include "neural/graph/sage.hpp"

namespace {

using namespace ostrel::boosting;

const std::string* current_input = nullptr;

// Reports a failed check and keeps the input that caused it.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s (input kept in model_fuzz_fault.json)\n", what);
  if (std::FILE* f = std::fopen("model_fuzz_fault.json", "wb")) {
    if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
    std::fclose(f);
  }
  std::abort();
}

struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const std::uint8_t* data, std::size_t size) {
    fd = memfd_create("model_fuzz", 0);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() {
    if (fd >= 0) close(fd);
  }
};

template <class T>
bool check(const CoreResult<T>& r) {
  if (!r && r.error().display().empty()) fault("empty error text");
  return r.has_value();
}

// Evaluates every tree on a few rows, missing values and sparse sets included.
void predict(const Model& m) {
  if (m.feature_count > 256) return;
  const std::size_t cols = m.feature_count;
  std::vector<double> values;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < cols; ++c) values.push_back(r == 2 && c % 2 ? __builtin_nan("") : double(r) - 0.5 * c);
  std::vector<std::uint64_t> offsets{0, 1, 1, 3}, ids{1, 2, 5};
  std::vector<std::span<const std::uint64_t>> off{offsets}, id{ids};
  for (std::size_t r = 0; r < 3; ++r) {
    FlatRow row{cols, values, off, id, r};
    (void)per_tree_outputs(m, row);
  }
}

namespace nn = ostrel::neural;

// Small enough to encode a few rows on every input.
template <class Layers>
bool small(std::uint64_t input_dim, const Layers& layers, std::uint64_t relations) {
  if (input_dim > 64 || relations > 8) return false;
  for (const auto& l : layers)
    if (l.out_dim > 64) return false;
  return true;
}

template <class Encoder, class Load, class ToJson, class FromArtifact, class Encode>
void graph_encoder_round(const std::string& path, Load load, ToJson to_json, FromArtifact from_artifact,
                         Encode encode) {
  nn::NeuralResult<Encoder> enc = load(path);
  if (!enc) {
    if (enc.error().display().empty()) fault("empty graph encoder error text");
    return;
  }
  auto text = to_json(*enc);
  if (!text) fault("a loaded graph encoder does not save");
  auto artifact = nn::read_graph_encoder_artifact_text(*text);
  if (!artifact) fault("a saved graph encoder does not read");
  auto back = from_artifact(std::move(*artifact));
  if (!back) fault("a saved graph encoder does not load");
  if (to_json(*back).value() != *text) fault("graph encoder write-read-write differs");
  encode(*enc);
}

void graph_encoders(const std::string& path) {
  auto rows = [](std::uint64_t n, std::uint64_t w) { return nn::FeatureRows(n, std::vector<float>(w, 0.25f)); };
  graph_encoder_round<nn::GraphSageEncoder>(
      path, nn::load_graphsage_encoder_artifact, nn::graphsage_encoder_to_artifact_json,
      nn::graphsage_encoder_from_artifact, [&](const nn::GraphSageEncoder& e) {
        if (small(e.input_dim, e.layers, 1)) (void)nn::graphsage_encode(e, rows(3, e.input_dim));
      });
  graph_encoder_round<nn::HeteroGraphSageEncoder>(
      path, nn::load_hetero_graphsage_encoder_artifact, nn::hetero_graphsage_encoder_to_artifact_json,
      nn::hetero_graphsage_encoder_from_artifact, [&](const nn::HeteroGraphSageEncoder& e) {
        if (small(e.input_dim, e.layers, e.relation_count)) (void)nn::hetero_graphsage_encode(e, rows(3, e.input_dim));
      });
  graph_encoder_round<nn::HinSageEncoder>(
      path, nn::load_hinsage_encoder_artifact, nn::hinsage_encoder_to_artifact_json, nn::hinsage_encoder_from_artifact,
      [&](const nn::HinSageEncoder& e) {
        if (small(e.input_dim(), e.inner.layers, e.relation_count)) (void)nn::hinsage_encode(e, rows(3, e.input_dim()));
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  current_input = &text;
  MemFile file(data, size);
  if (file.fd < 0) return 0;

  // The streamed file reader and the text reader agree exactly.
  auto from_text = load_model_text(text);
  auto read = read_regressor_model_file(file.path);
  auto parsed = deserialize_model_text(text);
  if (parsed.has_value() != read.has_value()) fault("text and file readers disagree");
  if (!read && "serialization error: " + parsed.error().display() != read.error().display()) {
    fault("text and file readers report different errors");
  }
  auto regressor = load_regressor_file(file.path);
  if (check(from_text) && read->artifact_version == 1 && !check(regressor)) fault("file loader refuses a good model");
  if (regressor) {
    predict(*regressor);
    auto again = serialize_model_json(*regressor);
    if (!again) fault("a loaded model does not serialize");
    auto back = load_model_text(*again);
    if (!back) fault("a saved model does not load");
    if (serialize_model_json(*back).value() != *again) fault("write-read-write differs");
  }
  auto weights = load_weights_file(file.path);
  if (check(weights)) predict(*weights);
  auto classifier = load_classifier_file(file.path);
  if (check(classifier)) {
    for (const auto& iteration : classifier->trees) {
      Model m;
      m.feature_count = classifier->feature_count;
      m.trees = iteration;
      predict(m);
    }
  }
  auto ranker = load_ranker_file(file.path);
  if (check(ranker)) {
    Model m;
    m.feature_count = ranker->feature_count;
    m.trees = ranker->trees;
    predict(m);
  }
  (void)check(load_quantile_regressor_set_text(text));
  graph_encoders(file.path);
  return 0;
}

#ifdef OSTREL_STANDALONE_FUZZ
#include <sanitizer/common_interface_defs.h>

// A mutation driver for compilers without libFuzzer (g++ with ASan/UBSan;
// see run_model_fuzz.sh): seeds are the saved forms of the hand-built test
// models, mutated by byte flips, cuts, repeats and inserted JSON tokens.
#include <chrono>
#include <random>

#include "../cpp/boosting/artifact_fixtures.hpp"
#include "common/json/json.hpp"
#include "boosting/io/records.hpp"

int main(int argc, char** argv) {
  namespace json = ostrel::common::json;
  namespace t = ostrel::boosting::testing;
  // A file argument replays one input.
  if (std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : nullptr) {
    std::string input;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) input.append(buf, n);
    std::fclose(in);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    __builtin_printf("model_fuzz: replayed %s, no faults\n", argv[1]);
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::vector<std::string> seeds;
  for (auto layout : {json::Layout::Pretty, json::Layout::Compact}) {
    seeds.push_back(json::to_text(t::full_regressor(), layout));
    seeds.push_back(json::to_text(t::bare_regressor(), layout));
    seeds.push_back(json::to_text(t::full_classifier(2), layout));
    seeds.push_back(json::to_text(t::full_classifier(3), layout));
    seeds.push_back(json::to_text(t::full_ranker(), layout));
    seeds.push_back(json::to_text(ostrel::boosting::make_weights_artifact(t::full_regressor()), layout));
    seeds.push_back(json::to_text(t::quantile_set(), layout));
  }
  {
    nn::GraphSageConfig c;
    c.hidden_dims = {3, 2};
    c.backend = *ostrel::accelerator::resolve_backend_selection("cpu");
    seeds.push_back(*nn::graphsage_encoder_to_artifact_json(*nn::new_graphsage_encoder(c, 2)));
    nn::HeteroGraphSageConfig h;
    h.hidden_dims = {2};
    h.backend = c.backend;
    seeds.push_back(*nn::hetero_graphsage_encoder_to_artifact_json(*nn::new_hetero_graphsage_encoder(h, 2, 2)));
    nn::HinSageConfig s;
    s.hidden_dims = {2};
    s.neighbor_samples = {1, 0};
    s.backend = c.backend;
    seeds.push_back(*nn::hinsage_encoder_to_artifact_json(*nn::new_hinsage_encoder(s, 2, 2, {{0, 0, 1}, {1, 1, 0}})));
  }
  const char* tokens[] = {"null", "-1", "0", "1.0", "1e999", "4294967296", "18446744073709551616", "[", "]", "{",
                          "}", ",", ":", "\"", "\"Leaf\"", "\"Branch\"", "\"Fuzzy\"", "true",
                          "\"kind\"", "\"hetero\"", "\"hin_sage\"", "1e39", "\\u0000", "[[[[[[[["};
  // A sanitizer report ends the process: keep the input that caused it.
  __sanitizer_set_death_callback([] {
    if (std::FILE* f = std::fopen("model_fuzz_fault.json", "wb")) {
      if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
      std::fclose(f);
    }
  });
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    std::string s = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = pick(s.size());
      switch (pick(5)) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + pick(64)); break;
        case 2: s.insert(at, s.substr(pick(s.size()), 1 + pick(256))); break;
        case 3: s.insert(at, tokens[pick(std::size(tokens))]); break;
        default: {  // replace a number or word with a token
          std::size_t end = at;
          while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == '-')) ++end;
          s.replace(at, end - at, tokens[pick(std::size(tokens))]);
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    ++runs;
  }
  __builtin_printf("model_fuzz: %llu inputs, no faults\n", static_cast<unsigned long long>(runs));
  return 0;
}
#endif
