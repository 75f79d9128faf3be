/*
 * Fits and runs both window forecasters through one path parameterised by WindowModel. Fit cuts
 * every series into windows, standardises them with one scaler fitted over all frame targets,
 * pools them for N-HiTS, trains a fresh sinusoidal block, and only then commits the block and the
 * fit state together. Predict rolls each series forward from its stored tail, feeding each step's
 * mean back into the window. On the "cpu" selection the series are handled independently by the
 * forecast layer's row helper; otherwise each step is one batched forward over all series.
 */
#include "neural/forecasting/nbeats/forecaster.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/matrix.hpp"
#include "common/memory.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::neural {

namespace acc = accelerator;
namespace fc = forecast;

namespace {

// What the two forecasters differ in; pooling 0 means the window is used
// as it stands (N-BEATS).
struct WindowModel {
  std::uint64_t input_size;
  std::uint64_t hidden_size;
  std::uint64_t epochs;
  double learning_rate;
  std::uint64_t pooling;
  double init_step;
  std::string_view model;
  std::string_view unfitted;
};

// A failure of the block or the scaler is the forecaster's refusal of its
// input, shown with its own text after "invalid input: "; an interrupt stays
// an interrupt.
NeuralError window_error(NeuralError e) {
  // The interrupt is checked before wrapping; otherwise it would turn into an invalid-input error
  // and callers could no longer tell it apart.
  if (is_interrupted(e)) return e;
  return NeuralError::invalid_input(e.display());
}

// The block's input for one raw window: scaled value by value, then pooled.
void window_block_input(const WindowModel& m, const StandardScaler& scaler, std::span<const double> raw,
                        std::vector<double>& out) {
  out.resize(raw.size());
  // Standardises each raw value, e.g. mean 10 and scale 2 turn 14 into 2; pooling runs on the
  // scaled values, so 8 values with pooling 2 become 4 chunk means.
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = (raw[i] - scaler.mean) / scaler.scale;
  if (m.pooling != 0) out = chunk_mean_pool(out, m.pooling);
}

NeuralResult<void> fit_window_model(const WindowModel& m, const acc::BackendSelection& backend, NBeatsBlock& block,
                                  WindowFitState& fitted, const fc::ForecastFrame& frame) {
  // Refuses input_size 0 and any series of at most input_size rows; that refusal reaches the
  // caller as invalid input.
  auto loaded = load_training_windows(frame, m.input_size);
  if (!loaded) return std::unexpected(window_error(loaded.error()));
  TrainingWindowSet set = std::move(*loaded);
  std::vector<double> targets;
  targets.reserve(frame.rows.size());
  for (const auto& row : frame.rows) targets.push_back(row.target);
  // The scaler is fitted over every row's target, not just the window values, so training windows,
  // targets and the stored tails all share one mean and scale.
  auto scaler = fit_standard_scaler(targets);
  if (!scaler) return std::unexpected(window_error(scaler.error()));
  // Frees the target copy before the sample matrix and the block are built.
  targets = {};
  // The block width, e.g. input_size 12 with pooling 2 gives 6, and input_size 7 with pooling 3
  // gives 3.
  const std::uint64_t width = m.pooling != 0 ? pooled_width(m.input_size, m.pooling) : m.input_size;
  // The samples as one block: every window has input_size values, so every
  // block input has `width`.
  common::Matrix<double> inputs(set.windows.size(), width);
  std::vector<double> sample_targets(set.windows.size());
  std::vector<double> input;
  for (std::size_t i = 0; i < set.windows.size(); ++i) {
    TrainingWindow& w = set.windows[i];
    window_block_input(m, *scaler, w.inputs, input);
    // chunk_mean_pool yields ceil(input_size / pooling) values, which equals width, so the min
    // only caps the copy and every matrix row is filled.
    std::copy_n(input.begin(), std::min<std::size_t>(input.size(), width), inputs[i].begin());
    sample_targets[i] = (w.target - scaler->mean) / scaler->scale;
    // Each window's inputs are released once copied, so the raw windows and the matrix are not
    // both held in full.
    w.inputs = {};
  }
  set.windows = {};
  // Trained aside: a failure leaves the block and the fitted state as they were.
  auto initial = init_sinusoidal_block(width, m.hidden_size, backend, m.init_step);
  if (!initial) return std::unexpected(window_error(initial.error()));
  NBeatsBlock fresh = std::move(*initial);
  // The fixed seed shuffles the windows each epoch in the same orders on every fit, so equal
  // frames give equal blocks.
  auto trained = train_block(fresh, inputs.view(), sample_targets, m.epochs, m.learning_rate, kWindowOrderSeed);
  if (!trained) return std::unexpected(window_error(trained.error()));
  std::map<std::string, fc::ForecastRow> last_rows;
  // Finds each run [b, e) of consecutive rows with one series id and keeps its last row, e.g. ids
  // A, A, B give rows 1 and 2; if an id recurs in a later run, emplace keeps the first run's row.
  for (std::size_t b = 0; b < frame.rows.size();) {
    std::size_t e = b + 1;
    while (e < frame.rows.size() && frame.rows[e].series_id == frame.rows[b].series_id) ++e;
    last_rows.emplace(frame.rows[e - 1].series_id, frame.rows[e - 1]);
    b = e;
  }
  // Committed only after every step above succeeded, so a failed fit leaves block and fit state
  // untouched.
  block = std::move(fresh);
  fitted.scaler = *scaler;
  fitted.frequency = set.frequency;
  fitted.series_tails = std::move(set.series_tails);
  fitted.last_rows = std::move(last_rows);
  return {};
}

// The scaled step means of one series, recursively from its tail.
NeuralResult<void> series_step_means(const WindowModel& m, const NBeatsBlock& block, const StandardScaler& scaler,
                                     std::span<const double> tail, std::span<double> means) {
  // The window slides over a copy of the tail; means has one slot per horizon step.
  std::vector<double> history(tail.begin(), tail.end());
  std::vector<double> input;
  for (double& mean : means) {
    window_block_input(m, scaler, history, input);
    // block_forward_row refuses rows shorter than the block width; a tail of input_size values
    // always gives exactly that width.
    OSTREL_TRY(const double p, block_forward_row(block, input));
    // Undoes the standardisation: p * scale + mean.
    mean = p * scaler.scale + scaler.mean;
    // Drops the oldest value and appends this step's mean, e.g. tail [1, 2, 3] with prediction 4
    // becomes [2, 3, 4] for the next step.
    history.erase(history.begin());
    history.push_back(mean);
  }
  return {};
}

NeuralResult<fc::ForecastResult> predict_window_model(const WindowModel& m, const NBeatsBlock& block,
                                                    const WindowFitState& fitted, std::uint64_t horizon) {
  // Zero horizon is refused before the fit check, even on an unfitted forecaster.
  if (horizon == 0) return neural_invalid_input("forecast horizon must be positive");
  if (!fitted.scaler || !fitted.frequency) return neural_invalid_input(std::string(m.unfitted));
  const StandardScaler& scaler = *fitted.scaler;
  const fc::Frequency frequency = *fitted.frequency;
  std::vector<fc::SeriesOrigin> origins;
  std::vector<const std::vector<double>*> tails;
  origins.reserve(fitted.series_tails.size());
  tails.reserve(fitted.series_tails.size());
  // Series come in id order from the map; a tail without a matching last row is refused.
  for (const auto& [id, tail] : fitted.series_tails) {
    const auto last = fitted.last_rows.find(id);
    if (last == fitted.last_rows.end())
      return neural_invalid_input(fmt::format("missing fitted timestamp tail for series '{}'", id));
    // The origin points at the map key, which stays valid because fitted is const for the whole
    // call.
    origins.push_back({&id, last->second.timestamp});
    tails.push_back(&tail);
  }
  if (block.backend.selected == "cpu") {
    // Each series' steps depend on that series alone: series run on the
    // pool, row by row in f64, exactly as the batched CPU path computes them.
    return fc::predict_series_rows(origins, frequency, horizon, m.model,
                                   [&](std::size_t s, std::span<double> means) -> boosting::CoreResult<void> {
                                     // The forecast layer's loop carries its own error type.
                                     auto r = series_step_means(m, block, scaler, *tails[s], means);
                                     // The row helper's own error type is mapped back: an
                                     // interrupt stays an interrupt, any other failure becomes
                                     // invalid input with its text.
                                     if (!r && is_interrupted(r.error()))
                                       return std::unexpected(boosting::CoreError::interrupted());
                                     if (!r) return boosting::invalid_input(r.error().display());
                                     return {};
                                   });
  }
  // Another backend: one batch per step, whose size decides where it runs.
  OSTREL_TRY(auto rows, fc::reserve_prediction_rows(origins.size(), horizon));
  const std::size_t count = origins.size();
  const std::size_t h = static_cast<std::size_t>(horizon);
  std::vector<std::vector<double>> histories(count);
  for (std::size_t s = 0; s < count; ++s) histories[s] = *tails[s];
  std::vector<std::vector<double>> inputs(count);
  for (std::size_t step = 0; step < h; ++step) {
    for (std::size_t s = 0; s < count; ++s) window_block_input(m, scaler, histories[s], inputs[s]);
    // block_forward picks CPU f64 or the service's f32 per call from rows x input x hidden, so
    // each step may run on either.
    auto predicted = block_forward(block, inputs);
    if (!predicted) return std::unexpected(window_error(predicted.error()));
    for (std::size_t s = 0; s < count; ++s) {
      // Step k's timestamp is k + 1 periods after the series' last fitted timestamp.
      OSTREL_TRY(const common::DateTime t, fc::advance_timestamp(frequency, origins[s].anchor, step + 1));
      const double mean = (*predicted)[s] * scaler.scale + scaler.mean;
      fc::ForecastPrediction& row = rows[s * h + step];
      row.series_id = *origins[s].series_id;
      row.timestamp = t;
      row.horizon = step + 1;
      row.model = m.model;
      row.mean = mean;
      auto& history = histories[s];
      history.erase(history.begin());
      history.push_back(mean);
    }
  }
  return fc::forecast_result_from_predictions(std::move(rows));
}

// Members are added in name order; pooling_size is written only when given, which only N-HiTS
// does.
common::json::Value window_metadata(const acc::BackendSelection& backend, std::uint64_t input_size,
                                    std::uint64_t hidden_size, std::uint64_t epochs, double learning_rate,
                                    std::string_view model, std::optional<std::uint64_t> pooling) {
  using common::json::Value;
  std::vector<Value::Member> members;
  members.emplace_back("backend", backend_selection_to_value(backend));
  members.emplace_back("epochs", Value::pos_int(epochs));
  members.emplace_back("hidden_size", Value::pos_int(hidden_size));
  members.emplace_back("input_size", Value::pos_int(input_size));
  members.emplace_back("learning_rate", Value::number(learning_rate));
  members.emplace_back("model", Value::string(std::string(model)));
  if (pooling) members.emplace_back("pooling_size", Value::pos_int(*pooling));
  return Value::object(std::move(members));
}

// Pooling 0 marks the unpooled N-BEATS window; each model has its own initial step and unfitted
// message.
WindowModel nbeats_model(const NBeatsConfig& c) {
  return {c.input_size, c.hidden_size, c.epochs, c.learning_rate, 0, kNBeatsInitStep, "nbeats",
          "NBeatsForecaster must be fit before predict"};
}

WindowModel nhits_model(const NHiTSConfig& c) {
  return {c.input_size, c.hidden_size, c.epochs, c.learning_rate, c.pooling_size, kNHiTSInitStep, "nhits",
          "NHiTSForecaster must be fit before predict"};
}

// Refuses infinities, NaN, zero and negatives.
NeuralResult<void> validate_learning_rate(double learning_rate) {
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0))
    return neural_invalid("learning_rate must be finite and positive");
  return {};
}

}  // namespace

