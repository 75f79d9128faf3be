/*
 * Exercises the node2vec encoder end to end: config checks and their order, fit refusals, training
 * on small synthetic graphs, the size gate between the CPU and accelerated trainers, interrupts,
 * memory and 32-bit id limits, and the JSON artifact's write, read and rebuild rules. Encoders
 * come unfitted from make; fits then get a node count, a directed edge list and optional per-edge
 * weights. Graphs come from two_blocks, whose seeded coin gives every run the same edges, so
 * results can be compared bit for bit across encoders and thread counts. Artifact tests start from
 * the fitted_json text and edit one member at a time to reach each reader check.
 */
#include "neural/embedding/node2vec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "neural/embedding/records.hpp"
#include "neural_test_util.hpp"

namespace ostrel::neural {
namespace {

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Builds an unfitted encoder on the named backend, "cpu" unless told otherwise; a construction
// error is reported as a non-fatal test failure that carries the error text.
Node2VecEncoder make(Node2VecConfig c = {}, std::optional<std::string_view> backend = "cpu") {
  auto e = new_node2vec_encoder(c, backend);
  EXPECT_TRUE(e.has_value()) << e.error().display();
  return std::move(*e);
}

// Two dense blocks of `half` nodes, edges both ways, a single bridge.
Edges two_blocks(std::uint64_t half) {
  // The coin is a SplitMix64 seeded with 3, so every call with the same half yields the same edge
  // list, which lets separate encoders be compared exactly.
  Edges e;
  common::SplitMix64 rng(3);
  for (std::uint64_t b = 0; b < 2; ++b)
    for (std::uint64_t i = 0; i < half; ++i)
      for (std::uint64_t j = i + 1; j < half; ++j)
        if (rng.next_u64() % 2 == 0) {
          // Node ids are offset by b * half: for half = 3, block 0 holds nodes 0..2 and block 1
          // holds nodes 3..5.
          e.emplace_back(b * half + i, b * half + j);
          e.emplace_back(b * half + j, b * half + i);
        }
  // The only link between blocks is node 0 and node half, given in both directions; for half = 3
  // that is 0 <-> 3.
  e.emplace_back(0, half);
  e.emplace_back(half, 0);
  return e;
}

// Cosine similarity d / sqrt(|a|^2 |b|^2), summed over a.size() entries, so b must hold at least
// as many values as a.
float cosine(std::span<const float> a, std::span<const float> b) {
  float d = 0, na = 0, nb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) d += a[k] * b[k], na += a[k] * a[k], nb += b[k] * b[k];
  return d / std::sqrt(na * nb);
}

// Where a case breaks two fields, the expected message shows which check runs first: dim before
// epochs, walk and window sizes before epochs, learning rates before p.
TEST(Node2VecConfig, ChecksInOrderAndRefusesNaN) {
  const float nan = std::nanf("");
  const std::pair<void (*)(Node2VecConfig&, float), const char*> cases[] = {
      {[](auto& c, float) { c.dim = 0; c.epochs = 0; }, "dim must be positive"},
      {[](auto& c, float) { c.window_size = 0; c.epochs = 0; }, "walk_length, walks_per_node, and window_size must be positive"},
      {[](auto& c, float) { c.negative_samples = 0; }, "epochs and negative_samples must be positive"},
      {[](auto& c, float) { c.learning_rate = 0; }, "learning rates must be positive/non-negative"},
      {[](auto& c, float n) { c.learning_rate = n; }, "learning rates must be positive/non-negative"},
      {[](auto& c, float n) { c.min_learning_rate = n; }, "learning rates must be positive/non-negative"},
      {[](auto& c, float) { c.min_learning_rate = -1e-9f; c.p = 0; }, "learning rates must be positive/non-negative"},
      {[](auto& c, float) { c.q = 0; }, "p and q must be positive"},
      {[](auto& c, float n) { c.p = n; }, "p and q must be positive"},
      {[](auto& c, float n) { c.l2_regularization = n; }, "l2_regularization must be non-negative"},
      {[](auto& c, float) { c.l2_regularization = -1; }, "l2_regularization must be non-negative"},
  };
  for (const auto& [edit, message] : cases) {
    Node2VecConfig c;
    // Every edit gets the NaN; only the cases that need it use it.
    edit(c, nan);
    auto e = new_node2vec_encoder(c, "cpu");
    ASSERT_FALSE(e.has_value()) << message;
    EXPECT_EQ(e.error().display(), std::string("invalid argument: ") + message);
  }
  // min_learning_rate of 0 passes, while learning_rate 0 is refused above, so only the minimum may
  // be zero.
  Node2VecConfig ok;
  ok.min_learning_rate = 0;
  auto e = new_node2vec_encoder(ok, "cpu");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->backend_name(), "cpu");
  EXPECT_FALSE(e->is_fitted());
  // Encoding an encoder that was never fitted is refused, not answered with empty rows.
  EXPECT_EQ(encode_node2vec_embeddings(*e).error().display(),
            "invalid argument: Node2VecEncoder must be fitted before encode");
  EXPECT_FALSE(new_node2vec_encoder(ok, "nonsense").has_value());
}

