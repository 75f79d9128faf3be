// The penalised solver of the piecewise-linear seasonal fit: per-column
// ridge penalties, weighted normal equations accumulated row by row, an
// exact Gauss-Jordan solve refined by cyclic coordinate descent when a lasso
// on the changepoints or a sign constraint on a regressor is in force, the
// coefficient covariance, the trend prefit and the Huber reweighting loop.
//
// Dense p x p algebra is done here rather than by a library because the
// pivoting order and the 1e-12 singularity threshold are part of the
// contract: fits must agree bit for bit with saved models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/design.hpp"

namespace ostrel::forecast {

// A p x p matrix held row-major in one block.
struct PiecewiseSystem {
  std::size_t size = 0;
  std::vector<double> matrix;  // size * size
  std::vector<double> rhs;     // size

  double& at(std::size_t r, std::size_t c) { return matrix[r * size + c]; }
  double at(std::size_t r, std::size_t c) const { return matrix[r * size + c]; }
};

// The inputs every pass over one series shares.
struct PiecewiseSeriesInputs {
  std::string_view series_id;
  std::span<const ForecastRow> rows;
  std::span<const double> elapsed_days;  // t of every row
  std::span<const double> changepoints;
  const PiecewiseLinearSeasonalConfig* config = nullptr;
  const PiecewiseRegressorStatsMap* regressor_stats = nullptr;
  const PiecewiseDesignLayout* layout = nullptr;
};

struct PiecewiseSolution {
  std::vector<double> coefficients;
  std::vector<std::vector<double>> covariance;  // empty unless asked for
};

// Singular systems are an outcome, not a message: each caller words its own.
template <class T>
using PiecewiseSolveResult = boosting::CoreResult<std::optional<T>>;

// One ridge penalty per design column: 0 for the intercept, the changepoint
// penalty for slope and changepoints, the block's (or the seasonality)
// penalty for Fourier columns, per-name or shared penalties for event and
// regressor columns.
std::vector<double> piecewise_seasonal_penalties(const PiecewiseLinearSeasonalConfig& config,
                                                 const PiecewiseDesignLayout& layout);

// 0 everywhere but the regressor columns, which hold the regressor's
// monotonic constraint; the full feature count of K changepoints long.
std::vector<std::int8_t> piecewise_seasonal_constraints(const PiecewiseLinearSeasonalConfig& config,
                                                        std::size_t changepoint_count);

// Gauss-Jordan on copies (largest pivot, first on ties; a pivot magnitude
// below 1e-12 is singular), then, when some constraint is set or K > 0 with
// a lasso penalty, coordinate descent on the system as handed in from that
// solution: soft-thresholding on changepoint columns, clipping on
// constrained columns, until a sweep changes nothing by 1e-10 or 100 sweeps.
std::optional<std::vector<double>> solve_penalised_system(const PiecewiseSystem& system,
                                                          std::size_t changepoint_count,
                                                          const PiecewiseLinearSeasonalConfig& config);

// The exact solve alone (the first half of solve_penalised_system).
std::optional<std::vector<double>> gauss_jordan_solve(const PiecewiseSystem& system);

// The inverse by Gauss-Jordan against the identity with the same pivoting;
// nothing when a pivot is below 1e-12.
std::optional<std::vector<std::vector<double>>> gauss_jordan_inverse(const PiecewiseSystem& system);

// Builds the weighted penalised normal equations of the series (weights:
// one per row, or none for unit weights; a weight <= 0 drops its row) with
// the multiplier taken from `trend_coefficients`, solves them, and inverts
// the penalised matrix when `with_covariance`.
PiecewiseSolveResult<PiecewiseSolution> solve_piecewise_seasonal_normal_equations(
    const PiecewiseSeriesInputs& inputs, std::span<const double> trend_coefficients,
    std::optional<std::span<const double>> weights, bool with_covariance);

// The 2 + K trend coefficients fitted to the transformed targets alone, used
// for the multiplier of multiplicative blocks.
boosting::CoreResult<std::vector<double>> piecewise_seasonal_trend_prefit(const PiecewiseSeriesInputs& inputs);

// Iteratively reweighted solves with Huber weights from the unit-weight
// coefficients; the covariance only when `need_covariance`.
boosting::CoreResult<PiecewiseSolution> piecewise_seasonal_huber_refit(const PiecewiseSeriesInputs& inputs,
                                                                       std::span<const double> trend_coefficients,
                                                                       std::vector<double> coefficients,
                                                                       bool need_covariance);

// The robust weights of the Huber loop (the boosting loss's routine).
std::vector<double> huber_irls_weights(std::span<const double> residuals, double delta);

// The transformed target z of a point: y, or log(u / (1 - u)) under
// logistic growth after the strictly-between check.
boosting::CoreResult<double> piecewise_transformed_target(double y, const PiecewiseBounds& bounds,
                                                          const PiecewiseLinearSeasonalConfig& config);

}  // namespace ostrel::forecast
