// Driver of bench/intermittent_check.py, bench/intermittent_bench.py and the
// AutoStatsBank rows of bench/classical_bench.py, in its own process.
//
//   bench_bank_driver kernels FILE       lines "method alpha beta k n v1 .. vn" -> the method's one-step value
//                                        (%.17g) or "ERR message" per line; method zero|croston|sba|tsb|adida
//                                        runs the kernel, s-croston|s-sba|s-tsb the standalone function
//   bench_bank_driver selection FILE OUT H R OBJECTIVE
//                                        FILE: int64 series, int64 length, f64 values[series*length]; fits the
//                                        intermittent selection (alpha 0.2, beta 0.2, bucket 7, OBJECTIVE
//                                        rmse|wape|rmse_wape) and predicts H steps R times after a warm-up;
//                                        prints the minimum seconds; writes the forecasts (f64, series-major)
//                                        to OUT and the count of each selected method to stderr
//   bench_bank_driver autostats FILE OUT M H R
//                                        the same with AutoStatsBank(M) (mean squared error); the selected
//                                        expert goes to stderr
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "forecast/bank/expert_bank.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/intermittent/forecasters.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

DateTime day_at(std::int64_t d) { return *DateTime::from_unix(1704067200 + d * 86400); }

int run_kernels(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string method;
    double alpha = 0, beta = 0;
    std::uint64_t k = 0, n = 0;
    ls >> method >> alpha >> beta >> k >> n;
    std::vector<double> values(n);
    for (double& v : values) ls >> v;
    fc::CoreResult<std::vector<double>> r = std::unexpected(ostrel::boosting::CoreError::invalid_input("unknown method"));
    if (method.rfind("s-", 0) == 0) {
      auto m = fc::parse_standalone_intermittent_method(method.substr(2));
      if (m) r = fc::intermittent_series_forecast(values, 1, *m, alpha, beta);
    } else {
      fc::IntermittentDemandConfig c;
      c.alpha = alpha;
      c.beta = beta;
      c.adida_bucket_size = k;
      const std::map<std::string, fc::IntermittentMethod> methods{{"zero", fc::IntermittentMethod::Zero},
                                                                  {"croston", fc::IntermittentMethod::Croston},
                                                                  {"sba", fc::IntermittentMethod::Sba},
                                                                  {"tsb", fc::IntermittentMethod::Tsb},
                                                                  {"adida", fc::IntermittentMethod::Adida}};
      auto it = methods.find(method);
      if (it != methods.end()) r = fc::forecast_intermittent_method(it->second, values, 1, c);
    }
    if (r)
      std::cout << fmt::format("{:.17g}\n", r->front());
    else
      std::cout << "ERR " << r.error().message << '\n';
  }
  return 0;
}

struct Panel {
  fc::ForecastFrame frame;
  std::int64_t count = 0;
};

Panel read_panel(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t count = 0, length = 0;
  in.read(reinterpret_cast<char*>(&count), 8);
  in.read(reinterpret_cast<char*>(&length), 8);
  std::vector<double> values(static_cast<std::size_t>(count * length));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
  std::vector<fc::ForecastRow> rows;
  rows.reserve(values.size());
  for (std::int64_t s = 0; s < count; ++s)
    for (std::int64_t i = 0; i < length; ++i)
      rows.push_back({fmt::format("s{:05d}", s), day_at(i), values[static_cast<std::size_t>(s * length + i)], {}});
  auto frame = fc::new_forecast_frame(std::move(rows), fc::Frequency::Daily, {});
  if (!frame) {
    std::cerr << frame.error().display() << '\n';
    std::exit(1);
  }
  return {std::move(*frame), count};
}

// Warm-up round, then R timed rounds of build + fit + predict; the forecasts of
// the last round go to OUT.
template <class Make, class Report>
int run_timed(const char* path, const char* out_path, std::uint64_t h, int rounds, Make make, Report report) {
  const Panel panel = read_panel(path);
  double best = std::numeric_limits<double>::infinity();
  fc::CoreResult<fc::ForecastResult> result = std::unexpected(ostrel::boosting::CoreError::invalid_input("not run"));
  for (int r = 0; r <= rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto f = make();
    auto fitted = f->fit(panel.frame);
    if (!fitted) {
      std::cout << "ERR " << fitted.error().message << '\n';
      return 0;
    }
    result = f->predict(h);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r > 0) best = std::min(best, seconds);
    if (r == rounds) report(*f);
  }
  if (!result) {
    std::cout << "ERR " << result.error().message << '\n';
    return 0;
  }
  std::vector<double> out;
  out.reserve(result->predictions.size());
  for (const auto& p : result->predictions) out.push_back(p.mean);  // series then horizon order
  std::ofstream o(out_path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 8));
  std::cout << fmt::format("{:.6f}\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_bank_driver kernels FILE | selection FILE OUT H R OBJECTIVE | autostats FILE OUT M H R\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "kernels") return run_kernels(argv[2]);
  if (mode == "selection" && argc == 7) {
    auto objective = fc::parse_forecast_objective(argv[6]);
    if (!objective) {
      std::cerr << objective.error().display() << '\n';
      return 2;
    }
    fc::IntermittentDemandConfig config;
    config.alpha = 0.2;
    config.beta = 0.2;
    config.adida_bucket_size = 7;
    config.objective = *objective;
    return run_timed(
        argv[2], argv[3], std::stoull(argv[4]), std::stoi(argv[5]),
        [&] { return std::make_unique<fc::IntermittentDemandForecaster>(*fc::new_intermittent_demand_forecaster(config)); },
        [](const fc::CandidateForecaster& f) {
          std::map<std::string, std::size_t> counts;
          for (const auto& [id, s] : static_cast<const fc::IntermittentDemandForecaster&>(f).fitted()->series)
            ++counts[std::string(fc::intermittent_method_name(s.method))];
          for (const auto& [m, c] : counts) std::cerr << m << ' ' << c << '\n';
        });
  }
  if (mode == "autostats" && argc == 7) {
    const std::uint64_t m = std::stoull(argv[4]);
    return run_timed(
        argv[2], argv[3], std::stoull(argv[5]), std::stoi(argv[6]),
        [&] {
          return std::make_unique<fc::AutoStatsBank>(
              *fc::new_auto_stats_bank(m, std::nullopt, fc::ValidationObjective::mean_squared_error()));
        },
        [](const fc::CandidateForecaster& f) {
          const auto meta = f.metadata_json();
          std::cerr << "selected " << meta.find("selected_expert")->to_compact() << '\n';
          for (const auto& s : meta.find("classical_bank")->find("validation_scores")->as_array())
            std::cerr << s.find("expert")->to_compact() << ' ' << s.find("validation_loss")->to_compact() << '\n';
        });
  }
  std::cerr << "unknown mode or arguments\n";
  return 2;
}