TEST(Node2VecFit, RefusesBadGraphsAndChangesNothing) {
  auto e = make();
  const Edges edges{{0, 1}, {1, 2}};
  // A successful first fit gives a baseline that the refused fits below must leave untouched.
  ASSERT_TRUE(fit_node2vec_encoder(e, 3, edges, std::nullopt).has_value());
  const auto before = e.embeddings();
  const std::vector<float> two{1.0f, 1.0f};
  const std::vector<float> one{1.0f};
  // -1e-45f rounds to the smallest negative subnormal, so even the tiniest negative weight is
  // refused.
  const std::vector<float> tiny_negative{1.0f, -1e-45f};
  const std::vector<float> nan{1.0f, std::nanf("")};
  const std::vector<float> inf{std::numeric_limits<float>::infinity(), 1.0f};
  EXPECT_EQ(fit_node2vec_encoder(e, 0, edges, std::nullopt).error().display(),
            "invalid argument: node_count must be positive");
  EXPECT_EQ(fit_node2vec_encoder(e, 3, edges, std::span<const float>(one)).error().display(),
            "invalid argument: edge_weights length must match edge count");
  for (const auto* w : {&tiny_negative, &nan, &inf})
    EXPECT_EQ(fit_node2vec_encoder(e, 3, edges, std::span<const float>(*w)).error().display(),
              "invalid argument: edge_weights must be finite and non-negative");
  // With node_count 2, the endpoint 2 in {1, 2} falls outside [0, 2).
  EXPECT_EQ(fit_node2vec_encoder(e, 2, edges, std::span<const float>(two)).error().display(),
            "invalid argument: edge endpoint must be in [0, node_count)");
  // An overflowing transition weight ends the fit before training.
  Node2VecConfig tiny_q;
  // On the chain 0 -> 1 -> 2 the step from 1 to 2 moves away from 0, so its weight is divided by
  // q: 3e38 / 1e-3 = 3e41 exceeds the float range and becomes infinite, which the alias table
  // refuses.
  tiny_q.q = 1e-3f;
  auto o = make(tiny_q);
  const Edges chain{{0, 1}, {1, 2}};
  const std::vector<float> huge{1.0f, 3e38f};
  EXPECT_EQ(fit_node2vec_encoder(o, 3, chain, std::span<const float>(huge)).error().display(),
            "invalid argument: alias sampler weights must be finite and non-negative");
  // None of the refused fits touched the rows from the first fit.
  EXPECT_EQ(e.embeddings(), before);
}

TEST(Node2VecFit, GraphWithoutUsableEdges) {
  Node2VecConfig c;
  c.dim = 4;
  c.epochs = 2;
  auto none = make(c);
  auto curve = fit_node2vec_encoder(none, 3, Edges{}, std::nullopt);
  ASSERT_TRUE(curve.has_value());
  // One loss per epoch; with no usable edges there are no training pairs, so each epoch's loss is
  // 0.
  EXPECT_EQ(*curve, (std::vector<float>{0.0f, 0.0f}));
  // Even without edges the fit succeeds and leaves one normalised row per node.
  EXPECT_TRUE(none.is_fitted());
  for (const auto& row : testing::rows_of(none.embeddings())) {
    float s = 0;
    for (float v : row) s += v * v;
    EXPECT_NEAR(s, 1.0f, 1e-6f);
  }
  // Zero weights (either sign) remove their edges: the same as no edges.
  auto zeros = make(c);
  const std::vector<float> w{0.0f, -0.0f};
  ASSERT_TRUE(fit_node2vec_encoder(zeros, 3, Edges{{0, 1}, {1, 2}}, std::span<const float>(w)).has_value());
  // Both encoders use the same config and seed, so equal rows show that zero-weight edges were
  // dropped before training.
  EXPECT_EQ(zeros.embeddings(), none.embeddings());
  // Without normalisation the initial rows are small.
  c.normalize = false;
  auto raw = make(c);
  ASSERT_TRUE(fit_node2vec_encoder(raw, 3, Edges{}, std::nullopt).has_value());
  // With dim 4 every starting value lies within 0.5 / 4 = 0.125 of zero.
  for (const float v : raw.embeddings().flat()) EXPECT_LE(std::fabs(v), 0.5f / 4);
}

