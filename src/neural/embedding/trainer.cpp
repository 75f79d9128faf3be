/*
 * Turns (id, target) samples into a validated EmbeddingTable. fit_embedding_table groups the
 * samples into one EmbeddingTrainingRecord per distinct id, holding the sample count and mean
 * target, and gives each record a seeded prior vector from EmbeddingDrawStream. It then starts a
 * shared unit direction and a bias. Each round calls update_id_vector on every record, refits the
 * bias, builds the direction's ridge system with direction_system and solves it with
 * embedding_trainer::solve_linear_system. The clamped vectors are read back through
 * build_embedding_table_artifact and read_embedding_table.
 */
#include "neural/embedding/trainer.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <utility>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/dense_solve.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

EmbeddingDrawStream::EmbeddingDrawStream(std::uint64_t x) : state_(common::SplitMix64(x).next_u64()) {}

double EmbeddingDrawStream::next() {
  common::SplitMix64 g(state_);
  // Scaling by 2^-64 maps the 64-bit output into [0, 1); a zero is replaced by the generator's
  // following output, so that draw consumes two outputs.
  double u = static_cast<double>(g.next_u64()) * 0x1.0p-64;
  if (u == 0.0) u = static_cast<double>(g.next_u64()) * 0x1.0p-64;
  state_ = g.state;
  return u;
}

void update_id_vector(EmbeddingTrainingRecord& record, std::span<const float> direction, double bias,
                      double prior_strength) {
  // Sherman-Morrison closed form: a zero gradient gives (p I + c w w^T) v = r with r = p prior + c
  // (m - b) w, so v = r / p - w c (w . r) / (p (p + c |w|^2)). Here g accumulates |w|^2, h
  // accumulates w . r and d is the denominator. Example with dim 1, w = 1, p = 1, c = 2, m - b = 1
  // and prior 0: r = 2, g = 1, h = 2, d = 3, so v = 2 - 4/3 = 0.667, which minimises 2 (1 - v)^2 +
  // v^2.
  const std::size_t dim = direction.size();
  const double p = prior_strength;
  const double c = record.count;
  const double cm = c * (record.mean - bias);
  double g = 0.0;
  double h = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double w = direction[k];
    const double r = p * static_cast<double>(record.prior_vector[k]) + cm * w;
    g += static_cast<double>(direction[k] * direction[k]);
    h += w * r;
  }
  // With an all-zero direction the correction term is zero whatever d is, so v equals the prior; p
  // * p only keeps the division defined.
  const double d = g > 0.0 ? (c * g + p) * p : p * p;
  const double ch = c * h;
  for (std::size_t k = 0; k < dim; ++k) {
    const double w = direction[k];
    const double r = p * static_cast<double>(record.prior_vector[k]) + cm * w;
    record.vector[k] = static_cast<float>(r / p - w * ch / d);
  }
}

namespace embedding_trainer {

// Copies the first n entries of each row of a into a dense n x n matrix, where n is y's length,
// and releases a before eliminating. y is solved in place and returned. Any status other than
// solved gives nothing, and the trainer then keeps its previous direction.
std::optional<std::vector<double>> solve_linear_system(std::vector<std::vector<double>> a, std::vector<double> y) {
  // The first of equal pivots wins; pivots and multipliers up to 1e-12 (or
  // NaN) count as zero.
  constexpr common::PivotPolicy kTrainerPivots{.tie = common::PivotTie::first,
                                               .threshold = 1e-12,
                                               .floor = common::PivotFloor::not_above,
                                               .on_singular = common::OnSingular::fail,
                                               .skip_zero_multipliers = true,
                                               .interruptible = false,
                                               .multiplier_floor = common::PivotFloor::not_above,
                                               .multiplier_threshold = 1e-12};
  const std::size_t n = y.size();
  common::DenseMatrix m{.n = n, .values = std::vector<double>(n * n)};
  for (std::size_t i = 0; i < n; ++i) std::copy_n(a[i].begin(), n, m.row(i));
  a = {};
  if (common::gauss_jordan(m, y, 1, kTrainerPivots) != common::SolveStatus::solved) return std::nullopt;
  return y;
}

}  // namespace embedding_trainer

