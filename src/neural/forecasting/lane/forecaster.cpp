/*
 * Wraps the neural panel forecaster for lane series whose ids name an origin and a destination.
 * Fitting derives per-lane generated covariates: hashed origin, destination and lane vectors, plus
 * four graph values. It fits the inner model either with those values passed as series constants
 * beside the caller's frame, or on an enlarged copy of the frame. It then stores each lane's
 * shrunk residual mean as a bias. Prediction adds that bias to the inner forecasts, and unseen
 * lanes borrow averaged quantile paths from donor lanes found through fallback keys. Donors,
 * biases and last rows all come from the fit, so it must run before any prediction.
 */
#include "neural/forecasting/lane/forecaster.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "forecast/time/frequency.hpp"
#include "neural/forecasting/neural_panel/metadata.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// Model name written into every prediction, replacing the inner model's name.
constexpr std::string_view kModel = "lane_neural_panel";
// Lanes per pool task: a constant, so the blocks never depend on the thread
// count.
constexpr std::size_t kLaneBlock = 4;
// Rows per pool task when scanning row covariates for name clashes.
constexpr std::size_t kRowBlock = 4096;
// Every generated name starts with this prefix, so the clash scan can seek straight to it in each
// sorted covariate map.
constexpr std::string_view kGeneratedPrefix = "lane_";
constexpr std::string_view kGraphFeatures[] = {"origin_hash", "destination_hash", "direction_hash_delta",
                                               "observed_lane_mean"};

std::unexpected<NeuralError> invalid(std::string message) { return neural_invalid_input(std::move(message)); }

// Mixes the text in byte by byte, xoring each byte before the multiply, so the result depends on
// byte order. An empty string returns the starting value.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char b : text) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

