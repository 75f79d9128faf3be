// The directional pair models. Everything runs on the calling thread: the
// shrinkage fit is a few passes over the rows, the network trains one sample
// at a time in f64 (each step reads the previous one's parameters), and
// scoring hands whole batches to the compute service.
#include "neural/pair/directional_pair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/tanh_scoring.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

namespace {

// Fits and scores models that predict a target for a directed source-to-target pair.
// deep_directional_pair_fit checks the architecture name, loss and ids, then fits one of three
// forms. The first is shrinkage effects: a mean plus shrunken per-pair, per-source and per-target
// averages, with per-feature slopes on what remains. The second is a network over embeddings of
// source, target and a hashed pair bucket; the third is that network on rows widened by
// expand_pair_rows. The artifact records its architecture and
// deep_directional_pair_predict_artifact dispatches on it, re-expanding rows as the fit did.
// Training updates per sample through PairAdamW slots laid out by ParameterLayout; scoring
// rebuilds each input with pair_embedding_forward and runs two dense layers on the selected
// backend.
constexpr std::string_view kShrinkage = "shrinkage_effects";
constexpr std::string_view kNetwork = "pair_embedding_mlp";
constexpr std::string_view kTemporal = "pair_temporal_ssm";
constexpr std::string_view kRegime = "pair_regime_moe";
// Takes index 0 in both id maps, so ids unseen at fit time land on row 0 of the embedding tables
// when scoring.
constexpr std::string_view kUnknownId = "__unknown__";

bool is_known_architecture(std::string_view a) {
  return a == kShrinkage || a == kNetwork || a == kTemporal || a == kRegime;
}

// pair_key joins ids with "->", so an id containing it could make two pairs share a key: ("a->b",
// "c") and ("a", "b->c") both give "a->b->c".
NeuralResult<void> check_ids(std::span<const DeepDirectionalPairRow> rows) {
  for (const auto& r : rows)
    if (r.source_id.find("->") != std::string::npos || r.target_id.find("->") != std::string::npos)
      return neural_invalid("directional pair ids must not contain \"->\"");
  return {};
}

// Later code dereferences every row's target without checking, relying on this.
NeuralResult<void> check_fit_rows(std::span<const DeepDirectionalPairRow> rows) {
  if (rows.empty()) return neural_invalid("directional pair rows cannot be empty");
  for (const auto& r : rows)
    if (!r.target) return neural_invalid("directional pair fit rows must include target values");
  return {};
}

// Callers guarantee rows is non-empty and each row has at least width features.
std::vector<double> column_means(std::span<const DeepDirectionalPairRow> rows, std::size_t width) {
  std::vector<double> means(width, 0.0);
  for (const auto& r : rows)
    for (std::size_t j = 0; j < width; ++j) means[j] += r.features[j];
  for (double& m : means) m /= static_cast<double>(rows.size());
  return means;
}

double mean_target(std::span<const DeepDirectionalPairRow> rows) {
  double sum = 0.0;
  for (const auto& r : rows) sum += *r.target;
  return sum / static_cast<double>(rows.size());
}

// The auto backend set here is replaced by deep_directional_pair_fit's own selection once fitting
// succeeds.
DeepDirectionalPairArtifact base_artifact(const DirectionalPairFitOptions& options) {
  DeepDirectionalPairArtifact a;
  a.model_class = "DirectionalPairForecaster";
  a.model_version = "1";
  a.loss = options.loss;
  a.seed = options.seed;
  a.backend = acc::auto_backend_selection();
  return a;
}

// a + b, or nullopt when either is missing or the sum overflows.
std::optional<std::uint64_t> checked_sum(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  return a && b ? common::checked_add(*a, *b) : std::nullopt;
}

// The uniform start of one matrix: its own generator state, scale
// 1 / sqrt(max(columns, 1)), every value times 0.1.
Matrix initial_matrix(std::size_t rows, std::size_t columns, std::uint64_t state) {
  Matrix m = uniform_weight_init(rows, columns, state, 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(columns, 1))));
  for (auto& row : m)
    for (double& v : row) v *= 0.1;
  return m;
}

// An index past the table falls back to row 0, the unknown id's row in the id tables; the table
// must not be empty.
const std::vector<double>& table_row(const Matrix& table, std::uint64_t index) {
  return index < table.size() ? table[index] : table.front();
}

std::uint64_t map_index(const IndexMap& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? 0 : it->second;
}

