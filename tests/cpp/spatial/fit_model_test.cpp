/*
 * Exercises fitting, predicting and saving spatial regression models end to end. Two helpers wrap
 * fit_spatial_regression: fit returns the model and records a failure as a test error, while
 * fit_error returns only the refusal text. The fitting tests simulate data on sreg_test rook
 * lattices and check recovered parameters against identities recomputed with spatial_lag_vector
 * and spatial_lag_rows on the CPU backend. The file tests then push saved or edited JSON through
 * save, load, read and validate, checking which texts load and which message each refusal carries.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "regression_test_util.hpp"

namespace sp = ostrel::spatial;
using sp::SpatialModelKind;

namespace {

using D = std::vector<double>;

// On failure this records the display text and returns a default-constructed model, so the caller
// keeps running and its later expectations fail on the empty values.
sp::SpatialRegressionModel fit(SpatialModelKind kind, const sreg_test::LagData& d, const sp::SpatialWeights& w) {
  auto m = sp::fit_spatial_regression(kind, d.x, d.y, w, std::nullopt);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *m : sp::SpatialRegressionModel{};
}

// Returns an empty string on success, so refusals can be compared by text alone. The optional
// backend name is passed straight through to the fitter.
std::string fit_error(SpatialModelKind kind, sp::Rows x, D y, const sp::SpatialWeights& w,
                      std::optional<std::string> backend = std::nullopt) {
  auto m = sp::fit_spatial_regression(kind, std::move(x), std::move(y), w, backend);
  return m ? "" : m.error().display();
}

TEST(SpatialFit, LagRecoversTheModelAndItsIdentities) {
  // A 12 x 12 lattice gives the 144 rows that n_samples must report below.
  auto w = sreg_test::rook_lattice(12);
  // 0.5 is the true rho and {2, -1} the true slopes checked below. The 0.1 and 0.15 tolerances
  // leave room for sampling noise.
  auto d = sreg_test::simulate_lag(w, 0.5, 1.0, {2.0, -1.0});
  auto m = fit(SpatialModelKind::SpatialLag, d, w);
  ASSERT_TRUE(m.rho);
  EXPECT_NEAR(*m.rho, 0.5, 0.1);
  EXPECT_NEAR(m.coefficients[0], 2.0, 0.15);
  EXPECT_NEAR(m.coefficients[1], -1.0, 0.15);
  EXPECT_TRUE(m.durbin_coefficients.empty());
  EXPECT_FALSE(m.lambda);
  EXPECT_EQ(m.backend.selected, "cpu");
  // fitted = intercept + X beta + rho W y; residuals = y - fitted.
  sp::BackendSelection cpu = sp::cpu_backend_selection();
  auto wy = *sp::spatial_lag_vector(w, d.y, cpu);
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const double f = m.intercept + d.x[i][0] * m.coefficients[0] + d.x[i][1] * m.coefficients[1] + *m.rho * wy[i];
    EXPECT_NEAR(m.fitted_values[i], f, 1e-9);
    // Compared exactly, so the stored residuals must be y minus the stored fitted values, not a
    // separate recomputation.
    EXPECT_EQ(m.residuals[i], d.y[i] - m.fitted_values[i]);
  }
  // Row-standardised weights without isolated rows: total effect = beta / (1 - rho).
  const auto& g = m.diagnostics;
  for (std::size_t j = 0; j < 2; ++j) {
    // For example, with rho near 0.5 and beta near 2, the total effect is about 2 / 0.5 = 4.
    EXPECT_NEAR((*g.total_effects)[j], m.coefficients[j] / (1.0 - *m.rho), 1e-8);
    // The 1e-15 tolerance only holds if indirect effects are derived as total minus direct.
    EXPECT_NEAR((*g.indirect_effects)[j], (*g.total_effects)[j] - (*g.direct_effects)[j], 1e-15);
  }
  EXPECT_EQ(*g.aic, 10.0 - 2.0 * *g.log_likelihood);  // p = 2 + 2 coefficients + rho
  EXPECT_EQ(g.n_samples, 144u);
  EXPECT_EQ(g.n_features, 2u);
  EXPECT_EQ(g.rho, m.rho);
  EXPECT_TRUE(g.isolated_rows.empty());
  // Predicting the training rows solves (I - rho W) y = X beta + intercept.
  auto p = *sp::predict_spatial_regression(m, d.x, w);
  D mean(d.y.size());
  for (std::size_t i = 0; i < mean.size(); ++i)
    mean[i] = m.intercept + d.x[i][0] * m.coefficients[0] + d.x[i][1] * m.coefficients[1];
  for (std::size_t i = 0; i < mean.size(); ++i) {
    double lhs = p[i];
    // Subtracts rho times row i of W applied to p, walking that row's CSR entries, which leaves
    // row i of (I - rho W) p.
    for (std::uint64_t k = w.csr.indptr[i]; k < w.csr.indptr[i + 1]; ++k) lhs -= *m.rho * w.csr.data[k] * p[w.csr.indices[k]];
    EXPECT_NEAR(lhs, mean[i], 1e-10);
  }
}

TEST(SpatialFit, ErrorDurbinAndTwoStageShapes) {
  auto w = sreg_test::rook_lattice(10);
  // Three regressors, so the Durbin fit below gains three W X coefficients.
  auto d = sreg_test::simulate_lag(w, 0.4, -0.5, {1.5, 0.5, -2.0});
  auto err = fit(SpatialModelKind::SpatialError, d, w);
  EXPECT_TRUE(err.lambda);
  EXPECT_FALSE(err.rho);
  // An error model has no lag on y, so no direct, indirect or total effects are reported.
  EXPECT_FALSE(err.diagnostics.direct_effects);
  EXPECT_EQ(err.diagnostics.lambda, err.lambda);
  // The stored residuals are the innovations u - lambda W u.
  sp::BackendSelection cpu = sp::cpu_backend_selection();
  D u(d.y.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    // u is y minus the fitted mean intercept + X beta, the correlated error before the lambda
    // filter.
    u[i] = d.y[i] - err.intercept;
    for (std::size_t j = 0; j < 3; ++j) u[i] -= d.x[i][j] * err.coefficients[j];
  }
  auto wu = *sp::spatial_lag_vector(w, u, cpu);
  for (std::size_t i = 0; i < u.size(); ++i) EXPECT_NEAR(err.residuals[i], u[i] - *err.lambda * wu[i], 1e-9);

  auto durbin = fit(SpatialModelKind::SpatialDurbin, d, w);
  EXPECT_EQ(durbin.durbin_coefficients.size(), 3u);
  auto lag = fit(SpatialModelKind::SpatialLag, d, w);
  // Three more parameters: the aic differs by 6 plus twice the likelihood gain.
  EXPECT_NEAR(*durbin.diagnostics.aic - *lag.diagnostics.aic,
              6.0 - 2.0 * (*durbin.diagnostics.log_likelihood - *lag.diagnostics.log_likelihood), 1e-9);
  // With rho = 0 a Durbin prediction is intercept + X beta + (W X) theta.
  auto zero = durbin;
  // With rho set to zero, no spatial system is left to solve, so the prediction is just the mean
  // plus the lagged regressors.
  zero.rho = 0.0;
  auto wx = *sp::spatial_lag_rows(w, d.x, cpu);
  auto p = *sp::predict_spatial_regression(zero, d.x, w);
  for (std::size_t i = 0; i < p.size(); ++i) {
    double e = zero.intercept;
    for (std::size_t j = 0; j < 3; ++j) e += d.x[i][j] * zero.coefficients[j] + wx[i][j] * zero.durbin_coefficients[j];
    EXPECT_NEAR(p[i], e, 1e-12);
  }

  auto tsls = fit(SpatialModelKind::SpatialTwoStageLeastSquares, d, w);
  EXPECT_TRUE(tsls.rho);
  EXPECT_NEAR(*tsls.rho, 0.4, 0.15);
  // Two-stage least squares has no likelihood, so neither log likelihood nor aic is set, yet
  // effects are still derived from its rho.
  EXPECT_FALSE(tsls.diagnostics.log_likelihood);
  EXPECT_FALSE(tsls.diagnostics.aic);
  EXPECT_TRUE(tsls.diagnostics.total_effects);
  // The validator must accept a model whose likelihood fields are null.
  EXPECT_TRUE(sp::validate_spatial_regression_model(tsls));
}

TEST(SpatialFit, RefusalsInOrder) {
  auto w4 = sreg_test::rook_lattice(2);
  // The size is right for four rows, but there are no entries, so there is no positive weight.
  auto empty = *sp::new_spatial_weights(4, 4, {}, {}, {}, true);
  const sp::Rows x4{{1, 0}, {0, 1}, {1, 1}, {2, 0}};
  using K = SpatialModelKind;
  struct Case {
    K kind;
    sp::Rows x;
    D y;
    const sp::SpatialWeights* w;
    std::string message;
  };
  // Each input breaks the first check it reaches. Rows four and five show that finiteness of X is
  // tested before rectangularity, and the y/X row mismatch is reported before the weights
  // mismatch. The SpatialLag case with x4 counts 1 intercept + 2 slopes + rho = 4 parameters,
  // equal to its 4 rows. With empty weights, the two-stage fit is not stopped by the
  // positive-weight rule but by its solver, because W X is then all zero.
  const Case cases[] = {
      {K::SpatialLag, {}, {}, &w4, "y must contain at least one row"},
      {K::SpatialLag, {{1}, {2}, {3}}, {1, 2, 3, 4}, &w4, "X and y must contain the same number of rows"},
      {K::SpatialLag, {{1}, {2}, {3}}, {1, 2, 3}, &w4, "spatial weights row count must match X and y"},
      {K::SpatialLag, {{NAN}, {1, 2}, {1}, {1}}, {1, 2, 3, 4}, &w4, "X must contain only finite values"},
      {K::SpatialLag, {{1}, {1, 2}, {1}, {1}}, {1, 2, 3, 4}, &w4, "X must be rectangular"},
      {K::SpatialLag, {{1}, {2}, {3}, {4}}, {1, NAN, 3, 4}, &w4, "y must contain only finite values"},
      {K::SpatialLag, x4, {1, 2, 3, 4}, &w4,
       "spatial lag maximum likelihood requires more observations than mean parameters (4 rows for 4 parameters)"},
      {K::SpatialError, {{1}, {2}, {3}, {4}}, {1, 2, 3, 5}, &empty,
       "a spatial dependence model requires at least one positive spatial weight"},
      {K::SpatialTwoStageLeastSquares, {{1}, {2}, {3}, {4}}, {1, 2, 3, 5}, &empty,
       "linear system is singular or ill-conditioned"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_error(c.kind, c.x, c.y, *c.w), c.message);
  // A ring of six: Durbin with k = 2 needs seven rows, two-stage with k = 2 six.
  std::vector<std::uint64_t> rr, cc;
  // Each node i links to i + 1 and i + 5 (that is, i - 1) modulo 6 with weight 1, twelve entries
  // in all.
  for (std::uint64_t i = 0; i < 6; ++i) {
    rr.insert(rr.end(), {i, i});
    cc.insert(cc.end(), {(i + 1) % 6, (i + 5) % 6});
  }
  auto ring = *sp::new_spatial_weights(6, 6, rr, cc, D(12, 1.0), true);
  sp::Rows x6;
  for (int i = 0; i < 6; ++i) x6.push_back({std::sin(i * 1.0), std::cos(i * 2.0)});
  // Durbin with two columns counts 1 intercept + 2 slopes + 2 lagged slopes + rho = 6 parameters,
  // equal to the six rows.
  EXPECT_EQ(fit_error(K::SpatialDurbin, x6, D{1, 3, 2, 5, 4, 6}, ring),
            "spatial Durbin maximum likelihood requires more observations than mean parameters (6 rows for 6 parameters)");
  // Five rows on a directed five-cycle. The first stage counts intercept, two columns and their
  // two lags, which is 5 parameters.
  EXPECT_EQ(fit_error(K::SpatialTwoStageLeastSquares, sp::Rows(x6.begin(), x6.end() - 1), D{1, 3, 2, 5, 4},
                      *sp::new_spatial_weights(5, 5, {0, 1, 2, 3, 4}, {1, 2, 3, 4, 0}, D(5, 1.0), true)),
            "spatial two-stage least-squares first stage requires more observations than mean parameters (5 rows for 5 parameters)");
  // One column: intercept, slope and lambda make 3 parameters against 3 rows.
  EXPECT_EQ(fit_error(K::SpatialError, sp::Rows{{1}, {2}, {4}}, D{1, 3, 2},
                      *sp::new_spatial_weights(3, 3, {0, 1, 2}, {1, 2, 0}, D(3, 1.0), true)),
            "spatial error maximum likelihood requires more observations than mean parameters (3 rows for 3 parameters)");
  // An unknown backend fails before any input is looked at.
  EXPECT_TRUE(fit_error(K::SpatialLag, {}, {}, w4, "nope").starts_with("accelerator backend error: "));
  // All-zero targets leave no innovation variance.
  auto w9 = sreg_test::rook_lattice(3);
  sp::Rows x9;
  for (int i = 0; i < 9; ++i) x9.push_back({static_cast<double>(i % 3), static_cast<double>(i * i % 5)});
  EXPECT_EQ(fit_error(K::SpatialLag, x9, D(9, 0.0), w9), "Gaussian likelihood requires positive finite innovation variance");
  // A constant column besides the intercept makes the normal equations singular.
  EXPECT_EQ(fit_error(K::SpatialLag, sp::Rows(9, D{1.0}), D{1, 2, 3, 4, 5, 6, 7, 8, 9}, w9),
            "linear system is singular or ill-conditioned");
}

TEST(SpatialFit, LikelihoodOnTheBoundaryIsRefused) {
  // Two separate 4 x 4 lattices with a different level on each: y - p W y
  // shrinks to (nearly) nothing as p approaches 1, so the likelihood still
  // rises at 0.999.
  auto one = sreg_test::rook_lattice(4);
  std::vector<std::uint64_t> rows, cols;
  // Copies the 16-node lattice's CSR entries twice, the second copy shifted by 16, so the two
  // blocks share no neighbour.
  for (std::uint64_t half : {0u, 16u})
    for (std::uint64_t i = 0; i < 16; ++i)
      for (std::uint64_t k = one.csr.indptr[i]; k < one.csr.indptr[i + 1]; ++k) {
        rows.push_back(half + i);
        cols.push_back(half + one.csr.indices[k]);
      }
  auto w = *sp::new_spatial_weights(32, 32, rows, cols, D(rows.size(), 1.0), true);
  sreg_test::Draws d{5};
  sp::Rows x;
  D y;
  for (int i = 0; i < 32; ++i) {
    x.push_back({d.normal()});
    // Noise of 1e-7 keeps y almost constant within each block, which is what drives the optimum to
    // the boundary.
    y.push_back((i < 16 ? 1.0 : 3.0) + 1e-7 * d.normal());
  }
  EXPECT_EQ(fit_error(SpatialModelKind::SpatialLag, x, y, w),
            "spatial likelihood optimum reached the admissible stability boundary");
}

TEST(SpatialPredict, Refusals) {
  auto w = sreg_test::rook_lattice(4);
  auto d = sreg_test::simulate_lag(w, 0.3, 0.0, {1.0, 2.0});
  auto m = fit(SpatialModelKind::SpatialLag, d, w);
  auto w5 = sreg_test::rook_lattice(2);
  // The 16 rows match w, so only the three-versus-two feature mismatch remains to be reported.
  EXPECT_EQ(sp::predict_spatial_regression(m, sp::Rows(16, D{1, 2, 3}), w).error().display(),
            "X has 3 features, but model was fitted with 2");
  EXPECT_EQ(sp::predict_spatial_regression(m, sp::Rows(16, D{1, 2}), w5).error().display(),
            "X row count must match spatial weights");
  // An empty X is refused on its row count, not as having zero features.
  EXPECT_EQ(sp::predict_spatial_regression(m, sp::Rows{}, w5).error().display(), "X row count must match spatial weights");
  auto empty = *sp::new_spatial_weights(4, 4, {}, {}, {}, true);
  // Rows and features both match here, so the empty weights are what gets refused.
  EXPECT_EQ(sp::predict_spatial_regression(m, sp::Rows(4, D{1, 2}), empty).error().display(),
            "a spatial dependence model requires at least one positive spatial weight");
  auto big = m;
  // rho is checked against (-1, 1) again at prediction time, not only when fitting.
  big.rho = 1.2;
  EXPECT_EQ(sp::predict_spatial_regression(big, sp::Rows(16, D{1, 2}), w).error().display(),
            "spatial parameter=1.2 is outside the admissible interval (-1, 1)");
  // An error model predicts X beta + intercept.
  auto e = fit(SpatialModelKind::SpatialError, d, w);
  auto p = *sp::predict_spatial_regression(e, d.x, w);
  // lambda does not enter the error model's prediction, so row 3 is exactly intercept plus X beta.
  EXPECT_NEAR(p[3], e.intercept + d.x[3][0] * e.coefficients[0] + d.x[3][1] * e.coefficients[1], 1e-12);
}

// ---- model file ----

std::string temp_path(const char* name) {
  // The process id in the name keeps test runs in separate processes from sharing files.
  return (std::filesystem::temp_directory_path() / (std::string("sreg_") + std::to_string(getpid()) + name)).string();
}

// Replaces only the first match. A missing pattern is flagged as a failure, so a stale pattern
// cannot silently turn a case into an unedited text.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SpatialModelFile, RoundTripAndLoadChecks) {
  auto w = sreg_test::rook_lattice(4);
  auto d = sreg_test::simulate_lag(w, 0.3, 0.5, {1.0});
  auto lag = fit(SpatialModelKind::SpatialLag, d, w);
  const std::string path = temp_path("model.json");
  ASSERT_TRUE(sp::save_spatial_regression_model(lag, path));
  auto back = sp::load_spatial_regression_model(path);
  ASSERT_TRUE(back) << back.error().display();
  // Exact equality after reloading requires every double to come back unchanged.
  EXPECT_EQ(*back, lag);
  const std::string text = *ostrel::common::read_file(path);
  // Saved files use the indented layout with kind first and no trailing newline.
  EXPECT_TRUE(text.starts_with("{\n  \"kind\": \"SpatialLag\",\n  \"intercept\": "));
  EXPECT_NE(text.back(), '\n');

  const std::string numeric = "serialized spatial regression model contains invalid numeric state";
  const std::string dims = "serialized spatial regression model has inconsistent dimensions";
  const std::string kind = "serialized spatial regression model kind does not match its parameters";
  const std::string diag = "serialized spatial regression model has inconsistent diagnostics";
  auto err = fit(SpatialModelKind::SpatialError, d, w);
  auto tsls = fit(SpatialModelKind::SpatialTwoStageLeastSquares, d, w);
  // Compact text has no spaces, so the edit patterns below can match a key and its value directly.
  const std::string lag_text = ostrel::common::json::to_text(lag, ostrel::common::json::Layout::Compact);
  const std::string err_text = ostrel::common::json::to_text(err, ostrel::common::json::Layout::Compact);
  const std::string tsls_text = ostrel::common::json::to_text(tsls, ostrel::common::json::Layout::Compact);
  // Values are printed by the same serializer, so the patterns match the saved form exactly.
  auto lambda = [](const sp::SpatialRegressionModel& m) { return ostrel::common::json::to_text(*m.lambda); };
  auto rho_of = [](const sp::SpatialRegressionModel& m) { return ostrel::common::json::to_text(*m.rho); };
  struct Case {
    std::string text;
    std::string message;  // "" loads
  };
  // A lag model with null rho and a lag text relabelled SpatialError both fail the kind check. A
  // changed lambda, or a likelihood on a two-stage model, breaks the diagnostics. Emptied
  // coefficients count as invalid numeric state, and an extra residual as a dimension mismatch.
  // Unknown keys such as x, s and note are skipped, -0.0 passes as sigma2, and kind may also be
  // written as a one-key object.
  const Case cases[] = {
      {edit(lag_text, "\"rho\":" + rho_of(lag) + ",\"lambda\"", "\"rho\":null,\"lambda\""), kind},
      {edit(err_text, "\"lambda\":" + lambda(err) + ",\"sigma2\"", "\"lambda\":0.125,\"sigma2\""), diag},
      {edit(tsls_text, "\"log_likelihood\":null", "\"log_likelihood\":1.5"), diag},
      {tsls_text, ""},
      {edit(lag_text, "\"coefficients\":[", "\"coefficients\":[], \"x\":["), numeric},
      {edit(edit(lag_text, "\"residuals\":[", "\"residuals\":["), "\"kind\":\"SpatialLag\"", "\"kind\":\"SpatialError\""), kind},
      {edit(lag_text, "\"residuals\":[", "\"residuals\":[1.0,"), dims},
      {edit(lag_text, "\"kind\":\"SpatialLag\"", "\"kind\":{\"SpatialLag\":null}"), ""},
      {edit(lag_text, "\"sigma2\":", "\"sigma2\":-0.0,\"s\":"), ""},
      {edit(lag_text, "\"intercept\":", "\"note\":[1,{}],\"intercept\":"), ""},
  };
  for (const auto& c : cases) {
    auto m = sp::read_spatial_regression_model(c.text);
    EXPECT_EQ(m ? std::string() : m.error().display(), c.message) << c.text.substr(0, 80);
  }
  // sigma2 -1e-300 does not load; a backend-less file loads with the CPU selection.
  auto negative = lag;
  // Unlike -0.0 above, a strictly negative sigma2 breaks the diagnostics rule, however tiny it is.
  negative.diagnostics.sigma2 = -1e-300;
  EXPECT_EQ(sp::validate_spatial_regression_model(negative).error().display(), diag);
  // Renaming the key removes the backend. The unknown key is skipped and the CPU selection is
  // filled in.
  auto no_backend = sp::read_spatial_regression_model(edit(lag_text, ",\"backend\":", ",\"ignored\":"));
  ASSERT_TRUE(no_backend);
  EXPECT_EQ(no_backend->backend, sp::cpu_backend_selection());

  // A repeated key is refused rather than letting one of the values win.
  auto duplicate = sp::read_spatial_regression_model(edit(lag_text, "\"intercept\":", "\"intercept\":1,\"intercept\":"));
  EXPECT_TRUE(duplicate.error().display().starts_with("serialization error: duplicate field `intercept`"));
  auto empty = sp::read_spatial_regression_model("{}");
  EXPECT_TRUE(empty.error().display().starts_with("serialization error: missing field `kind`"));
  EXPECT_EQ(sp::load_spatial_regression_model(temp_path("missing.json")).error().kind, sp::SpatialError::Kind::Io);
  // The byte 0xff is never valid UTF-8, so reading fails before parsing, and the failure is
  // reported as io.
  ASSERT_TRUE(ostrel::common::write_file_atomic(path, "{\"kind\": \"\xff\"}"));
  EXPECT_EQ(sp::load_spatial_regression_model(path).error().display(), "io error: stream did not contain valid UTF-8");
  std::filesystem::remove(path);
}

TEST(SpatialModelFile, ArrayFormAndFailedSaves) {
  auto w = sreg_test::rook_lattice(4);
  auto d = sreg_test::simulate_lag(w, 0.3, 0.5, {1.0});
  auto lag = fit(SpatialModelKind::SpatialLag, d, w);
  namespace json = ostrel::common::json;
  // The array form: member values in declaration order.
  std::vector<std::string> items = {
      "\"SpatialLag\"", json::to_text(lag.intercept), json::to_text(lag.coefficients),
      json::to_text(lag.durbin_coefficients), json::to_text(lag.rho), json::to_text(lag.lambda),
      json::to_text(lag.fitted_values), json::to_text(lag.residuals), json::to_text(lag.diagnostics)};
  // Builds a JSON array with commas only between elements.
  auto join = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out + "]";
  };
  // Nine of the ten members are enough to load and compare equal to the fitted model. Dropping
  // diagnostics as well is refused with a length error.
  auto nine = sp::read_spatial_regression_model(join(items));
  ASSERT_TRUE(nine) << nine.error().display();
  EXPECT_EQ(*nine, lag);
  items.pop_back();
  auto eight = sp::read_spatial_regression_model(join(items));
  EXPECT_NE(eight.error().display().find("invalid length 8, expected struct SpatialRegressionModel with 10 elements"),
            std::string::npos);

  // A save into a missing folder fails as I/O and leaves nothing behind; a
  // failed save over an existing file keeps that file.
  EXPECT_EQ(sp::save_spatial_regression_model(lag, temp_path("no/such/dir/m.json")).error().kind,
            sp::SpatialError::Kind::Io);
  // The folder is made read-only after the first save, so the second save cannot write into it.
  const std::string dir = temp_path("ro_dir");
  std::filesystem::create_directories(dir);
  const std::string kept = dir + "/m.json";
  ASSERT_TRUE(sp::save_spatial_regression_model(lag, kept));
  const std::string before = *ostrel::common::read_file(kept);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto other = lag;
  other.intercept += 1.0;
  const bool refused = !sp::save_spatial_regression_model(other, kept);
  // Write permission is restored before any check, so remove_all can clean up even if the
  // expectations fail.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  if (refused) {  // root may write anyway
    EXPECT_EQ(*ostrel::common::read_file(kept), before);
    // Only the kept file remains: the refused save left no partial or extra file in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1);
  }
  std::filesystem::remove_all(dir);
  // The diagnostics writer must match the compact serializer byte for byte.
  EXPECT_EQ(*sp::write_spatial_diagnostics_json(lag.diagnostics),
            json::to_text(lag.diagnostics, json::Layout::Compact));
}

}  // namespace
