#include "prob/conformal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"

namespace ostrel::prob {

namespace {

// Zero-based position of the conformal quantile among m sorted residuals.
std::size_t conformal_position(std::size_t m, double alpha) {
  const double raw = std::ceil((1.0 - alpha) * (static_cast<double>(m) + 1.0));
  std::uint64_t k = 0;
  if (raw >= 18446744073709551616.0) {
    k = UINT64_MAX;
  } else if (raw > 0.0) {
    k = static_cast<std::uint64_t>(raw);
  }
  k = std::clamp<std::uint64_t>(k, 1, m);
  return static_cast<std::size_t>(k - 1);
}

// The residual a sort by total order would put at the conformal position.
double conformal_order_statistic(std::vector<double>& residuals, double alpha) {
  const std::size_t p = conformal_position(residuals.size(), alpha);
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(p), residuals.end(),
                   total_order_less);
  return residuals[p];
}

std::vector<double> absolute_residuals(std::span<const double> actual, std::span<const double> prediction) {
  std::vector<double> r(actual.size());
  for (std::size_t i = 0; i < actual.size(); ++i) r[i] = std::fabs(actual[i] - prediction[i]);
  return r;
}

// Queries per task of the nearest-neighbour routine; each task keeps one heap.
constexpr std::size_t kQueryBlock = 32;

// The radius of one query from its candidate heap: residuals of the k
// nearest points, through the checked quantile.
ProbResult<double> radius_of_neighbours(std::span<const double> residuals,
                                        std::span<const std::pair<std::int64_t, std::size_t>> nearest, double alpha) {
  std::vector<double> chosen(nearest.size());
  for (std::size_t j = 0; j < nearest.size(); ++j) chosen[j] = residuals[nearest[j].second];
  return conformal_residual_quantile(std::move(chosen), alpha);
}

// Runs one task per block of queries; `nearest_of(q, heap)` fills the heap
// with the k smallest (distance key, calibration index) pairs of query q.
// The first failing query, in query order, decides the error.
template <class F>
ProbResult<std::vector<double>> radii_per_query(std::size_t queries, std::span<const double> residuals,
                                                double alpha, F&& nearest_of) {
  std::vector<ProbResult<double>> radii(queries);
  common::for_blocks(queries, kQueryBlock, [&](std::size_t b, std::size_t e) {
    std::vector<std::pair<std::int64_t, std::size_t>> heap;
    for (std::size_t q = b; q < e; ++q) {
      heap.clear();
      nearest_of(q, heap);
      radii[q] = radius_of_neighbours(residuals, heap, alpha);
    }
  });
  std::vector<double> out;
  out.reserve(queries);
  for (auto& r : radii) {
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(*r);
  }
  return out;
}

// Keeps the k smallest (key, index) pairs seen, offered in ascending index
// order: an equal key never displaces an earlier point.
inline void offer(std::vector<std::pair<std::int64_t, std::size_t>>& heap, std::size_t k, std::int64_t key,
                  std::size_t index) {
  if (heap.size() < k) {
    heap.emplace_back(key, index);
    std::push_heap(heap.begin(), heap.end());
  } else if (key < heap.front().first) {
    std::pop_heap(heap.begin(), heap.end());
    heap.back() = {key, index};
    std::push_heap(heap.begin(), heap.end());
  }
}

}  // namespace

ProbResult<void> validate_conformal_split(const ConformalSplit& split) {
  if (split.train_end_exclusive == 0) return boosting::invalid_input("training split must contain at least one row");
  if (split.calibration_start < split.train_end_exclusive)
    return boosting::invalid_input("training rows must end before calibration rows start");
  if (split.calibration_end_exclusive <= split.calibration_start)
    return boosting::invalid_input("calibration split must contain at least one row");
  if (split.test_start < split.calibration_end_exclusive)
    return boosting::invalid_input("calibration rows must end before test rows start");
  return {};
}

ProbResult<double> conformal_residual_quantile(std::vector<double> residuals, double alpha) {
  OSTREL_TRY_VOID(validate_level(alpha));
  OSTREL_TRY_VOID(validate_finite_values(residuals, "residuals"));
  if (residuals.empty()) return boosting::invalid_input("residuals must contain at least one value");
  return conformal_order_statistic(residuals, alpha);
}