// AdamW with moments and a step count per parameter: a step updates only
// the rows of one source, one target and one bucket, so a parameter's bias
// correction follows its own updates.
class PairAdamW {
 public:
  // Every flat slot starts with zero moments and a step count of zero, so its first update runs
  // with t = 1.
  PairAdamW(std::size_t parameters, double learning_rate, double weight_decay)
      : m_(parameters, 0.0), v_(parameters, 0.0), steps_(parameters, 0), lr_(learning_rate), wd_(weight_decay) {}
  void update(std::size_t i, double& parameter, double gradient) {
    const std::uint64_t t = ++steps_[i];
    // The corrections depend only on t and the fixed betas, so consecutive slots at the same count
    // reuse them; memo_t_ starting at 0 forces the first computation.
    if (t != memo_t_) {
      // Every dense parameter of a step shares one step count: their bias
      // corrections are computed once.
      memo_t_ = t;
      memo_ = common::adam_corrections_by_squaring(0.9, 0.999, t);
    }
    common::adam_step<kNeuralAdamW>(parameter, m_[i], v_[i], gradient, lr_, wd_, memo_);
  }

 private:
  std::vector<double> m_, v_;
  std::vector<std::uint64_t> steps_;
  double lr_, wd_;
  std::uint64_t memo_t_ = 0;
  common::AdamCorrections<double> memo_{0.0, 0.0};
};

// Flat parameter positions of the network, for the optimiser's slots.
struct ParameterLayout {
  // Slot 0 is the intercept and the blocks follow in order, hidden weights row-major at
  // hidden_weights + i·d + j. Example: e = 2, h = 3, w = 1 (so d = 12), ns = 3, nt = 2, b = 4 put
  // biases at 4, hidden weights at 7, source at 43, target at 49, bucket at 53, projection at 61,
  // total 63.
  std::size_t e = 0, h = 0, d = 0, w = 0;
  std::size_t output_weights = 1, hidden_biases = 0, hidden_weights = 0, source = 0, target = 0, bucket = 0,
              projection = 0, total = 0;
  ParameterLayout(std::size_t e_, std::size_t h_, std::size_t d_, std::size_t w_, std::size_t ns, std::size_t nt,
                  std::size_t b)
      : e(e_), h(h_), d(d_), w(w_) {
    hidden_biases = output_weights + h;
    hidden_weights = hidden_biases + h;
    source = hidden_weights + h * d;
    target = source + ns * e;
    bucket = target + nt * e;
    projection = bucket + b * e;
    total = projection + w * e;
  }
};

// Ids resolve through the maps with 0 for a missing one, and the bucket is always hashed; a row
// without a target counts as 0, and an empty selection gives 0.
double evaluate_mse(std::span<const DeepDirectionalPairRow> rows, std::span<const std::size_t> which,
                    const DeepDirectionalPairArtifact& net) {
  double sum = 0.0;
  for (std::size_t i : which) {
    const auto& r = rows[i];
    const auto f = pair_embedding_forward(r, net.feature_means, map_index(net.source_id_map, r.source_id),
                                          map_index(net.target_id_map, r.target_id),
                                          pair_bucket_index(r.source_id, r.target_id, net.pair_bucket_count),
                                          net.intercept, net);
    const double err = f.prediction - r.target.value_or(0.0);
    sum += err * err;
  }
  return sum / static_cast<double>(std::max<std::size_t>(which.size(), 1));
}

// The tables of a network artifact agree with each other and with the
// fitted feature count.
bool network_tables_fit(const DeepDirectionalPairArtifact& a) {
  const std::size_t e = a.embedding_dim;
  const std::size_t w = a.feature_means.size();
  auto rows_of = [e](const Matrix& m) {
    return !m.empty() && std::all_of(m.begin(), m.end(), [e](const auto& r) { return r.size() == e; });
  };
  // Every id and bucket table must be non-empty with rows exactly e wide.
  if (e == 0 || !rows_of(a.source_embeddings) || !rows_of(a.target_embeddings) ||
      !rows_of(a.pair_bucket_embeddings))
    return false;
  // pair_bucket_index returns at most pair_bucket_count - 1, so a count no larger than the table
  // keeps hashed buckets in range; the global bucket must also be a real row.
  if (a.pair_bucket_count > a.pair_bucket_embeddings.size() || a.pair_global_bucket >= a.pair_bucket_embeddings.size())
    return false;
  // One projection row per fitted feature, each e wide; with no features the projection must be
  // empty.
  if (a.dense_projection.size() != w || (w > 0 && !rows_of(a.dense_projection))) return false;
  // The hidden layer's input width as pair_embedding_forward lays it out: five blocks of e, plus
  // one more when features are projected.
  const std::size_t d = 5 * e + (w > 0 ? e : 0);
  const std::size_t h = a.hidden_weights.size();
  if (h == 0 || a.hidden_biases.size() != h || a.output_weights.size() != h) return false;
  return std::all_of(a.hidden_weights.begin(), a.hidden_weights.end(), [d](const auto& r) { return r.size() == d; });
}

}  // namespace

