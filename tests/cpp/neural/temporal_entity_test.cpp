// The temporal entity model: checks in order, head and feature counts per
// lookback, the solver, the dense route against the host route, recursive
// forecasts and the artifact checks made before forecasting.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/pool.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/entity/temporal_entity.hpp"

namespace ostrel::neural {
namespace {

using Panel = std::vector<std::vector<double>>;

Panel simulated_panel(std::size_t t_count, std::size_t entities) {
  Panel p(t_count, std::vector<double>(entities));
  for (std::size_t t = 0; t < t_count; ++t)
    for (std::size_t e = 0; e < entities; ++e)
      p[t][e] = std::sin(0.4 * static_cast<double>(t) + static_cast<double>(e)) + 0.1 * static_cast<double>(e);
  return p;
}

std::string fit_failure(const Panel& p, std::uint64_t l, std::uint64_t h, std::optional<std::string_view> b = "cpu") {
  const auto r = deep_temporal_entity_fit(p, l, h, b);
  return r ? "ok" : r.error().display();
}

TEST(TemporalEntity, FitChecksInOrder) {
  const std::string p = "invalid argument: ";
  EXPECT_TRUE(fit_failure(Panel{}, 1, 1, "nonsense").starts_with(p + "unknown compute backend"));
  EXPECT_EQ(fit_failure(Panel{}, 1, 1), p + "panel matrix must be non-empty");
  EXPECT_EQ(fit_failure(Panel{{}}, 1, 1), p + "panel matrix must be non-empty");
  EXPECT_EQ(fit_failure(Panel{{1, 2}, {1}}, 1, 1), p + "panel rows must be finite and have the same width");
  EXPECT_EQ(fit_failure(Panel{{1, 2}, {1, NAN}}, 1, 1), p + "panel rows must be finite and have the same width");
  EXPECT_EQ(fit_failure(simulated_panel(20, 2), 0, 1), p + "lookback and horizon must be positive");
  EXPECT_EQ(fit_failure(simulated_panel(20, 2), 3, 0), p + "lookback and horizon must be positive");
  EXPECT_EQ(fit_failure(simulated_panel(4, 2), 4, 1), p + "panel history must exceed lookback");
  EXPECT_EQ(fit_failure(simulated_panel(5, 2), 3, 2), p + "panel history must exceed lookback plus horizon");
  EXPECT_EQ(fit_failure(simulated_panel(5, 2), 3, ~std::uint64_t{0}), p + "panel history must exceed lookback plus horizon");
  EXPECT_EQ(fit_failure(simulated_panel(6, 2), 3, 2), "ok");  // N = 2 windows
}

TEST(TemporalEntity, HeadsFeaturesAndFixedQueries) {
  for (auto [l, heads] : {std::pair{1u, 2u}, {4u, 4u}, {6u, 6u}, {9u, 6u}}) {
    const auto a = deep_temporal_entity_fit(simulated_panel(30, 3), l, 2, "cpu");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->attention_heads, heads);
    EXPECT_EQ(a->decoder_weights[0][0].size(), 2 * heads + 3);
    EXPECT_EQ(a->attention_queries.size(), heads);
    EXPECT_EQ(a->attention_queries[0].size(), l);
    EXPECT_EQ(a->last_window.size(), l);
  }
  // Equal lookbacks give the same queries and keys whatever the data.
  const auto x = deep_temporal_entity_fit(simulated_panel(30, 3), 4, 2, "cpu");
  const auto y = deep_temporal_entity_fit(Panel(12, std::vector<double>{5.0}), 4, 2, "cpu");
  EXPECT_EQ(x->attention_queries, y->attention_queries);
  EXPECT_EQ(x->attention_keys, y->attention_keys);
  EXPECT_EQ(y->schema_hash, deep_schema_hash("temporal_entity", 1));
  // A constant series pools to itself: features [c, c, 1, c, c, ...].
  const auto f = temporal_entity_features(Panel(4, std::vector<double>{2.5, 2.5}), 1, x->attention_queries,
                                          x->attention_keys);
  EXPECT_EQ(f[0], 2.5);
  EXPECT_EQ(f[2], 1.0);
  for (std::size_t i = 3; i < f.size(); ++i) EXPECT_NEAR(f[i], 2.5, 1e-15);
}

TEST(TemporalEntity, GaussJordanSolver) {
  const auto x = entity_gauss_jordan_solve({{0, 2, 1}, {1, 1, 0}, {3, 0, 1}}, {5, 3, 6});
  const std::vector<double> expected{1.4, 1.6, 1.8};  // 2y + z = 5, x + y = 3, 3x + z = 6
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected[i], 1e-12);
  // A singular column is skipped, not divided.
  const auto s = entity_gauss_jordan_solve({{0, 0}, {0, 1}}, {0, 2});
  EXPECT_EQ(s, (std::vector<double>{0.0, 2.0}));
}

