// Reads and writes the deep model records for bench/deep_records_check.py
// and bench/deep_records_bench.py:
//
//   bench_deep_records_driver roundtrip KIND lines.txt
//       one JSON text per line, read as KIND; prints per line our compact
//       text, or "ERR " and the error display
//   bench_deep_records_driver outputs KIND lines.txt
//       one output-row array per line (read through the row declaration),
//       printed again by the output row writer
//   bench_deep_records_driver read_pair_rows rows.json REPEATS
//   bench_deep_records_driver write_response_rows rows.json REPEATS
//       time the rows reader on the text / the output row writer on the
//       rows of the text (read untimed); prints {"seconds": best, "rows": n,
//       "bytes": size of the text made}
//
// KIND: response_artifact, event_artifact, pair_artifact, residual_artifact,
// temporal_artifact, options, response_rows, pair_rows, residual_rows; for
// outputs: response, event, residual, decision.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "common/json/json.hpp"
#include "neural/deep/records.hpp"

using namespace ostrel;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class T>
std::string shown(const neural::NeuralResult<T>& r) {
  if (!r) return "ERR " + r.error().display();
  if constexpr (requires { neural::write_deep_artifact(*r); }) {
    auto text = neural::write_deep_artifact(*r);
    return text ? *text : "ERR " + text.error().display();
  } else {
    return common::json::to_text(*r);
  }
}

std::string roundtrip(const std::string& kind, std::string_view text) {
  if (kind == "response_artifact") return shown(neural::read_deep_response_artifact(text));
  if (kind == "event_artifact") return shown(neural::read_deep_event_artifact(text));
  if (kind == "pair_artifact") return shown(neural::read_deep_directional_pair_artifact(text));
  if (kind == "residual_artifact") return shown(neural::read_deep_service_residual_artifact(text));
  if (kind == "temporal_artifact") return shown(neural::read_deep_temporal_entity_artifact(text));
  if (kind == "options") return shown(neural::read_directional_pair_options(text));
  if (kind == "response_rows") return shown(neural::read_response_rows(text));
  if (kind == "pair_rows") return shown(neural::read_directional_pair_rows(text));
  if (kind == "residual_rows") return shown(neural::read_service_residual_rows(text));
  die("unknown kind " + kind);
}

template <class Row>
std::string outputs_of(std::string_view text) {
  auto rows = common::json::from_text<std::vector<Row>>(text);
  if (!rows) return "ERR " + rows.error().display();
  return neural::write_output_rows(*rows);
}

std::string outputs(const std::string& kind, std::string_view text) {
  if (kind == "response") return outputs_of<neural::DeepResponseOutputRow>(text);
  if (kind == "event") return outputs_of<neural::DeepEventOutput>(text);
  if (kind == "residual") return outputs_of<neural::DeepResidualOutput>(text);
  if (kind == "decision") return outputs_of<neural::ConstrainedDecisionRow>(text);
  die("unknown kind " + kind);
}

template <class F>
double best_of(int repeats, F&& run) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_deep_records_driver MODE ...");
  const std::string mode = argv[1];
  if (mode == "roundtrip" || mode == "outputs") {
    if (argc < 4) die("usage: bench_deep_records_driver " + mode + " KIND lines.txt");
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) die(std::string("cannot read ") + argv[3]);
    std::string line;
    while (std::getline(in, line))
      std::cout << (mode == "roundtrip" ? roundtrip(argv[2], line) : outputs(argv[2], line)) << '\n';
    return 0;
  }
  const std::string text = slurp(argv[2]);
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  std::size_t rows = 0, bytes = 0;
  double seconds = 0;
  if (mode == "read_pair_rows") {
    seconds = best_of(repeats, [&] {
      auto r = neural::read_directional_pair_rows(text);
      if (!r) die(r.error().display());
      rows = r->size();
    });
    bytes = text.size();
  } else if (mode == "write_response_rows") {
    auto r = common::json::from_text<std::vector<neural::DeepResponseOutputRow>>(text);
    if (!r) die(r.error().display());
    rows = r->size();
    seconds = best_of(repeats, [&] { bytes = neural::write_output_rows(*r).size(); });
  } else {
    die("unknown mode " + mode);
  }
  std::printf("{\"seconds\": %.9g, \"rows\": %zu, \"bytes\": %zu}\n", seconds, rows, bytes);
  return 0;
}