std::string pair_key(std::string_view source_id, std::string_view target_id) {
  std::string key;
  key.reserve(source_id.size() + 2 + target_id.size());
  key.append(source_id).append("->").append(target_id);
  return key;
}

// Bucket 0 stays out of the hash range, for the global bucket. Example: bucket_count 8 gives hash
// % 7 + 1, a bucket from 1 to 7; counts below 2 always give 0.
std::uint64_t pair_bucket_index(std::string_view source_id, std::string_view target_id, std::uint64_t bucket_count) {
  if (bucket_count < 2) return 0;
  return text_hash64(pair_key(source_id, target_id)) % (bucket_count - 1) + 1;
}

// ---- shrinkage effects ----

NeuralResult<DeepDirectionalPairArtifact> fit_shrinkage_effects(std::span<const DeepDirectionalPairRow> rows,
                                                                const DirectionalPairFitOptions& options) {
  OSTREL_TRY_VOID(check_fit_rows(rows));
  const std::size_t w = rows.front().features.size();
  for (const auto& r : rows)
    if (r.features.size() != w) return neural_invalid("all directional pair feature rows must have the same width");
  for (const auto& r : rows) {
    if (!std::isfinite(*r.target) || !std::all_of(r.features.begin(), r.features.end(), [](double v) {
          return std::isfinite(v);
        }))
      return neural_invalid("directional pair features and targets must be finite");
  }
  const std::size_t n = rows.size();
  DeepDirectionalPairArtifact a = base_artifact(options);
  a.architecture = std::string(kShrinkage);
  a.feature_means = column_means(rows, w);
  // All three effect families below are measured against this mean, each independently of the
  // others.
  const double m = mean_target(rows);
  a.global_mean = m;
  a.intercept = m;

  // Each key gets a group number in order of first appearance (a hash map
  // over the rows' own texts); sums and counts per group are added in row
  // order, as an ordered map per key would add them, and the ordered maps
  // are built once from the groups sorted by key.
  std::vector<std::string> pair_keys(n);
  for (std::size_t i = 0; i < n; ++i) pair_keys[i] = pair_key(rows[i].source_id, rows[i].target_id);
  struct Groups {
    std::vector<std::uint32_t> of_row;
    std::vector<std::string_view> keys;
    std::vector<double> sum, count, effect;
  };
  auto group = [&](auto key_of, double pseudo) {
    Groups g;
    g.of_row.resize(n);
    // The keys are views into pair_keys and the rows, both alive until this function returns;
    // to_map copies them into owned strings.
    std::unordered_map<std::string_view, std::uint32_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view key = key_of(i);
      // A new key takes the next group number, so groups are numbered in order of first
      // appearance.
      const auto [it, fresh] = index.try_emplace(key, static_cast<std::uint32_t>(g.keys.size()));
      if (fresh) {
        g.keys.push_back(key);
        g.sum.push_back(0.0);
        g.count.push_back(0.0);
      }
      g.of_row[i] = it->second;
      g.sum[it->second] += *rows[i].target - m;
      g.count[it->second] += 1.0;
    }
    g.effect.resize(g.keys.size());
    // Shrinks toward zero by a pseudo count, 2 for pairs and 4 for sources and targets. Example: a
    // pair seen twice with y - m of 1 and 3 gets 4 / (2 + 2) = 1.
    for (std::size_t k = 0; k < g.keys.size(); ++k) g.effect[k] = g.sum[k] / (g.count[k] + pseudo);
    return g;
  };
  auto to_map = [](const Groups& g) {
    std::vector<std::uint32_t> order(g.keys.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    // Sorting group numbers by key text lets emplace_hint append each entry at the end of the
    // ordered map.
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return g.keys[x] < g.keys[y]; });
    FloatMap out;
    for (std::uint32_t k : order) out.emplace_hint(out.end(), std::string(g.keys[k]), g.effect[k]);
    return out;
  };
  const Groups pair = group([&](std::size_t i) { return std::string_view(pair_keys[i]); }, 2.0);
  const Groups source = group([&](std::size_t i) { return std::string_view(rows[i].source_id); }, 4.0);
  const Groups target = group([&](std::size_t i) { return std::string_view(rows[i].target_id); }, 4.0);
  a.pair_weights = to_map(pair);
  a.source_weights = to_map(source);
  a.target_weights = to_map(target);

  // The target minus the mean and all three effects of the row's groups; the feature slopes are
  // fitted to this.
  std::vector<double> remainder(n);
  double remainder_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    remainder[i] = *rows[i].target - m - pair.effect[pair.of_row[i]] - source.effect[source.of_row[i]] -
                   target.effect[target.of_row[i]];
    remainder_sum += remainder[i];
  }
  const double remainder_mean = remainder_sum / static_cast<double>(std::max<std::size_t>(n, 1));
  a.feature_weights.assign(w, 0.0);
  // Each feature gets its own simple regression slope against the centred remainder, not a joint
  // fit; a constant feature has sxx 0 and weight 0. Example: centred x {-1, 1} and remainder
  // {-0.5, 0.5} give 1 / (2 + 1e-9), about 0.5.
  for (std::size_t j = 0; j < w; ++j) {
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = rows[i].features[j] - a.feature_means[j];
      sxy += dx * (remainder[i] - remainder_mean);
      sxx += dx * dx;
    }
    a.feature_weights[j] = sxx > 0.0 ? sxy / (sxx + 1e-9) : 0.0;
  }
  a.schema_hash = deep_schema_hash("directional_pair", w);
  return a;
}

