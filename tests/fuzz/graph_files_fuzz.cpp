// Fuzz target for the graph model readers: the DCRNN, GraphWaveNet and
// propagation-delay records and the five configurations. Per input: no
// crash, hang or read out of bounds; a refusal has a message; a record that
// reads writes back (compact and pretty) to a text that reads again to the
// same record, and from_json either refuses it or accepts it with every
// member consistent enough to index (the edge-delay report runs on it).
// Built with g++ and ASan/UBSan by run_graph_files_fuzz.sh (a mutation
// driver over written records), or with libFuzzer as LLVMFuzzerTestOneInput.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "graph_st/io/model_files.hpp"
#include "graph_st/io/records.hpp"

namespace {

namespace gs = ostrel::graph_st;
namespace json = ostrel::common::json;

const std::string* current_input = nullptr;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s (input kept in graph_files_fuzz_fault.json)\n", what);
  if (std::FILE* f = std::fopen("graph_files_fuzz_fault.json", "wb")) {
    if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
    std::fclose(f);
  }
  std::abort();
}

template <class T>
void check_record(const std::string& text) {
  auto r = gs::parse_graph_artifact_text<T>(text);
  if (!r) {
    if (r.error().message.empty()) fault("refusal without a message");
    return;
  }
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    auto first = json::to_text_checked(*r, layout);
    if (!first) fault("a record read from text does not write");
    auto again = gs::parse_graph_artifact_text<T>(*first);
    if (!again) fault("written record does not read back");
    if (!(*again == *r)) fault("record changed in a write-read round");
  }
}

void check_models(const std::string& text) {
  if (auto m = gs::dcrnn_from_json(text); m) {
    for (const auto& row : m->history)
      if (row.size() != m->node_ids.size()) fault("dcrnn history row accepted with the wrong width");
  }
  if (auto m = gs::graph_wavenet_from_json(text); m) {
    if (m->intercepts.size() != m->weights.size()) fault("wavenet intercepts accepted with the wrong count");
  }
  if (auto m = gs::propagation_delay_from_json(text); m) {
    for (const auto& [s, t] : m->edges)
      if (s >= m->node_ids.size() || t >= m->node_ids.size()) fault("edge beyond the nodes accepted");
    (void)gs::write_edge_delay_sensitivity(gs::propagation_delay_edge_sensitivity(*m));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  current_input = &text;
  check_record<gs::DcrnnForecaster>(text);
  check_record<gs::GraphWaveNetForecaster>(text);
  check_record<gs::DelayAwareGraphTransformer>(text);
  check_record<gs::PaperGraphTransformerConfig>(text);
  check_record<gs::STAEformerConfig>(text);
  check_record<gs::DelayAwareGraphConfig>(text);
  check_models(text);
  current_input = nullptr;
  return 0;
}

#ifdef OSTREL_STANDALONE_FUZZ
#include <string>
#include <vector>

#include "mutation_driver.hpp"

namespace {

std::vector<std::string> seed_texts() {
  gs::DcrnnForecaster d;
  d.config.diffusion_steps = 1;
  d.config.hidden_size = 1;
  d.node_ids = {"a", "b"};
  d.frequency = "H";
  d.horizon = 1;
  d.adjacency = gs::CsrAdjacency{{0, 1, 1}, {1}, {0.5}};
  d.reverse_adjacency = gs::CsrAdjacency{{0, 0, 1}, {0}, {1.0}};
  d.weights = {{0.5, -0.0, 1e16, 1e-7, 3.0}};
  d.intercepts = {0.0};
  d.encoder_weights = {{1.0, 2.0, 3.0, 4.0}};
  d.recurrent_weights = {{0.25}};
  d.history = {{-1.0, 1.0}, {0.5, 0.25}};
  gs::GraphWaveNetForecaster w;
  w.config.dilation_depth = 1;
  w.node_ids = {"a", "b"};
  w.adjacency = d.adjacency;
  w.weights = {std::vector<double>(7, 0.5)};
  w.intercepts = {0.0};
  w.history = d.history;
  gs::DelayAwareGraphTransformer p;
  p.config.edge_delay_prior = {2, 1};
  p.node_ids = {"a", "b", "c"};
  p.edges = {{0, 1}, {2, 1}};
  p.edge_weights = {1.0, 2.0};
  p.coefficients = {0.1, 0.2, 0.3};
  p.history = {{1.0, 2.0, 3.0}};
  gs::PaperGraphTransformerConfig c;
  c.profile = gs::GraphTransformerProfile::long_short_fusion;
  std::vector<std::string> seeds;
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    seeds.push_back(json::to_text(d, layout));
    seeds.push_back(json::to_text(w, layout));
    seeds.push_back(json::to_text(p, layout));
    seeds.push_back(json::to_text(c, layout));
  }
  seeds.push_back("[" + json::to_text(gs::STAEformerConfig{}) + "]");
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const tokens[] = {"null", "-1", "0", "1.0", "1e999", "18446744073709551616", "[", "]", "{", "}", ",", ":",
                          "\"", "\"backend\"", "\"adjacency\"", "\"edges\"", "[0,9]", "\"heterogeneous_moe\"",
                          "{\"long_short_fusion\":null}", "true", "\\u0000", "[[[[[[[[", "\"config\"", "-0"};
  return ostrel::fuzz::run_mutation_driver("graph_files_fuzz", "graph_files_fuzz_fault.json", current_input, argc, argv, seed_texts(),
                                           tokens);
}
#endif