// Decoder weights are stored, so the solver's bits are pinned: column 0 ties
// 1 against -1 (the first row wins), multipliers below 1e-12 leave their row
// alone (exactly 1e-12 is applied), and a pivot below 1e-12 skips its column.
TEST(TemporalEntity, GaussJordanExactBits) {
  const std::vector<std::vector<double>> a = {{1, 0.3, 0.7, 0.1}, {1e-12, 2, 1.0 / 3, 0.2}, {-1, 0.25, 3, 1.0 / 7}, {4e-13, 0.6, 0.2, 1.5}};
  EXPECT_EQ(entity_gauss_jordan_solve(a, {1.0 / 3, 0.5, 0.7, 0.9}),
            (std::vector<double>{0x1.424980bf0dda6p-4, 0x1.4cbabf1add23fp-3, 0x1.c690322025e86p-3,
                                 0x1.02c662af7127dp-1}));
  EXPECT_EQ(entity_gauss_jordan_solve({{1, 1e-13, 2}, {3, 2e-13, 1}, {2, -1e-13, 5}}, {0.1, 0.2, 0.3}),
            (std::vector<double>{0x1.eb851eb851eb8p-5, 0x1.47ae147ae1479p-4, 0x1.47ae147ae147cp-6}));
}

TEST(TemporalEntity, DenseRoutesMatchHostRoutes) {
  // The dense routes on the compute service's CPU backend, in f32.
  const Panel panel = simulated_panel(60, 4);
  const auto host = deep_temporal_entity_fit(panel, 5, 3, "cpu");
  ASSERT_TRUE(host);
  const auto dense = detail::temporal_entity_fit_routed(panel, 5, 3, host->backend, true);
  ASSERT_TRUE(dense) << dense.error().display();
  // The features are strongly correlated, so single decoder weights move
  // with f32 rounding; the fitted values and forecasts they give do not.
  for (std::size_t e = 0; e < 4; ++e) EXPECT_NEAR(dense->residual_scales[e], host->residual_scales[e], 1e-4);
  EXPECT_EQ(dense->intercepts, host->intercepts);
  const auto from_dense_fit = deep_temporal_entity_predict(*dense, 3);
  const auto from_host_fit = deep_temporal_entity_predict(*host, 3);
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t e = 0; e < 4; ++e)
      EXPECT_NEAR((*from_dense_fit)[t][e], (*from_host_fit)[t][e], t == 0 ? 1e-3 : 1e-2);  // recursion amplifies
  const auto host_rows = deep_temporal_entity_predict(*host, 4);
  const auto dense_rows = detail::temporal_entity_predict_routed(*host, 4, true);
  ASSERT_TRUE(host_rows && dense_rows) << dense_rows.error().display();
  for (std::size_t t = 0; t < 4; ++t)
    for (std::size_t e = 0; e < 4; ++e) EXPECT_NEAR((*dense_rows)[t][e], (*host_rows)[t][e], 1e-4);
  // Forecast gate: E x E x F = 4 * 4 * 13 = 208 stays on the CPU for any selection.
  auto metal = *host;
  metal.backend = {"metal", "metal", {"cpu", "metal"}};
  EXPECT_EQ(*deep_temporal_entity_predict(metal, 0), *deep_temporal_entity_predict(*host, 0));
  // Equal inputs give equal artifacts whatever the thread count.
  for (std::size_t threads : {1u, 3u}) {
    common::ThreadPool pool(threads);
    const auto again = pool.run([&] { return deep_temporal_entity_fit(panel, 5, 3, "cpu"); });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *host) << threads;
  }
}