std::uint64_t pooled_width(std::uint64_t input_size, std::uint64_t pooling_size) {
  // Integer ceiling without floating point, e.g. 12 and 5 give 2 + 1 = 3; pooling_size must be
  // nonzero, which new_nhits_forecaster checks first.
  return input_size / pooling_size + (input_size % pooling_size != 0 ? 1 : 0);
}

NeuralResult<void> validate_block_sizes(std::uint64_t input_size, std::uint64_t hidden_size, std::uint64_t epochs) {
  if (input_size == 0) return neural_invalid("input_size must be positive");
  if (hidden_size == 0) return neural_invalid("hidden_size must be positive");
  if (epochs == 0) return neural_invalid("epochs must be positive");
  return {};
}

NeuralResult<NBeatsForecaster> new_nbeats_forecaster(NBeatsConfig config) {
  OSTREL_TRY_VOID(validate_block_sizes(config.input_size, config.hidden_size, config.epochs));
  OSTREL_TRY_VOID(validate_learning_rate(config.learning_rate));
  NBeatsForecaster f;
  OSTREL_TRY(f.block, init_sinusoidal_block(config.input_size, config.hidden_size, config.backend, kNBeatsInitStep));
  f.config = std::move(config);
  return f;
}

NeuralResult<NHiTSForecaster> new_nhits_forecaster(NHiTSConfig config) {
  OSTREL_TRY_VOID(validate_block_sizes(config.input_size, config.hidden_size, config.epochs));
  OSTREL_TRY_VOID(validate_learning_rate(config.learning_rate));
  // Pooling no larger than input_size keeps the pooled width at least 1.
  if (config.pooling_size < 1 || config.pooling_size > config.input_size)
    return neural_invalid("pooling_size must be between 1 and input_size");
  // The memory check names the pooled width, which is what the block actually holds.
  OSTREL_TRY_VOID(check_block_memory("pooled input width", pooled_width(config.input_size, config.pooling_size),
                                     config.hidden_size));
  NHiTSForecaster f;
  OSTREL_TRY(f.block, init_sinusoidal_block(pooled_width(config.input_size, config.pooling_size), config.hidden_size,
                                            config.backend, kNHiTSInitStep));
  f.config = std::move(config);
  return f;
}