ProbResult<double> split_conformal_residual_quantile(std::span<const double> actual,
                                                     std::span<const double> prediction, const ConformalSplit& split,
                                                     double alpha) {
  OSTREL_TRY_VOID(validate_conformal_split(split));
  OSTREL_TRY_VOID(validate_level(alpha));
  OSTREL_TRY_VOID(validate_paired_values(actual, prediction, "actual", "prediction"));
  auto residuals = absolute_residuals(actual, prediction);
  return conformal_order_statistic(residuals, alpha);
}

ProbResult<double> weighted_conformal_residual_quantile(std::span<const double> actual,
                                                        std::span<const double> prediction,
                                                        std::span<const double> weights, double alpha,
                                                        const ConformalSplit& split) {
  OSTREL_TRY_VOID(validate_conformal_split(split));
  OSTREL_TRY_VOID(validate_level(alpha));
  OSTREL_TRY_VOID(validate_paired_values(actual, prediction, "actual", "prediction"));
  OSTREL_TRY_VOID(validate_paired_values(actual, weights, "actual", "weights"));
  for (double w : weights)
    if (!(w > 0.0)) return boosting::invalid_input("weights must be positive");
  std::vector<std::pair<double, double>> pairs(actual.size());
  for (std::size_t i = 0; i < actual.size(); ++i) pairs[i] = {std::fabs(actual[i] - prediction[i]), weights[i]};
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  const double threshold = (1.0 - alpha) * total;
  double running = 0.0;
  for (const auto& [residual, weight] : pairs) {
    running += weight;
    if (threshold <= running) return residual;
  }
  return boosting::invalid_input("weighted conformal calibration failed");
}

ProbResult<GroupRadii> group_conformal_residual_quantiles(std::span<const double> actual,
                                                          std::span<const double> prediction,
                                                          std::span<const std::string> groups, double alpha,
                                                          const ConformalSplit& split) {
  OSTREL_TRY_VOID(validate_conformal_split(split));
  OSTREL_TRY_VOID(validate_level(alpha));
  OSTREL_TRY_VOID(validate_paired_values(actual, prediction, "actual", "prediction"));
  if (groups.size() != actual.size()) return boosting::invalid_input("groups length must match actual length");
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> rows;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    auto& [a, p] = rows[groups[i]];
    a.push_back(actual[i]);
    p.push_back(prediction[i]);
  }
  GroupRadii radii;
  for (const auto& [label, series] : rows) {
    OSTREL_TRY(const double r, split_conformal_residual_quantile(series.first, series.second, split, alpha));
    radii.emplace_hint(radii.end(), label, r);
  }
  return radii;
}

ProbResult<std::vector<double>> rolling_origin_conformal_residual_quantiles(std::span<const double> actual,
                                                                            std::span<const double> prediction,
                                                                            std::span<const std::uint64_t> cutoffs,
                                                                            double alpha) {
  OSTREL_TRY_VOID(validate_level(alpha));
  OSTREL_TRY_VOID(validate_paired_values(actual, prediction, "actual", "prediction"));
  if (cutoffs.empty()) return boosting::invalid_input("cutoffs must contain at least one cutoff");
  std::vector<double> radii;
  radii.reserve(cutoffs.size());
  for (std::uint64_t c : cutoffs) {
    if (c == 0 || c > actual.size())
      return boosting::invalid_input("each cutoff must be inside the calibration history");
    const ConformalSplit split{1, 1, c, c};
    OSTREL_TRY(const double r,
               split_conformal_residual_quantile(actual.first(c), prediction.first(c), split, alpha));
    radii.push_back(r);
  }
  return radii;
}

