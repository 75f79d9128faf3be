/*
 * Scores a DCRNN configuration by refitting it on a frame's leading time steps and comparing its
 * forecast with the steps that follow. The leading overloads cut each time-indexed member to a
 * prefix of rows, clamped to what the member holds, and pass empty optionals through;
 * leading_time_steps applies them to a whole frame. backtest_dcrnn builds a fresh model from the
 * given model's config, fits it on that prefix, predicts the frame's horizon and hands the
 * forecast and actual tables to score_graph_backtest.
 */
#include "graph_st/dcrnn/dcrnn.hpp"

namespace ostrel::graph_st {

namespace {

template <class T>
std::vector<T> leading(const std::vector<T>& v, std::size_t rows) {
  return std::vector<T>(v.begin(), v.begin() + std::min(rows, v.size()));
}

template <class T>
std::optional<std::vector<T>> leading(const std::optional<std::vector<T>>& v, std::size_t rows) {
  if (!v) return std::nullopt;
  return leading(*v, rows);
}

template <class T>
TimeNodeTable<T> leading(const TimeNodeTable<T>& table, std::size_t rows) {
  // Keeps whole rows of table.columns() values, so the flat prefix is kept x columns long.
  const std::size_t kept = std::min(rows, table.rows());
  return TimeNodeTable<T>(kept, table.columns(),
                          std::vector<T>(table.flat().begin(),
                                         table.flat().begin() + static_cast<std::ptrdiff_t>(kept * table.columns())));
}

template <class T>
std::optional<TimeNodeTable<T>> leading(const std::optional<TimeNodeTable<T>>& table, std::size_t rows) {
  if (!table) return std::nullopt;
  return leading(*table, rows);
}

std::optional<GraphCovariates> leading(const std::optional<GraphCovariates>& c, std::size_t rows) {
  if (!c) return std::nullopt;
  GraphCovariates out{std::min(rows, c->time_count), c->node_count, c->feature_count, {}};
  // The values are cut as a prefix, which treats them as time-major, and never beyond what the
  // source holds.
  const std::size_t kept = std::min(out.time_count * out.node_count * out.feature_count, c->values.size());
  out.values.assign(c->values.begin(), c->values.begin() + static_cast<std::ptrdiff_t>(kept));
  return out;
}

}  // namespace

GraphTemporalFrame leading_time_steps(const GraphTemporalFrame& f, std::size_t rows) {
  GraphTemporalFrame out;
  // Members not indexed by time (node ids, graph, horizon, frequency, owner mask, covariate roles)
  // are copied unchanged.
  out.node_ids = f.node_ids;
  out.timestamps = leading(f.timestamps, rows);
  out.target = leading(f.target, rows);
  out.adjacency = f.adjacency;
  out.horizon = f.horizon;
  out.frequency = f.frequency;
  out.covariates = leading(f.covariates, rows);
  out.owner_mask = f.owner_mask;
  out.target_mask = leading(f.target_mask, rows);
  out.imputed_mask = leading(f.imputed_mask, rows);
  out.target_weights = leading(f.target_weights, rows);
  out.covariate_roles = f.covariate_roles;
  return out;
}

GraphResult<GraphBacktestReport> backtest_dcrnn(const DcrnnForecaster& model, const GraphTemporalFrame& frame,
                                                std::uint64_t train_size) {
  const std::uint64_t t_count = frame.target.rows();
  const std::uint64_t h = frame.horizon;
  // train_size > t_count is tested before the subtraction so the unsigned difference cannot wrap.
  // With 100 rows and horizon 12, train_size 1 to 88 is allowed; 89 leaves only 11 rows and is
  // refused.
  if (train_size == 0 || train_size > t_count || t_count - train_size < h)
    return graph_invalid("train_size must leave a full forecast horizon");
  const GraphTemporalFrame training = leading_time_steps(frame, train_size);
  OSTREL_TRY(DcrnnForecaster fresh, new_dcrnn_forecaster(model.config));
  OSTREL_TRY_VOID(fit_dcrnn(fresh, training));
  OSTREL_TRY(const auto forecast, predict_dcrnn(fresh, h));
  std::vector<std::vector<double>> actual;
  actual.reserve(h);
  // The actual rows are exactly the h steps after the training prefix, the same count
  // predict_dcrnn was asked for.
  for (std::uint64_t t = train_size; t < train_size + h; ++t) actual.emplace_back(frame.target[t].begin(), frame.target[t].end());
  return score_graph_backtest(forecast, actual, frame.node_ids, frame.adjacency);
}

}  // namespace ostrel::graph_st
