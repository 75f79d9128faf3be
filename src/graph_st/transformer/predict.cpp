/*
 * Produces forecasts from a fitted graph transformer. paper_transformer_forward records one
 * window's step on a tape and reads the horizon outputs, either from the tape or from the
 * accelerator's evaluation of it. It then hands the tape back to a caller's scratch for reuse.
 * predict_paper_transformer calls it repeatedly over a growing copy of the history until the
 * horizon is filled. For every profile but long_short_fusion it appends each pass's rows as
 * increments on the last observed row, and at the end it undoes the target normalisation. The
 * median, owned-node and RMSE functions all build on that prediction.
 */
#include "graph_st/transformer/predict.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/result.hpp"
#include "graph_st/tape/tape.hpp"
#include "graph_st/transformer/lsttn.hpp"
#include "graph_st/transformer/training.hpp"

namespace ostrel::graph_st {

GraphResult<std::vector<std::vector<double>>> paper_transformer_forward(
    const TrainableGraphTransformerState& state, GraphTransformerProfile profile,
    std::span<const std::vector<double>> rows, const CsrAdjacency& graph, std::uint64_t window_start,
    const ComputeBackendSelection& backend, std::span<const std::vector<double>> time_of_day, StepScratch* scratch) {
  StepScratch own;
  // Without a caller's scratch, a local one serves, and its tape is dropped on return.
  StepScratch& kept = scratch != nullptr ? *scratch : own;
  const bool fusion = profile == GraphTransformerProfile::long_short_fusion;
  // Only long_short_fusion defers its values to the accelerator; other profiles read them from the
  // CPU tape.
  const bool accelerated = fusion && !is_cpu_selection(backend);
  FrozenPatchCache cache;
  std::uint64_t nodes = 0;  // the window's node count, checked before recording
  GraphTransformerStepInput step;
  step.profile = profile;
  step.window = rows;
  step.steps = rows.size();
  step.graph = &graph;
  step.window_start = window_start;
  step.time_of_day = time_of_day;
  step.deferred_values = accelerated;
  step.training = false;
  if (fusion) {
    // The cache's length is what sizes the tape; check with it in place.
    const std::uint64_t w = graph_transformer_patch_width(state.periodicity);
    // This placeholder lets the memory check size the tape before the real cache, which needs the
    // backend, is built. Its first size is the row count over the patch width, e.g. 288 rows at
    // width 12 give 24. shape dies with this block, so step is repointed to the real cache before
    // recording.
    const FrozenPatchCache shape(rows.size() / w, 0, 0);
    step.frozen_patch_cache = &shape;
    // The check refuses an oversized tape before any recording and yields the node count that
    // graph_transformer_step receives.
    OSTREL_TRY(nodes, check_step_tape_memory(state, step, kept.node_count(state, step)));
    OSTREL_TRY(cache, frozen_long_history_cache(state, rows, rows.size(), &backend));
    step.frozen_patch_cache = &cache;
  } else {
    OSTREL_TRY(nodes, check_step_tape_memory(state, step, kept.node_count(state, step)));
  }
  // The scratch's tape is moved in, so kept.tape stays empty until GiveBack returns it.
  GraphTransformerStepOutput out = graph_transformer_step(state, step, std::move(kept.tape), nodes);
  // The tape goes back to the scratch on every return below.
  struct GiveBack {
    ScalarTape& from;
    ScalarTape& to;
    // Runs on success and on every early return from OSTREL_TRY, so the scratch always gets the
    // tape back for the next pass.
    ~GiveBack() { to = std::move(from); }
  } give_back{out.tape, kept.tape};
  const std::size_t n = state.nodes, z = state.horizons;
  std::vector<std::vector<double>> forecast(z, std::vector<double>(n, 0.0));
  if (accelerated) {
    OSTREL_TRY(std::vector<double> values, evaluate_tape_on_accelerator(out.tape, backend));
    for (std::size_t h = 0; h < z; ++h)
      for (std::size_t i = 0; i < n; ++i) forecast[h][i] = values[out.predictions[i][h]];
  } else {
    for (std::size_t h = 0; h < z; ++h)
      for (std::size_t i = 0; i < n; ++i) forecast[h][i] = out.tape.value(out.predictions[i][h]);
  }
  return forecast;
}

GraphResult<std::vector<std::vector<double>>> predict_paper_transformer(
    const PaperGraphTransformerForecaster& forecaster, std::uint64_t horizon) {
  if (horizon == 0) return graph_invalid("prediction horizon must be positive");
  if (!forecaster.is_fitted()) return std::unexpected(GraphForecastError::not_fit());
  const PaperGraphTransformerConfig& config = forecaster.config;
  const std::uint64_t lookback = config.lookback;
  const std::uint64_t per_pass = forecaster.horizon;
  // A stored model can pass its structure check with these; predicting from
  // it would never end or read before the history.
  if (per_pass == 0) return graph_invalid("stored model horizon must be positive; refit this model");
  if (forecaster.history.size() < lookback)
    return graph_invalid("stored history holds fewer rows than the lookback; refit this model");

  // These are working copies: predicted rows and advanced phases are appended here, and the
  // forecaster is left as it was.
  std::vector<std::vector<double>> history = forecaster.history;
  std::optional<std::vector<std::vector<double>>> phases = forecaster.history_time_features;
  // Each predicted row advances every phase by this amount, e.g. 1/288 for periodicity 288.
  const double step = 1.0 / static_cast<double>(config.periodicity);
  const bool fusion = config.profile == GraphTransformerProfile::long_short_fusion;
  std::vector<std::vector<double>> output;
  output.reserve(horizon);
  StepScratch scratch;  // one tape for every pass
  while (output.size() < horizon) {
    // The interrupt check runs only between passes, so the first pass always runs.
    if (!output.empty()) OSTREL_TRY_VOID(check_graph_interrupt());
    const std::size_t t = history.size();
    // The window is the last lookback rows. History only grows, so t >= lookback still holds from
    // the earlier check.
    const std::span<const std::vector<double>> window(history.data() + (t - lookback), lookback);
    std::span<const std::vector<double>> phase_window;
    // The working phases from row t - L to their end (one row per history row).
    if (phases && phases->size() >= t)
      phase_window = std::span<const std::vector<double>>(phases->data() + (t - lookback), phases->size() - (t - lookback));
    OSTREL_TRY(std::vector<std::vector<double>> pass,
               paper_transformer_forward(*forecaster.trainable_state, config.profile, window, *forecaster.adjacency,
                                         t - lookback, config.backend, phase_window, &scratch));
    // Copied rather than referenced, because the pushes below may reallocate history. Every row of
    // this pass uses this same base.
    const std::vector<double> base = history.back();
    // Takes the least of the remaining horizon, the fitted horizon and the rows the pass returned.
    // E.g. horizon 10 with per_pass 4 takes 4, 4 and then 2 over three passes.
    const std::size_t take = std::min<std::size_t>({horizon - output.size(), per_pass, pass.size()});
    // Without this refusal, an empty pass would repeat forever.
    if (take == 0) return graph_invalid("stored model horizon must be positive; refit this model");
    for (std::size_t k = 0; k < take; ++k) {
      std::vector<double> row = std::move(pass[k]);
      if (!fusion) {
        // Adds the last observed row over the shorter of the two widths and truncates the row to
        // that width.
        const std::size_t w = std::min(base.size(), row.size());
        row.resize(w);
        for (std::size_t i = 0; i < w; ++i) row[i] = base[i] + row[i];
      }
      output.push_back(row);
      history.push_back(std::move(row));
      if (phases) {
        // The next phase row advances the last one and wraps the result into [0, 1). fmod keeps
        // the sign of x, so a negative remainder is moved up by one.
        std::vector<double> next = phases->empty() ? std::vector<double>{} : phases->back();
        for (double& x : next) {
          double r = std::fmod(x + step, 1.0);
          if (r < 0.0) r += 1.0;
          x = r;
        }
        phases->push_back(std::move(next));
      }
    }
  }
  // The normalisation is undone only here, because the appended history rows must stay in
  // normalised units for later passes.
  for (auto& row : output)
    for (double& x : row) x = x * forecaster.target_scale + forecaster.target_mean;
  return output;
}

GraphResult<std::vector<std::vector<double>>> predict_paper_transformer_median(
    const PaperGraphTransformerForecaster& forecaster, std::uint64_t horizon) {
  return predict_paper_transformer(forecaster, horizon);
}

GraphResult<std::vector<std::vector<double>>> predict_owned_nodes(const PaperGraphTransformerForecaster& forecaster,
                                                                  std::uint64_t horizon) {
  OSTREL_TRY(std::vector<std::vector<double>> rows, predict_paper_transformer(forecaster, horizon));
  const std::vector<bool>& mask = forecaster.owner_mask;
  // The mask length is compared with node_ids, not with the row width; the filter below also stops
  // at the shorter of row and mask.
  if (mask.size() != forecaster.node_ids.size())
    return graph_invalid("artifact is missing the required owner mask; refit this model");
  for (auto& row : rows) {
    std::vector<double> kept;
    for (std::size_t i = 0; i < row.size() && i < mask.size(); ++i)
      if (mask[i]) kept.push_back(row[i]);
    row = std::move(kept);
  }
  return rows;
}

GraphResult<double> score_paper_transformer(const PaperGraphTransformerForecaster& forecaster,
                                            std::span<const std::vector<double>> actual) {
  if (actual.empty()) return graph_invalid("actual horizon cannot be empty");
  // predicted has exactly actual.size() rows, because the prediction loop never takes more than
  // the remaining horizon.
  OSTREL_TRY(std::vector<std::vector<double>> predicted, predict_paper_transformer(forecaster, actual.size()));
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t r = 0; r < actual.size(); ++r) {
    // Rows of different width are refused rather than compared over the shorter one.
    if (predicted[r].size() != actual[r].size())
      return graph_invalid("prediction and actual rows must have the same width");
    for (std::size_t i = 0; i < actual[r].size(); ++i) {
      const double d = predicted[r][i] - actual[r][i];
      sum += d * d;
      ++count;
    }
  }
  return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace ostrel::graph_st
