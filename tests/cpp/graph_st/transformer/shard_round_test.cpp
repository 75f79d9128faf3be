/*
 * Runs fit_shard_round end to end on a small LSTTN model and frame, and checks both its refusals
 * and the shared-round text it returns. RoundRun keeps one model, frame and scratch directory, and
 * gives each call its own numbered checkpoint path. The first test feeds inputs that break one
 * check at a time, so the order of the checks shows in which error wins. It also confirms that no
 * training state or checkpoint file appears. The second test reduces a round into a shared file,
 * starts later rounds from it, and checks that they record the hash of those exact bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/files.hpp"
#include "graph_st/transformer/shard.hpp"
#include "graph_st/transformer/shard_rounds.hpp"
#include "fit_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using namespace fit_testing;

// Builds the shard identity JSON that fit_shard_round takes. Only the registry fingerprint and the
// epoch vary, and the round reports the registry value as its shard_id: "shard-a" comes back as
// first.shard_id.
std::string round_identity(const std::string& registry, int epoch = 1) {
  return R"({"backbone_id":"bb","equipment_category":"pump","target_unit":"kW","node_registry_fingerprint":")" +
         registry + R"(","graph_cutoff":"2024-01","shard_policy_fingerprint":"pol","epoch":)" + std::to_string(epoch) +
         "}";
}

struct RoundRun {
  PaperGraphTransformerForecaster model = new_model(lsttn_config());
  GraphTemporalFrame frame = lsttn_frame();
  std::string name, dir;
  int calls = 0;
  // The directory comes from scratch_dir(n), so the files of different runs stay apart.
  explicit RoundRun(const std::string& n) : name(n), dir(scratch_dir(n)) {}
  GraphResult<std::string> run(double weight, const std::string& phase, const std::string& identity,
                               const std::string& shared = "none.json") {
    // The shared path is dir + "/" + shared, so passing "" makes it the directory itself. The
    // post-increment names the first checkpoint of RoundRun("round_a") round_a0.ckpt, the next
    // round_a1.ckpt, and so on.
    return fit_shard_round(model, frame, dir + "/" + shared, dir + "/" + name + std::to_string(calls++) + ".ckpt", identity, weight, phase,
                           std::nullopt);
  }
};

// Uses EXPECT rather than ASSERT so the helper can still return a value. On failure it parses an
// empty string instead of dereferencing an error result, and returns a default round, so the later
// expectations fail instead of crashing.
LsttnSharedRound parsed_round(const GraphResult<std::string>& text) {
  EXPECT_TRUE(text) << text.error().display();
  auto round = parse_lsttn_round_text(text ? *text : std::string());
  EXPECT_TRUE(round) << round.error().display();
  return round ? *round : LsttnSharedRound{};
}

TEST(ShardTrainingRound, ChecksRunInOrderBeforeAnyTraining) {
  RoundRun r("round_checks");
  const std::string weight_message =
      "invalid graph temporal frame: LSTTN shard round objective weight must be finite and positive";
  // Each bad weight is paired with the unreadable identity "{". The weight error still wins, which
  // shows the weight is checked before the phase and the identity.
  for (double w : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(r.run(w, "Supervised", "{").error().display(), weight_message) << w;
  // Weight 1.0 now passes, so the phase check shows. It is case-sensitive: "Supervised" is refused
  // while the identity is still unreadable.
  EXPECT_EQ(r.run(1.0, "Supervised", "{").error().display(),
            "invalid graph temporal frame: unknown LSTTN shard training phase \"Supervised\"");
  const std::string no_epoch =
      R"({"backbone_id":"a","equipment_category":"b","target_unit":"c","node_registry_fingerprint":"d",)"
      R"("graph_cutoff":"e","shard_policy_fingerprint":"f"})";
  // Weight and phase are valid here, so the identity parser is the first check to fail.
  const std::string identity_error = r.run(1.0, "supervised", no_epoch).error().display();
  // rfind(..., 0) == 0 is a prefix test. The full message goes on past the missing field name.
  EXPECT_EQ(identity_error.rfind("invalid graph temporal frame: invalid LSTTN shard identity: missing field `epoch`", 0),
            0u)
      << identity_error;
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next run reads it.
    std::ofstream(r.dir + "/bad.json") << "{\"version\":2}";
  }
  // With weight, phase and identity all valid, the shared file is read next. A version-only object
  // fails as a Serialization error.
  auto bad_shared = r.run(1.0, "supervised", round_identity("a"), "bad.json");
  ASSERT_FALSE(bad_shared);
  EXPECT_EQ(bad_shared.error().kind, GraphForecastError::Kind::Serialization);
  // The empty name makes the shared path the scratch directory itself, which fails as an Io error
  // rather than a parse error.
  auto folder = r.run(1.0, "supervised", round_identity("a"), "");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, GraphForecastError::Kind::Io);
  // None of the failed calls reached training, so the model still has no trainable state.
  EXPECT_FALSE(r.model.trainable_state);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(r.dir)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"bad.json"});  // no checkpoint begun
}

TEST(ShardTrainingRound, RoundsBindTheExactSharedBytesTheyStartedFrom) {
  RoundRun a("round_a");
  // The smallest positive weight passes and is carried exactly.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // No none.json exists, so this first round starts without a shared file and records a base hash
  // of 0.
  const LsttnSharedRound first = parsed_round(a.run(tiny, "supervised", round_identity("shard-a")));
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.shard_id, "shard-a");
  EXPECT_EQ(first.objective_weight, tiny);
  EXPECT_EQ(first.base_shared_hash, 0u);
  // The round record and its shared member carry separate versions, 1 and 2.
  EXPECT_EQ(first.shared.version, 2u);
  std::vector<std::string> names;
  for (const auto& s : first.shared.segments) names.push_back(s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"input_time", "attention", "routing_temporal", "periodic_fusion", "decoder"}));
  ASSERT_TRUE(a.model.trainable_state);
  // The round's shared member is exactly what build_shared_state makes from the trained state and
  // the model's normalisation.
  EXPECT_EQ(first.shared, build_shared_state(*a.model.trainable_state, a.model.target_mean, a.model.target_scale));

  // The reduced round is the next round's shared file; its hash is of the
  // file's bytes, whatever whitespace they carry.
  const std::string text = *lsttn_round_to_text(first);
  const std::vector<std::string_view> one{text};
  // Base 0 matches the first round's recorded base, so the reduction is accepted.
  const std::string reduced = *reduce_shard_rounds(one, 0);
  // The appended newline makes the file bytes differ from the reducer's string, so the hash check
  // below holds only if the hash is taken over the bytes read.
  const std::string shared_bytes = reduced + "\n";
  {
    std::ofstream(a.dir + "/shared.json", std::ios::binary) << shared_bytes;
  }
  // b reuses a's directory to reach shared.json. Its own name keeps its checkpoints apart from
  // a's.
  RoundRun b("round_b");
  b.dir = a.dir;
  const LsttnSharedRound second =
      parsed_round(b.run(2.0, "supervised", round_identity("shard-b", 2), "shared.json"));
  EXPECT_EQ(second.base_shared_hash, shard_content_hash(shared_bytes));
  EXPECT_EQ(b.model.target_mean, first.shared.target_mean);  // the shared normalisation wins
  // A second shard started from the same shared file records the same base hash.
  const LsttnSharedRound again = parsed_round(a.run(1.0, "supervised", round_identity("shard-a", 2), "shared.json"));
  EXPECT_EQ(again.base_shared_hash, second.base_shared_hash);

  // Two shards of one registry are refused by the reducer.
  const std::string t1 = *lsttn_round_to_text(second), t2 = *lsttn_round_to_text(again);
  std::string same_id = t2;
  // Replaces the 7 characters of "shard-a" in the third round's text, so both texts now claim
  // shard-b.
  same_id.replace(same_id.find("shard-a"), 7, "shard-b");
  const std::vector<std::string_view> dup{t1, same_id};
  EXPECT_EQ(reduce_shard_rounds(dup, second.base_shared_hash).error().display(),
            "invalid graph temporal frame: LSTTN shared round contains duplicate shard identities");
  const std::vector<std::string_view> pair{t1, t2};
  // The unedited texts have distinct ids and the same base, so the same reduction succeeds.
  EXPECT_TRUE(reduce_shard_rounds(pair, second.base_shared_hash));

  // A shared file of another version reads, then the merge refuses it.
  LsttnSharedState v3 = *shared_state_from_text(reduced);
  v3.version = 3;
  {
    std::ofstream(a.dir + "/v3.json", std::ios::binary) << *shared_state_text(v3);
  }
  EXPECT_EQ(a.run(1.0, "supervised", round_identity("shard-a", 3), "v3.json").error().display(),
            "invalid graph temporal frame: shared LSTTN state is incompatible with the shard architecture");
}

}  // namespace
}  // namespace ostrel::graph_st
