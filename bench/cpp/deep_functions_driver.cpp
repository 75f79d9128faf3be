// Driver of bench/deep_functions_bench.py: times, apart from any model work,
// what the deep model functions do with their JSON texts.
//
//   bench_deep_functions_driver read_response_rows rows.json REPEATS
//   bench_deep_functions_driver read_matrix features.json REPEATS
//       the best time of the rows reader / the feature matrix reader;
//       prints {"seconds": best, "rows": n}
//   bench_deep_functions_driver event_phases artifact.json features.json REPEATS
//       the steps of deep_event_outcome_predict_value, each timed alone
//       (best of REPEATS): reading the artifact, reading the matrix, the
//       prediction and writing the output rows, and the whole text-in,
//       text-out call of the engine (timed as the Python side times its
//       calls: the best of 7 means of 200 calls); prints {"read_artifact": s,
//       "read_matrix": s, "predict": s, "write": s, "text_call": s}
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "common/json/fwd.hpp"
#include "neural/deep/event.hpp"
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

// As the Python side measures calls: the best over 7 rounds of the mean
// time of `loops` calls.
template <class F>
double best_mean_of(int loops, F&& run) {
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 7; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < loops; ++i) run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / loops);
  }
  return best;
}

template <class T>
T must(neural::NeuralResult<T> r) {
  if (!r) die(r.error().display());
  return std::move(*r);
}

neural::Matrix read_matrix(std::string_view text) {
  auto m = common::json::from_text<neural::Matrix>(text);
  if (!m) die(m.error().display());
  return std::move(*m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: bench_deep_functions_driver MODE FILE... REPEATS");
  const std::string mode = argv[1];
  if (mode == "read_response_rows" || mode == "read_matrix") {
    const std::string text = slurp(argv[2]);
    const int repeats = std::atoi(argv[3]);
    std::size_t rows = 0;
    const double seconds = best_of(repeats, [&] {
      rows = mode == "read_matrix" ? read_matrix(text).size() : must(neural::read_response_rows(text)).size();
    });
    std::printf("{\"seconds\": %.9g, \"rows\": %zu}\n", seconds, rows);
    return 0;
  }
  if (mode == "event_phases") {
    if (argc < 5) die("usage: bench_deep_functions_driver event_phases artifact.json features.json REPEATS");
    const std::string artifact_text = slurp(argv[2]);
    const std::string features_text = slurp(argv[3]);
    const int repeats = std::atoi(argv[4]);
    const auto artifact = must(neural::read_deep_event_artifact(artifact_text));
    const auto features = read_matrix(features_text);
    const auto outputs = must(neural::deep_event_outcome_predict(artifact, features));
    const double t_artifact = best_of(repeats, [&] { must(neural::read_deep_event_artifact(artifact_text)); });
    const double t_matrix = best_of(repeats, [&] { read_matrix(features_text); });
    const double t_predict = best_of(repeats, [&] { must(neural::deep_event_outcome_predict(artifact, features)); });
    const double t_write = best_of(repeats, [&] { (void)neural::write_output_rows(outputs); });
    const double t_call =
        best_mean_of(200, [&] { must(neural::deep_event_outcome_predict_value(artifact_text, features_text)); });
    std::printf(
        "{\"read_artifact\": %.9g, \"read_matrix\": %.9g, \"predict\": %.9g, \"write\": %.9g, \"text_call\": %.9g}\n",
        t_artifact, t_matrix, t_predict, t_write, t_call);
    return 0;
  }
  die("unknown mode " + mode);
}
