// Runs one deep tabular operation for the cross-checks and benchmarks in
// bench/deep_tabular_check.py and bench/deep_tabular_bench.py, timing the
// operation alone (best of the repeats) in a pool of the given size:
//
//   bench_deep_tabular_driver MODE input.json [repeats] [threads]
//
// Modes and their input members:
//   adamw         params, grads (one list per step), lr, wd -> params
//   host_trainer  rows, targets, logistic -> network, means, initial_bias
//   event_fit     features_json (text), labels -> artifact (text)
//   event_predict artifact (text), rows_file, n, d (raw f64) -> scores
//   response_fit  rows_json (text), response_type -> artifact (text)
//   residual_fit  rows_json (text) -> artifact (text)
//   select        candidates_file, objective, constraints_json, fallback,
//                 risk_aversion -> rows (text)
//   choice        candidates_file, temperature -> report (text)
//   softmax       logits_file (raw f32), offsets_file (raw u32) -> probabilities
//                 (a checksum unless "full" is true)
// Output: {"seconds": best, "result": ...}.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "neural/decision/choice_set.hpp"
#include "neural/decision/selection.hpp"
#include "neural/deep/event.hpp"
#include "neural/deep/residual.hpp"
#include "neural/deep/response.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/tanh_scoring.hpp"
#include "neural/layers.hpp"

using namespace ostrel;
using common::json::Value;

