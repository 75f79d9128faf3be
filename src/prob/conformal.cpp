#include "prob/conformal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"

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
                   [](double a, double b) { return total_order_less(a, b); });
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

// Keeps the k smallest (key, index) pairs seen: the k nearest points, equal
// distances ranked by calibration row, whatever order they are offered in.
inline void offer(std::vector<std::pair<std::int64_t, std::size_t>>& heap, std::size_t k, std::int64_t key,
                  std::size_t index) {
  const std::pair<std::int64_t, std::size_t> item{key, index};
  if (heap.size() < k) {
    heap.push_back(item);
    std::push_heap(heap.begin(), heap.end());
  } else if (item < heap.front()) {
    std::pop_heap(heap.begin(), heap.end());
    heap.back() = item;
    std::push_heap(heap.begin(), heap.end());
  }
}

// The squared planar distance, formed exactly as every path forms it.
inline double squared_distance(double cx, double cy, double qx, double qy) {
  const double dy = cy - qy;
  const double dx = cx - qx;
  return dy * dy + dx * dx;
}

// A uniform grid over the calibration points for the k-nearest search.
//
// The search visits rings of cells around the query's cell and must find the
// same k points as a scan of all of them. So its bounds are built from the
// points' own coordinates (each cell's bounding box, and the extreme
// coordinate of all points beyond a given column or row), never from the
// nominal cell edges: a gap g = x_min - qx formed in floating point is at
// most the x - qx of every point it covers, rounding being monotone, and so
// g * g (+ the other axis) is at most each of their rounded distances. A cell
// is skipped, and the search ends, only when such a bound is strictly above
// the current k-th distance: a point at an equal distance may still win on
// its lower row index.
class CalibrationGrid {
 public:
  CalibrationGrid(std::span<const double> xs, std::span<const double> ys, std::size_t k) {
    const std::size_t m = xs.size();
    const auto [xlo, xhi] = std::minmax_element(xs.begin(), xs.end());
    const auto [ylo, yhi] = std::minmax_element(ys.begin(), ys.end());
    x_axis_ = Axis(*xlo, *xhi);
    y_axis_ = Axis(*ylo, *yhi);
    // About max(2, k / 4) points per cell, the cells shaped after the box.
    const double per_cell = static_cast<double>(std::clamp<std::size_t>(k / 4, 2, 32));
    const double cells = std::max(1.0, static_cast<double>(m) / per_cell);
    const double wx = x_axis_.span(), wy = y_axis_.span();
    double gx = 1.0, gy = 1.0;
    if (wx > 0.0 && wy > 0.0) {
      gx = std::clamp(std::sqrt(cells * (wx / wy)), 1.0, cells);
      gy = cells / gx;
    } else if (wx > 0.0) {
      gx = cells;
    } else if (wy > 0.0) {
      gy = cells;
    }
    x_axis_.set_count(gx);
    y_axis_.set_count(gy);
    const std::size_t nx = x_axis_.count, ny = y_axis_.count;
    // Points sorted by cell (counting sort, stable in row order).
    std::vector<std::size_t> cell_of(m);
    start_.assign(nx * ny + 1, 0);
    for (std::size_t i = 0; i < m; ++i) {
      cell_of[i] = y_axis_.index(ys[i]) * nx + x_axis_.index(xs[i]);
      ++start_[cell_of[i] + 1];
    }
    for (std::size_t c = 0; c < nx * ny; ++c) start_[c + 1] += start_[c];
    std::vector<std::size_t> at(start_.begin(), start_.end() - 1);
    px_.resize(m), py_.resize(m), index_.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t slot = at[cell_of[i]]++;
      px_[slot] = xs[i], py_[slot] = ys[i], index_[slot] = i;
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    box_.assign(nx * ny, Box{kInf, -kInf, kInf, -kInf});
    // Extreme x over the points of each column, y over each row.
    std::vector<double> col_min(nx, kInf), col_max(nx, -kInf), row_min(ny, kInf), row_max(ny, -kInf);
    for (std::size_t c = 0; c < nx * ny; ++c) {
      Box& b = box_[c];
      for (std::size_t j = start_[c]; j < start_[c + 1]; ++j) {
        b.x_min = std::min(b.x_min, px_[j]), b.x_max = std::max(b.x_max, px_[j]);
        b.y_min = std::min(b.y_min, py_[j]), b.y_max = std::max(b.y_max, py_[j]);
      }
      const std::size_t cx = c % nx, cy = c / nx;
      col_min[cx] = std::min(col_min[cx], b.x_min), col_max[cx] = std::max(col_max[cx], b.x_max);
      row_min[cy] = std::min(row_min[cy], b.y_min), row_max[cy] = std::max(row_max[cy], b.y_max);
    }
    // x_after_[c]: the least x of the points in columns >= c; x_before_[c]:
    // the greatest x in columns <= c (likewise for rows).
    x_after_ = suffix_min(col_min), x_before_ = prefix_max(col_max);
    y_after_ = suffix_min(row_min), y_before_ = prefix_max(row_max);
  }