double mean_of(const std::vector<double>& v) {
  // An empty vector gives 0, so a lane with no bias to borrow gets a zero bias.
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// A fit that enlarges the rows gives each 3 * embedding_dim + 4 generated
// covariates, each a map node with its name (about 96 bytes); the inner
// design holds one more double per cell. A size beyond the machine is
// refused before the names, vectors or rows are built, instead of failing
// deep in an allocation; the bound is the same for every fit, so whether a
// size is refused never depends on which way the fit goes.
constexpr std::uint64_t kGeneratedCellBytes = 96 + sizeof(double);

std::optional<std::uint64_t> generated_columns(std::uint64_t embedding_dim) {
  // Returns 3 * embedding_dim + 4, or nullopt when either step overflows uint64. For example, dim
  // 8 gives 28 columns.
  const std::optional<std::uint64_t> tripled = common::checked_mul(embedding_dim, 3);
  return tripled ? common::checked_add(*tripled, 4) : std::nullopt;
}

std::string too_large(std::uint64_t embedding_dim, std::string_view what) {
  return fmt::format("embedding_dim {} needs more memory than this machine has ({})", embedding_dim, what);
}

// Index of the first configured level at 0.5, else 0.
std::size_t median_column(const NeuralPanelConfig& c) {
  for (std::size_t i = 0; i < c.quantiles.size(); ++i)
    if (std::abs(c.quantiles[i] - 0.5) <= std::numeric_limits<double>::epsilon()) return i;
  return 0;
}

// One prediction per tensor row, timed from `start`.
NeuralResult<void> append_rows(std::vector<forecast::ForecastPrediction>& out, const std::string& id,
                             const common::DateTime& start, forecast::Frequency frequency,
                             const std::vector<std::vector<double>>& rows, std::size_t column) {
  // m starts at 1, so the first prediction is one frequency step after start, the last fitted
  // timestamp. A timestamp that cannot be advanced aborts the whole append with its error. A row
  // narrower than column yields 0.0.
  for (std::size_t m = 1; m <= rows.size(); ++m) {
    auto ts = forecast::advance_timestamp(frequency, start, m);
    if (!ts) return std::unexpected(std::move(ts.error()));
    const auto& row = rows[m - 1];
    out.push_back({id, *ts, m, std::string(kModel), column < row.size() ? row[column] : 0.0});
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_lane_id(std::string_view id) {
  // ':' is tried before '->', and only the first occurrence splits. So 'a:b:c' gives ('a', 'b:c'),
  // and 'a->b:c' splits at ':' into ('a->b', 'c'). An id with neither separator gives nullopt.
  if (auto p = id.find(':'); p != std::string_view::npos)
    return std::pair{std::string(id.substr(0, p)), std::string(id.substr(p + 1))};
  if (auto p = id.find("->"); p != std::string_view::npos)
    return std::pair{std::string(id.substr(0, p)), std::string(id.substr(p + 2))};
  return std::nullopt;
}

std::vector<std::string> lane_fallback_keys(std::string_view id) {
  // Keys run from most to least specific, and fallback_donor_lanes uses the first key that any
  // fitted lane shares. An id without a separator gets only 'global', which every fitted lane also
  // carries.
  std::vector<std::string> keys;
  if (auto od = split_lane_id(id)) {
    const auto& [o, d] = *od;
    keys = {fmt::format("pair:{}:{}", o, d), fmt::format("origin_parent:{}", o),
            fmt::format("destination_parent:{}", d), fmt::format("origin:{}", o),
            fmt::format("destination:{}", d)};
  }
  keys.emplace_back("global");
  return keys;
}

// Maps text to one of 10000 evenly spaced values in [0, 1). For example, a hash leaving remainder
// 2345 gives 0.2345.
double lane_hash_unit(std::string_view text) { return static_cast<double>(fnv1a(text) % 10000) / 10000.0; }

NeuralResult<LaneNeuralPanelForecaster> new_lane_neural_panel_forecaster(NeuralPanelConfig config,
                                                                         std::uint64_t embedding_dim) {
  // This bound checks one row's columns; the fit repeats it with the frame's row count.
  if (embedding_dim == 0) return neural_invalid("embedding_dim must be positive");
  const auto cols = generated_columns(embedding_dim);
  if (!cols || !common::fits_in_memory(*cols, kGeneratedCellBytes))
    return neural_invalid(too_large(
        embedding_dim, cols ? fmt::format("{} generated columns per row", *cols) : "3 * embedding_dim + 4 overflows"));
  if (auto v = validate_neural_panel_config(config); !v) return std::unexpected(std::move(v.error()));
  auto inner = new_neural_panel_forecaster(config);
  if (!inner) return std::unexpected(std::move(inner.error()));
  LaneNeuralPanelForecaster f;
  f.inner = *std::move(inner);
  f.config = std::move(config);
  f.embedding_dim = embedding_dim;
  return f;
}

NeuralResult<void> fit_lane_neural_panel(LaneNeuralPanelForecaster& f, const forecast::ForecastFrame& frame) {
  const std::size_t dim = f.embedding_dim;
  const auto cols = generated_columns(dim);
  // cells = columns x rows. For example, dim 8 and 1000 rows give 28000 cells, each counted at 96
  // + 8 bytes.
  const std::optional<std::uint64_t> cells = cols ? common::checked_mul(*cols, frame.rows.size()) : std::nullopt;
  if (!cells || !common::fits_in_memory(*cells, kGeneratedCellBytes))
    return invalid(too_large(dim, cols ? fmt::format("{} rows x {} generated columns", frame.rows.size(), *cols)
                                       : "3 * embedding_dim + 4 overflows"));
  LaneState s;
  // Names are interleaved per index (origin, destination, lane), which matches the value layout at
  // 3*i, 3*i+1 and 3*i+2 below. The four graph names follow at 3*dim.
  for (std::size_t i = 0; i < dim; ++i) {
    s.generated_lane_feature_names.push_back(fmt::format("lane_origin_embedding_{}", i));
    s.generated_lane_feature_names.push_back(fmt::format("lane_destination_embedding_{}", i));
    s.generated_lane_feature_names.push_back(fmt::format("lane_embedding_{}", i));
  }
  for (auto name : kGraphFeatures) s.generated_lane_feature_names.push_back(fmt::format("lane_graph_{}", name));

  // The frame is sorted by series id, so each lane is one run of rows.
  const auto runs = forecast::frame_series_runs(frame);
  std::vector<std::string> ids;
  ids.reserve(runs.size());
  // ids follow run order, so index l of ids always matches runs[l].
  for (const auto& [begin, end] : runs) ids.push_back(frame.rows[begin].series_id);
  for (const auto& id : ids) s.fallback_index[id] = lane_fallback_keys(id);

  const std::uint64_t seed = f.config.seed;
  for (std::size_t l = 0; l < ids.size(); ++l) {
    const auto& id = ids[l];
    // The target sum of a lane, added in frame order.
    double series_mean = 0.0;
    for (std::size_t i = runs[l].first; i < runs[l].second; ++i) series_mean += frame.rows[i].target;
    series_mean /= static_cast<double>(runs[l].second - runs[l].first);
    // A lane without a separator gets only a lane vector and no graph features; the valuation loop
    // below then refuses it.
    const auto od = split_lane_id(id);
    if (od) {
      hashed_vector_entry(s.origin_embeddings, od->first, seed, dim, KeyVectorVariant::Origin);
      hashed_vector_entry(s.destination_embeddings, od->second, seed, dim, KeyVectorVariant::Destination);
    }
    hashed_vector_entry(s.lane_embeddings, id, seed, dim, KeyVectorVariant::Lane);
    if (od) {
      const double ou = lane_hash_unit(od->first);
      s.graph_directional_features[id] = {
          {"origin_hash", ou},
          {"destination_hash", lane_hash_unit(od->second)},
          {"direction_hash_delta", ou + static_cast<double>(fnv1a(od->second) % 10000) / -10000.0},
          {"observed_lane_mean", series_mean},
      };
    }
  }

  // The generated columns of every lane, one row of a lanes x columns block:
  // a lane's values are the same on all its rows. The first lane (in frame
  // order) that cannot be valued is the error.
  const std::size_t width = s.generated_lane_feature_names.size();
  // Row-major lanes x width block; row l holds the values of ids[l] in generation order, not name
  // order.
  std::vector<double> generated(ids.size() * width);
  for (std::size_t l = 0; l < ids.size(); ++l) {
    const std::string& id = ids[l];
    const auto od = split_lane_id(id);
    // Reports the first lane in frame order without a separator, even though the loops above
    // already built entries for it.
    if (!od) return invalid(fmt::format("lane neural panel expects series_id='origin:destination', got '{}'", id));
    auto oe = s.origin_embeddings.find(od->first);
    if (oe == s.origin_embeddings.end()) return invalid(fmt::format("missing origin embedding for '{}'", od->first));
    auto de = s.destination_embeddings.find(od->second);
    if (de == s.destination_embeddings.end())
      return invalid(fmt::format("missing destination embedding for '{}'", od->second));
    auto le = s.lane_embeddings.find(id);
    if (le == s.lane_embeddings.end()) return invalid(fmt::format("missing lane embedding for '{}'", id));
    auto gf = s.graph_directional_features.find(id);
    if (gf == s.graph_directional_features.end())
      return invalid(fmt::format("missing graph directional features for '{}'", id));
    // Reads a position past a vector's end as 0.0.
    const auto at = [](const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; };
    double* values = generated.data() + l * width;
    for (std::size_t i = 0; i < dim; ++i) {
      values[3 * i] = at(oe->second, i);
      values[3 * i + 1] = at(de->second, i);
      values[3 * i + 2] = at(le->second, i);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A missing graph entry reads 0.0; any lane that gets this far had all four set above.
      auto v = gf->second.find(std::string(kGraphFeatures[k]));
      values[3 * dim + k] = v == gf->second.end() ? 0.0 : v->second;
    }
  }

  // Each lane's generated covariates as one map, in name order, and each row
  // as its own covariates with those put over them.
  std::vector<std::size_t> by_name(width);
  // by_name[k] is the generation-order index of the k-th name in sorted order. For example,
  // origin_embedding_0, destination_embedding_0 and embedding_0 sort as destination, embedding,
  // origin, giving {1, 2, 0}.
  for (std::size_t i = 0; i < width; ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) {
    return s.generated_lane_feature_names[a] < s.generated_lane_feature_names[b];
  });
  const auto lane_covariates = [&](std::size_t l) {
    forecast::Covariates out;
    // Names arrive already sorted, so end() is always the right hint.
    for (const std::size_t i : by_name) out.emplace_hint(out.end(), s.generated_lane_feature_names[i], generated[l * width + i]);
    return out;
  };
  const auto lane_row = [&](const forecast::ForecastRow& r, const forecast::Covariates& lane) {
    forecast::ForecastRow row{r.series_id, r.timestamp, r.target, {}};
    if (r.covariates.empty()) {
      row.covariates = lane;
      return row;
    }
    row.covariates = r.covariates;
    // Generated values overwrite any row covariate with the same name. The hint starts at the
    // first generated name and advances after each insert because lane is sorted.
    auto hint = row.covariates.lower_bound(lane.empty() ? std::string() : lane.begin()->first);
    for (const auto& [name, value] : lane) hint = std::next(row.covariates.insert_or_assign(hint, name, value));
    return row;
  };

  NeuralPanelConfig config = f.config;
  // try_emplace leaves a future regressor that the caller already configured under a generated
  // name unchanged; the other generated names are added as additive.
  for (const auto& name : s.generated_lane_feature_names) config.future_regressors.try_emplace(name, PanelComponentMode::Additive);
  // Moves config, so it is called once per fit, on whichever branch runs. A construction failure
  // is re-raised as invalid input carrying the inner display text.
  const auto inner_model = [&]() -> NeuralResult<NeuralPanelForecaster> {
    auto made = new_neural_panel_forecaster(std::move(config));
    if (!made) return invalid(made.error().display());
    return made;
  };

  // Finite generated values that nothing but their own columns reads stay a
  // block beside the caller's frame: the inner model reads them as series
  // constants, so no row is copied or given 3 * embedding_dim + 4 more map
  // entries. Anything else (a value the frame would refuse, a covariate,
  // lagged regressor or seasonality condition named like a generated column)
  // goes through an enlarged copy of the frame, as the rows themselves
  // decide those cases.
  std::vector<std::string> sorted_names(s.generated_lane_feature_names.begin(), s.generated_lane_feature_names.end());
  std::sort(sorted_names.begin(), sorted_names.end());
  const auto generated_name = [&](const std::string& name) {
    return std::binary_search(sorted_names.begin(), sorted_names.end(), name);
  };
  // An empty frame, or any non-finite generated value, takes the enlarged-frame route so that the
  // frame's own checks decide.
  bool apart = !frame.rows.empty() &&
               std::all_of(generated.begin(), generated.end(), [](double v) { return std::isfinite(v); });
  // A lagged regressor or seasonality condition that names a generated column needs the values
  // inside the rows, so either one forces the enlarged copy.
  for (const auto& [name, lags] : f.config.lagged_regressors) apart = apart && !generated_name(name);
  for (const auto& [name, condition] : f.config.custom_seasonality_conditions)
    apart = apart && !(condition && generated_name(*condition));
  if (apart) {
    // Every generated name starts with "lane_": a row's own names from
    // there on are the only ones that can clash.
    std::atomic<bool> clash{false};
    const std::string prefix(kGeneratedPrefix);
    // Blocks scan in parallel and stop early once any block has seen a clash. The flag is only
    // ever set to true, and it is read once for_blocks returns.
    common::for_blocks(frame.rows.size(), kRowBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e && !clash.load(std::memory_order_relaxed); ++i) {
        const auto& covariates = frame.rows[i].covariates;
        // Covariate maps are sorted, so lower_bound lands on the first name at or after 'lane_',
        // and the scan stops at the first name without that prefix.
        for (auto it = covariates.lower_bound(prefix);
             it != covariates.end() && it->first.starts_with(kGeneratedPrefix); ++it)
          if (generated_name(it->first)) clash.store(true, std::memory_order_relaxed);
      }
    });
    apart = !clash.load();
  }

  NeuralPanelForecaster inner;
  if (apart) {
    SeriesConstantCovariates constants;
    constants.names = sorted_names;
    // constants.values follows constants.names, which is sorted order, so by_name picks each value
    // out of the generation-order block.
    constants.values.resize(generated.size());
    for (std::size_t l = 0; l < ids.size(); ++l)
      for (std::size_t k = 0; k < width; ++k) constants.values[l * width + k] = generated[l * width + by_name[k]];
    OSTREL_TRY(inner, inner_model());
    // The inner model's refusals (invalid input, or an interrupt) are the
    // lane model's own.
    OSTREL_TRY_VOID(fit_neural_panel(inner, frame, constants));
    // The last rows carry the generated values as the rows of an enlarged
    // frame would.
    for (std::size_t l = 0; l < ids.size(); ++l)
      if (const auto last = inner.last_rows.find(ids[l]); last != inner.last_rows.end())
        last->second.covariates = lane_row(last->second, lane_covariates(l)).covariates;
  } else {
    // The input frame's rows were checked when it was built; the generated
    // values are the only new ones, and they are constant within a lane, so
    // the first lane holding a value the frame would refuse fails at its
    // first row, with the frame's own message.
    if (frame.rows.empty()) {
      // An empty frame is passed back through the frame constructor, so any refusal of empty rows
      // comes with the constructor's own error.
      auto refused = forecast::new_forecast_frame({}, frame.frequency, frame.metadata);
      if (!refused) return std::unexpected(std::move(refused.error()));
    }
    for (std::size_t l = 0; l < ids.size(); ++l) {
      const double* values = generated.data() + l * width;
      // Only a lane holding an infinite value, or a NaN when missing covariates are not allowed,
      // builds a one-row frame to obtain the frame's error message.
      const bool refused = std::any_of(values, values + width, [&](double v) {
        return std::isinf(v) || (std::isnan(v) && !frame.metadata.allow_missing_covariates);
      });
      if (!refused) continue;
      std::vector<forecast::ForecastRow> first;
      first.push_back(lane_row(frame.rows[runs[l].first], lane_covariates(l)));
      auto checked = forecast::new_forecast_frame(std::move(first), frame.frequency, frame.metadata);
      if (!checked) return std::unexpected(std::move(checked.error()));
    }
    // Lanes in fixed blocks on the pool, each row written to its own slot.
    std::vector<forecast::ForecastRow> rows(frame.rows.size());
    // Each lane writes only the rows of its own run, so no two blocks share a slot and the row
    // order equals the input frame's.
    common::for_blocks(ids.size(), kLaneBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t l = b; l < e; ++l) {
        const forecast::Covariates lane = lane_covariates(l);
        for (std::size_t i = runs[l].first; i < runs[l].second; ++i) rows[i] = lane_row(frame.rows[i], lane);
      }
    });
    OSTREL_TRY(inner, inner_model());
    OSTREL_TRY_VOID(fit_neural_panel(inner, forecast::ForecastFrame{std::move(rows), frame.frequency, frame.metadata}));
  }
  // A lane's bias is what the inner model leaves of its level (its mean
  // in-sample residual), shrunk by local_l2. The inner model already fits
  // each lane's level (its lane covariates and networks see it), so a bias
  // drawn from the lane's raw mean would count that level twice.
  for (const auto& id : ids) {
    const auto r = inner.residual_means.find(id);
    // A lane absent from residual_means gets bias 0. For example, with local_l2 = 1, a residual
    // mean of 0.4 gives 0.2.
    s.lane_biases[id] = (r == inner.residual_means.end() ? 0.0 : r->second) / (f.config.local_l2 + 1.0);
  }
  // State is assigned only after every step has succeeded, so a failed fit leaves f as it was.
  f.inner = std::move(inner);
  f.lanes = std::move(s);
  return {};
}