NeuralResult<std::vector<double>> score_shrinkage_effects(const DeepDirectionalPairArtifact& artifact,
                                                          std::span<const DeepDirectionalPairRow> rows) {
  // Unseen pair, source or target keys add 0, so a wholly new row scores the intercept plus its
  // feature term.
  std::vector<double> base(rows.size());
  auto effect = [](const FloatMap& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? 0.0 : it->second;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    base[i] = artifact.intercept + effect(artifact.pair_weights, pair_key(r.source_id, r.target_id)) +
              effect(artifact.source_weights, r.source_id) + effect(artifact.target_weights, r.target_id);
  }
  // With no features the base is the answer and no backend is used.
  if (artifact.feature_weights.empty()) return base;
  return affine_feature_scores(
      artifact.backend, rows.size(), [&](std::size_t r) { return std::span<const double>(rows[r].features); },
      artifact.feature_means, artifact.feature_weights, base);
}

// ---- pair embedding network ----

PairForward pair_embedding_forward(const DeepDirectionalPairRow& row, std::span<const double> feature_means,
                                   std::uint64_t a, std::uint64_t c, std::uint64_t k, double output_bias,
                                   const DeepDirectionalPairArtifact& net) {
  // e comes from the source table's row width; out-of-range indices fall back to row 0.
  const std::size_t e = net.source_embeddings.empty() ? 0 : net.source_embeddings.front().size();
  const auto& s = table_row(net.source_embeddings, a);
  const auto& t = table_row(net.target_embeddings, c);
  const auto& b = table_row(net.pair_bucket_embeddings, k);
  PairForward f;
  const bool project = !net.dense_projection.empty();
  // z holds s, t, b, s - t and the element-wise s·t, each e wide, then e projected feature values
  // when a projection exists. Example: e = 2 with features gives 12 inputs.
  f.z.resize(5 * e + (project ? e : 0), 0.0);
  for (std::size_t i = 0; i < e; ++i) {
    f.z[i] = s[i];
    f.z[e + i] = t[i];
    f.z[2 * e + i] = b[i];
    f.z[3 * e + i] = s[i] - t[i];
    f.z[4 * e + i] = s[i] * t[i];
  }
  if (project) {
    for (std::size_t col = 0; col < e; ++col) {
      double sum = 0.0;
      // Features are centred by the fitted means (0 past their end), and the sum stops at the
      // shorter of the row and the projection.
      for (std::size_t x = 0; x < row.features.size() && x < net.dense_projection.size(); ++x) {
        const double mean = x < feature_means.size() ? feature_means[x] : 0.0;
        sum += (row.features[x] - mean) * net.dense_projection[x][col];
      }
      f.z[5 * e + col] = sum;
    }
  }
  f.h.resize(net.hidden_weights.size());
  f.prediction = output_bias;
  for (std::size_t i = 0; i < net.hidden_weights.size(); ++i) {
    const auto& wrow = net.hidden_weights[i];
    double pre = net.hidden_biases[i];
    // A weight row of another length than z uses only their common length.
    const std::size_t n = std::min(f.z.size(), wrow.size());
    for (std::size_t j = 0; j < n; ++j) pre += wrow[j] * f.z[j];
    f.h[i] = std::tanh(pre);
  }
  // hidden_biases and output_weights are indexed by hidden row, so they must be as long as
  // hidden_weights; z and h are kept for the backward pass.
  for (std::size_t i = 0; i < f.h.size(); ++i) f.prediction += net.output_weights[i] * f.h[i];
  return f;
}