TEST(Node2VecFit, LearnsCommunitiesAndIsBitIdenticalAtAnyThreadCount) {
  Node2VecConfig c;
  c.dim = 8;
  c.walks_per_node = 6;
  c.walk_length = 12;
  c.epochs = 2;
  const Edges edges = two_blocks(12);
  auto a = make(c);
  std::vector<float> curve;
  {
    // The fit for a runs inside a one-thread pool, the fit for b under the default one; equal rows
    // and curves show the thread count does not change the result.
    common::ThreadPool one(1);
    one.run([&] { curve = *fit_node2vec_encoder(a, 24, edges, std::nullopt); });
  }
  auto b = make(c);
  ASSERT_TRUE(fit_node2vec_encoder(b, 24, edges, std::nullopt).has_value());
  EXPECT_EQ(a.embeddings(), b.embeddings());
  EXPECT_EQ(a.copy_loss_curve(), b.copy_loss_curve());
  ASSERT_EQ(curve.size(), 2u);
  // Training must lower the loss from the first epoch to the second.
  EXPECT_LT(curve[1], curve[0]);
  // The context rows stay on the encoder after a fit, one per node.
  EXPECT_EQ(a.context_embeddings().rows(), 24u);
  double within = 0, across = 0;
  int nw = 0, na = 0;
  for (std::size_t i = 0; i < 24; ++i)
    for (std::size_t j = i + 1; j < 24; ++j) {
      const float s = cosine(a.embeddings()[i], a.embeddings()[j]);
      if ((i < 12) == (j < 12)) within += s, ++nw;
      else across += s, ++na;
    }
  // Nodes 0..11 and 12..23 form the two blocks; the mean cosine within a block must beat the mean
  // across blocks by more than 0.3.
  EXPECT_GT(within / nw, across / na + 0.3);
  for (const auto& row : testing::rows_of(a.embeddings())) {
    float s = 0;
    for (float v : row) s += v * v;
    EXPECT_NEAR(s, 1.0f, 1e-5f);
  }
}

TEST(Node2VecFit, AcceleratedTrainerOnACpuSelectionTrainsTheLogisticLoss) {
  Node2VecConfig c;
  c.dim = 4;
  c.walks_per_node = 3;
  c.walk_length = 6;
  c.epochs = 3;
  c.learning_rate = 0.002f;
  const Edges edges = two_blocks(6);
  auto a = make(c);
  // detail::fit_node2vec chooses the trainer directly instead of by workload, so the accelerated
  // path runs here on the CPU selection.
  auto curve = detail::fit_node2vec(a, 12, edges, std::nullopt, detail::Node2VecTrainer::Accelerated);
  ASSERT_TRUE(curve.has_value()) << curve.error().display();
  ASSERT_EQ(curve->size(), 3u);
  // The first epoch starts near ln 2 per example (zero context rows), the
  // logistic loss; a squared error would start near 0.25.
  EXPECT_NEAR((*curve)[0], std::log(2.0f), 0.05f);
  EXPECT_LT((*curve)[2], (*curve)[0]);
  auto b = make(c);
  ASSERT_TRUE(detail::fit_node2vec(b, 12, edges, std::nullopt, detail::Node2VecTrainer::Accelerated).has_value());
  // A second encoder with the same config and graph gives identical rows from the accelerated
  // trainer too.
  EXPECT_EQ(a.embeddings(), b.embeddings());
}

// A stored selection is kept as read; this build's compute service refuses
// "cuda", so a fit shows which trainer ran.
Node2VecEncoder on_refused_backend(const Node2VecConfig& c) {
  // The artifact round trip is how the test swaps in another backend selection on a built encoder.
  Node2VecEncoderArtifact art = node2vec_encoder_to_artifact(make(c));
  art.backend = testing::cuda_selection();
  return *node2vec_encoder_from_artifact(art);
}