double lane_bias_for(const LaneNeuralPanelForecaster& f, std::string_view id) {
  const auto& biases = f.lanes.lane_biases;
  // An exact match wins. Otherwise the bias is the mean over lanes sharing the origin plus lanes
  // sharing the destination, and a lane sharing both is counted twice. Failing that, it is the
  // mean of all biases. For example, unseen a:c with a:b=1 and x:c=3 gives 2.
  if (auto it = biases.find(std::string(id)); it != biases.end()) return it->second;
  std::vector<double> collected;
  if (auto od = split_lane_id(id)) {
    for (const auto& [lane, b] : biases)
      if (auto lo = split_lane_id(lane); lo && lo->first == od->first) collected.push_back(b);
    for (const auto& [lane, b] : biases)
      if (auto lo = split_lane_id(lane); lo && lo->second == od->second) collected.push_back(b);
  }
  if (!collected.empty()) return mean_of(collected);
  for (const auto& [lane, b] : biases) collected.push_back(b);
  return mean_of(collected);
}

NeuralResult<std::vector<std::string>> fallback_donor_lanes(const LaneNeuralPanelForecaster& f, std::string_view id) {
  // Keys are tried in order and the first key with any donor wins. Every fitted lane carries
  // 'global', so this error arises only when no lane has been fitted.
  for (const auto& key : lane_fallback_keys(id)) {
    std::vector<std::string> donors;
    for (const auto& [lane, keys] : f.lanes.fallback_index)
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) donors.push_back(lane);
    if (!donors.empty()) return donors;
  }
  return invalid(fmt::format("no fallback forecast available for lane '{}'", id));
}

