/*
 * Checks the split builders that turn coordinates, groups, panel ids and times into fold
 * manifests: spatial block CV, group CV, rolling-origin panel splits, spatio-temporal blocks and
 * buffered spatial CV. It also checks the gate that sends pairwise work to the compute service.
 * Fixed examples trace fold contents, fold ids and which validation message comes first. Seeded
 * random trials compare against independent references: a lexsort with floor cuts, an expanding
 * window per entity, and brute-force pairwise distances. The small builders dereference their
 * results unchecked, so they take only valid inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "accelerator/backend.hpp"
#include "geo/backend.hpp"
#include "geo/split/spatial_order.hpp"
#include "geo/split/splits.hpp"
#include "geo_test_util.hpp"

namespace geo = ostrel::geo;
using geo_test::error_of;
using geo_test::metadata_for;
using geo_test::Rows;

namespace {

// Dereferences the result, so x and y must be acceptable to new_coordinate_matrix.
geo::CoordinateMatrix coords_of(std::vector<double> x, std::vector<double> y) {
  return *geo::new_coordinate_matrix(std::move(x), std::move(y), std::nullopt, std::nullopt);
}

// Runs block CV with metadata for exactly c.size() rows, random seed 42 and split id my_split,
// which the manifest then reports.
geo::GeoResult<geo::SplitManifest> block(const geo::CoordinateMatrix& c, std::uint64_t k) {
  return geo::spatial_block_cv(c, k, metadata_for(c.size(), 42), "my_split");
}

// Five rows along x with 2 folds are cut at floor(1 × 5 / 2) = 2: fold 0 tests rows 0 and 1, fold
// 1 rows 2 to 4.
TEST(GeoBlockCv, SizesAndOrder) {
  auto five = block(coords_of({0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}), 2);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->split_kind, "spatial_block_cv");
  EXPECT_EQ(five->split_id, "my_split");
  EXPECT_EQ(five->random_seed, 42u);
  EXPECT_EQ(five->folds[0].test_indices, (Rows{0, 1}));
  EXPECT_EQ(five->folds[0].train_indices, (Rows{2, 3, 4}));
  EXPECT_EQ(five->folds[1].test_indices, (Rows{2, 3, 4}));

  const auto three = coords_of({0, 1, 2}, {0, 0, 0});
  EXPECT_TRUE(block(three, 3));
  // k must lie in 2..row count: 0, 1 and 4 fail on three rows, while 3 passes.
  for (std::uint64_t k : {0, 1, 4}) EXPECT_EQ(error_of(block(three, k)), "n_folds must be between 2 and row count");

  // Points (1, 5), (0, 9), (1, 2), (0, 9): order [1, 3, 2, 0]; training
  // lists keep the spatial order.
  auto m = block(coords_of({1, 0, 1, 0}, {5, 9, 2, 9}), 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->folds[0].fold_id, "block_0");
  EXPECT_EQ(m->folds[0].test_indices, (Rows{1, 3}));
  EXPECT_EQ(m->folds[0].train_indices, (Rows{2, 0}));
  EXPECT_EQ(m->folds[1].fold_id, "block_1");
  // Test lists come out ascending ({0, 2} although the spatial order is 2, 0), while training
  // lists keep the spatial order.
  EXPECT_EQ(m->folds[1].test_indices, (Rows{0, 2}));
  EXPECT_EQ(m->folds[1].train_indices, (Rows{1, 3}));

  // -0.0 sorts before +0.0 (row 1 first although ties would keep row order).
  EXPECT_EQ(geo::spatial_order(coords_of({0.0, -0.0}, {1, 1})), (Rows{1, 0}));
  // A blank split id is refused by the manifest step.
  EXPECT_EQ(error_of(geo::spatial_block_cv(three, 2, metadata_for(3), " ")),
            "split manifests require ids and at least one fold");
}

// Against an independent reference: lexsort by (x, y) and floor cuts.
TEST(GeoBlockCv, MatchesLexsortAndFloorCuts) {
  std::mt19937_64 rng(7);
  // Coarse values produce many ties, which the reference breaks by row index; k ranges over 2..n.
  std::uniform_int_distribution<int> coarse(0, 5);  // many ties
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 2 + rng() % 40;
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = coarse(rng) - 2.5;
      y[i] = coarse(rng);
    }
    const std::uint64_t k = 2 + rng() % (n - 1);
    auto m = block(coords_of(x, y), k);
    ASSERT_TRUE(m);
    Rows order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) {
      return std::tie(x[a], y[a], a) < std::tie(x[b], y[b], b);
    });
    for (std::uint64_t d = 0; d < k; ++d) {
      // Fold d tests positions floor(d·n/k) up to floor((d+1)·n/k). For example, n = 7 and k = 3
      // give cuts 0, 2, 4, 7.
      const std::size_t s = d * n / k, e = (d + 1) * n / k;
      Rows test(order.begin() + s, order.begin() + e);
      std::sort(test.begin(), test.end());
      // Training is the spatial order with the test slice removed, left unsorted.
      Rows train(order.begin(), order.begin() + s);
      train.insert(train.end(), order.begin() + e, order.end());
      EXPECT_EQ(m->folds[d].test_indices, test);
      EXPECT_EQ(m->folds[d].train_indices, train);
    }
  }
}

// The distinct groups in byte order are a, b, c, with ranks 0, 1, 2, and rank mod 2 picks the
// fold. a and c test in fold 0 (rows 1, 2, 3), b in fold 1 (row 0).
TEST(GeoGroupCv, RankModuloFolds) {
  auto m = geo::group_spatial_cv({"b", "a", "c", "a"}, 2, metadata_for(4), "g");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->split_kind, "group_spatial_cv");
  EXPECT_EQ(m->folds[0].fold_id, "group_0");
  EXPECT_EQ(m->folds[0].test_indices, (Rows{1, 2, 3}));
  EXPECT_EQ(m->folds[0].train_indices, (Rows{0}));
  EXPECT_EQ(m->folds[1].test_indices, (Rows{0}));
  EXPECT_EQ(m->folds[1].train_indices, (Rows{1, 2, 3}));

  // The groups length must equal the metadata row count. Folds must be at least 2 and at most the
  // number of distinct groups, so no groups and a single fold fail alike.
  EXPECT_EQ(error_of(geo::group_spatial_cv({"a", "b"}, 2, metadata_for(3), "g")),
            "groups length must match row_count");
  EXPECT_EQ(error_of(geo::group_spatial_cv({"a", "b", "c"}, 4, metadata_for(3), "g")),
            "n_folds must fit the number of groups");
  EXPECT_EQ(error_of(geo::group_spatial_cv({}, 2, metadata_for(0), "g")), "n_folds must fit the number of groups");
  EXPECT_EQ(error_of(geo::group_spatial_cv({"a", "a"}, 1, metadata_for(2), "g")),
            "n_folds must fit the number of groups");
  // Byte order: "A" < "Z" < "a", and a proper prefix first.
  auto bytes = geo::group_spatial_cv({"a", "Z", "A", "ab"}, 4, metadata_for(4), "g");
  ASSERT_TRUE(bytes);
  // Each group gets its own fold in rank order: A is row 2, Z row 1, a row 0, ab row 3.
  EXPECT_EQ(bytes->folds[0].test_indices, (Rows{2}));
  EXPECT_EQ(bytes->folds[1].test_indices, (Rows{1}));
  EXPECT_EQ(bytes->folds[2].test_indices, (Rows{0}));
  EXPECT_EQ(bytes->folds[3].test_indices, (Rows{3}));
}

// Dereferences the result, so the ids must be acceptable to new_panel_index.
geo::PanelIndex panel_of(std::vector<std::string> ids) { return *geo::new_panel_index(std::move(ids), std::nullopt); }

// After the panel come min_train 3, horizon 2 and step 2. B, the shorter entity, has 7 rows, so
// origins 3 and 5 fit (5 + 2 = 7) and origin 7 would not. At origin 5 each entity trains on its
// positions 0 to 4 and tests positions 5 and 6.
TEST(GeoRollingPanel, OriginsFromTheShortestEntity) {
  std::vector<std::string> ids(10, "A");
  ids.insert(ids.end(), 7, "B");
  auto m = geo::rolling_origin_panel_split(panel_of(ids), 3, 2, 2, metadata_for(17), "r");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->split_kind, "rolling_origin_panel_split");
  ASSERT_EQ(m->folds.size(), 2u);
  EXPECT_EQ(m->folds[0].fold_id, "origin_3");
  EXPECT_EQ(m->folds[1].fold_id, "origin_5");
  EXPECT_EQ(m->folds[1].train_indices, (Rows{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}));
  EXPECT_EQ(m->folds[1].test_indices, (Rows{5, 6, 15, 16}));

  // Three rows with min_train 2 and horizon 1 fit one origin exactly, and step 5 leaves room for
  // no second.
  auto exact = geo::rolling_origin_panel_split(panel_of({"A", "A", "A"}), 2, 1, 5, metadata_for(3), "r");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->folds.size(), 1u);

  // Interleaved entities: lists ascend and mix both.
  auto mixed = geo::rolling_origin_panel_split(panel_of({"A", "B", "A", "B", "A", "B"}), 2, 1, 1, metadata_for(6), "r");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->folds[0].train_indices, (Rows{0, 1, 2, 3}));
  EXPECT_EQ(mixed->folds[0].test_indices, (Rows{4, 5}));

  // Any zero size, or metadata for 4 rows on a 3-row panel, gives the size message. A window past
  // the panel gives the horizon message, even when UINT64_MAX plus the horizon would wrap.
  const auto p = panel_of({"A", "A", "A"});
  for (auto [m0, h, s] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, 0}})
    EXPECT_EQ(error_of(geo::rolling_origin_panel_split(p, m0, h, s, metadata_for(3), "r")),
              "invalid rolling panel split sizes");
  EXPECT_EQ(error_of(geo::rolling_origin_panel_split(p, 1, 1, 1, metadata_for(4), "r")),
            "invalid rolling panel split sizes");
  EXPECT_EQ(error_of(geo::rolling_origin_panel_split(p, 2, 2, 1, metadata_for(3), "r")),
            "not enough panel rows for requested horizon");
  EXPECT_EQ(error_of(geo::rolling_origin_panel_split(p, UINT64_MAX, 2, 1, metadata_for(3), "r")),
            "not enough panel rows for requested horizon");
}

// Equal-length entities with step = horizon against the expanding-window
// rule of a time-series split with test_size = horizon, per entity.
TEST(GeoRollingPanel, MatchesExpandingWindowPerEntity) {
  const std::size_t len = 11, horizon = 3, min_train = 2;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3 * len; ++i) ids.push_back(std::string(1, char('A' + i % 3)));
  auto m = geo::rolling_origin_panel_split(panel_of(ids), min_train, horizon, horizon, metadata_for(ids.size()), "r");
  ASSERT_TRUE(m);
  // Three entities of 11 rows each are cycled A, B, C, so row i sits at position i / 3. That gives
  // (11 - 2 - 3) / 3 + 1 = 3 folds, with origins 2, 5 and 8; the last ends exactly at 11.
  const std::size_t folds = (len - min_train - horizon) / horizon + 1;
  ASSERT_EQ(m->folds.size(), folds);
  for (std::size_t f = 0; f < folds; ++f) {
    // The last fold ends at the last row whose window fits; earlier ones step back by horizon.
    const std::size_t origin = min_train + f * horizon;
    Rows train, test;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::size_t place = i / 3;
      if (place < origin) train.push_back(i);
      else if (place < origin + horizon) test.push_back(i);
    }
    EXPECT_EQ(m->folds[f].train_indices, train);
    EXPECT_EQ(m->folds[f].test_indices, test);
  }
}

// Parses the texts with both optional arguments empty and dereferences the result.
geo::TimeIndex times_of(std::vector<std::string> texts) {
  return *geo::new_time_index(texts, std::nullopt, std::nullopt);
}

// After the time index come n_folds, the training window size and the test window size in rows.
// The two windows must fit within the row count, and that count must match the metadata.
TEST(GeoSpatioTemporal, WindowsCrossedWithBlocks) {
  const auto c = coords_of({0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0});
  const auto t = times_of({"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"});
  // Block 0 holds rows 0-2, the whole training window: both lists empty.
  EXPECT_EQ(error_of(geo::spatial_temporal_blocked_split(c, t, 2, 3, 3, metadata_for(6), "st")), "invalid split fold");
  EXPECT_EQ(error_of(geo::spatial_temporal_blocked_split(c, t, 2, 4, 3, metadata_for(6), "st")),
            "coordinate, time, and temporal split sizes are inconsistent");
  EXPECT_EQ(error_of(geo::spatial_temporal_blocked_split(c, t, 1, 2, 2, metadata_for(6), "st")),
            "n_folds must be between 2 and row count");
  EXPECT_EQ(error_of(geo::spatial_temporal_blocked_split(c, t, 2, 2, 2, metadata_for(5), "st")),
            "coordinate, time, and temporal split sizes are inconsistent");
  // 1 + UINT64_MAX would wrap to 0, yet the sizes are still refused.
  EXPECT_EQ(error_of(geo::spatial_temporal_blocked_split(c, t, 2, 1, UINT64_MAX, metadata_for(6), "st")),
            "coordinate, time, and temporal split sizes are inconsistent");
  // A zero test window passes the size check but still yields an invalid fold.
  EXPECT_EQ(error_of(geo::spatial_temporal_blocked_split(c, t, 2, 2, 0, metadata_for(6), "st")),
            "invalid split fold");

  // Blocks {0, 1, 2} and {3, 4, 5}; times reversed, so the training window
  // is {5, 4} and the test window {3, 2}: block 1 has no training row left.
  const auto late_first = times_of({"2024-01-06", "2024-01-05", "2024-01-04", "2024-01-03", "2024-01-02", "2024-01-01"});
  EXPECT_EQ(error_of(geo::spatial_temporal_blocked_split(c, late_first, 2, 2, 2, metadata_for(6), "st")),
            "invalid split fold");

  const auto c2 = coords_of({0, 5, 1, 4, 2, 3}, {0, 0, 0, 0, 0, 0});  // blocks {0, 2, 4} and {1, 3, 5}
  // The two earliest times are rows 0 and 1, the training window, and the next two are rows 2 and
  // 3, the test window. Fold 0 trains on the training window minus its block, {1}, and tests the
  // block's share of the test window, {2}. Fold 1 likewise gives {0} and {3}.
  auto ok = geo::spatial_temporal_blocked_split(c2, t, 2, 2, 2, metadata_for(6), "st");
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(ok->split_kind, "spatial_temporal_blocked_split");
  EXPECT_EQ(ok->folds[0].fold_id, "block_0");
  EXPECT_EQ(ok->folds[0].train_indices, (Rows{1}));
  EXPECT_EQ(ok->folds[0].test_indices, (Rows{2}));
  EXPECT_EQ(ok->folds[1].train_indices, (Rows{0}));
  EXPECT_EQ(ok->folds[1].test_indices, (Rows{3}));

  // Rows 1 and 2 share a timestamp at the window edge; row order puts row 1
  // in training. Blocks {0, 2} and {1, 3}. Breaking the tie the other way
  // would leave block_0 without a training row.
  const auto tie = times_of({"2024-01-01", "2024-01-02", "2024-01-02", "2024-01-03"});
  auto tied = geo::spatial_temporal_blocked_split(coords_of({0, 8, 1, 9}, {0, 0, 0, 0}), tie, 2, 2, 2,
                                                  metadata_for(4), "st");
  ASSERT_TRUE(tied) << error_of(tied);
  EXPECT_EQ(tied->folds[0].train_indices, (Rows{1}));
  EXPECT_EQ(tied->folds[0].test_indices, (Rows{2}));
  EXPECT_EQ(tied->folds[1].train_indices, (Rows{0}));
  EXPECT_EQ(tied->folds[1].test_indices, (Rows{3}));
}

// ---- buffered split ----

geo::GeoResult<geo::SplitManifest> buffered(const geo::CoordinateMatrix& c, std::uint64_t k, double buffer,
                                            std::string backend = "cpu") {
  // Runs buffered CV with metadata for c.size() rows and split id b; the backend defaults to cpu.
  return geo::buffered_spatial_cv(c, k, metadata_for(c.size()), "b", backend, buffer);
}

// Four points one apart with 2 folds give blocks {0, 1} and {2, 3}. With buffer 1, row 2 lies
// exactly 1 from test row 1 and is dropped, while row 3 at distance 2 stays. Fold 1 likewise keeps
// only row 0.
TEST(GeoBufferedCv, LineExampleAndChecks) {
  const auto line = coords_of({0, 1, 2, 3}, {0, 0, 0, 0});
  auto m = buffered(line, 2, 1.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->split_kind, "buffered_spatial_cv");
  EXPECT_EQ(m->folds[0].test_indices, (Rows{0, 1}));
  EXPECT_EQ(m->folds[0].train_indices, (Rows{3}));
  EXPECT_EQ(m->folds[1].test_indices, (Rows{2, 3}));
  EXPECT_EQ(m->folds[1].train_indices, (Rows{0}));
  // Strictly farther than the buffer, by the smallest margin, is kept.
  auto just = buffered(line, 2, std::nextafter(1.0, 0.0));
  EXPECT_EQ(just->folds[0].train_indices, (Rows{2, 3}));

  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(error_of(buffered(line, 2, bad)), "buffer_distance must be finite and non-negative");
  EXPECT_TRUE(buffered(line, 2, -0.0));
  // Buffer 10 removes every training row, which makes the fold invalid.
  EXPECT_EQ(error_of(buffered(line, 2, 10.0)), "invalid split fold");
  // The fold count is checked before the backend name.
  EXPECT_EQ(error_of(buffered(line, 1, 0.0, "nonsense")), "n_folds must be between 2 and row count");
  EXPECT_EQ(error_of(buffered(line, 2, 0.0, "nonsense")),
            "unknown compute backend nonsense; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");

  // Buffer 0 removes only training rows at a test row's exact position.
  auto zero = buffered(coords_of({0, 0, 1, 1}, {0, 0, 0, 0}), 2, 0.0);
  ASSERT_TRUE(zero) << error_of(zero);
  auto same = buffered(coords_of({0, 1, 1, 2}, {0, 0, 0, 0}), 2, 0.0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->folds[0].train_indices, (Rows{3}));  // row 2 sits on test row 1
}

// Brute force over every (training, test) pair, as a full distance matrix would.
std::vector<Rows> reference_buffer(const geo::CoordinateMatrix& c, const std::vector<geo::SplitFold>& folds,
                                   double buffer) {
  std::vector<Rows> out;
  for (const auto& f : folds) {
    Rows kept;
    for (auto t : f.train_indices) {
      bool near = false;
      for (auto s : f.test_indices) {
        const double dx = c.x[t] - c.x[s], dy = c.y[t] - c.y[s];
        if (std::sqrt(dx * dx + dy * dy) <= buffer) near = true;
      }
      if (!near) kept.push_back(t);
    }
    out.push_back(kept);
  }
  return out;
}

TEST(GeoBufferedCv, CpuPathMatchesBruteForce) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Trials cycle three layouts. The first snaps points to multiples of 1/8 with buffer 0.25, so
  // some distances equal the buffer exactly. The second uses coordinates near 1e-160 with buffer
  // 1e-161. The third spreads x to 1e5 against y in [-1, 1] with buffer 1250. Each trial starts
  // from block CV folds, which buffer_folds_on_cpu edits in place.
  for (int trial = 0; trial < 12; ++trial) {
    const std::size_t n = 50 + rng() % 400;
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Grid-snapped points give exact ties at the buffer; tiny ones probe underflow.
      x[i] = trial % 3 == 0 ? std::round(u(rng) * 8) / 8 : trial % 3 == 1 ? u(rng) * 1e-160 : u(rng) * 1e5;
      y[i] = trial % 3 == 0 ? std::round(u(rng) * 8) / 8 : trial % 3 == 1 ? u(rng) * 1e-160 : u(rng);
    }
    const auto c = coords_of(x, y);
    const double buffer = trial % 3 == 0 ? 0.25 : trial % 3 == 1 ? 1e-161 : 0.05 * 1e5 / 4;
    const std::uint64_t k = 2 + trial % 5;
    auto plain = block(c, k);
    auto expected = reference_buffer(c, plain->folds, buffer);
    auto folds = plain->folds;
    geo::buffer_folds_on_cpu(c, folds, buffer);
    for (std::size_t f = 0; f < k; ++f) EXPECT_EQ(folds[f].train_indices, expected[f]) << trial << " fold " << f;
  }
}

// The service path prepares centred 32-bit rows for the pairwise kernel; run
// it through the service's CPU kernel. Projected coordinates at 5e6 m with
// metre spacing: uncentred f32 would not tell 1 m from 0.
TEST(GeoBufferedCv, ServicePathOnCentredRows) {
  std::vector<double> x, y;
  // Builds a 15 by 10 grid with 1 m steps. Buffer 1.5 takes in diagonal neighbours at about 1.414
  // m but not rows 2 m away.
  for (int i = 0; i < 150; ++i) {
    x.push_back(500000.0 + (i % 15) * 1.0);
    y.push_back(5000000.0 + (i / 15) * 1.0);
  }
  const auto c = coords_of(x, y);
  auto plain = block(c, 3);
  ASSERT_TRUE(plain);
  auto cpu = plain->folds;
  geo::buffer_folds_on_cpu(c, cpu, 1.5);
  auto service = plain->folds;
  // The selection for cpu and pairwise distances is dereferenced and handed to the service path.
  const auto selection = *ostrel::accelerator::select_backend_for_operation(
      "cpu", ostrel::accelerator::AcceleratorOperation::PairwiseDistance);
  ASSERT_TRUE(geo::buffer_folds_on_service(selection, c, service, 1.5));
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(service[f].train_indices, cpu[f].train_indices) << f;
    // Each fold must lose training rows, so agreement with the CPU path is not vacuous.
    EXPECT_LT(service[f].train_indices.size(), plain->folds[f].train_indices.size());
  }
}

// The service path is the compute service's gate over a x b with the
// caller's minimum; an overflowing product reaches any minimum.
TEST(GeoServicePath, GateOverTheProduct) {
  const ostrel::accelerator::BackendSelection gpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
  const ostrel::accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
  struct Case {
    const ostrel::accelerator::BackendSelection* selection;
    std::uint64_t a, b, minimum;
    bool service;
  };
  const Case cases[] = {
      {&gpu, 128, 127, 16384, false}, {&gpu, 128, 128, 16384, true},       {&gpu, 1023, 1, 1024, false},
      {&gpu, 1024, 1, 1024, true},    {&gpu, UINT64_MAX, 2, 16384, true}, {&cpu, UINT64_MAX, 2, 16384, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(geo::takes_service_path(*c.selection, c.a, c.b, c.minimum), c.service)
        << c.selection->selected << " " << c.a << " x " << c.b << " / " << c.minimum;
}

}  // namespace