TEST(Node2VecFit, WorkloadAbove16383SelectsTheAcceleratedTrainer) {
  // One node with a self loop: one walk [0, 0], two pairs; every negative
  // draw equals the context and is skipped. Workload = 2 x (negatives + 1).
  Node2VecConfig c;
  c.walks_per_node = 1;
  c.walk_length = 2;
  c.window_size = 1;
  c.epochs = 1;
  // 2 x (8190 + 1) = 16382, at or below 16383, so the CPU trainer runs and the refused backend is
  // never asked.
  c.negative_samples = 8190;  // 16382: CPU
  auto cpu = on_refused_backend(c);
  auto ok = fit_node2vec_encoder(cpu, 1, Edges{{0, 0}}, std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // 2 x (8191 + 1) = 16384 passes the gate, the accelerated trainer reaches the service, and the
  // refusal surfaces as an InvalidArgument error.
  c.negative_samples = 8191;  // 16384: accelerated, refused by the service
  auto acc = on_refused_backend(c);
  auto refused = fit_node2vec_encoder(acc, 1, Edges{{0, 0}}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, NeuralError::Kind::InvalidArgument);
  // The refused fit leaves the encoder without rows.
  EXPECT_TRUE(acc.embeddings().empty());
}

TEST(Node2VecFit, PendingInterruptStopsTheFitAndChangesNothing) {
  auto e = make();
  // A hook that always reports a pending interrupt makes the fit stop at its first check.
  common::set_interrupt_hook([]() noexcept { return true; });
  auto r = fit_node2vec_encoder(e, 4, Edges{{0, 1}, {1, 2}, {2, 3}}, std::nullopt);
  // The hook is cleared before any assertion so that a failing check here cannot leave it set for
  // later tests.
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NeuralError::Kind::Interrupted);
  EXPECT_FALSE(e.is_fitted());
  EXPECT_TRUE(e.embeddings().empty());
}

// A three-node triangle with dim 3 and one epoch: the edits in ChecksAndReadingRules rely on
// node_count 3 and output_dim 3 in this text.
std::string fitted_json() {
  Node2VecConfig c;
  c.dim = 3;
  c.epochs = 1;
  auto e = make(c);
  EXPECT_TRUE(fit_node2vec_encoder(e, 3, Edges{{0, 1}, {1, 2}, {2, 0}}, std::nullopt).has_value());
  return *node2vec_encoder_to_artifact_json(e);
}

TEST(Node2VecArtifact, RoundTripIsBitIdentical) {
  Node2VecConfig c;
  c.dim = 5;
  c.epochs = 2;
  auto e = make(c);
  ASSERT_TRUE(fit_node2vec_encoder(e, 6, two_blocks(3), std::nullopt).has_value());
  // The directory name carries the process id so parallel test processes do not share files.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel_n2v_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "enc.json").string();
  ASSERT_TRUE(save_node2vec_artifact_json(e, path).has_value());
  const std::string text = *common::read_file(path);
  // The saved text is pretty-printed with two-space indents and opens with the artifact type and
  // version.
  EXPECT_EQ(text.rfind("{\n  \"artifact_type\": \"ostrel.neural.node2vec_encoder\",\n  \"artifact_version\": 1,", 0), 0u);
  EXPECT_NE(text.find("\"learning_rate\": 0.025,"), std::string::npos);
  EXPECT_NE(text.find("\"p\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"seed\": 11723646991005258292,"), std::string::npos);
  EXPECT_NE(text.find("\"backend\": {"), std::string::npos);
  // The saved text ends at the closing brace, with no newline after it.
  EXPECT_NE(text.back(), '\n');
  auto back = load_node2vec_artifact_json(path);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->embeddings().rows(), 6u);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k < 5; ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back->embeddings()[i][k]), std::bit_cast<std::uint32_t>(e.embeddings()[i][k]));
  EXPECT_EQ(back->copy_loss_curve(), e.copy_loss_curve());
  EXPECT_EQ(back->config(), e.config());
  EXPECT_EQ(back->backend(), e.backend());
  // Context rows are not written to the artifact, so a loaded encoder has none.
  EXPECT_TRUE(back->context_embeddings().empty());
  // Writing the loaded encoder again reproduces the saved text exactly.
  EXPECT_EQ(*node2vec_encoder_to_artifact_json(*back), text);
  // A missing file is an Io error, not a JSON one.
  EXPECT_EQ(load_node2vec_artifact_json((dir / "none.json").string()).error().kind, NeuralError::Kind::Io);
  std::filesystem::remove_all(dir);
}