namespace {

double dot64(std::span<const float> a, std::span<const float> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += static_cast<double>(a[k]) * static_cast<double>(b[k]);
  return s;
}

// The ridge system A w = y of the direction refit.
NeuralResult<void> direction_system(const std::vector<EmbeddingTrainingRecord>& records, std::size_t dim, double bias,
                                    bool host, const acc::BackendSelection& selection,
                                    std::vector<std::vector<double>>& a, std::vector<double>& y) {
  // This is least squares for the direction w with the vectors and bias held fixed. Minimising the
  // sum of c (m - b - <w, v>)^2 gives A = sum c v v^T and y = sum c (m - b) v. assign resets both,
  // so the buffers the previous round moved out can be reused.
  a.assign(dim, std::vector<double>(dim, 0.0));
  y.assign(dim, 0.0);
  if (host) {
    for (const auto& rec : records) {
      const double c = rec.count;
      const double cm = c * (rec.mean - bias);
      for (std::size_t r = 0; r < dim; ++r) {
        const double cv = c * static_cast<double>(rec.vector[r]);
        auto& row = a[r];
        for (std::size_t s = r; s < dim; ++s) row[s] += cv * static_cast<double>(rec.vector[s]);
        y[r] += cm * static_cast<double>(rec.vector[r]);
      }
    }
    for (std::size_t r = 0; r < dim; ++r)
      for (std::size_t s = 0; s < r; ++s) a[r][s] = a[s][r];
  } else {
    const std::size_t n = records.size();
    // Each record is scaled by sqrt(count), so features (dim x n) times weights (n x (dim + 1))
    // yields count-weighted sums: the first dim columns are A and the last column is y. Example:
    // count 4, vector (0.5) and m - b = 1 give scale 2, feature 1 and weights (1, 2), so A = 1 = 4
    // x 0.25 and y = 2. These sums are formed in f32.
    std::vector<float> features(dim * n);  // dim x n: the weighted vectors, transposed
    std::vector<float> weights(n * (dim + 1));
    for (std::size_t i = 0; i < n; ++i) {
      const auto& rec = records[i];
      const double sc = std::sqrt(rec.count);
      const float scf = static_cast<float>(sc);
      for (std::size_t k = 0; k < dim; ++k) {
        const float x = rec.vector[k] * scf;
        features[k * n + i] = x;
        weights[i * (dim + 1) + k] = x;
      }
      weights[i * (dim + 1) + dim] = static_cast<float>((rec.mean - bias) * sc);
    }
    const std::vector<float> zeros(dim + 1, 0.0f);
    auto out = acc::dense_layer(selection, acc::MatrixView<const float>(features.data(), dim, n), weights, zeros);
    if (!out) return neural_invalid(out.error().display());
    for (std::size_t r = 0; r < dim; ++r) {
      for (std::size_t s = 0; s < dim; ++s) a[r][s] = static_cast<double>((*out)[r][s]);
      y[r] = static_cast<double>((*out)[r][dim]);
    }
  }
  // The 0.01 ridge keeps A invertible when fewer records than dimensions, or parallel vectors,
  // leave the sums rank-deficient.
  for (std::size_t r = 0; r < dim; ++r) a[r][r] += 0.01;
  return {};
}

}  // namespace