NeuralResult<DeepDirectionalPairArtifact> fit_pair_embedding_network(std::span<const DeepDirectionalPairRow> rows,
                                                                     const DirectionalPairFitOptions& options) {
  OSTREL_TRY_VOID(check_fit_rows(rows));
  const std::size_t w = rows.front().features.size();
  for (const auto& r : rows)
    if (r.features.size() != w ||
        !std::all_of(r.features.begin(), r.features.end(), [](double v) { return std::isfinite(v); }))
      return neural_invalid("all directional pair feature rows must be finite and have the same width");
  // A bucket count of at least 2 leaves bucket 0 plus at least one hashed bucket.
  if (options.embedding_dim == 0 || options.pair_bucket_count < 2 || options.hidden_dim == 0)
    return neural_invalid("embedding_dim, hidden_dim, and pair_bucket_count must be positive");
  // A gradient_clip of 0 clamps every output gradient to 0.
  if (!std::isfinite(options.learning_rate) || !std::isfinite(options.weight_decay) ||
      !std::isfinite(options.gradient_clip) || options.gradient_clip < 0.0)
    return neural_invalid("learning_rate, weight_decay, and gradient_clip must be finite and gradient_clip not negative");

  const std::size_t n = rows.size();
  DeepDirectionalPairArtifact net = base_artifact(options);
  // Id maps: "__unknown__" -> 0, then ids in order of first appearance.
  std::vector<std::uint64_t> source_of(n), target_of(n);
  net.source_id_map.emplace(std::string(kUnknownId), 0);
  net.target_id_map.emplace(std::string(kUnknownId), 0);
  for (std::size_t i = 0; i < n; ++i) {
    // The map's current size is the next index, so the first real id gets 1 after the unknown id's
    // 0; an id spelled "__unknown__" shares row 0.
    source_of[i] = net.source_id_map.try_emplace(rows[i].source_id, net.source_id_map.size()).first->second;
    target_of[i] = net.target_id_map.try_emplace(rows[i].target_id, net.target_id_map.size()).first->second;
  }
  const std::uint64_t e = options.embedding_dim, h = options.hidden_dim, b = options.pair_bucket_count;
  const std::uint64_t ns = net.source_id_map.size(), nt = net.target_id_map.size();
  // P = E (ns + nt + B + w) + H (D + 2) + 1, refused above the limit before
  // any table exists.
  const auto d = checked_sum(common::checked_mul(e, 5), w > 0 ? e : 0);
  const auto ids = checked_sum(checked_sum(checked_sum(ns, nt), b), w);
  const auto p = checked_sum(checked_sum(ids ? common::checked_mul(e, *ids) : std::nullopt,
                                         d ? common::checked_mul(h, *d + 2) : std::nullopt),
                             1);
  if (!p || *p > kMaxPairNetworkParameters)
    return neural_invalid(
        fmt::format("directional pair network would hold more than {} parameters", kMaxPairNetworkParameters));

  net.architecture = std::string(kNetwork);
  net.feature_means = column_means(rows, w);
  const double y_mean = mean_target(rows);
  const std::uint64_t seed = options.seed;
  // Each table gets its own generator state from the seed and a distinct constant, so tables start
  // differently while the same seed repeats the same start.
  net.source_embeddings = initial_matrix(ns, e, seed ^ 0x51);
  net.target_embeddings = initial_matrix(nt, e, seed ^ 0x71);
  net.pair_bucket_embeddings = initial_matrix(b, e, seed ^ 0x91);
  net.dense_projection = initial_matrix(w, e, seed ^ 0xb1);
  net.hidden_weights = initial_matrix(h, *d, seed ^ 0xd1);
  net.hidden_biases.assign(h, 0.0);
  net.output_weights = initial_matrix(1, h, seed ^ 0xf1).front();
  net.intercept = y_mean;
  net.embedding_dim = e;
  net.pair_bucket_count = b;
  net.pair_global_bucket = 0;

  const ParameterLayout at(e, h, *d, w, ns, nt, b);
  PairAdamW adam(at.total, options.learning_rate, options.weight_decay);
  std::vector<std::uint64_t> bucket_of(n);
  for (std::size_t i = 0; i < n; ++i) bucket_of[i] = pair_bucket_index(rows[i].source_id, rows[i].target_id, b);

  // With 12 or more rows the first 80% by position train and the rest evaluate: 12 rows give 9
  // training rows and evaluate rows 9 to 11. Fewer rows train on everything and evaluate on the
  // same rows.
  const std::size_t train = n >= 12 ? (4 * n) / 5 : n;
  std::vector<std::size_t> eval_rows;
  for (std::size_t i = (n >= 12 ? train : 0); i < n; ++i) eval_rows.push_back(i);
  std::vector<std::size_t> order(train);
  std::vector<double> delta(h), dz(*d), s_old(e), t_old(e), centred(w);
  const std::uint64_t epochs = std::max<std::uint64_t>(options.epochs, 1);
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t stale = 0;
  for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
    // An interrupt is only noticed between epochs.
    OSTREL_TRY_VOID(check_interrupt());
    for (std::size_t i = 0; i < train; ++i) order[i] = i;
    if (train >= 2) {
      // A Fisher-Yates shuffle seeded by epoch and seed, so the same seed gives the same order on
      // every run.
      common::Lcg64 lcg(epoch ^ seed ^ 0x9e3779b97f4a7c15ULL);
      for (std::size_t i = train - 1; i >= 1; --i) std::swap(order[i], order[lcg.next_u64() % (i + 1)]);
    }
    for (const std::size_t r : order) {
      const auto& row = rows[r];
      const std::uint64_t a = source_of[r], c = target_of[r], k = bucket_of[r];
      const PairForward f = pair_embedding_forward(row, net.feature_means, a, c, k, net.intercept, net);
      // g is the squared error's derivative 2(prediction - target), clipped: a prediction of 1.5
      // for target 1 gives 1, or 0.5 with a clip of 0.5. Every update in this step uses this one
      // forward pass.
      const double g = std::clamp(2.0 * (f.prediction - *row.target), -options.gradient_clip, options.gradient_clip);
      adam.update(0, net.intercept, g);
      std::fill(dz.begin(), dz.end(), 0.0);
      for (std::size_t i = 0; i < h; ++i) {
        // v keeps the output weight from before its update, so the hidden gradient matches the
        // forward pass.
        const double v = net.output_weights[i];
        adam.update(at.output_weights + i, net.output_weights[i], f.h[i] * g);
        delta[i] = (1.0 - f.h[i] * f.h[i]) * (v * g);
        adam.update(at.hidden_biases + i, net.hidden_biases[i], delta[i]);
        auto& wrow = net.hidden_weights[i];
        for (std::size_t j = 0; j < *d; ++j) {
          // The input gradient reads the weight before its update.
          dz[j] += delta[i] * wrow[j];
          adam.update(at.hidden_weights + i * *d + j, wrow[j], f.z[j] * delta[i]);
        }
      }
      auto& s = net.source_embeddings[a];
      auto& t = net.target_embeddings[c];
      auto& bk = net.pair_bucket_embeddings[k];
      // The product block's gradient for s reads t and the other way round, and s[x] changes
      // before t[x] is updated, so both read these copies.
      s_old.assign(s.begin(), s.end());
      t_old.assign(t.begin(), t.end());
      for (std::size_t x = 0; x < e; ++x) {
        // s enters z in its own block, in s - t and in s·t; t in its own block, negated in s - t
        // and in s·t; the bucket only in its own block.
        adam.update(at.source + a * e + x, s[x], dz[x] + dz[3 * e + x] + t_old[x] * dz[4 * e + x]);
        adam.update(at.target + c * e + x, t[x], dz[e + x] - dz[3 * e + x] + s_old[x] * dz[4 * e + x]);
        adam.update(at.bucket + k * e + x, bk[x], dz[2 * e + x]);
      }
      if (w > 0) {
        for (std::size_t fk = 0; fk < w; ++fk) {
          const double xc = row.features[fk] - net.feature_means[fk];
          for (std::size_t x = 0; x < e; ++x)
            adam.update(at.projection + fk * e + x, net.dense_projection[fk][x], xc * dz[5 * e + x]);
        }
      }
    }
    const double loss = evaluate_mse(rows, eval_rows, net);
    // An epoch counts as better only when it lowers the best loss by more than 1e-10; the first
    // finite loss always does.
    if (best > loss + 1e-10) {
      best = loss;
      stale = 0;
    } else if (++stale >= options.early_stopping_rounds) {
      break;
    }
  }
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // The reported rmse covers every row, training and evaluation alike.
  net.train_metrics["rmse"] = std::sqrt(evaluate_mse(rows, all, net));
  net.train_metrics["rows"] = static_cast<double>(n);
  net.feature_weights.assign(w, 0.0);
  net.global_mean = y_mean;
  net.schema_hash = deep_schema_hash("directional_pair", w);
  return net;
}

