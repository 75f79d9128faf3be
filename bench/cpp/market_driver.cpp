// Driver of bench/market_check.py and bench/market_bench.py: the market
// structure forecaster's native fit and prediction until its Python class
// exists.
//
//   bench_market_driver PANEL THREADS ROUNDS HORIZON OUT [key=value..]
//       PANEL: a JSON object with the frame's members (lane_ids, timestamps,
//       target_names, primary with null for missing, secondary, origin_ids,
//       destination_ids, hierarchy_groups, coordinates, calendar, optional
//       mix, horizon, frequency) and future_calendar (HORIZON rows).
//       key=value: configuration members (top_k, neural_hidden_dim,
//       neural_epochs, head_epochs, head_learning_rate, huber_delta,
//       graph_strength, local_strength, correlation_floor, shift_zscore,
//       calibrate_intervals 0/1, backend).
//       Prints "fit S" and "predict S" (minimum over ROUNDS, THREADS workers)
//       and writes to OUT a JSON object {"rows": the forecast row text,
//       "relationships": the relationship text, "multiplier": m}.
//   bench_market_driver helpers VALUES SECONDARY LANES DAYS REFERENCE THREADS ROUNDS OUT
//       VALUES, SECONDARY: DAYS x LANES little-endian f64 ([time][lane]; NaN
//       = unobserved in VALUES), REFERENCE: LANES f64, timestamps
//       0..DAYS-1. Times the lane statistics of the fit (masked deviations
//       of VALUES and plain deviations of SECONDARY from the reference, the
//       observed and plain weekday means of those over all lanes), prints "helpers S" (minimum over ROUNDS) and writes
//       to OUT the four results as f64: masked deviations, observed weekday
//       means [7][lanes], deviations, weekday means [7][lanes].
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "graph_st/market/estimators.hpp"
#include "graph_st/market/fit.hpp"
#include "graph_st/market/predict.hpp"

namespace {

namespace gs = ostrel::graph_st;
namespace json = ostrel::common::json;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

const json::Value& at(const json::Value& v, const char* key) {
  const auto* m = v.find(key);
  if (m == nullptr) die(std::string("panel lacks ") + key);
  return *m;
}
std::vector<double> nums(const json::Value& v) {
  std::vector<double> out;
  out.reserve(v.as_array().size());
  for (const auto& x : v.as_array()) out.push_back(x.is_null() ? std::numeric_limits<double>::quiet_NaN() : x.as_f64());
  return out;
}
gs::LaneRows rows(const json::Value& v) {
  gs::LaneRows out;
  for (const auto& x : v.as_array()) out.push_back(nums(x));
  return out;
}
std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& x : v.as_array()) out.push_back(x.as_string());
  return out;
}

gs::MarketPanelFrame read_frame(const json::Value& p) {
  gs::MarketPanelFrame f;
  f.lane_ids = texts(at(p, "lane_ids"));
  for (const auto& t : at(p, "timestamps").as_array())
    f.timestamps.push_back(t.kind() == json::ValueKind::NegInt ? t.as_i64() : static_cast<std::int64_t>(t.as_u64()));
  f.target_names = texts(at(p, "target_names"));
  f.primary = ::ostrel::graph_st::time_node_table<double>(rows(at(p, "primary")));
  f.secondary = ::ostrel::graph_st::time_node_table<double>(rows(at(p, "secondary")));
  f.origin_ids = texts(at(p, "origin_ids"));
  f.destination_ids = texts(at(p, "destination_ids"));
  for (const auto& g : at(p, "hierarchy_groups").as_array()) f.hierarchy_groups.push_back(texts(g));
  for (const auto& c : at(p, "coordinates").as_array()) {
    const auto v = nums(c);
    f.coordinates.push_back({v[0], v[1], v[2], v[3]});
  }
  f.calendar = ::ostrel::graph_st::time_node_table<double>(rows(at(p, "calendar")));
  if (const auto* mix = p.find("mix"); mix != nullptr && !mix->is_null()) {
    gs::GraphCovariates m;
    for (const auto& step : mix->as_array()) {
      const gs::LaneRows lanes = rows(step);
      m.node_count = lanes.size();
      m.feature_count = lanes.empty() ? 0 : lanes.front().size();
      for (const auto& lane : lanes) m.values.insert(m.values.end(), lane.begin(), lane.end());
      ++m.time_count;
    }
    f.mix = std::move(m);
  }
  f.horizon = at(p, "horizon").as_u64();
  f.frequency = at(p, "frequency").as_string();
  return f;
}

gs::MarketStructureConfig parse_config(int first, int argc, char** argv) {
  gs::MarketStructureConfig c;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    const double x = std::strtod(value.c_str(), nullptr);
    const auto u = static_cast<std::uint64_t>(std::strtoull(value.c_str(), nullptr, 10));
    if (key == "top_k") c.top_k = u;
    else if (key == "neural_hidden_dim") c.neural_hidden_dim = u;
    else if (key == "neural_epochs") c.neural_epochs = u;
    else if (key == "head_epochs") c.head_epochs = u;
    else if (key == "head_learning_rate") c.head_learning_rate = x;
    else if (key == "huber_delta") c.huber_delta = x;
    else if (key == "graph_strength") c.graph_strength = x;
    else if (key == "local_strength") c.local_strength = x;
    else if (key == "correlation_floor") c.correlation_floor = x;
    else if (key == "shift_zscore") c.shift_zscore = x;
    else if (key == "calibrate_intervals") c.calibrate_intervals = u != 0;
    else if (key == "backend") c.backend = value;
    else die("unknown option " + key);
  }
  return c;
}