  // Fills `nearest` with the k smallest (distance key, row) pairs of (qx,
  // qy), in no particular order. Candidates are collected ring by ring and
  // cut down to the k smallest after each ring, which then bound the search.
  void nearest(double qx, double qy, std::size_t k, std::vector<std::pair<std::int64_t, std::size_t>>& nearest) const {
    const std::size_t nx = x_axis_.count, ny = y_axis_.count;
    const auto qc = static_cast<std::ptrdiff_t>(x_axis_.index(qx)), qr = static_cast<std::ptrdiff_t>(y_axis_.index(qy));
    const auto sx = static_cast<std::ptrdiff_t>(nx), sy = static_cast<std::ptrdiff_t>(ny);
    bool bounded = false;  // whether k candidates are held and kth is the largest
    std::pair<std::int64_t, std::size_t> kth{};
    auto visit = [&](std::ptrdiff_t c, std::ptrdiff_t r) {
      if (c < 0 || r < 0 || c >= sx || r >= sy) return;
      const auto cell = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c);
      if (start_[cell] == start_[cell + 1]) return;
      if (bounded) {
        const Box& b = box_[cell];
        const double gy = gap(b.y_min, b.y_max, qy), gx = gap(b.x_min, b.x_max, qx);
        if (total_order_key(gy * gy + gx * gx) > kth.first) return;
      }
      for (std::size_t j = start_[cell]; j < start_[cell + 1]; ++j) {
        const std::pair<std::int64_t, std::size_t> item{total_order_key(squared_distance(px_[j], py_[j], qx, qy)),
                                                        index_[j]};
        if (!bounded || item < kth) nearest.push_back(item);
      }
    };
    auto keep_k_smallest = [&] {
      if (nearest.size() < k) return;
      if (nearest.size() > k) {
        std::nth_element(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(k - 1), nearest.end());
        nearest.resize(k);
        kth = nearest[k - 1];
      } else {
        kth = *std::max_element(nearest.begin(), nearest.end());
      }
      bounded = true;
    };
    for (std::ptrdiff_t ring = 0;; ++ring) {
      if (ring == 0) {
        visit(qc, qr);
      } else {
        for (std::ptrdiff_t c = qc - ring; c <= qc + ring; ++c) visit(c, qr - ring), visit(c, qr + ring);
        for (std::ptrdiff_t r = qr - ring + 1; r <= qr + ring - 1; ++r) visit(qc - ring, r), visit(qc + ring, r);
      }
      keep_k_smallest();
      const bool covered = qc - ring <= 0 && qc + ring >= sx - 1 && qr - ring <= 0 && qr + ring >= sy - 1;
      if (covered) return;
      if (bounded && total_order_key(outside_bound(qc, qr, ring, qx, qy)) > kth.first) return;
    }
  }

 private:
  struct Box {
    double x_min, x_max, y_min, y_max;
  };
  // Cells along one axis: index(v) = clamp(floor((v - lo) * scale)), which
  // is monotone in v, so every point of a column lies between its neighbours'.
  struct Axis {
    Axis() = default;
    Axis(double lo_, double hi_) : lo(lo_), hi(hi_) {}
    double span() const {
      const double w = hi - lo;
      return std::isfinite(w) ? w : 0.0;  // an overflowing span keeps one cell
    }
    void set_count(double wanted) {
      count = static_cast<std::size_t>(std::clamp(std::floor(wanted), 1.0, 1048576.0));
      scale = span() > 0.0 ? static_cast<double>(count) / span() : 0.0;
    }
    std::size_t index(double v) const {
      const double t = (v - lo) * scale;
      if (!(t > 0.0)) return 0;
      if (!(t < static_cast<double>(count))) return count - 1;
      return std::min(static_cast<std::size_t>(t), count - 1);
    }
    double lo = 0.0, hi = 0.0, scale = 0.0;
    std::size_t count = 1;
  };

  // A lower bound of |v - q| over v in [lo, hi], formed as the distances are.
  static double gap(double lo, double hi, double q) {
    if (lo > q) return lo - q;
    if (hi < q) return q - hi;
    return 0.0;
  }
  static double outside_axis(const std::vector<double>& after, const std::vector<double>& before, std::ptrdiff_t q,
                             std::ptrdiff_t ring, double v) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double bound = kInf;
    const auto size = static_cast<std::ptrdiff_t>(after.size());
    if (q + ring + 1 < size) {
      const double lo = after[static_cast<std::size_t>(q + ring + 1)];
      bound = std::min(bound, lo > v ? (lo - v) * (lo - v) : 0.0);
    }
    if (q - ring - 1 >= 0) {
      const double hi = before[static_cast<std::size_t>(q - ring - 1)];
      bound = std::min(bound, hi < v ? (v - hi) * (v - hi) : 0.0);
    }
    return bound;
  }
  // A lower bound of the distance of every point outside the rings visited.
  double outside_bound(std::ptrdiff_t qc, std::ptrdiff_t qr, std::ptrdiff_t ring, double qx, double qy) const {
    return std::min(outside_axis(x_after_, x_before_, qc, ring, qx), outside_axis(y_after_, y_before_, qr, ring, qy));
  }
  static std::vector<double> suffix_min(std::vector<double> v) {
    for (std::size_t i = v.size(); i-- > 1;) v[i - 1] = std::min(v[i - 1], v[i]);
    return v;
  }
  static std::vector<double> prefix_max(std::vector<double> v) {
    for (std::size_t i = 1; i < v.size(); ++i) v[i] = std::max(v[i], v[i - 1]);
    return v;
  }

  Axis x_axis_, y_axis_;
  std::vector<std::size_t> start_;
  std::vector<double> px_, py_;
  std::vector<std::size_t> index_;
  std::vector<Box> box_;
  std::vector<double> x_after_, x_before_, y_after_, y_before_;
};

