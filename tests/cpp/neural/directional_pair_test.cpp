// The directional pair models: shrinkage effects, the pair embedding
// network (training and batch scoring), the row expansions and the entry
// points with their checks in order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/layers.hpp"
#include "neural/pair/directional_pair.hpp"
#include "neural/adam_bits.hpp"

namespace ostrel::neural {
namespace {

using PairRows = std::vector<DeepDirectionalPairRow>;

DeepDirectionalPairRow pr(std::string s, std::string t, std::vector<double> x, std::optional<double> y,
                          std::optional<std::int64_t> ts = std::nullopt) {
  // The helper takes features and target before the optional timestamp, while the row stores
  // source, target id, timestamp, features, target. It reorders them here.
  return {std::move(s), std::move(t), ts, std::move(x), y};
}

// Error results become their display text, so tests can compare the exact message, including its
// "invalid argument: " prefix.
std::string failure(const NeuralResult<DeepDirectionalPairArtifact>& r) { return r ? "ok" : r.error().display(); }

// 30 rows over a few sources and targets with two features.
PairRows training_rows(std::size_t n = 30) {
  PairRows rows;
  for (std::size_t i = 0; i < n; ++i) {
    // Sources cycle through four ids and targets through three, so every source meets every target
    // several times. The target is 1 + 0.5·(i mod 4) − 0.3·(i mod 3) + 0.8·x0, which effects and
    // features can learn.
    const double x0 = std::sin(0.7 * static_cast<double>(i)), x1 = static_cast<double>(i % 5) * 0.25;
    rows.push_back(pr("s" + std::to_string(i % 4), "t" + std::to_string(i % 3), {x0, x1},
                      1.0 + 0.5 * static_cast<double>(i % 4) - 0.3 * static_cast<double>(i % 3) + 0.8 * x0,
                      static_cast<std::int64_t>(i) * 86400));
  }
  return rows;
}

DirectionalPairFitOptions network_options(std::uint64_t epochs = 20) {
  DirectionalPairFitOptions o;
  o.architecture = "pair_embedding_mlp";
  o.epochs = epochs;
  // Other fields keep the struct's own defaults. Small epoch counts keep these tests quick.
  return o;
}

TEST(ShrinkageEffects, EffectsSlopesAndScores) {
  // One row: m = y, no effects, no slopes, the score is y.
  const auto one = fit_shrinkage_effects(PairRows{pr("a", "b", {1.0}, 4.0)}, {});
  ASSERT_TRUE(one);
  // With one row the global mean equals the target, every effect is zero, and the intercept is 4.
  EXPECT_EQ(one->intercept, 4.0);
  EXPECT_EQ(one->pair_weights.at("a->b"), 0.0);
  EXPECT_EQ(one->feature_weights, std::vector<double>{0.0});
  // The feature weight is zero, so the differing feature value 9 leaves the score at the
  // intercept.
  EXPECT_EQ(*score_shrinkage_effects(*one, PairRows{pr("a", "b", {9.0}, std::nullopt)}), std::vector<double>{4.0});

  // Deviations from m = 2: a->b once (+2), a->c once (-2), d->b once (0).
  const PairRows rows{pr("a", "b", {1.0, 5.0}, 4.0), pr("a", "c", {2.0, 5.0}, 0.0), pr("d", "b", {3.0, 5.0}, 2.0)};
  const auto fit = fit_shrinkage_effects(rows, {});
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->global_mean, 2.0);
  // The a->b pair has one deviation of +2, which shrinks to 2/3 rather than the raw 2.
  EXPECT_EQ(fit->pair_weights.at("a->b"), 2.0 / 3.0);
  EXPECT_EQ(fit->source_weights.at("a"), (2.0 + -2.0) / 6.0);
  EXPECT_EQ(fit->target_weights.at("b"), (2.0 + 0.0) / 6.0);
  // The second column is 5 in all three rows, so it has no variance and gets zero weight.
  EXPECT_EQ(fit->feature_weights[1], 0.0);  // a constant column
  EXPECT_EQ(fit->feature_means, (std::vector<double>{2.0, 5.0}));
  EXPECT_EQ(fit->schema_hash, deep_schema_hash("directional_pair", 2));
  EXPECT_TRUE(fit->source_id_map.empty() && fit->hidden_weights.empty() && fit->embedding_dim == 0);
  // An unseen pair scores the intercept plus its feature correction.
  const auto unseen = score_shrinkage_effects(*fit, PairRows{pr("x", "y", {3.0, 5.0}, std::nullopt)});
  ASSERT_TRUE(unseen);
  // Feature 0 minus its mean of 2 gives 1, so the unseen pair scores the global mean plus one
  // feature-0 weight.
  EXPECT_NEAR((*unseen)[0], 2.0 + 1.0 * fit->feature_weights[0], 1e-12);
  // One feature more than fitted is the affine operation's refusal.
  EXPECT_EQ(score_shrinkage_effects(*fit, PairRows{pr("a", "b", {1, 2, 3}, std::nullopt)}).error().display(),
            "invalid argument: affine score feature rows must be finite and match parameter width");
  // A model without features scores rows with features by the effects alone.
  const auto bare = fit_shrinkage_effects(PairRows{pr("a", "b", {}, 1.0), pr("a", "c", {}, 3.0)}, {});
  ASSERT_TRUE(bare);
  // The targets 1 and 3 give a mean of 2. The extra feature 7 adds nothing because the model holds
  // no feature weights. The score is the mean plus the listed pair, source and target effects.
  EXPECT_EQ((*score_shrinkage_effects(*bare, PairRows{pr("a", "b", {7.0}, std::nullopt)}))[0],
            2.0 + -1.0 / 3.0 + 0.0 + -1.0 / 5.0);
}

TEST(ShrinkageEffects, ChecksInOrder) {
  const std::string p = "invalid argument: ";
  EXPECT_EQ(failure(fit_shrinkage_effects(PairRows{}, {})), p + "directional pair rows cannot be empty");
  // The second row lacks a target and also has a different width. The target message wins, so
  // targets are checked before widths.
  EXPECT_EQ(failure(fit_shrinkage_effects(PairRows{pr("a", "b", {1}, 1.0), pr("a", "b", {1, 2}, std::nullopt)}, {})),
            p + "directional pair fit rows must include target values");
  // A row with both a width mismatch and a NaN gets the width message, so width is checked before
  // finiteness.
  EXPECT_EQ(failure(fit_shrinkage_effects(PairRows{pr("a", "b", {1}, 1.0), pr("a", "b", {NAN, 2}, 1.0)}, {})),
            p + "all directional pair feature rows must have the same width");
  // Non-finite features or targets would give an artifact that cannot be read back.
  EXPECT_EQ(failure(fit_shrinkage_effects(PairRows{pr("a", "b", {NAN}, 1.0)}, {})),
            p + "directional pair features and targets must be finite");
  EXPECT_EQ(failure(fit_shrinkage_effects(PairRows{pr("a", "b", {1}, INFINITY)}, {})),
            p + "directional pair features and targets must be finite");
}

TEST(PairNetwork, ShapesInitialisationAndDeterminism) {
  const auto rows = training_rows();
  // The default architecture is overridden, so this calls the network fit directly with its own
  // checks and defaults.
  const auto a = fit_pair_embedding_network(rows, network_options());
  ASSERT_TRUE(a) << a.error().display();
  // Defaults E = 4, H = 12 with two features: D = 24.
  EXPECT_EQ(a->architecture, "pair_embedding_mlp");
  EXPECT_EQ(a->hidden_weights.size(), 12u);
  EXPECT_EQ(a->hidden_weights[0].size(), 24u);
  EXPECT_EQ(a->source_id_map.size(), 5u);  // "__unknown__" and s0..s3
  EXPECT_EQ(a->source_id_map.at("__unknown__"), 0u);
  EXPECT_EQ(a->source_embeddings.size(), 5u);
  EXPECT_EQ(a->pair_bucket_embeddings.size(), 64u);
  // The dense projection has one row per input feature.
  EXPECT_EQ(a->dense_projection.size(), 2u);
  // The network keeps feature weights at zero; features enter through the dense projection
  // instead.
  EXPECT_EQ(a->feature_weights, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(a->train_metrics.at("rows"), 30.0);
  EXPECT_TRUE(std::isfinite(a->train_metrics.at("rmse")));
  // Row 0 of the source table is never trained: it keeps its initial draw.
  std::uint64_t state = 0 ^ 0x51;
  const auto initial = uniform_weight_init(5, 4, state, 0.5);
  // Initial rows are the uniform draw scaled by 0.1, matched bit for bit. This shows that index 0
  // gets no gradient in training.
  for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(a->source_embeddings[0][e], initial[0][e] * 0.1);
  // Equal seeds give identical artifacts, another seed other embeddings.
  EXPECT_EQ(*fit_pair_embedding_network(rows, network_options()), *a);
  auto seeded = network_options();
  seeded.seed = 1;
  // Only inequality of the source tables is required, since a different seed changes the initial
  // draw.
  EXPECT_NE(fit_pair_embedding_network(rows, seeded)->source_embeddings, a->source_embeddings);
  // epochs 0 runs one epoch, like epochs 1.
  EXPECT_EQ(*fit_pair_embedding_network(rows, network_options(0)), *fit_pair_embedding_network(rows, network_options(1)));
  // A source literally named "__unknown__" shares index 0.
  auto named = rows;
  named[0].source_id = "__unknown__";
  // Row 0 was "s0", which still occurs in later rows. Naming it "__unknown__" adds no new id
  // because it reuses index 0, so the map stays at five entries.
  EXPECT_EQ(fit_pair_embedding_network(named, network_options(1))->source_id_map.size(), 5u);
}

TEST(PairNetwork, HoldOutOnlyIdsKeepTheirInitialRows) {
  // 12 rows: the last 3 are held out; a source seen only there is never trained.
  auto rows = training_rows(12);
  rows[11].source_id = "late";
  const auto a = fit_pair_embedding_network(rows, network_options(3));
  ASSERT_TRUE(a);
  // "late" appears only in the last row, so it sits only in the held-out part and its row must
  // stay at the initial draw.
  const std::uint64_t late = a->source_id_map.at("late");
  std::uint64_t state = 0 ^ 0x51;
  // The draw is redone at the fitted table's size, since adding "late" changed the number of rows
  // from the plain fixture.
  const auto initial = uniform_weight_init(a->source_embeddings.size(), 4, state, 0.5);
  for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(a->source_embeddings[late][e], initial[late][e] * 0.1);
  EXPECT_NE(a->source_embeddings[1][0], initial[1][0] * 0.1);  // a trained source moved
}

TEST(PairNetwork, ChecksInOrder) {
  const std::string p = "invalid argument: ";
  auto o = network_options(1);
  // For the network, finiteness and width are checked together under one message.
  EXPECT_EQ(failure(fit_pair_embedding_network(PairRows{pr("a", "b", {1}, 1.0), pr("a", "b", {NAN}, 1.0)}, o)),
            p + "all directional pair feature rows must be finite and have the same width");
  // A zero embedding or hidden dimension is refused, and so is a single bucket.
  for (auto [e, b, h] : {std::tuple{0u, 64u, 12u}, {4u, 1u, 12u}, {4u, 64u, 0u}}) {
    auto bad = o;
    bad.embedding_dim = e;
    bad.pair_bucket_count = b;
    bad.hidden_dim = h;
    EXPECT_EQ(failure(fit_pair_embedding_network(training_rows(), bad)),
              p + "embedding_dim, hidden_dim, and pair_bucket_count must be positive");
  }
  auto two = o;
  two.pair_bucket_count = 2;
  // Two buckets is the smallest count accepted.
  EXPECT_EQ(failure(fit_pair_embedding_network(training_rows(), two)), "ok");
  // A negative or NaN clip is refused; a zero clip is not among these cases.
  for (double clip : {-1.0, std::nan("")}) {
    auto bad = o;
    bad.gradient_clip = clip;
    EXPECT_EQ(failure(fit_pair_embedding_network(training_rows(), bad)),
              p + "learning_rate, weight_decay, and gradient_clip must be finite and gradient_clip not negative");
  }
  auto huge = o;
  // With 2^40 buckets the parameter count passes the 67108864 cap, and the fit returns this error
  // instead of building the tables.
  huge.pair_bucket_count = std::uint64_t{1} << 40;
  EXPECT_EQ(failure(fit_pair_embedding_network(training_rows(), huge)),
            p + "directional pair network would hold more than 67108864 parameters");
}

TEST(PairNetwork, BatchScoresMatchTheTrainingPassAndRefuseOtherShapes) {
  const auto rows = training_rows();
  auto a = fit_pair_embedding_network(rows, network_options());
  ASSERT_TRUE(a);
  // The backend is pinned to the CPU so the batch path and the single-row forward run on the same
  // hardware.
  a->backend = *accelerator::resolve_backend_selection("cpu");
  const auto scores = score_pair_embedding_network(*a, rows);
  ASSERT_TRUE(scores) << scores.error().display();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto f = pair_embedding_forward(r, a->feature_means, a->source_id_map.at(r.source_id),
                                          a->target_id_map.at(r.target_id),
                                          pair_bucket_index(r.source_id, r.target_id, 64), a->intercept, *a);
    // A 1e-5 tolerance allows for the batch path's own arithmetic while still catching wrong
    // indices.
    EXPECT_NEAR((*scores)[i], f.prediction, 1e-5);
  }
  // Unseen ids: rows 0 of both tables and the global bucket.
  const auto unseen = score_pair_embedding_network(*a, PairRows{pr("zz", "s0", {0.1, 0.2}, std::nullopt)});
  const auto f0 = pair_embedding_forward(pr("zz", "s0", {0.1, 0.2}, std::nullopt), a->feature_means, 0, 0, 0,
                                         a->intercept, *a);
  EXPECT_NEAR((*unseen)[0], f0.prediction, 1e-5);
  EXPECT_EQ(score_pair_embedding_network(*a, PairRows{pr("s0", "t0", {1.0}, std::nullopt)}).error().display(),
            "invalid argument: directional pair rows must have 2 features, as the fitted model");
  auto broken = *a;
  // One bias too few makes the tables inconsistent, and scoring refuses rather than reading past
  // the end.
  broken.hidden_biases.pop_back();
  EXPECT_EQ(score_pair_embedding_network(broken, rows).error().display(),
            "invalid argument: directional pair artifact tables do not fit together");
  broken = *a;
  // With a 64-row bucket table, index 64 is one past the end, so the artifact is refused.
  broken.pair_global_bucket = 64;
  EXPECT_FALSE(score_pair_embedding_network(broken, rows));

  // The gate: with D = 24 and H = 12, 10 rows (2880 products) stay on the
  // CPU; 57 rows (16416) go to the selected backend, which this build lacks.
  a->backend = {"metal", "metal", {"cpu", "metal"}};
  EXPECT_TRUE(score_pair_embedding_network(*a, PairRows(rows.begin(), rows.begin() + 10)));
  PairRows many;
  for (int i = 0; i < 57; ++i) many.push_back(rows[static_cast<std::size_t>(i) % rows.size()]);
  // The refusal at 57 rows but not at 10 shows that backend dispatch happens only above a
  // product-count threshold.
  EXPECT_FALSE(score_pair_embedding_network(*a, many));
}

TEST(PairExpansions, AppendedValues) {
  // The first row has equal source and target and a timestamp of 604800 seconds. The second has an
  // empty source, no features and no timestamp.
  const PairRows rows{pr("a", "a", {-1.0, 3.0}, 1.0, 604800), pr("", "b", {}, 1.0)};
  const auto t = expand_pair_rows(rows, "pair_temporal_ssm");
  // The temporal expansion keeps both features and appends four values. The first appended value,
  // 7.0, is 604800 seconds in days.
  EXPECT_EQ(t[0].features, (std::vector<double>{-1.0, 3.0, 7.0, 0.8414709848078965, 0.5403023058681398,
                                                0.23122180563429856}));
  // A row with no features and no timestamp still gets four appended values, so expanded widths
  // stay equal across rows.
  EXPECT_EQ(t[1].features, (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
  const auto r = expand_pair_rows(rows, "pair_regime_moe");
  // The regime expansion appends five values to the two features, giving seven.
  ASSERT_EQ(r[0].features.size(), 7u);
  // The mean of |−1| and |3| is 2.
  EXPECT_EQ(r[0].features[5], 2.0);  // mean absolute feature
  EXPECT_EQ(r[0].features[6], 1.0);  // source equals target
  EXPECT_EQ(r[1].features[0], 0.07966707284832714);  // u of the empty text
  EXPECT_EQ(r[1].features[3], 0.0);
  EXPECT_EQ(r[1].features[4], 0.0);
  // An architecture with no expansion leaves the features untouched.
  EXPECT_EQ(expand_pair_rows(rows, "other")[0].features, rows[0].features);

  auto o = network_options(2);
  for (const char* arch : {"pair_temporal_ssm", "pair_regime_moe"}) {
    o.architecture = arch;
    const auto fit = deep_directional_pair_fit(training_rows(), o, "cpu");
    ASSERT_TRUE(fit) << fit.error().display();
    // The expected widths are the two inputs plus four temporal or five regime values.
    const double count = std::string(arch) == "pair_temporal_ssm" ? 6.0 : 7.0;
    EXPECT_EQ(fit->architecture, arch);
    EXPECT_EQ(fit->train_metrics.at("expanded_feature_count"), count);
    // The schema hash is built from the architecture and the expanded width, so an artifact
    // records the width it was fitted on.
    EXPECT_EQ(fit->schema_hash, deep_schema_hash(arch, static_cast<std::uint64_t>(count)));
    EXPECT_EQ(fit->feature_means.size(), static_cast<std::size_t>(count));
    // Predicting from the fitted artifact re-expands the new rows with the same architecture.
    EXPECT_TRUE(deep_directional_pair_predict_artifact(*fit, training_rows(3)));
  }
}

TEST(DirectionalPairEntry, DispatchAndChecksInOrder) {
  const std::string p = "invalid argument: ";
  auto o = default_directional_pair_options();
  o.architecture = "Shrinkage_Effects";
  // With no backend named, the unknown architecture is the first error reported.
  EXPECT_EQ(failure(deep_directional_pair_fit(training_rows(), o, std::nullopt)),
            p + "unknown directional pair architecture Shrinkage_Effects");
  // With a bad backend name and the same bad architecture, the backend error comes out. So the
  // backend is resolved before the architecture is checked.
  EXPECT_TRUE(failure(deep_directional_pair_fit(training_rows(), o, "nonsense")).starts_with(p + "unknown compute backend"));
  o = default_directional_pair_options();
  o.loss = "huber";
  EXPECT_EQ(failure(deep_directional_pair_fit(training_rows(), o, "cpu")), p + "unsupported directional pair loss huber");
  auto joined = training_rows();
  // A "->" inside an id would make pair keys ambiguous, since that text joins source and target.
  // It is refused after the loss check.
  joined[3].target_id = "b->c";
  EXPECT_EQ(failure(deep_directional_pair_fit(joined, default_directional_pair_options(), "cpu")),
            p + "directional pair ids must not contain \"->\"");

  const auto fit = deep_directional_pair_fit(training_rows(), default_directional_pair_options(), "cpu");
  ASSERT_TRUE(fit);
  // The stored backend is the selection for dense operations under the requested "cpu".
  EXPECT_EQ(fit->backend, *accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense));
  EXPECT_EQ(deep_directional_pair_predict_artifact(*fit, PairRows{}).error().display(),
            p + "directional pair rows cannot be empty");
  auto other = *fit;
  other.architecture = "xyz";
  EXPECT_EQ(deep_directional_pair_predict_artifact(other, training_rows(2)).error().display(),
            p + "unknown directional pair architecture xyz");
  // Predicting without an artifact reports the fit's missing-target error, so it fits on the rows
  // it is given.
  EXPECT_EQ(deep_directional_pair_predict(PairRows{pr("a", "b", {}, std::nullopt)}).error().display(),
            p + "directional pair fit rows must include target values");

  // Text road: fit, read back, score.
  const std::string rows_json =
      R"([{"source_id":"a","target_id":"b","features":[1],"target":2},{"source_id":"a","target_id":"c","features":[2],"target":4}])";
  // The entry point takes rows and options as JSON text and returns the artifact as text.
  const auto text = deep_directional_pair_fit_value(rows_json, R"({"epochs":5})", "cpu");
  ASSERT_TRUE(text) << text.error().display();
  const auto scores = deep_directional_pair_predict_artifact_value(*text, rows_json);
  ASSERT_TRUE(scores);
  // Scores from the written-and-read artifact equal the one-step text prediction on the same rows.
  EXPECT_EQ(*scores, *deep_directional_pair_predict_value(rows_json));
  // Malformed row text is reported with the Json error kind, even with a valid "{}" artifact text
  // alongside.
  EXPECT_EQ(deep_directional_pair_predict_artifact_value("{}", "[").error().kind, NeuralError::Kind::Json);
}

// A short fit pinned to the bit: every table the optimiser touched.
TEST(AdamBits, PairEmbeddingNetwork) {
  std::vector<DeepDirectionalPairRow> rows;
  for (std::size_t i = 0; i < 24; ++i) {
    const double x0 = std::sin(0.9 * static_cast<double>(i)), x1 = static_cast<double>(i % 3) - 1.0;
    // These rows carry no timestamps. Sources cycle over five ids and targets over four.
    rows.push_back({"s" + std::to_string(i % 5), "t" + std::to_string(i % 4), std::nullopt, {x0, x1},
                    0.5 + 0.4 * static_cast<double>(i % 5) - 0.7 * x0 + 0.2 * x1});
  }
  // Every field that shapes the arithmetic is set here, so the pinned hash does not depend on
  // option defaults.
  DirectionalPairFitOptions o;
  o.architecture = "pair_embedding_mlp";
  o.epochs = 6;
  o.hidden_dim = 5;
  o.embedding_dim = 3;
  o.weight_decay = 0.01;
  o.learning_rate = 0.05;
  o.gradient_clip = 2.0;
  auto fit = fit_pair_embedding_network(rows, o);
  ASSERT_TRUE(fit.has_value());
  // The tables go into the digest in a fixed order. Any change in value, shape or order of the
  // optimiser's arithmetic changes the final hash.
  testing::AdamDigest d;
  d.add(fit->source_embeddings);
  d.add(fit->target_embeddings);
  d.add(fit->pair_bucket_embeddings);
  d.add(fit->dense_projection);
  d.add(fit->hidden_weights);
  d.add(fit->hidden_biases);
  d.add(fit->output_weights);
  d.add(fit->intercept);
  // On a mismatch the hash is printed in hex, so a deliberate change in the arithmetic can be
  // re-pinned.
  EXPECT_EQ(d.h, 0x652927205f8e599aULL) << fmt::format("{:#018x}", d.h);
}

}  // namespace
}  // namespace ostrel::neural