NeuralResult<QuantilePaths> expand_lane_forecast_tensors(const LaneNeuralPanelForecaster& f, std::uint64_t horizon,
                                                       const std::vector<std::string>& ids) {
  if (horizon == 0) return invalid("forecast horizon must be positive");
  if (ids.empty()) return invalid("series_ids must contain at least one lane");
  // The base paths are computed once for every fitted lane, with no known future covariates.
  auto base = forecast_quantile_paths(f.inner, horizon, nullptr);
  if (!base) return std::unexpected(std::move(base.error()));
  QuantilePaths out;
  for (const auto& id : ids) {
    auto donors = fallback_donor_lanes(f, id);
    if (!donors) return std::unexpected(std::move(donors.error()));
    std::vector<const std::vector<std::vector<double>>*> paths;
    for (const auto& d : *donors) {
      auto it = base->find(d);
      if (it == base->end()) return invalid(fmt::format("missing fitted forecast tensor for fallback lane '{}'", d));
      paths.push_back(&it->second);
    }
    const double bias = lane_bias_for(f, id);
    // Averages donor paths cell by cell, shaped like the first donor. A shorter donor adds 0 for
    // its missing cells, and the sum is still divided by the full donor count. For example, donor
    // cells 2 and 4 with bias 0.5 give 3.5.
    const double n = static_cast<double>(paths.size());
    std::vector<std::vector<double>> tensor;
    for (std::size_t j = 0; j < paths.front()->size(); ++j) {
      const std::size_t width = (*paths.front())[j].size();
      std::vector<double> row(width, 0.0);
      for (std::size_t k = 0; k < width; ++k) {
        double sum = 0.0;
        for (const auto* p : paths) sum += j < p->size() && k < (*p)[j].size() ? (*p)[j][k] : 0.0;
        row[k] = sum / n + bias;
      }
      tensor.push_back(std::move(row));
    }
    // A repeated id overwrites its earlier tensor.
    out.insert_or_assign(id, std::move(tensor));
  }
  return out;
}