// Below this many calibration points a plain scan is as fast as the grid.
constexpr std::size_t kGridMinimumPoints = 256;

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

ProbResult<std::vector<double>> nearest_radii_by_scan(std::span<const double> residuals,
                                                      std::span<const double> calibration_x,
                                                      std::span<const double> calibration_y,
                                                      std::span<const double> query_x,
                                                      std::span<const double> query_y, std::size_t k, double alpha) {
  const std::size_t m = calibration_x.size();
  return radii_per_query(query_x.size(), residuals, alpha, [&](std::size_t q, auto& heap) {
    const double qx = query_x[q], qy = query_y[q];
    for (std::size_t i = 0; i < m; ++i)
      offer(heap, k, total_order_key(squared_distance(calibration_x[i], calibration_y[i], qx, qy)), i);
  });
}

ProbResult<std::vector<double>> nearest_radii_on_cpu(std::span<const double> residuals,
                                                     std::span<const double> calibration_x,
                                                     std::span<const double> calibration_y,
                                                     std::span<const double> query_x,
                                                     std::span<const double> query_y, std::size_t k, double alpha) {
  if (calibration_x.size() < kGridMinimumPoints || k == 0)
    return nearest_radii_by_scan(residuals, calibration_x, calibration_y, query_x, query_y, k, alpha);
  const CalibrationGrid grid(calibration_x, calibration_y, k);
  return radii_per_query(query_x.size(), residuals, alpha,
                         [&](std::size_t q, auto& heap) { grid.nearest(query_x[q], query_y[q], k, heap); });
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
    std::vector<float> rows(2 * xs.size());  // one row (x, y) per point
    for (std::size_t i = 0; i < xs.size(); ++i) {
      rows[2 * i] = static_cast<float>(xs[i] - ox);
      rows[2 * i + 1] = static_cast<float>(ys[i] - oy);
    }
    return rows;
  };
  const auto calibration_block = rows_of(calibration_x, calibration_y);
  const auto query_block = rows_of(query_x, query_y);
  const std::size_t m = calibration_x.size(), n = query_x.size();
  const accelerator::MatrixView<const float> calibration(calibration_block.data(), m, 2);
  const accelerator::MatrixView<const float> queries(query_block.data(), n, 2);
  // The distance matrix is asked for in slices of queries to bound memory;
  // each row depends only on its own query.
  const std::size_t slice = std::max<std::size_t>(1, (std::size_t{1} << 22) / m);
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t begin = 0; begin < n; begin += slice) {
    const std::size_t end = std::min(n, begin + slice);
    auto distances =
        accelerator::pairwise_squared_distances(selection, queries.row_range(begin, end - begin), calibration);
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
  const bool on_cpu = !accelerator::is_accelerated(selection->selected, common::saturating_mul(query_x.size(), m));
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