namespace detail {

ProbResult<std::vector<double>> nearest_radii_on_cpu(std::span<const double> residuals,
                                                     std::span<const double> calibration_x,
                                                     std::span<const double> calibration_y,
                                                     std::span<const double> query_x,
                                                     std::span<const double> query_y, std::size_t k, double alpha) {
  const std::size_t m = calibration_x.size();
  return radii_per_query(query_x.size(), residuals, alpha, [&](std::size_t q, auto& heap) {
    const double qx = query_x[q], qy = query_y[q];
    for (std::size_t i = 0; i < m; ++i) {
      const double dy = calibration_y[i] - qy;
      const double dx = calibration_x[i] - qx;
      offer(heap, k, total_order_key(dy * dy + dx * dx), i);
    }
  });
}

ProbResult<std::vector<double>> nearest_radii_on_service(const accelerator::BackendSelection& selection,
                                                         std::span<const double> residuals,
                                                         std::span<const double> calibration_x,
                                                         std::span<const double> calibration_y,
                                                         std::span<const double> query_x,
                                                         std::span<const double> query_y, std::size_t k,
                                                         double alpha) {
  // One origin for both point sets (the centre of their bounding box), so
  // that the 32-bit rows hold small offsets rather than large coordinates.
  auto centre = [](std::span<const double> a, std::span<const double> b) {
    double lo = a[0], hi = a[0];
    for (double v : a) lo = std::min(lo, v), hi = std::max(hi, v);
    for (double v : b) lo = std::min(lo, v), hi = std::max(hi, v);
    return lo + (hi - lo) / 2.0;
  };
  const double ox = centre(calibration_x, query_x), oy = centre(calibration_y, query_y);
  auto rows_of = [&](std::span<const double> xs, std::span<const double> ys) {
    std::vector<std::vector<float>> rows(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i)
      rows[i] = {static_cast<float>(xs[i] - ox), static_cast<float>(ys[i] - oy)};
    return rows;
  };
  const auto calibration = rows_of(calibration_x, calibration_y);
  const auto queries = rows_of(query_x, query_y);
  const std::size_t m = calibration.size(), n = queries.size();
  // The distance matrix is asked for in slices of queries to bound memory;
  // each row depends only on its own query.
  const std::size_t slice = std::max<std::size_t>(1, (std::size_t{1} << 22) / m);
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t begin = 0; begin < n; begin += slice) {
    const std::size_t end = std::min(n, begin + slice);
    auto distances = accelerator::pairwise_squared_distances(
        selection, std::span(queries).subspan(begin, end - begin), calibration);
    if (!distances) return boosting::invalid_input(distances.error().display());
    OSTREL_TRY(auto radii, radii_per_query(end - begin, residuals, alpha, [&](std::size_t q, auto& heap) {
                 const auto& row = (*distances)[q];
                 for (std::size_t i = 0; i < m; ++i) offer(heap, k, total_order_key(row[i]), i);
               }));
    out.insert(out.end(), radii.begin(), radii.end());
  }
  return out;
}

}  // namespace detail

ProbResult<std::vector<double>> nearest_conformal_residual_quantiles(
    std::span<const double> actual, std::span<const double> prediction, std::span<const double> calibration_x,
    std::span<const double> calibration_y, std::span<const double> query_x, std::span<const double> query_y,
    std::uint64_t neighbor_count, double alpha, const ConformalSplit& split,
    std::optional<std::string_view> backend) {
  auto selection = accelerator::select_backend_for_operation(backend.value_or("cpu"),
                                                             accelerator::AcceleratorOperation::PairwiseDistance);
  if (!selection) return boosting::invalid_input(selection.error().display());
  OSTREL_TRY_VOID(validate_conformal_split(split));
  OSTREL_TRY_VOID(validate_level(alpha));
  OSTREL_TRY_VOID(validate_paired_values(actual, prediction, "actual", "prediction"));
  OSTREL_TRY_VOID(validate_paired_values(calibration_x, calibration_y, "calibration_x", "calibration_y"));
  OSTREL_TRY_VOID(validate_paired_values(calibration_x, actual, "calibration_x", "actual"));
  OSTREL_TRY_VOID(validate_paired_values(query_x, query_y, "query_x", "query_y"));
  if (neighbor_count == 0) return boosting::invalid_input("neighbor_count must be positive");
  const auto residuals = absolute_residuals(actual, prediction);
  const std::size_t m = residuals.size();
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(neighbor_count, m));
  const bool on_cpu =
      selection->selected == "cpu" || saturating_product(query_x.size(), m) < kMinimumAcceleratedWorkload;
  if (on_cpu && k == m) {
    // Every query uses every calibration point: one radius for all of them.
    OSTREL_TRY(const double r, conformal_residual_quantile(residuals, alpha));
    return std::vector<double>(query_x.size(), r);
  }
  if (on_cpu) return detail::nearest_radii_on_cpu(residuals, calibration_x, calibration_y, query_x, query_y, k, alpha);
  return detail::nearest_radii_on_service(*selection, residuals, calibration_x, calibration_y, query_x, query_y, k,
                                          alpha);
}

}  // namespace ostrel::prob