TEST(TemporalEntity, RecursiveForecasts) {
  const auto a = deep_temporal_entity_fit(simulated_panel(40, 3), 4, 3, "cpu");
  ASSERT_TRUE(a);
  const auto base = deep_temporal_entity_predict(*a, 0);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 3u);
  const auto longer = deep_temporal_entity_predict(*a, 5);
  ASSERT_TRUE(longer);
  ASSERT_EQ(longer->size(), 5u);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ((*longer)[t], (*base)[t]);
  // The first step by hand: decoder of step 0 over the last window's features.
  const auto f0 = temporal_entity_features(a->last_window, 1, a->attention_queries, a->attention_keys);
  double s = 0.0;
  for (std::size_t k = 0; k < f0.size(); ++k) s += a->decoder_weights[0][1][k] * f0[k];
  EXPECT_EQ((*base)[0][1], s);
  // Step 4 (beyond H) uses the last decoder on the window that now holds steps 0..3.
  auto window = a->last_window;
  for (std::size_t t = 0; t < 4; ++t) window.push_back((*longer)[t]);
  const std::vector<std::vector<double>> recent(window.end() - 4, window.end());
  const auto f4 = temporal_entity_features(recent, 0, a->attention_queries, a->attention_keys);
  double s4 = 0.0;
  for (std::size_t k = 0; k < f4.size(); ++k) s4 += a->decoder_weights[2][0][k] * f4[k];
  EXPECT_EQ((*longer)[4][0], s4);
  // Intercepts and residual scales do not enter the forecast.
  auto changed = *a;
  changed.intercepts[0][0] = 99.0;
  changed.residual_scales[0] = -1.0;
  EXPECT_EQ(*deep_temporal_entity_predict(changed, 0), *base);
  EXPECT_GT(a->residual_scales[0], 0.0);
}

TEST(TemporalEntity, ArtifactChecksBeforeForecasting) {
  const auto a = deep_temporal_entity_fit(simulated_panel(40, 3), 4, 3, "cpu");
  ASSERT_TRUE(a);
  const std::string p = "invalid argument: ";
  auto short_window = *a;
  short_window.last_window.pop_back();
  EXPECT_EQ(deep_temporal_entity_predict(short_window, 0).error().display(),
            p + "temporal entity artifact last window does not match lookback");
  const auto shape = p + "temporal entity artifact shapes do not fit together";
  auto broken = *a;
  broken.entity_count = 4;
  EXPECT_EQ(deep_temporal_entity_predict(broken, 0).error().display(), shape);
  broken = *a;
  broken.entity_count = 0;
  EXPECT_EQ(deep_temporal_entity_predict(broken, 0).error().display(), shape);
  broken = *a;
  broken.decoder_weights.clear();
  EXPECT_EQ(deep_temporal_entity_predict(broken, 0).error().display(), shape);
  broken = *a;
  broken.decoder_weights[1].pop_back();
  EXPECT_EQ(deep_temporal_entity_predict(broken, 0).error().display(), shape);
  broken = *a;
  broken.attention_keys.pop_back();
  EXPECT_EQ(deep_temporal_entity_predict(broken, 0).error().display(), shape);
  EXPECT_EQ(deep_temporal_entity_predict(*a, std::uint64_t{1} << 62).error().display(),
            p + "temporal entity forecast would hold more than 268435456 values");

  // Text road.
  const auto text = deep_temporal_entity_fit_value("[[1,2],[2,3],[3,5],[4,4],[5,6],[6,8]]", 2, 1, "cpu");
  ASSERT_TRUE(text) << text.error().display();
  const auto rows = deep_temporal_entity_predict_value(*text, 2);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->front(), '[');
}

}  // namespace
}  // namespace ostrel::neural