TEST(Node2VecArtifact, ChecksAndReadingRules) {
  const std::string good = fitted_json();
  // Replaces the first match only; a pattern that is not found fails the test, so a change in the
  // writer's layout shows up here.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  auto strip_backend = [&](std::string t, const std::string& with) {
    // Cuts the text at the backend member and closes the object after appending with, so the
    // result ends with whatever with holds.
    const auto at = t.find(",\n  \"backend\"");
    return t.substr(0, at) + with + "\n}";
  };
  const std::pair<std::string, std::string> refused[] = {
      {edit("\"ostrel.neural.node2vec_encoder\"", "\"ostrel.neural.graphsage_encoder\""),
       "invalid argument: unexpected node2vec artifact type: ostrel.neural.graphsage_encoder"},
      {edit("\"artifact_version\": 1", "\"artifact_version\": 2"),
       "invalid argument: unsupported node2vec artifact version: 2"},
      {edit("\"learning_rate\": 0.025", "\"learning_rate\": 0"),
       "invalid argument: learning rates must be positive/non-negative"},
      {edit("\"output_dim\": 3", "\"output_dim\": 2"),
       "invalid argument: node2vec artifact output_dim must match config.dim"},
      {edit("\"node_count\": 3", "\"node_count\": 4"),
       "invalid argument: node2vec artifact node_count must match embeddings length"},
      {edit("\"embeddings\": [\n    [", "\"embeddings\": [\n    [0.5, 0.5, 0.5, "),
       "invalid argument: node2vec artifact embedding row width mismatch"},
      {good + " x", "json error: "},
      {edit(",\n    \"normalize\": true", ""), "json error: missing field `normalize`"},
      {edit("\"loss_curve\": [", "\"loss_curve\": [null, "), "json error: invalid type: null"},
      {edit("\"node_count\": 3,", "\"node_count\": 3, \"node_count\": 3,"), "json error: duplicate field `node_count`"},
  };
  for (const auto& [text, message] : refused) {
    auto e = node2vec_encoder_from_json(text);
    ASSERT_FALSE(e.has_value()) << message;
    // Only the start of each message is checked, so JSON errors may add location details after it.
    EXPECT_EQ(e.error().display().rfind(message, 0), 0u) << e.error().display();
  }
  // An embedding beyond f32 is refused by the reader.
  {
    auto t = edit("\"embeddings\": [\n    [", "\"embeddings\": [\n    [1e39, ");
    // Removes the row's original first value and its comma, so the row keeps width 3 and the
    // out-of-range 1e39 is its only fault.
    t.erase(t.find("1e39, ") + 6, t.find(',', t.find("1e39, ") + 6) - (t.find("1e39, ") + 6) + 1);
    auto e = node2vec_encoder_from_json(t);
    ASSERT_FALSE(e.has_value());
    // The reader itself refuses the value, so the error kind is Json rather than InvalidArgument.
    EXPECT_EQ(e.error().kind, NeuralError::Kind::Json);
  }
  // No backend, or null: the CPU selection; saved again it carries one.
  for (const std::string& with : {std::string(), std::string(",\n  \"backend\": null")}) {
    auto e = node2vec_encoder_from_json(strip_backend(good, with));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    EXPECT_EQ(e->backend_name(), "cpu");
    // The CPU selection filled in on read is written out as an explicit backend member.
    EXPECT_NE(node2vec_encoder_to_artifact_json(*e)->find("\"backend\""), std::string::npos);
  }
  // Unknown members are skipped; integers read as floats.
  auto lenient = node2vec_encoder_from_json(
      edit("\"learning_rate\": 0.025", "\"comment\": [1, {}], \"learning_rate\": 1"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->config().learning_rate, 1.0f);
  // Array forms: seven values read without a backend, six are refused.
  const std::string config = "[3, 16, 8, 5, 3, 0.025, 0.0001, 5, 1.0, 1.0, 7, 0.0, true]";
  auto seven = node2vec_encoder_from_json(R"(["ostrel.neural.node2vec_encoder", 1, 1, 3, )" + config +
                                         ", [[1, 0, 0]], [0.5]]");
  ASSERT_TRUE(seven.has_value()) << seven.error().display();
  EXPECT_EQ(seven->backend_name(), "cpu");
  EXPECT_TRUE(seven->is_fitted());
  auto six = node2vec_encoder_from_json(R"(["ostrel.neural.node2vec_encoder", 1, 1, 3, )" + config + ", [[1, 0, 0]]]");
  ASSERT_FALSE(six.has_value());
  // The artifact has eight positional members; only the last, the backend, may be left off.
  EXPECT_NE(six.error().display().find("invalid length 6, expected struct Node2VecEncoderArtifact with 8 elements"),
            std::string::npos);
  // A zero-node record passes the checks.
  auto empty = node2vec_encoder_from_json(R"(["ostrel.neural.node2vec_encoder", 1, 0, 3, )" + config + ", [], []]");
  ASSERT_TRUE(empty.has_value());
  // With no nodes there are no rows, so the rebuilt encoder reports itself unfitted.
  EXPECT_FALSE(empty->is_fitted());
}

