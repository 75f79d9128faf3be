// Driver of bench/market_files_bench.py: the market structure forecaster's
// file and text on a seeded fitted record of the shapes a fit produces.
//
//   gen LANES DAYS SEED OUT     writes OUT.json (save) and OUT.txt (to_json)
//   bench LANES DAYS ROUNDS DIR prints the minimum over ROUNDS of the seconds
//                               of "save", "load", "to_json" and "from_json"
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "graph_st/market/model_file.hpp"

namespace {

namespace gs = ostrel::graph_st;

// A 64-bit linear congruential generator whose state wraps modulo 2^64, so a given seed always
// yields the same draws and the gen and bench modes rebuild identical records from the same seed.
struct Lcg {
  std::uint64_t s;
  // Advances the state first, then keeps its top 53 bits (s >> 11) and divides by 2^53, so each
  // draw lies in [0, 1).
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Centres each draw on zero, so values fall in [-scale/2, scale/2); for example, scale 0.4 gives
// numbers in [-0.2, 0.2).
std::vector<double> values(std::size_t n, Lcg& rng, double scale) {
  std::vector<double> v(n);
  for (double& x : v) x = (rng.next() - 0.5) * scale;
  return v;
}

// Roughly what a fit of LANES lanes over DAYS daily steps stores: logs of
// prices around 7, about 15 % of cells missing, eight relationships a lane,
// 16-wide embeddings, two calendar features and three quantile heads.
gs::MarketStructureForecaster market(std::size_t lanes, std::size_t days, std::uint64_t seed) {
  using K = gs::MarketRelationshipKind;
  // Every field below consumes draws in a fixed order, so moving or adding a draw changes the
  // whole record produced for a seed.
  Lcg rng{seed};
  gs::MarketStructureForecaster m;
  for (std::size_t l = 0; l < lanes; ++l) {
    m.lane_ids.push_back(fmt::format("lane-{:04}", l));
    // Origin and destination ids repeat modulo 97 and 89, so lanes share endpoints; lane 100 gets
    // o3 and d11.
    m.origin_ids.push_back(fmt::format("o{}", l % 97));
    m.destination_ids.push_back(fmt::format("d{}", l % 89));
    m.coordinates.push_back({rng.next() * 10, rng.next() * 50, rng.next() * 10, rng.next() * 50});
    m.hierarchy_groups.push_back({fmt::format("region-{}", l % 12), "all"});
  }
  // Timestamps are consecutive integers starting at 19000, one per day.
  for (std::size_t t = 0; t < days; ++t) m.timestamps.push_back(static_cast<std::int64_t>(19000 + t));
  m.frequency = "daily";
  for (std::size_t l = 0; l < lanes; ++l) {
    std::vector<gs::MarketRelationship> lane;
    // Each lane gets eight partners at (l + 1 + 37k) mod lanes; with 100 lanes, lane 0 links to 1,
    // 38, 75, 12, 49, 86, 23 and 60. Each partner gets a strength in [0, 0.125) and seven values,
    // and odd k use shared_origin where even k use residual_correlation.
    for (std::size_t k = 0; k < 8; ++k)
      lane.push_back({m.lane_ids[l], m.lane_ids[(l + 1 + k * 37) % lanes], rng.next() / 8, values(7, rng, 0.4),
                      {k % 2 ? K::shared_origin : K::residual_correlation, K::neural_kernel}});
    m.relationships.push_back(std::move(lane));
  }
  m.target_names = {"rate", "volume"};
  m.primary_means = values(lanes, rng, 2.0);
  m.secondary_means = values(lanes, rng, 2.0);
  m.primary_scales = values(lanes, rng, 0.5);
  m.primary_interval_radii = values(lanes, rng, 0.5);
  m.interval_calibration_multiplier = 1.0 + rng.next();
  m.secondary_scales = values(lanes, rng, 0.5);
  for (int d = 0; d < 7; ++d) {
    m.weekly_primary.push_back(values(lanes, rng, 0.1));
    m.weekly_secondary.push_back(values(lanes, rng, 0.1));
  }
  m.primary_calendar_weights = values(2, rng, 0.1);
  m.secondary_calendar_weights = values(2, rng, 0.1);
  for (std::size_t t = 0; t < days; ++t) {
    std::vector<double> p(lanes), s(lanes);
    std::vector<bool> o(lanes);
    for (std::size_t l = 0; l < lanes; ++l) {
      // About 85 % of cells are observed. An observed primary is the log of a price in [800,
      // 2400), about 6.7 to 7.8, while an unobserved one stays 0.0. Secondary is log1p of a whole
      // count 0 to 39.
      o[l] = rng.next() > 0.15;
      p[l] = o[l] ? std::log(800.0 + 1600.0 * rng.next()) : 0.0;
      s[l] = std::log1p(std::floor(40.0 * rng.next()));
    }
    m.primary_history.push_back(std::move(p));
    m.primary_observed.push_back(std::move(o));
    m.secondary_history.push_back(std::move(s));
  }
  m.calendar_width = 2;
  m.last_calendar = {1.0, 0.0};
  m.mix_coefficients = values(lanes, rng, 0.2);
  m.cross_target_couplings = values(lanes, rng, 0.04);
  m.last_mix = values(lanes, rng, 1.0);
  for (std::size_t l = 0; l < lanes; ++l) {
    std::vector<float> e(16);
    for (float& x : e) x = static_cast<float>(rng.next() - 0.5);
    m.neural_embeddings.push_back(std::move(e));
  }
  // The 2 matches calendar_width and the 16 matches the embedding length set above.
  const std::size_t width = 6 + 2 + 16;
  m.joint_heads = gs::JointMarketHeads{values(width, rng, 0.1), values(width, rng, 0.1),
                                       {values(width, rng, 0.1), values(width, rng, 0.1), values(width, rng, 0.1)},
                                       {values(width, rng, 0.1), values(width, rng, 0.1), values(width, rng, 0.1)}};
  // These calibration values are fixed rather than drawn, so they are the same for every seed.
  m.expert_shift_calibration = gs::ExpertShiftCalibration{std::array<double, 3>{1.5, 0.5, 0.1}, std::nullopt,
                                                          std::array<double, 3>{0.2, 0.3, 0.0}};
  m.expert_labels = {{m.lane_ids[0], m.timestamps[3], gs::ShiftMode::market, "v1"}};
  return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Both modes take exactly five arguments; otherwise the program exits with code 2 after printing
// usage.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 6 || (mode != "gen" && mode != "bench")) {
    std::fprintf(stderr, "usage: market_files_driver gen LANES DAYS SEED OUT | bench LANES DAYS ROUNDS DIR\n");
    return 2;
  }
  // strtoull returns 0 for text it cannot convert, so a bad LANES or DAYS becomes 0.
  const std::size_t lanes = std::strtoull(argv[2], nullptr, 10), days = std::strtoull(argv[3], nullptr, 10);
  if (mode == "gen") {
    const std::string out = argv[5];
    const auto m = market(lanes, days, std::strtoull(argv[4], nullptr, 10));
    if (auto ok = gs::save_market_structure(m, out + ".json"); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().display().c_str());
      return 1;
    }
    // OUT.txt holds the to_json text of the same record, so it can be compared with OUT.json.
    std::ofstream(out + ".txt", std::ios::binary) << *gs::market_structure_to_json(m);
    return 0;
  }
  const int rounds = std::atoi(argv[4]);
  const std::string path = std::string(argv[5]) + "/market_bench_model.json";
  // Bench always uses seed 7, and each round rewrites the same file in DIR, so every round times
  // identical work.
  const auto m = market(lanes, days, 7);
  // Each timer starts at 1e300 so the first round sets it; with ROUNDS of 0 or less these start
  // values are what gets printed.
  double save = 1e300, load = 1e300, to = 1e300, from = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (!gs::save_market_structure(m, path)) return 1;
    save = std::min(save, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto back = gs::load_market_structure(path);
    // The load time is recorded before its result is checked; any failed step exits with code 1.
    load = std::min(load, seconds_since(t0));
    if (!back) return 1;
    t0 = std::chrono::steady_clock::now();
    auto text = gs::market_structure_to_json(m);
    to = std::min(to, seconds_since(t0));
    if (!text) return 1;
    t0 = std::chrono::steady_clock::now();
    auto again = gs::market_structure_from_json(*text);
    from = std::min(from, seconds_since(t0));
    // The round trip is checked only by its lane count.
    if (!again || again->lane_ids.size() != lanes) return 1;
  }
  std::printf("save %.6f\nload %.6f\nto_json %.6f\nfrom_json %.6f\n", save, load, to, from);
  return 0;
}