namespace {

// Prints the message to stderr and exits with status 1, so a failed read or operation never leaves
// partial JSON on stdout.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Reads the whole file in binary mode, so the raw number files used by event_predict and softmax
// arrive byte for byte; an unreadable path ends the run.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies the file's bytes into packed values of T in the machine's own layout; leftover bytes that
// do not fill a whole T are dropped by the integer division, e.g. 20 bytes read as double give 2
// values and ignore 4, and an empty file gives an empty vector.
template <class T>
std::vector<T> raw(const std::string& path) {
  const std::string bytes = slurp(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

std::vector<double> numbers(const Value& v) {
  std::vector<double> out;
  for (const Value& x : v.as_array()) out.push_back(x.as_f64());
  return out;
}

// Each inner array becomes one row through numbers; rows are kept at their own lengths, with no
// check that they match.
std::vector<std::vector<double>> matrix(const Value& v) {
  std::vector<std::vector<double>> out;
  for (const Value& r : v.as_array()) out.push_back(numbers(r));
  return out;
}

// Only an absent key ends the run; a key that is present but null is returned, and the as_ call
// made on it decides what happens.
const Value& member(const Value& v, const char* key) {
  const Value* m = v.find(key);
  if (!m) die(std::string("missing input member ") + key);
  return *m;
}

// Unwraps a NeuralResult, or exits with its error display.
template <class T>
T ok(neural::NeuralResult<T> r) {
  if (!r) die(r.error().display());
  return std::move(*r);
}

Value number_array(const std::vector<double>& xs) { return Value::array_of(xs, &Value::number); }

Value matrix_value(const std::vector<std::vector<double>>& rows) {
  std::vector<Value> out;
  for (const auto& r : rows) out.push_back(number_array(r));
  return Value::array(std::move(out));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_deep_tabular_driver MODE input.json [repeats] [threads]");
  const std::string mode = argv[1];
  // atoi yields 0 for a non-numeric count, and the timing loop still runs once because it uses
  // max(repeats, 1).
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : common::processor_count();
  auto parsed = common::json::parse_file(argv[2]);
  if (!parsed) die(parsed.error().display());
  const Value& in = *parsed;
  // The pool is built before any mode is set up, so thread creation stays outside every timed run.
  common::ThreadPool pool(threads);

  // result is filled by run or by finish; scores is used only by event_predict; finish does
  // nothing unless a mode replaces it.
  Value result;
  std::vector<double> scores;
  std::function<void()> run;
  std::function<void()> finish = [] {};
  if (mode == "adamw") {
    auto params = numbers(member(in, "params"));
    const auto grads = matrix(member(in, "grads"));
    const double lr = member(in, "lr").as_f64(), wd = member(in, "wd").as_f64();
    run = [=, &result] {
      // Copying params and creating a fresh AdamW state inside run makes every repeat start from
      // the same input, so repeats time identical work.
      auto p = params;
      auto state = ok(neural::AdamWState::create(p.size()));
      // Each row of grads is one optimizer step over all parameters in index order, sharing one
      // state; every row is read at indices below params' size, e.g. 3 steps of 2 parameters make
      // 6 updates.
      for (const auto& g : grads)
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = neural::adamw_update(state, p[i], g[i], lr, wd);
      result = Value::object({{"params", number_array(p)}});
    };
  } else if (mode == "host_trainer") {
    const auto rows = matrix(member(in, "rows"));
    const auto targets = numbers(member(in, "targets"));
    const bool logistic = member(in, "logistic").as_bool();
    run = [=, &result] {
      // The target mean seeds the output bias: targets 0, 1, 1, 1 give mean 0.75, used as is for
      // regression or passed through tanh_initial_logit when logistic is true.
      const auto means = neural::feature_column_means(rows);
      double mean = 0;
      for (double t : targets) mean += t;
      mean /= static_cast<double>(targets.size());
      const double bias = logistic ? neural::tanh_initial_logit(mean) : mean;
      // The host trainer gets the rows, targets, column means and that bias, with an empty value
      // for its last argument.
      const auto net = ok(neural::detail::train_tanh_on_host(rows, targets, means, bias, logistic, {}));
      result = Value::object({{"hidden_weights", matrix_value(net.hidden_weights)},
                              {"hidden_biases", number_array(net.hidden_biases)},
                              {"output_weights", number_array(net.output_weights)},
                              {"output_bias", Value::number(net.output_bias)},
                              {"means", number_array(means)},
                              {"initial_bias", Value::number(bias)}});
    };
  } else if (mode == "event_fit") {
    const std::string features = member(in, "features_json").as_string();
    const auto labels = numbers(member(in, "labels"));
    // The backend is fixed to "cpu" here, unlike the rows of the other file's modes that take it
    // from the input.
    run = [=, &result] { result = Value::string(ok(neural::deep_event_outcome_fit_value(features, labels, "cpu"))); };
  } else if (mode == "event_predict") {
    // The artifact text is parsed before timing, so only the scoring is measured.
    auto read = common::json::from_text<neural::DeepEventArtifact>(member(in, "artifact").as_string());
    if (!read) die(read.error().display());
    const neural::DeepEventArtifact artifact = std::move(*read);
    const auto flat = raw<double>(member(in, "rows_file").as_string());
    const std::size_t n = member(in, "n").as_u64(), d = member(in, "d").as_u64();
    std::vector<std::vector<double>> rows(n);
    // The flat file is row-major: row r takes elements r*d up to (r+1)*d, e.g. n=2, d=3 gives row
    // 1 from indices 3, 4 and 5; the file must hold at least n*d doubles.
    for (std::size_t r = 0; r < n; ++r) rows[r].assign(flat.begin() + r * d, flat.begin() + (r + 1) * d);
    // The scores become JSON after the timing (finish), as a caller holding
    // an array would not convert them.
    run = [=, &scores] {
      // Every row gets the artifact's intercept as its base score.
      const std::vector<double> base(rows.size(), artifact.intercept);
      scores = ok(neural::tanh_network_scores(artifact.backend, rows, artifact.feature_means,
                                              artifact.hidden_weights, artifact.hidden_biases,
                                              artifact.output_weights, base));
    };
    // Runs after the timing loop, so converting the scores to JSON is never timed.
    finish = [&] { result = number_array(scores); };
  } else if (mode == "response_fit") {
    const std::string rows = member(in, "rows_json").as_string();
    const std::string type = member(in, "response_type").as_string();
    run = [=, &result] { result = Value::string(ok(neural::deep_response_curve_fit_value(rows, type, std::nullopt, "cpu"))); };
  } else if (mode == "residual_fit") {
    const std::string rows = member(in, "rows_json").as_string();
    run = [=, &result] { result = Value::string(ok(neural::deep_service_residual_fit_value(rows, "cpu"))); };
  } else if (mode == "select") {
    // The candidates text is read from its file before timing, so file input is not measured.
    const std::string candidates = slurp(member(in, "candidates_file").as_string());
    const std::string objective = member(in, "objective").as_string();
    const std::string constraints = member(in, "constraints_json").as_string();
    const std::string fallback = member(in, "fallback").as_string();
    const double risk = member(in, "risk_aversion").as_f64();
    run = [=, &result] {
      result = Value::string(
          ok(neural::deep_constrained_decision_select_value(candidates, objective, constraints, fallback, risk)));
    };
  } else if (mode == "choice") {
    const std::string candidates = slurp(member(in, "candidates_file").as_string());
    const double temperature = member(in, "temperature").as_f64();
    run = [=, &result] {
      result = Value::string(
          ok(neural::deep_choice_set_transformer_report_value(candidates, temperature, std::nullopt, "cpu")));
    };
  } else if (mode == "softmax") {
    const auto logits = raw<float>(member(in, "logits_file").as_string());
    const auto offsets = raw<std::uint32_t>(member(in, "offsets_file").as_string());
    // The full probabilities are returned only when "full" is present and true; otherwise a single
    // checksum.
    const bool full = in.find("full") && in.find("full")->as_bool();
    // The cpu backend is resolved once, outside the timed run.
    const auto cpu = *accelerator::resolve_backend_selection("cpu");
    run = [=, &result] {
      // Takes a softmax of the logits per row, with the row bounds given by offsets.
      auto p = accelerator::csr_row_softmax(cpu, offsets, logits);
      if (!p) die(p.error().display());
      if (full) {
        result = Value::array_of(*p, [](float x) { return Value::number(x); });
      } else {
        // The checksum adds the float probabilities into a double.
        double s = 0;
        for (float x : *p) s += x;
        result = Value::number(s);
      }
    };
  } else {
    die("unknown mode " + mode);
  }

  // Starting from 1e300, the first measured run always replaces the best time.
  double best = 1e300;
  for (int i = 0; i < std::max(repeats, 1); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // pool.run hands the operation to the pool, so each measured time includes that dispatch as
    // well as the work.
    pool.run(run);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Any post-processing waits until every repeat is measured.
  finish();
  // The output object holds the best time under "seconds" and the last run's result under
  // "result", written as compact text and then a newline.
  std::string out = Value::object({{"seconds", Value::number(best)}, {"result", std::move(result)}}).to_compact();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
