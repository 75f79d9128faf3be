// Runs one operation of the pair, entity and field forecasters for
// bench/deep_forecasters_check.py and bench/deep_forecasters_bench.py,
// timing the operation alone (best of the repeats) in a pool of the given
// size:
//
//   bench_deep_forecasters_driver MODE input.json [repeats] [threads]
//
// Modes and their input members:
//   pair_fit        rows (text), options (text or null), backend -> artifact (text);
//                   the fit alone is timed
//   pair_predict    artifact (text), rows (text) -> scores
//   temporal_fit    panel, lookback, horizon, backend -> artifact (text)
//   temporal_predict artifact (text), horizon -> rows
//   operator        field, coordinates, edges ([s, t, w] triples), exogenous,
//                   smoothing, coordinate_scale, backend -> prediction (text,
//                   or a checksum when "checksum" is true)
//   benchmark       -> report (text)
// Output: {"seconds": best, "result": ...}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "neural/entity/temporal_entity.hpp"
#include "neural/operator/graph_operator.hpp"
#include "neural/pair/directional_pair.hpp"

using namespace ostrel;
using common::json::Value;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

const Value& member(const Value& v, const char* key) {
  const Value* m = v.find(key);
  if (!m) die(std::string("missing input member ") + key);
  return *m;
}

std::optional<std::string> optional_text(const Value& v, const char* key) {
  const Value* m = v.find(key);
  if (!m || m->is_null()) return std::nullopt;
  return m->as_string();
}

std::vector<std::vector<double>> matrix(const Value& v) {
  std::vector<std::vector<double>> out;
  out.reserve(v.as_array().size());
  for (const Value& r : v.as_array()) {
    std::vector<double> row;
    row.reserve(r.as_array().size());
    for (const Value& x : r.as_array()) row.push_back(x.as_f64());
    out.push_back(std::move(row));
  }
  return out;
}

template <class T>
T ok(neural::NeuralResult<T> r) {
  if (!r) die(r.error().display());
  return std::move(*r);
}

Value rows_value(const std::vector<std::vector<double>>& rows) {
  std::vector<Value> out;
  for (const auto& r : rows) out.push_back(Value::array_of(r, &Value::number));
  return Value::array(std::move(out));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_deep_forecasters_driver MODE input.json [repeats] [threads]");
  const std::string mode = argv[1];
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : common::processor_count();
  auto parsed = common::json::parse_file(argv[2]);
  if (!parsed) die(parsed.error().display());
  const Value& in = *parsed;
  common::ThreadPool pool(threads);

  Value result;
  std::function<void()> run;
  // Rows and options are read before the clock starts, the artifact text
  // written after it stops: the fit alone is timed.
  std::function<void()> finish = [] {};
  neural::DeepDirectionalPairArtifact fitted;
  if (mode == "pair_fit") {
    const auto rows = ok(neural::read_directional_pair_rows(member(in, "rows").as_string()));
    const auto options_text = optional_text(in, "options");
    const auto options = options_text ? ok(neural::read_directional_pair_options(*options_text))
                                      : neural::default_directional_pair_options();
    const auto backend = optional_text(in, "backend");
    run = [=, &fitted] {
      fitted = ok(neural::deep_directional_pair_fit(
          rows, options, backend ? std::optional<std::string_view>(*backend) : std::nullopt));
    };
    finish = [&] { result = Value::string(ok(neural::write_deep_artifact(fitted))); };
  } else if (mode == "pair_predict") {
    const std::string artifact = member(in, "artifact").as_string(), rows = member(in, "rows").as_string();
    run = [=, &result] {
      result = Value::array_of(ok(neural::deep_directional_pair_predict_artifact_value(artifact, rows)), &Value::number);
    };
  } else if (mode == "temporal_fit") {
    const auto panel = matrix(member(in, "panel"));
    const auto l = member(in, "lookback").as_u64(), h = member(in, "horizon").as_u64();
    const auto backend = optional_text(in, "backend");
    run = [=, &result] {
      const auto a = ok(neural::deep_temporal_entity_fit(
          panel, l, h, backend ? std::optional<std::string_view>(*backend) : std::nullopt));
      result = Value::string(ok(neural::write_deep_artifact(a)));
    };
  } else if (mode == "temporal_predict") {
    const std::string artifact = member(in, "artifact").as_string();
    const auto h = member(in, "horizon").as_u64();
    run = [=, &result] {
      const auto a = ok(neural::read_deep_temporal_entity_artifact(artifact));
      result = rows_value(ok(neural::deep_temporal_entity_predict(a, h)));
    };
  } else if (mode == "operator") {
    const auto field = matrix(member(in, "field")), coords = matrix(member(in, "coordinates"));
    const auto exo = matrix(member(in, "exogenous"));
    std::vector<neural::OperatorEdge> edges;
    for (const Value& e : member(in, "edges").as_array())
      edges.push_back({e.as_array()[0].as_u64(), e.as_array()[1].as_u64(), e.as_array()[2].as_f64()});
    const double smoothing = member(in, "smoothing").as_f64(), scale = member(in, "coordinate_scale").as_f64();
    const auto backend = optional_text(in, "backend");
    const Value* checksum = in.find("checksum");
    const bool sum_only = checksum && checksum->as_bool();
    run = [=, &result] {
      const auto op = ok(neural::new_graph_neural_operator(
          backend ? std::optional<std::string_view>(*backend) : std::nullopt, smoothing, scale));
      const auto p = ok(neural::predict_operator_field(op, field, coords, edges, exo));
      if (sum_only) {
        double s = 0.0;
        for (const auto& r : p.future_field)
          for (double x : r) s += x;
        result = Value::number(s);
      } else {
        result = Value::string(common::json::to_text(p));
      }
    };
  } else if (mode == "benchmark") {
    run = [=, &result] { result = Value::string(ok(neural::neural_operator_synthetic_benchmark())); };
  } else {
    die("unknown mode " + mode);
  }
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    pool.run(run);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  finish();
  std::string out = "{\"seconds\": " + Value::number(best).to_compact() + ", \"result\": " + result.to_compact() + "}";
  std::puts(out.c_str());
  return 0;
}
