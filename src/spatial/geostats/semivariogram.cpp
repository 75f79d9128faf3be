/*
 * Builds an empirical semivariogram: for every row pair i < j it takes the lag between
 * anisotropy-transformed points and half the squared difference of their values, then averages
 * these per equal-width lag bin. semivariogram_on_path checks the request and picks the pair
 * source: ExactPairs in 64-bit floats, or ServicePairs from the compute service's 32-bit results.
 * semivariogram_from may first run survey_pairs, which finds whether any pair is kept and the
 * largest lag; bin_pairs then accumulates per-bin sums and counts. Both passes walk row blocks
 * through for_row_blocks, which has the source prepare each block, runs its rows in parallel and
 * folds their results in row order.
 */
#include "common/memory.hpp"
#include "spatial/geostats/semivariogram.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "accelerator/operations.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "spatial/geostats/single_precision.hpp"

namespace ostrel::spatial::geostats {

namespace {

// Records which check failed and at which pair. Each row keeps its own, so the error can be built
// after the parallel step.
struct PairFailure {
  bool distance;  // else semivariance
  std::size_t i, j;
  SpatialError error() const {
    return SpatialError::invalid_input(std::string(distance ? "variogram distance" : "variogram semivariance") +
                                       " is not finite for rows " + std::to_string(i) + " and " + std::to_string(j));
  }
};

// Lags and half squared differences in 64-bit floats from the transformed
// points.
struct ExactPairs {
  std::vector<Point> points;
  std::span<const double> values;
  SpatialResult<void> prepare(std::size_t, std::size_t) { return {}; }
  // Lags are measured between the transformed points, not the coordinates as supplied.
  double distance(std::size_t i, std::size_t j) const {
    const double du = points[i][0] - points[j][0], dv = points[i][1] - points[j][1];
    return std::sqrt(du * du + dv * dv);
  }
  // Half the squared value difference: values 3 and 1 give (2 * 0.5) * 2 = 2.
  double half_square(std::size_t i, std::size_t j) const {
    const double d = values[i] - values[j];
    return (d * 0.5) * d;
  }
};

// The same from the compute service's 32-bit squared distances and squared
// differences, one block of rows (against every later row) at a time.
struct ServicePairs {
  const accelerator::BackendSelection& selection;
  std::vector<float> point_rows;  // n x 2
  std::vector<float> value_rows;  // n x 1
  std::size_t block_begin = 0;
  common::Matrix<float> d2, v2;