std::vector<double> read_f64(const char* path, std::size_t count) {
  std::vector<double> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(double)));
  if (!in) die(std::string("cannot read ") + path);
  return out;
}

int helpers(int argc, char** argv) {
  if (argc != 10) die("usage: bench_market_driver helpers VALUES SECONDARY LANES DAYS REFERENCE THREADS ROUNDS OUT");
  const auto lanes = static_cast<std::size_t>(std::atol(argv[4]));
  const auto days = static_cast<std::size_t>(std::atol(argv[5]));
  const auto flat = read_f64(argv[2], lanes * days);
  const auto flat_secondary = read_f64(argv[3], lanes * days);
  const auto reference = read_f64(argv[6], lanes);
  const auto threads = static_cast<std::size_t>(std::atol(argv[7]));
  const int rounds = std::atoi(argv[8]);
  gs::LaneRows values(days), secondary(days);
  for (std::size_t t = 0; t < days; ++t) {
    values[t].assign(flat.begin() + t * lanes, flat.begin() + (t + 1) * lanes);
    secondary[t].assign(flat_secondary.begin() + t * lanes, flat_secondary.begin() + (t + 1) * lanes);
  }
  const auto mask = gs::observed_mask(gs::time_node_table<double>(values));
  std::vector<std::int64_t> ts(days);
  for (std::size_t t = 0; t < days; ++t) ts[t] = static_cast<std::int64_t>(t);
  ostrel::common::ThreadPool pool(threads == 0 ? ostrel::common::processor_count() : threads);
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  gs::LaneRows masked, observed_means, plain, means;
  for (int r = 0; r < rounds; ++r) {
    pool.run([&] {
      const auto start = clock::now();
      masked = gs::masked_lane_deviation_rows(values, mask, reference);
      observed_means = gs::weekly_primary_profile(masked, mask, ts);
      plain = gs::lane_deviation_rows(secondary, reference);
      means = gs::weekly_secondary_profile(plain, ts);
      best = std::min(best, std::chrono::duration<double>(clock::now() - start).count());
    });
  }
  std::ofstream out(argv[9], std::ios::binary);
  for (const auto* table : {&masked, &observed_means, &plain, &means})
    for (const auto& row : *table)
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(double)));
  std::printf("helpers %.6f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "helpers") return helpers(argc, argv);
  if (argc < 6) die("usage: bench_market_driver PANEL THREADS ROUNDS HORIZON OUT [key=value..]");
  std::ifstream in(argv[1]);
  std::stringstream ss;
  ss << in.rdbuf();
  auto panel = json::parse_text(ss.str());
  if (!panel) die(panel.error().display());
  const auto frame = read_frame(*panel);
  const auto future = rows(at(*panel, "future_calendar"));
  const auto threads = static_cast<std::size_t>(std::atol(argv[2]));
  const int rounds = std::atoi(argv[3]);
  const auto horizon = static_cast<std::uint64_t>(std::atol(argv[4]));
  const auto config = parse_config(6, argc, argv);

  ostrel::common::ThreadPool pool(threads == 0 ? ostrel::common::processor_count() : threads);
  using clock = std::chrono::steady_clock;
  double best_fit = 1e300, best_predict = 1e300;
  gs::MarketStructureForecaster model;
  std::vector<gs::MarketForecastRow> forecast;
  for (int r = 0; r < rounds; ++r) {
    pool.run([&] {
      auto fresh = gs::new_market_structure_forecaster(config);
      if (!fresh) die(fresh.error().display());
      auto start = clock::now();
      auto fit = gs::fit_market_structure(*fresh, frame);
      if (!fit) die(fit.error().display());
      best_fit = std::min(best_fit, std::chrono::duration<double>(clock::now() - start).count());
      start = clock::now();
      auto out = gs::predict_market_rows(*fresh, horizon, future);
      if (!out) die(out.error().display());
      best_predict = std::min(best_predict, std::chrono::duration<double>(clock::now() - start).count());
      model = std::move(*fresh);
      forecast = std::move(*out);
    });
  }
  std::vector<gs::MarketRelationship> rels;
  for (const auto& lane : model.relationships) rels.insert(rels.end(), lane.begin(), lane.end());
  std::ofstream out(argv[5]);
  out << "{\"rows\":" << gs::market_forecast_rows_json(forecast)
      << ",\"relationships\":" << gs::market_relationships_json(rels)
      << ",\"multiplier\":" << fmt::format("{}", model.interval_calibration_multiplier) << "}\n";
  std::printf("fit %.6f\npredict %.6f\n", best_fit, best_predict);
  return 0;
}
