/*
 * Builds the prediction rows shared by the local forecasters. Sizes are first checked for overflow
 * and against physical memory, then one flat list of series x horizon rows is allocated. Pool
 * workers fill each series' block from step means supplied by the caller. Per-series errors are
 * collected and the first one in origin order is returned.
 */
#include "forecast/local/predict_rows.hpp"

#include <fmt/format.h>

#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"

namespace ostrel::forecast {

namespace {

constexpr std::uint64_t kMaxHorizon = 2147483647u;

std::unexpected<boosting::CoreError> rows_do_not_fit(std::size_t series, std::uint64_t horizon) {
  return boosting::invalid_input(fmt::format(
      "forecast horizon is too large: {} series x {} steps of prediction rows do not fit in memory", series, horizon));
}

// The size tests of reserve_prediction_rows, without allocating.
CoreResult<void> check_prediction_rows_fit(std::size_t series, std::uint64_t horizon) {
  // Horizons above this bound are refused before any size product is formed, with a message that
  // names no sizes.
  if (horizon > kMaxHorizon) return boosting::invalid_input("forecast horizon is too large");
  // A row costs its record plus the step's mean while it is computed. Lists
  // beyond the machine's memory are refused up front: with overcommit an
  // allocation can "succeed" and fail only when the pages are touched.
  constexpr std::uint64_t kRowBytes = sizeof(ForecastPrediction) + sizeof(double);
  const std::optional<std::uint64_t> bytes = common::checked_product({series, horizon, kRowBytes});
  if (!bytes) return rows_do_not_fit(series, horizon);
  // This product cannot overflow, because the byte product that includes it as a factor did not.
  const std::uint64_t rows = static_cast<std::uint64_t>(series) * horizon;
  // Passing the max_size test keeps the count constructor in allocate_rows from throwing
  // length_error for this size.
  if (*bytes > common::physical_memory_bytes() || rows > std::vector<ForecastPrediction>().max_size())
    return rows_do_not_fit(series, horizon);
  return {};
}

// The count constructor value-initializes every row, so the pages are touched here and not later.
std::vector<ForecastPrediction> allocate_rows(std::size_t count) { return std::vector<ForecastPrediction>(count); }

}  // namespace

CoreResult<std::vector<ForecastPrediction>> reserve_prediction_rows(std::size_t series, std::uint64_t horizon) {
  OSTREL_TRY_VOID(check_prediction_rows_fit(series, horizon));
  try {
    // The cast and the multiplication fit in size_t, since check_prediction_rows_fit bounded the
    // row count by max_size.
    return allocate_rows(series * static_cast<std::size_t>(horizon));
  } catch (const std::bad_alloc&) {
    return rows_do_not_fit(series, horizon);
  } catch (const std::length_error&) {
    return rows_do_not_fit(series, horizon);
  }
}

// Up to 256 series, each pool task takes one series. Above that, each task takes 8, so 1000 series
// make 125 tasks.
std::size_t local_work_block(std::size_t count) { return count <= 256 ? 1 : 8; }

CoreResult<void> require_positive_horizon(std::uint64_t horizon) {
  if (horizon == 0) return boosting::invalid_input("forecast horizon must be positive");
  return {};
}

CoreResult<void> require_fitted(bool fitted) {
  if (!fitted) return boosting::invalid_input("forecaster must be fitted before predict");
  return {};
}

CoreResult<ForecastResult> predict_series_rows(std::span<const SeriesOrigin> origins, Frequency frequency,
                                               std::uint64_t horizon, std::string_view model,
                                               SeriesStepMeans means) {
  OSTREL_TRY_VOID(check_prediction_rows_fit(origins.size(), horizon));
  // Every step is stepped from its series' anchor: when the last step cannot
  // be, some step fails with this same error, so refuse before building rows.
  for (const SeriesOrigin& origin : origins) OSTREL_TRY_VOID(advance_timestamp(frequency, origin.anchor, horizon));
  OSTREL_TRY(auto rows, reserve_prediction_rows(origins.size(), horizon));
  const std::size_t h = static_cast<std::size_t>(horizon);
  // Each series has its own slot, so workers write without locking and the reporting order does
  // not depend on thread timing.
  std::vector<std::optional<boosting::CoreError>> failures(origins.size());

  auto one_series = [&](std::size_t s) -> CoreResult<void> {
    const SeriesOrigin& origin = origins[s];
    // This per-series buffer of h doubles is the sizeof(double) per row that kRowBytes counts.
    std::vector<double> step_means(h);
    OSTREL_TRY_VOID(means(s, step_means));
    // Series s owns the rows from s*h to s*h+h-1, so blocks written by different workers never
    // overlap.
    ForecastPrediction* out = rows.data() + s * h;
    for (std::size_t i = 0; i < h; ++i) {
      // Each step is advanced from the anchor by i + 1 periods, not from the previous step's
      // timestamp.
      OSTREL_TRY(common::DateTime t, advance_timestamp(frequency, origin.anchor, i + 1));
      out[i].series_id = *origin.series_id;
      out[i].timestamp = t;
      out[i].horizon = i + 1;
      out[i].model = model;
      out[i].mean = step_means[i];
    }
    return {};
  };
  common::for_each_index(
      origins.size(),
      [&](std::size_t s) {
        auto r = one_series(s);
        if (!r) failures[s] = std::move(r).error();
      },
      local_work_block(origins.size()));
  // Scanning the slots in index order returns the failure of the earliest series in origin order.
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));
  return forecast_result_from_predictions(std::move(rows));
}

}  // namespace ostrel::forecast
