// Runs one sequence operation on inputs given as JSON and prints its reply
// and the time of the computation alone (reading and writing excluded):
//
//   bench_sequence_driver problem.json operation [repeats]
//
// problem.json: {"series": SequenceSeries, "reference": ReferenceSignal,
// "config": config record or null}
// operation: ekf, rts, ukf, continuation (state-space methods), viterbi, posterior.
// Output: {"seconds": best of the repeats, "result": the reply}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "forecast/sequence/records.hpp"
#include "forecast/sequence/sequence_tools.hpp"

using namespace ostrel;
using common::json::Value;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

template <class T>
T member(const Value& problem, const char* key) {
  const Value* v = problem.find(key);
  if (!v) die(std::string("missing ") + key);
  auto r = common::json::from_value<T>(*v);
  if (!r) die(std::string(key) + ": " + r.error().display());
  return std::move(*r);
}

template <class F>
void run(F&& f, int repeats) {
  double best = 1e300;
  std::string reply;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) die(r.error().display());
    best = std::min(best, s);
    if (i == 0) reply = common::json::to_text(*r);
  }
  std::printf("{\"seconds\":%.9g,\"result\":%s}\n", best, reply.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_sequence_driver problem.json operation [repeats]");
  const std::string op = argv[2];
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  auto problem = common::json::parse_file(argv[1]);
  if (!problem) die(problem.error().display());
  const auto series = member<forecast::SequenceSeries>(*problem, "series");
  const auto reference = member<forecast::ReferenceSignal>(*problem, "reference");
  const Value* config = problem->find("config");
  const bool has_config = config && !config->is_null();
  if (op == "viterbi" || op == "posterior") {
    const auto c =
        has_config ? member<forecast::ReferencePathConfig>(*problem, "config") : forecast::ReferencePathConfig{};
    if (op == "viterbi") {
      run([&] { return forecast::decode_reference_path_viterbi(series, reference, c); }, repeats);
    } else {
      run([&] { return forecast::reference_path_posterior_mean(series, reference, c); }, repeats);
    }
    return 0;
  }
  auto method = forecast::parse_sequence_state_space_method(op);
  if (!method) die(method.error().display());
  const auto c = has_config ? member<forecast::SequenceStateSpaceConfig>(*problem, "config")
                            : forecast::SequenceStateSpaceConfig{};
  run([&] { return forecast::run_sequence_state_space(series, reference, c, *method); }, repeats);
  return 0;
}