  // For block [b, e) it computes squared distances of those rows against rows b + 1 to n - 1, for
  // the points and for the one-column values alike. A failed service call fails the block.
  SpatialResult<void> prepare(std::size_t b, std::size_t e) {
    block_begin = b;
    const std::size_t n = value_rows.size();
    const auto later = [&](accelerator::MatrixView<const float> rows) { return rows.row_range(b + 1, n - b - 1); };
    const auto block = [&](accelerator::MatrixView<const float> rows) { return rows.row_range(b, e - b); };
    const auto points = block_rows(point_rows, 2), values = block_rows(value_rows, 1);
    auto d = accelerator::pairwise_squared_distances(selection, block(points), later(points));
    if (!d) return std::unexpected(geostats_error_from_backend(d.error()));
    auto v = accelerator::pairwise_squared_distances(selection, block(values), later(values));
    if (!v) return std::unexpected(geostats_error_from_backend(v.error()));
    d2 = std::move(*d);
    v2 = std::move(*v);
    return {};
  }
  double distance(std::size_t i, std::size_t j) const {
    // Pair (i, j) sits at row i - b and column j - b - 1: with b = 10, the pair (12, 15) is
    // d2[2][4]. The float is widened before the square root.
    return std::sqrt(static_cast<double>(d2[i - block_begin][j - block_begin - 1]));
  }
  double half_square(std::size_t i, std::size_t j) const {
    // The one-column squared distance is the squared value difference, so half of it is the pair's
    // semivariance.
    return static_cast<double>(v2[i - block_begin][j - block_begin - 1]) * 0.5;
  }
};

// Row blocks [b, e) holding at most `block_pairs` pairs (at least one row).
std::vector<std::size_t> row_block_starts(std::size_t n, std::size_t block_pairs) {
  std::vector<std::size_t> starts;
  std::size_t pairs = 0;
  // Row i has n - 1 - i later partners; the last row has none and starts no block.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::size_t row = n - 1 - i;
    // Example with n = 5 and block_pairs = 5: rows hold 4, 3, 2 and 1 pairs, giving starts 0, 1, 3
    // and the end 4, so the blocks are [0, 1), [1, 3) and [3, 4). A row with more pairs than the
    // limit still gets a block of its own.
    if (starts.empty() || pairs + row > block_pairs) {
      starts.push_back(i);
      pairs = 0;
    }
    pairs += row;
  }
  // The closing entry is the end of the last block; fewer than two rows give no starts at all.
  if (!starts.empty()) starts.push_back(n - 1);
  return starts;
}

// What the first pass learns: whether any pair is kept and the largest lag.
struct Survey {
  bool any_pair = false;
  double largest = 0.0;
};

struct Entry {
  double half_square;
  std::uint64_t bin;
};

struct Binning {
  double width;
  std::size_t bin_count;
  std::uint64_t index(double d) const {
    // Lags at the top end and beyond fall in the last bin: with width 2.5 and 4 bins, d = 10 gives
    // q = 4, clamped to 3, and d = 7.4 gives 2.
    const double q = std::floor(d / width);
    std::uint64_t b = 0;
    if (q >= 18446744073709551616.0) b = std::numeric_limits<std::uint64_t>::max();
    else if (q > 0.0) b = static_cast<std::uint64_t>(q);
    return std::min<std::uint64_t>(b, bin_count - 1);
  }
};

bool bin_tables_can_be_held(std::size_t bin_count) {
  const double memory = static_cast<double>(common::physical_memory_bytes());
  // Sums and counts (16 bytes a bin) within half the machine's memory.
  return static_cast<double>(bin_count) * 16.0 <= memory * 0.5;
}

SpatialError bin_count_too_large(std::size_t bin_count) {
  return SpatialError::invalid_input("bin_count " + std::to_string(bin_count) +
                                     " is too large: its bin tables cannot be held");
}

// Runs the pair step over every row block. `row(i, begin, end_offset)` handles
// row i's pairs; blocks are processed in row order and each block's rows in
// parallel; the first failing row of the first failing block decides.
template <class Source, class RowStep, class AfterBlock>
SpatialResult<void> for_row_blocks(Source& source, std::size_t n, std::size_t block_pairs, RowStep&& row,
                                   AfterBlock&& after_block) {
  const auto starts = row_block_starts(n, block_pairs);
  std::vector<std::optional<PairFailure>> failures;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    if (common::interrupt_requested()) return std::unexpected(SpatialError::interrupted());
    const std::size_t b = starts[k], e = starts[k + 1];
    // The source prepares each block before any of its rows runs, so the rows read finished block
    // data.
    OSTREL_TRY_VOID(source.prepare(b, e));
    failures.assign(e - b, std::nullopt);
    // Each row fills its own failure slot; scanning the slots in row order afterwards picks the
    // first failing row whatever the thread timing.
    common::parallel_for(e - b, [&](std::size_t r) { failures[r] = row(b + r, b); });
    for (const auto& f : failures)
      if (f) return std::unexpected(f->error());
    after_block(b, e);
  }
  return {};
}

template <class Source>
SpatialResult<Survey> survey_pairs(Source& source, std::size_t n, const std::optional<double>& max_distance,
                                   std::size_t block_pairs) {
  Survey total;
  std::vector<Survey> rows;
  auto step = [&](std::size_t i, std::size_t b) -> std::optional<PairFailure> {
    Survey s;
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = source.distance(i, j);
      if (!std::isfinite(d)) return PairFailure{true, i, j};
      // A pair beyond the maximum lag is skipped after its distance is checked but before its
      // semivariance is, so for such a pair only a non-finite distance fails.
      if (max_distance && d > *max_distance) continue;
      if (!std::isfinite(source.half_square(i, j))) return PairFailure{false, i, j};
      s.any_pair = true;
      s.largest = std::max(s.largest, d);
    }
    // Indexed by offset within the block; rows was sized once to the widest block.
    rows[i - b] = s;
    return std::nullopt;
  };
  const auto starts = row_block_starts(n, block_pairs);
  auto fold = [&](std::size_t b, std::size_t e) {
    for (std::size_t r = 0; r < e - b; ++r) {
      total.any_pair = total.any_pair || rows[r].any_pair;
      total.largest = std::max(total.largest, rows[r].largest);
    }
  };
  // rows is sized per block before the block's step runs.
  std::size_t widest = 0;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) widest = std::max(widest, starts[k + 1] - starts[k]);
  rows.resize(widest);
  OSTREL_TRY_VOID(for_row_blocks(source, n, block_pairs, step, fold));
  return total;
}

