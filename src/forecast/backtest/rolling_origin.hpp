// Rolling-origin folds: a frame's distinct timestamps (pooled over every
// series) cut into training windows that always end before their
// validation windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/metrics/point_metrics.hpp"

namespace ostrel::forecast {

enum class ForecastWindow : std::uint8_t { Expanding, Sliding };

// "expanding" or "sliding", exactly; anything else is refused with
// "forecast window must be 'expanding' or 'sliding'" (an InvalidArgument:
// the Python layer shows it without a prefix).
CoreResult<ForecastWindow> parse_forecast_window(std::string_view text);

struct RollingOriginSplitter {
  std::uint64_t horizon = 1;         // distinct timestamps per validation window
  std::uint64_t step = 1;            // origin move per fold, in distinct timestamps
  std::uint64_t min_train_size = 1;  // timestamps before the first origin
  std::optional<std::uint64_t> max_train_size;
  std::optional<std::uint64_t> n_splits;  // keep only the latest folds
  // Only max_train_size limits the window; the kind is checked and carried.
  ForecastWindow window = ForecastWindow::Expanding;
};

CoreResult<RollingOriginSplitter> new_rolling_origin_splitter(std::uint64_t horizon, std::uint64_t step,
                                                              std::uint64_t min_train_size,
                                                              std::optional<std::uint64_t> max_train_size,
                                                              std::optional<std::uint64_t> n_splits,
                                                              ForecastWindow window);

struct ForecastFoldMetadata {
  common::DateTime origin_timestamp;  // = train_end
  std::uint64_t train_size = 0;
  std::uint64_t validation_size = 0;
  std::uint64_t train_timestamp_count = 0;
  std::uint64_t validation_timestamp_count = 0;
  std::uint64_t series_count = 0;  // series among the validation rows

  bool operator==(const ForecastFoldMetadata&) const = default;
};

struct ForecastFold {
  std::string fold_id;  // fold_0000, fold_0001, ... numbered after n_splits trimming
  std::vector<std::uint64_t> train_indices;       // ascending row positions
  std::vector<std::uint64_t> validation_indices;  // ascending row positions
  common::DateTime train_start;
  common::DateTime train_end;
  common::DateTime validation_start;
  common::DateTime validation_end;
  std::uint64_t horizon = 0;
  std::uint64_t step = 0;
  ForecastFoldMetadata metadata;

  bool operator==(const ForecastFold&) const = default;
};

// Folds in ascending order of origin.
CoreResult<std::vector<ForecastFold>> split_rolling_origin(const RollingOriginSplitter& splitter,
                                                           const ForecastFrame& frame);

// The distinct timestamps of the rows, ascending.
std::vector<common::DateTime> distinct_frame_timestamps(std::span<const ForecastRow> rows);
// Ascending positions of the rows whose timestamp is in `timestamps` (sorted, distinct).
std::vector<std::uint64_t> fold_row_indices(std::span<const ForecastRow> rows,
                                            std::span<const common::DateTime> timestamps);
std::uint64_t fold_validation_series_count(const ForecastFrame& frame, std::span<const std::uint64_t> positions);
// The distinct timestamps of the rows at `positions`, ascending.
std::vector<common::DateTime> timestamps_at_indices(const ForecastFrame& frame,
                                                    std::span<const std::uint64_t> positions);
// One actual per position, in the order given, with horizon 1.
std::vector<ForecastActual> training_actual_rows(const ForecastFrame& frame, std::span<const std::uint64_t> positions);

// Compact JSON of a fold and of its metadata.
std::string serialize_forecast_fold(const ForecastFold& fold);
std::string serialize_forecast_fold_metadata(const ForecastFoldMetadata& metadata);

}  // namespace ostrel::forecast