NeuralResult<forecast::ForecastResult> predict_lane_neural_panel(const LaneNeuralPanelForecaster& f,
                                                               std::uint64_t horizon) {
  auto inner = predict_neural_panel(f.inner, horizon);
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto predictions = std::move(inner->predictions);
  for (auto& p : predictions) {
    p.model = std::string(kModel);
    // The lane bias is added to the mean only; the fallback lookup gives a bias even for series
    // that have no exact bias entry.
    p.mean += lane_bias_for(f, p.series_id);
  }
  return forecast::forecast_result_from_predictions(std::move(predictions));
}

NeuralResult<forecast::ForecastResult> lane_panel_predict_for_lanes(const LaneNeuralPanelForecaster& f,
                                                                  std::uint64_t horizon,
                                                                  const std::vector<std::string>& ids) {
  if (!f.is_fitted()) return invalid("LaneNeuralPanelForecaster must be fit before predict_for_lanes");
  auto tensors = expand_lane_forecast_tensors(f, horizon, ids);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  const std::size_t column = median_column(f.config);
  std::vector<forecast::ForecastPrediction> predictions;
  for (const auto& id : ids) {
    auto donors = fallback_donor_lanes(f, id);
    if (!donors) return std::unexpected(std::move(donors.error()));
    std::optional<common::DateTime> start;
    for (const auto& d : *donors) {
      // Forecast timestamps start from the latest last-row timestamp among the donors.
      auto it = f.inner.last_rows.find(d);
      if (it != f.inner.last_rows.end() && (!start || *start < it->second.timestamp)) start = it->second.timestamp;
    }
    if (!start) return invalid(fmt::format("no fitted timestamp tail available for fallback lane '{}'", id));
    auto t = tensors->find(id);
    if (t == tensors->end()) return invalid(fmt::format("missing expanded forecast tensor for lane '{}'", id));
    if (auto ok = append_rows(predictions, id, *start, *f.inner.frequency, t->second, column); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return forecast::forecast_result_from_predictions(std::move(predictions));
}

NeuralResult<forecast::ForecastResult> lane_panel_predict_with_known_future(const LaneNeuralPanelForecaster& f,
                                                                          std::uint64_t horizon,
                                                                          const KnownFutureCovariates& known) {
  if (horizon == 0) return invalid("forecast horizon must be positive");
  if (!f.is_fitted()) return invalid("LaneNeuralPanelForecaster must be fit before predict");
  auto base = forecast_quantile_paths(f.inner, horizon, &known);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::size_t column = median_column(f.config);
  std::vector<forecast::ForecastPrediction> predictions;
  // Covers every fitted series in the base map. No lane bias is added here, and each prediction's
  // mean is the median column.
  for (const auto& [id, rows] : *base) {
    auto last = f.inner.last_rows.find(id);
    if (last == f.inner.last_rows.end()) return invalid(fmt::format("missing fitted timestamp tail for series '{}'", id));
    if (auto ok = append_rows(predictions, id, last->second.timestamp, *f.inner.frequency, rows, column); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return forecast::forecast_result_from_predictions(std::move(predictions));
}

NeuralResult<forecast::ForecastResult> lane_panel_predict_with_known_future(const LaneNeuralPanelForecaster& f,
                                                                          std::uint64_t horizon,
                                                                          const forecast::ForecastFrame& known) {
  KnownFutureCovariates covariates;
  // A later row with the same series and timestamp replaces an earlier one.
  for (const auto& r : known.rows) covariates.insert_or_assign({r.series_id, r.timestamp}, r.covariates);
  return lane_panel_predict_with_known_future(f, horizon, covariates);
}

NeuralResult<std::string> lane_panel_quantiles_json_for_lanes(const LaneNeuralPanelForecaster& f,
                                                            std::uint64_t horizon,
                                                            const std::vector<std::string>& ids) {
  auto tensors = expand_lane_forecast_tensors(f, horizon, ids);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  using M = json::Value::Member;
  const auto numbers = [](const std::vector<double>& v) { return json::Value::array_of(v, json::Value::number); };
  std::vector<M> series;
  // Series appear in the tensor map's iteration order, not in the order of ids.
  for (const auto& [id, rows] : *tensors) series.emplace_back(id, json::Value::array_of(rows, numbers));
  return json::Value::object({M("quantile_levels", numbers(f.config.quantiles)),
                              M("series", json::Value::object(std::move(series)))})
      .to_pretty();
}

json::Value lane_panel_metadata_value(const LaneNeuralPanelForecaster& f) {
  using M = json::Value::Member;
  const auto numbers = [](const std::vector<double>& v) { return json::Value::array_of(v, json::Value::number); };
  const auto strings = [](const std::vector<std::string>& v) {
    return json::Value::array_of(v, [](const std::string& s) { return json::Value::string(s); });
  };
  const auto vectors = [&](const KeyVectors& m) {
    std::vector<M> out;
    for (const auto& [k, v] : m) out.emplace_back(k, numbers(v));
    return json::Value::object(std::move(out));
  };
  std::vector<M> fallback, biases, graph;
  for (const auto& [k, v] : f.lanes.fallback_index) fallback.emplace_back(k, strings(v));
  for (const auto& [k, v] : f.lanes.lane_biases) biases.emplace_back(k, json::Value::number(v));
  for (const auto& [k, v] : f.lanes.graph_directional_features) {
    std::vector<M> members;
    for (const auto& [name, x] : v) members.emplace_back(name, json::Value::number(x));
    graph.emplace_back(k, json::Value::object(std::move(members)));
  }
  std::vector<std::string> graph_names(std::begin(kGraphFeatures), std::end(kGraphFeatures));
  json::Value lane_config = json::Value::object({
      M("destination_embeddings", vectors(f.lanes.destination_embeddings)),
      M("embedding_dim", json::Value::pos_int(f.embedding_dim)),
      M("fallback_index", json::Value::object(std::move(fallback))),
      M("generated_lane_feature_names", strings(f.lanes.generated_lane_feature_names)),
      M("graph_directional_features", json::Value::object(std::move(graph))),
      M("graph_features", strings(graph_names)),
      M("lane_biases", json::Value::object(std::move(biases))),
      M("lane_embeddings", vectors(f.lanes.lane_embeddings)),
      M("origin_embeddings", vectors(f.lanes.origin_embeddings)),
      M("static_covariates", strings(f.lanes.generated_lane_feature_names)),
  });
  // The lane state is appended as one final 'lane_config' member after the inner metadata's
  // members; meta is moved from and not used afterwards.
  json::Value meta = neural_panel_metadata_value(f.inner);
  auto members = std::move(meta.as_object());
  members.emplace_back("lane_config", std::move(lane_config));
  return json::Value::object(std::move(members));
}

std::string lane_panel_metadata_json(const LaneNeuralPanelForecaster& f) {
  return lane_panel_metadata_value(f).to_compact();
}

}  // namespace ostrel::neural