NeuralResult<EmbeddingTable> fit_embedding_table(std::uint64_t dim, std::span<const std::uint64_t> ids,
                                                 std::span<const float> targets, double prior_strength,
                                                 ArtifactFallbackKind fallback,
                                                 std::optional<std::uint64_t> random_state,
                                                 std::optional<std::string_view> backend) {
  auto selection = acc::select_backend_for_operation(backend, acc::AcceleratorOperation::Dense);
  if (!selection) return neural_invalid(selection.error().display());
  if (dim == 0) return neural_invalid("embedding dimension must be positive");
  if (!(std::isfinite(prior_strength) && prior_strength > 0.0))
    return neural_invalid("prior_strength must be positive and finite");
  if (ids.size() != targets.size()) return neural_invalid("ids and target must have the same length");
  // A NaN target would poison the shared bias and direction, and the table
  // could then not be stored.
  for (const float t : targets)
    if (!std::isfinite(t)) return neural_invalid("target must contain only finite values");
  const std::uint64_t seed = random_state.value_or(kEmbeddingTrainerDefaultSeed);

  // Samples grouped by id, ascending; within an id in input order, so each
  // sum adds in input order.
  std::vector<std::pair<std::uint64_t, float>> samples(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) samples[i] = {ids[i], targets[i]};
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& l, const auto& r) { return l.first < r.first; });
  // The distinct ids are counted on the sorted samples, so the size limit is checked before any
  // vector is allocated. saturating_mul keeps an overflowing product from slipping under the
  // limit.
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (i == 0 || samples[i].first != samples[i - 1].first) ++distinct;
  if (common::saturating_mul(distinct, dim) > kEmbeddingTrainerMaxValues)
    return neural_invalid(fmt::format("embedding table is too large: ids x dimension must be at most {}",
                                      kEmbeddingTrainerMaxValues));

  std::vector<EmbeddingTrainingRecord> records;
  records.reserve(distinct);
  // Each pass consumes one run of equal ids, from i to j, which gives count j - i and the mean of
  // that run's targets.
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t j = i;
    double sum = 0.0;
    while (j < samples.size() && samples[j].first == samples[i].first) sum += static_cast<double>(samples[j++].second);
    EmbeddingTrainingRecord rec;
    rec.id = samples[i].first;
    rec.count = static_cast<double>(j - i);
    rec.mean = sum / rec.count;
    i = j;
    records.push_back(std::move(rec));
  }
  samples = {};
  // Each prior is seeded from id ^ seed alone, so an id's start does not depend on its position,
  // on the other ids or on the thread. Its values lie within [-0.1, 0.1].
  common::parallel_for(records.size(), [&](std::size_t i) {
    auto& rec = records[i];
    EmbeddingDrawStream stream(rec.id ^ seed);
    rec.prior_vector.resize(dim);
    for (std::size_t k = 0; k < dim; ++k)
      rec.prior_vector[k] = (static_cast<float>(stream.next()) - 0.5f) * 0.2f;
    rec.vector = rec.prior_vector;
  });

  if (!records.empty()) {
    const double n = static_cast<double>(ids.size());
    // The initial direction is the count-weighted mean of the priors; when that mean is almost
    // zero it becomes the first unit vector instead.
    std::vector<float> acc_v(dim, 0.0f);
    double total = 0.0;
    for (const auto& rec : records) {
      const float cf = static_cast<float>(rec.count);
      for (std::size_t k = 0; k < dim; ++k) acc_v[k] += rec.prior_vector[k] * cf;
      total += rec.count;
    }
    if (total > 0.0)
      for (auto& v : acc_v) v /= static_cast<float>(total);
    auto sum_sq = [&] {
      double q = 0.0;
      for (const float v : acc_v) q += static_cast<double>(v * v);
      return q;
    };
    if (sum_sq() < 1e-12) {
      std::fill(acc_v.begin(), acc_v.end(), 0.0f);
      acc_v[0] = 1.0f;
    }
    // A seeded offset c below 0.05 is added: c to components 0 and 1, and c / k to each later
    // component k. For dim 3 and c = 0.04 that adds 0.04, 0.04 and 0.02. The result is then scaled
    // to unit length.
    const float c = static_cast<float>(EmbeddingDrawStream(seed).next()) * 0.05f;
    acc_v[0] += c;
    for (std::size_t k = 1; k < dim; ++k) acc_v[k] += c / static_cast<float>(k);
    const double q = sum_sq();
    if (q != 0.0) {
      const double inv = 1.0 / std::sqrt(q);
      for (auto& v : acc_v) v = static_cast<float>(static_cast<double>(v) * inv);
    }
    std::vector<float> direction = std::move(acc_v);
    // Summing mean x count over the records gives the sum of all targets, so the first bias is the
    // overall mean target.
    double bias = 0.0;
    for (const auto& rec : records) bias += rec.mean * rec.count;
    bias /= n;

    // The workload records x dim x dim decides once whether every round's system is built on the
    // host or through the dense operation.
    const bool host = !accelerator::is_accelerated(
        selection->selected, common::saturating_mul(common::saturating_mul(records.size(), dim), dim));
    std::vector<std::vector<double>> a;
    std::vector<double> y;
    for (int it = 0; it < kEmbeddingTrainerIterations; ++it) {
      if (common::interrupt_requested()) return std::unexpected(NeuralError::interrupted());
      // Each task writes only its own record; the direction and bias stay fixed while the tasks
      // run.
      common::parallel_for(records.size(),
                           [&](std::size_t i) { update_id_vector(records[i], direction, bias, prior_strength); });
      // This is the closed-form bias for the new vectors: the count-weighted mean of m - <v, w>,
      // divided by n because the counts sum to n.
      bias = 0.0;
      for (const auto& rec : records) bias += (rec.mean - dot64(rec.vector, direction)) * rec.count;
      bias /= n;
      OSTREL_TRY_VOID(direction_system(records, dim, bias, host, *selection, a, y));
      // When the solver finds the system singular, the previous direction is kept for the next
      // round.
      if (auto w = embedding_trainer::solve_linear_system(std::move(a), std::move(y)))
        for (std::size_t k = 0; k < dim; ++k) direction[k] = static_cast<float>((*w)[k]);
    }
  }

  std::vector<EmbeddingRow> rows;
  rows.reserve(records.size());
  for (auto& rec : records) {
    for (auto& v : rec.vector)
      if (v < -1.0f) v = -1.0f;
      else if (v > 1.0f) v = 1.0f;
    rows.push_back(EmbeddingRow{rec.id, std::move(rec.vector)});
  }
  records = {};
  // Reading the built artifact back applies the same validation, sorting and checksum as a stored
  // table, and its errors are returned unchanged.
  return read_embedding_table(build_embedding_table_artifact(dim, std::move(rows), fallback.strategy,
                                                             fallback.parent_resolution));
}

}  // namespace ostrel::neural