NeuralResult<std::vector<double>> score_pair_embedding_network(const DeepDirectionalPairArtifact& artifact,
                                                               std::span<const DeepDirectionalPairRow> rows) {
  if (!network_tables_fit(artifact)) return neural_invalid("directional pair artifact tables do not fit together");
  const std::size_t w = artifact.feature_means.size();
  for (const auto& r : rows)
    if (r.features.size() != w)
      return neural_invalid(fmt::format("directional pair rows must have {} features, as the fitted model", w));
  // Each row's input vector goes straight into the f32 block of the first
  // layer, as wide as row 0's; a row of another width starts with NaN, which
  // the dense layer refuses as a ragged row.
  acc::Matrix<float> inputs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto sa = artifact.source_id_map.find(r.source_id);
    const auto tc = artifact.target_id_map.find(r.target_id);
    const std::uint64_t a = sa == artifact.source_id_map.end() ? 0 : sa->second;
    const std::uint64_t c = tc == artifact.target_id_map.end() ? 0 : tc->second;
    // The hashed bucket is used only when both ids are known, otherwise the global bucket, which
    // the fit sets to 0; evaluation during fitting always hashes.
    const std::uint64_t k = sa != artifact.source_id_map.end() && tc != artifact.target_id_map.end()
                                ? pair_bucket_index(r.source_id, r.target_id, artifact.pair_bucket_count)
                                : artifact.pair_global_bucket;
    const std::vector<double> z =
        pair_embedding_forward(r, artifact.feature_means, a, c, k, artifact.intercept, artifact).z;
    if (i == 0) inputs = acc::Matrix<float>(rows.size(), z.size());
    const std::span<float> row = inputs[i];
    for (std::size_t j = 0; j < std::min(z.size(), row.size()); ++j) row[j] = static_cast<float>(z[j]);
    if (z.size() != row.size() && !row.empty()) row[0] = std::numeric_limits<float>::quiet_NaN();
  }
  const std::size_t d = inputs.columns();
  const std::size_t h = artifact.hidden_weights.size();
  // Rows times inputs times hidden units, with overflow taken as large.
  const std::uint64_t work = common::checked_product({rows.size(), d, h}).value_or(UINT64_MAX);
  acc::BackendSelection selection = artifact.backend;
  // A non-cpu selection whose work is too small switches to the cpu Dense backend; a cpu selection
  // is kept as is.
  if (selection.selected != "cpu" && !acc::is_accelerated(selection.selected, work)) {
    OSTREL_TRY(selection, acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense));
  }
  std::vector<float> hidden_w(d * h), hidden_b(h), out_w(h), out_b{static_cast<float>(artifact.intercept)};
  for (std::size_t i = 0; i < h; ++i) {
    // hidden_w is input-major, d by h: weight [i][j] goes to j·h + i, so with h = 3 entry [1][2]
    // lands at 7.
    for (std::size_t j = 0; j < d; ++j) hidden_w[j * h + i] = static_cast<float>(artifact.hidden_weights[i][j]);
    hidden_b[i] = static_cast<float>(artifact.hidden_biases[i]);
    out_w[i] = static_cast<float>(artifact.output_weights[i]);
  }
  OSTREL_TRY(const auto pre, acc::dense_layer(selection, inputs.view(), hidden_w, hidden_b));
  // The activations as one block of rows x h for the output layer.
  std::vector<float> hidden(pre.rows() * h);
  for (std::size_t r = 0; r < pre.rows(); ++r)
    for (std::size_t i = 0; i < h; ++i) hidden[r * h + i] = std::tanh(pre(r, i));
  // The second layer maps h activations to one output with the intercept as bias; the scores are
  // widened f32 values, so they can differ slightly from pair_embedding_forward's f64 prediction.
  OSTREL_TRY(const auto out,
             acc::dense_layer(selection, acc::MatrixView<const float>(hidden.data(), pre.rows(), h), out_w, out_b));
  std::vector<double> scores(out.rows());
  for (std::size_t i = 0; i < out.rows(); ++i) scores[i] = static_cast<double>(out(i, 0));
  return scores;
}

