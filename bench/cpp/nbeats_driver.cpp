// Fits N-BEATS or N-HiTS on a panel read from a CSV file (series,day,value;
// day counted from 2024-01-01) and prints one JSON line: fit and predict
// seconds and the predicted means in series then horizon order. Driven by
// bench/nbeats_bench.py until the Python classes exist.
//
//   bench_nbeats_driver nbeats|nhits FILE INPUT HIDDEN EPOCHS POOL HORIZON THREADS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "neural/forecasting/nbeats/forecaster.hpp"

using namespace ostrel;

// Expects exactly eight arguments and no header line: each non-empty line is split into series,
// day and value.
int main(int argc, char** argv) {
  if (argc != 9) {
    std::fputs("usage: bench_nbeats_driver nbeats|nhits FILE INPUT HIDDEN EPOCHS POOL HORIZON THREADS\n", stderr);
    return 2;
  }
  const std::string model = argv[1];
  // Parses argument i as a base-10 integer; text that is not a number gives 0.
  const auto num = [&](int i) { return std::strtoull(argv[i], nullptr, 10); };
  std::ifstream in(argv[2]);
  std::vector<forecast::ForecastRow> rows;
  const auto origin = *common::DateTime::from_civil({2024, 1, 1, 0, 0, 0, 0});
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream ss(line);
    std::string id, d, v;
    std::getline(ss, id, ',');
    std::getline(ss, d, ',');
    std::getline(ss, v, ',');
    // Day d maps to midnight d days after the origin, so day 31 becomes 2024-02-01.
    rows.push_back(forecast::new_forecast_row(id, *origin.checked_add_seconds(86400LL * std::stoll(d)), std::stod(v)));
  }
  auto frame = forecast::forecast_frame_with_default_metadata(std::move(rows), forecast::Frequency::Daily);
  if (!frame) {
    std::fputs(frame.error().display().c_str(), stderr);
    return 1;
  }
  const auto backend = *accelerator::resolve_backend_selection("cpu");
  // The pool has THREADS workers. Fit and predict run inside pool.run, whose result is the
  // lambda's 0 or 1 exit code.
  common::ThreadPool pool(num(8));
  const auto run = [&](auto& f) -> int {
    return pool.run([&]() -> int {
      const auto t0 = std::chrono::steady_clock::now();
      auto fitted = f.fit(*frame);
      const auto t1 = std::chrono::steady_clock::now();
      if (!fitted) {
        std::fputs(fitted.error().display().c_str(), stderr);
        return 1;
      }
      auto result = f.predict(num(7));
      const auto t2 = std::chrono::steady_clock::now();
      if (!result) {
        std::fputs(result.error().display().c_str(), stderr);
        return 1;
      }
      std::string means;
      // Joins the means with commas, with no separator before the first, in the order
      // result->predictions holds them.
      for (const auto& p : result->predictions) means += fmt::format("{}{}", means.empty() ? "" : ",", p.mean);
      fmt::print("{{\"fit_seconds\":{},\"predict_seconds\":{},\"means\":[{}]}}\n",
                 std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                 means);
      return 0;
    });
  };
  if (model == "nbeats") {
    // The positional fields take INPUT, HIDDEN and EPOCHS, plus a fixed 0.01; N-HiTS also takes
    // POOL. Any model name other than nbeats falls through to N-HiTS.
    neural::NBeatsConfig c{backend, num(3), num(4), num(5), 0.01};
    auto f = neural::new_nbeats_forecaster(c);
    if (!f) return 1;
    return run(*f);
  }
  neural::NHiTSConfig c{backend, num(3), num(4), num(5), 0.01, num(6)};
  auto f = neural::new_nhits_forecaster(c);
  if (!f) return 1;
  return run(*f);
}