NeuralResult<void> NBeatsForecaster::fit(const fc::ForecastFrame& frame) {
  // config.backend is handed to the fresh block that fit builds, so it replaces the block's
  // earlier selection.
  return fit_window_model(nbeats_model(config), config.backend, block, fitted, frame);
}

NeuralResult<fc::ForecastResult> NBeatsForecaster::predict(std::uint64_t horizon) const {
  return predict_window_model(nbeats_model(config), block, fitted, horizon);
}

common::json::Value NBeatsForecaster::metadata_json() const {
  return window_metadata(config.backend, config.input_size, config.hidden_size, config.epochs, config.learning_rate,
                         "nbeats", std::nullopt);
}

NeuralResult<void> NHiTSForecaster::fit(const fc::ForecastFrame& frame) {
  return fit_window_model(nhits_model(config), config.backend, block, fitted, frame);
}

NeuralResult<fc::ForecastResult> NHiTSForecaster::predict(std::uint64_t horizon) const {
  return predict_window_model(nhits_model(config), block, fitted, horizon);
}

common::json::Value NHiTSForecaster::metadata_json() const {
  return window_metadata(config.backend, config.input_size, config.hidden_size, config.epochs, config.learning_rate,
                         "nhits", config.pooling_size);
}

}  // namespace ostrel::neural