// ---- row expansions ----

std::vector<DeepDirectionalPairRow> expand_pair_rows(std::span<const DeepDirectionalPairRow> rows,
                                                     std::string_view architecture) {
  // Rows are copied, so the caller's rows are left as they are; other architectures return the
  // copy unchanged.
  std::vector<DeepDirectionalPairRow> out(rows.begin(), rows.end());
  // Scales the 64-bit hash by 2^-64 into the unit interval.
  auto u = [](std::string_view text) { return static_cast<double>(text_hash64(text)) * 0x1.0p-64; };
  if (architecture == kTemporal) {
    for (auto& r : out) {
      // Four features: the timestamp divided by 86400 and three periodic terms of it; no timestamp
      // gives 0, 0, 1, 0.
      const double d = r.timestamp ? static_cast<double>(*r.timestamp) / 86400.0 : 0.0;
      r.features.insert(r.features.end(), {d, std::sin(d / 7.0), std::cos(d / 7.0), std::sin(d / 30.0)});
    }
  } else if (architecture == kRegime) {
    for (auto& r : out) {
      // Five features: hash values of source, target and pair key, the mean absolute original
      // feature (0 with none), and 1 for a self pair.
      double level = 0.0;
      if (!r.features.empty()) {
        for (double v : r.features) level += std::abs(v);
        level /= static_cast<double>(r.features.size());
      }
      r.features.insert(r.features.end(), {u(r.source_id), u(r.target_id), u(pair_key(r.source_id, r.target_id)),
                                           level, r.source_id == r.target_id ? 1.0 : 0.0});
    }
  }
  return out;
}