template <class Source>
SpatialResult<std::vector<VariogramBin>> bin_pairs(Source& source, std::size_t n,
                                                   const std::optional<double>& max_distance, Binning binning,
                                                   std::size_t block_pairs) {
  // Table allocation failures become the bin_count error instead of escaping as exceptions.
  std::vector<double> sums;
  std::vector<std::uint64_t> counts;
  try {
    sums.assign(binning.bin_count, 0.0);
    counts.assign(binning.bin_count, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(bin_count_too_large(binning.bin_count));
  } catch (const std::length_error&) {
    return std::unexpected(bin_count_too_large(binning.bin_count));
  }
  // Each row writes its kept pairs into its own slice of the block buffer.
  const auto starts = row_block_starts(n, block_pairs);
  std::size_t capacity = 0;
  // The buffer holds the most pairs of any single block and is reused for every block.
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    std::size_t pairs = 0;
    for (std::size_t i = starts[k]; i < starts[k + 1]; ++i) pairs += n - 1 - i;
    capacity = std::max(capacity, pairs);
  }
  std::vector<Entry> buffer(capacity);
  std::vector<std::size_t> offset, kept;
  auto step = [&](std::size_t i, std::size_t b) -> std::optional<PairFailure> {
    // Rows write into disjoint slices starting at their own offset, so parallel rows never share
    // an entry.
    Entry* out = buffer.data() + offset[i - b];
    std::size_t count = 0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = source.distance(i, j);
      if (!std::isfinite(d)) return PairFailure{true, i, j};
      if (max_distance && d > *max_distance) continue;
      const double s = source.half_square(i, j);
      if (!std::isfinite(s)) return PairFailure{false, i, j};
      out[count++] = {s, binning.index(d)};
    }
    kept[i - b] = count;
    return std::nullopt;
  };
  // Sums are added in row order, then pair order, on one thread, so each bin's total is the same
  // on every run.
  auto fold = [&](std::size_t b, std::size_t e) {
    for (std::size_t r = 0; r < e - b; ++r) {
      const Entry* in = buffer.data() + offset[r];
      for (std::size_t p = 0; p < kept[r]; ++p) {
        sums[in[p].bin] += in[p].half_square;
        counts[in[p].bin] += 1;
      }
    }
  };
  // Wraps the source so that each block's offsets and kept counts are reset before the inner
  // source prepares; for example, block [3, 5) of n = 6 gives offsets 0 and 2.
  struct OffsetSource {
    Source& inner;
    std::size_t n;
    std::vector<std::size_t>& offset;
    std::vector<std::size_t>& kept;
    SpatialResult<void> prepare(std::size_t b, std::size_t e) {
      offset.assign(e - b, 0);
      kept.assign(e - b, 0);
      std::size_t at = 0;
      for (std::size_t i = b; i < e; ++i) {
        offset[i - b] = at;
        at += n - 1 - i;
      }
      return inner.prepare(b, e);
    }
  } blocks{source, n, offset, kept};
  OSTREL_TRY_VOID(for_row_blocks(blocks, n, block_pairs, step, fold));

  std::vector<VariogramBin> out;
  for (std::size_t b = 0; b < binning.bin_count; ++b) {
    // Empty bins are left out. Bin 2 of width 2.5 reports lag_start 5, lag_end 7.5 and lag_center
    // 6.25.
    if (counts[b] == 0) continue;
    VariogramBin bin;
    bin.lag_start = static_cast<double>(b) * binning.width;
    bin.lag_end = binning.width + bin.lag_start;
    bin.lag_center = (bin.lag_start + bin.lag_end) * 0.5;
    bin.semivariance = sums[b] / static_cast<double>(counts[b]);
    bin.pair_count = counts[b];
    out.push_back(bin);
  }
  // Reached when every pair lies beyond the maximum lag.
  if (out.empty()) return invalid_input("no coordinate pairs are available for variogram bins");
  return out;
}