TEST(Node2VecArtifact, NonFiniteValuesAreRefusedAtRebuild) {
  Node2VecEncoderArtifact art = node2vec_encoder_to_artifact(make());
  art.node_count = 1;
  // 16 must equal the dim of the default config, which the rebuild compares with output_dim.
  art.output_dim = 16;
  art.embeddings = {std::vector<float>(16, 0.0f)};
  art.loss_curve = {1.0f};
  auto e = *node2vec_encoder_from_artifact(art);
  EXPECT_TRUE(node2vec_encoder_to_artifact_json(e).has_value());
  art.loss_curve = {1.0f, std::nanf("")};
  auto bad = node2vec_encoder_from_artifact(art);
  ASSERT_FALSE(bad.has_value());
  // The NaN sits at index 1 of the loss curve, and the message names that index as epoch 1.
  EXPECT_EQ(bad.error().display(), "invalid argument: node2vec loss of epoch 1 is not finite");
}

}  // namespace
}  // namespace ostrel::neural

namespace ostrel::neural {
namespace {

TEST(Node2VecFit, SizesBeyondTheMachineAreRefusedBeforeAllocating) {
  Node2VecConfig c;
  // With 2 nodes and edges, walks of 2^62 steps need more walk entries than memory can hold; the
  // fit refuses before allocating them.
  c.walk_length = std::uint64_t{1} << 62;
  auto e = make(c);
  auto r = fit_node2vec_encoder(e, 2, Edges{{0, 1}, {1, 0}}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("walk node count"), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find("needs more memory than this machine has"), std::string::npos);
  // The same length on a graph without edges is harmless: walks stop at once.
  ASSERT_TRUE(fit_node2vec_encoder(e, 2, Edges{}, std::nullopt).has_value());
  Node2VecConfig wide;
  wide.dim = std::uint64_t{1} << 40;
  auto w = make(wide);
  // 1000 rows of 2^40 values, about 1.1e15 floats, is refused for the embedding itself.
  auto rw = fit_node2vec_encoder(w, 1000, Edges{}, std::nullopt);
  ASSERT_FALSE(rw.has_value());
  EXPECT_NE(rw.error().display().find("embedding values"), std::string::npos) << rw.error().display();
}

TEST(Node2VecFit, AcceleratedParameterIdsMustFitIn32Bits) {
  // 2 x nodes x dim parameters, ids 0 .. 2^32 - 1.
  EXPECT_TRUE(detail::check_accelerated_parameter_count(1u << 15, 1u << 16).has_value());  // exactly 2^32
  for (const auto& [nodes, dim] : {std::pair<std::uint64_t, std::uint64_t>{(1u << 15) + 1, 1u << 16},
                                   {3, std::uint64_t{1} << 31}, {~std::uint64_t{0}, 2}}) {
    auto r = detail::check_accelerated_parameter_count(nodes, dim);
    ASSERT_FALSE(r.has_value()) << nodes << " x " << dim;
    EXPECT_EQ(r.error().kind, NeuralError::Kind::InvalidArgument);
    EXPECT_NE(r.error().display().find("at most 4294967296 parameters"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::neural