NeuralResult<DeepDirectionalPairArtifact> fit_expanded_pair_network(std::span<const DeepDirectionalPairRow> rows,
                                                                    const DirectionalPairFitOptions& options) {
  // Expanding before the fit widens every row by the same count, 4 or 5.
  const auto expanded = expand_pair_rows(rows, options.architecture);
  DirectionalPairFitOptions inner = options;
  inner.architecture = std::string(kNetwork);
  OSTREL_TRY(auto net, fit_pair_embedding_network(expanded, inner));
  // The fit succeeded, so the rows are non-empty.
  const std::size_t width = expanded.front().features.size();
  // Storing the requested architecture makes scoring expand rows the same way.
  net.architecture = options.architecture;
  net.schema_hash = deep_schema_hash(options.architecture, width);
  net.train_metrics["expanded_feature_count"] = static_cast<double>(width);
  return net;
}

// ---- entry points ----

NeuralResult<DeepDirectionalPairArtifact> deep_directional_pair_fit(std::span<const DeepDirectionalPairRow> rows,
                                                                    const DirectionalPairFitOptions& options,
                                                                    std::optional<std::string_view> backend) {
  // Backend selection runs first, so an unusable backend is reported before the architecture or
  // loss.
  OSTREL_TRY(auto selection, acc::select_backend_for_operation(backend, acc::AcceleratorOperation::Dense));
  if (!is_known_architecture(options.architecture))
    return neural_invalid(fmt::format("unknown directional pair architecture {}", options.architecture));
  if (options.loss != "squared_error")
    return neural_invalid(fmt::format("unsupported directional pair loss {}", options.loss));
  OSTREL_TRY_VOID(check_ids(rows));
  DeepDirectionalPairArtifact artifact;
  if (options.architecture == kShrinkage) {
    OSTREL_TRY(artifact, fit_shrinkage_effects(rows, options));
  } else if (options.architecture == kNetwork) {
    OSTREL_TRY(artifact, fit_pair_embedding_network(rows, options));
  } else {
    // Only the temporal and regime names reach here.
    OSTREL_TRY(artifact, fit_expanded_pair_network(rows, options));
  }
  artifact.backend = std::move(selection);
  return artifact;
}

NeuralResult<std::vector<double>> deep_directional_pair_predict_artifact(const DeepDirectionalPairArtifact& artifact,
                                                                         std::span<const DeepDirectionalPairRow> rows) {
  if (rows.empty()) return neural_invalid("directional pair rows cannot be empty");
  if (!is_known_architecture(artifact.architecture))
    return neural_invalid(fmt::format("unknown directional pair architecture {}", artifact.architecture));
  OSTREL_TRY_VOID(check_ids(rows));
  // Expanded and plain network artifacts score through the same network; the only other known name
  // is shrinkage.
  if (artifact.architecture == kTemporal || artifact.architecture == kRegime)
    return score_pair_embedding_network(artifact, expand_pair_rows(rows, artifact.architecture));
  if (artifact.architecture == kNetwork) return score_pair_embedding_network(artifact, rows);
  return score_shrinkage_effects(artifact, rows);
}

NeuralResult<std::vector<double>> deep_directional_pair_predict(std::span<const DeepDirectionalPairRow> rows) {
  // Fits and scores the same rows with default options and no named backend; any row without a
  // target fails the fit.
  OSTREL_TRY(const auto artifact, deep_directional_pair_fit(rows, default_directional_pair_options(), std::nullopt));
  return deep_directional_pair_predict_artifact(artifact, rows);
}

NeuralResult<std::string> deep_directional_pair_fit_value(std::string_view rows_json,
                                                          std::optional<std::string_view> options_json,
                                                          std::optional<std::string_view> backend) {
  OSTREL_TRY(const auto rows, read_directional_pair_rows(rows_json));
  DirectionalPairFitOptions options = default_directional_pair_options();
  if (options_json) {
    // Given options replace the defaults wholly.
    OSTREL_TRY(options, read_directional_pair_options(*options_json));
  }
  OSTREL_TRY(const auto artifact, deep_directional_pair_fit(rows, options, backend));
  return write_deep_artifact(artifact);
}

NeuralResult<std::vector<double>> deep_directional_pair_predict_artifact_value(std::string_view artifact_json,
                                                                               std::string_view rows_json) {
  OSTREL_TRY(const auto artifact, read_deep_directional_pair_artifact(artifact_json));
  OSTREL_TRY(const auto rows, read_directional_pair_rows(rows_json));
  return deep_directional_pair_predict_artifact(artifact, rows);
}

NeuralResult<std::vector<double>> deep_directional_pair_predict_value(std::string_view rows_json) {
  OSTREL_TRY(const auto rows, read_directional_pair_rows(rows_json));
  return deep_directional_pair_predict(rows);
}

}  // namespace ostrel::neural