template <class Source>
SpatialResult<std::vector<VariogramBin>> semivariogram_from(Source& source, const SemivariogramRequest& rq,
                                                            std::size_t block_pairs) {
  const std::size_t n = rq.coords.size();
  const auto width_of = [&](double m) { return m / static_cast<double>(rq.bin_count); };
  // A given maximum of 10 with 4 bins gives a width of 2.5 known in advance. A width that
  // underflows to 0 or overflows leaves it unknown.
  const bool width_known = rq.max_distance && width_of(*rq.max_distance) != 0.0 &&
                           std::isfinite(width_of(*rq.max_distance));
  const bool tables_ok = bin_tables_can_be_held(rq.bin_count);
  double largest = 0.0;
  if (rq.max_distance) largest = *rq.max_distance;
  // Without a given largest lag (or when a later check will refuse), the
  // first pass settles every failure that precedes the binning.
  if (!width_known || !tables_ok) {
    OSTREL_TRY(const Survey survey, survey_pairs(source, n, rq.max_distance, block_pairs));
    if (!survey.any_pair) return invalid_input("no coordinate pairs are available for variogram bins");
    // Without a given maximum, the survey's largest lag takes its place: a largest lag of 8.2 with
    // 4 bins gives a width of 2.05.
    if (!rq.max_distance) largest = survey.largest;
  }
  // When all points coincide, largest stays at 0 and the request is refused here.
  if (!std::isfinite(largest) || !(largest > 0.0)) return invalid_input("max variogram distance must be positive");
  const double w = width_of(largest);
  if (w == 0.0 || !std::isfinite(w)) return invalid_input("variogram bin width must be finite and positive");
  // The size refusal comes only after the pair checks above.
  if (!tables_ok) return std::unexpected(bin_count_too_large(rq.bin_count));
  return bin_pairs(source, n, rq.max_distance, Binning{w, rq.bin_count}, block_pairs);
}

}  // namespace

SpatialResult<std::vector<VariogramBin>> semivariogram_on_path(const SemivariogramRequest& rq,
                                                               const accelerator::BackendSelection& selection,
                                                               bool single_precision, std::size_t block_pairs) {
  const std::size_t n = rq.coords.size();
  // All request checks run before any point is transformed or any service call is made.
  if (n != rq.values.size()) return invalid_input("coords and values must have the same row count");
  if (n < 2 || rq.bin_count == 0) return invalid_input("at least two observations and one bin are required");
  if (rq.max_distance && (!std::isfinite(*rq.max_distance) || !(*rq.max_distance > 0.0)))
    return invalid_input("max variogram distance must be finite and positive");
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(rq.coords[i][0]) || !std::isfinite(rq.coords[i][1]))
      return invalid_input("variogram coordinates must be finite at row " + std::to_string(i));
    if (!std::isfinite(rq.values[i])) return invalid_input("variogram value must be finite at row " + std::to_string(i));
  }
  // The anisotropy is validated through a default GpConfig that carries only these two settings.
  GpConfig anisotropy;
  anisotropy.anisotropy_angle_degrees = rq.anisotropy_angle_degrees;
  anisotropy.anisotropy_scaling = rq.anisotropy_scaling;
  OSTREL_TRY_VOID(validate_gp_config(anisotropy));

  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i)
    points[i] = anisotropic_transform(rq.coords[i], rq.anisotropy_angle_degrees, rq.anisotropy_scaling);
  if (!single_precision) {
    ExactPairs source{std::move(points), rq.values};
    return semivariogram_from(source, rq, block_pairs);
  }
  // Values are centred on their mean, points on one origin, before narrowing.
  double sum = 0.0;
  for (double v : rq.values) sum += v;
  // Centring the values leaves every difference unchanged while shrinking the magnitudes before
  // they are narrowed to float.
  const double mean = sum / static_cast<double>(n);
  std::vector<float> value_rows(n);
  for (std::size_t i = 0; i < n; ++i) value_rows[i] = static_cast<float>(rq.values[i] - mean);
  ServicePairs source{selection, centred_rows(points, common_origin(points, {})), std::move(value_rows), 0, {}, {}};
  return semivariogram_from(source, rq, block_pairs);
}

SpatialResult<std::vector<VariogramBin>> empirical_semivariogram(const SemivariogramRequest& rq,
                                                                 std::optional<std::string_view> backend) {
  // An absent backend means the CPU selection; the path follows the selection's answer for an
  // n-by-n distance job.
  auto selection = accelerator::select_backend_for_operation(backend ? *backend : std::string_view("cpu"),
                                                             accelerator::AcceleratorOperation::PairwiseDistance);
  if (!selection) return std::unexpected(geostats_error_from_backend(selection.error()));
  const std::size_t n = rq.coords.size();
  return semivariogram_on_path(rq, *selection, takes_accelerated_path(*selection, n, n));
}

}  // namespace ostrel::spatial::geostats
