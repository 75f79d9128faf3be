/*
 * Tests the text records of training state: the trainable state, LSTTN checkpoints, shared rounds,
 * shard identities and the hashed config value forms. Writers emit an object with members in a
 * fixed order, and readers accept either that object or a positional array. Round trips are
 * checked with the types' equality operators. Reader refusals carry the JSON reader's messages,
 * such as invalid type, invalid length, missing or duplicate field, and trailing characters.
 * Writers refuse non-finite numbers and name the member path in the message, down to the element
 * index.
 */
#include "graph_st/io/transformer_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json/json.hpp"
#include "graph_st/io/records.hpp"

using namespace ostrel::graph_st;

namespace {

// Every value is finite and local_parameter_ranges stays absent, so writing succeeds and the
// ranges member is left out.
TrainableGraphTransformerState small_state() {
  TrainableGraphTransformerState s;
  s.parameters = {0.5, -1.25, 3.0};
  s.first_moment = {0.0, 0.1, 0.2};
  s.second_moment = {1e-8, 2e-8, 3e-8};
  s.steps = 7;
  s.nodes = 2;
  s.hidden = 4;
  s.attention_heads = 2;
  s.periodicity = 24;
  s.recent_window = 3;
  s.context_window = 12;
  s.horizons = 2;
  s.experts = 1;
  s.graph_order = 2;
  return s;
}

// Returns the reader's error message. A successful parse returns a marker string, so an unexpected
// success appears in the failed comparison.
std::string read_error(std::string_view text) {
  auto r = parse_trainable_state_text(text);
  return r ? std::string("<read>") : r.error().message;
}

}  // namespace

TEST(TrainableStateRecord, WritesMembersInOrderAndLeavesOutAbsentRanges) {
  auto s = small_state();
  // The largest 64-bit value must be written as an exact integer, with no rounding through double.
  s.architecture_fingerprint = std::numeric_limits<std::uint64_t>::max();
  auto text = trainable_state_to_text(s);
  ASSERT_TRUE(text) << text.error().message;
  // Members the state leaves at their defaults are still written, and whole-number doubles keep a
  // ".0" spelling, as in 3.0 and 1.0.
  EXPECT_EQ(*text,
            "{\"parameters\":[0.5,-1.25,3.0],\"first_moment\":[0.0,0.1,0.2],\"second_moment\":[1e-8,2e-8,3e-8],"
            "\"steps\":7,\"shared_steps\":0,\"local_steps\":0,\"architecture_fingerprint\":18446744073709551615,"
            "\"backbone_fingerprint\":0,\"shard_data_fingerprint\":0,\"warm_start_policy_fingerprint\":0,"
            "\"nodes\":2,\"hidden\":4,\"attention_heads\":2,\"periodicity\":24,\"recent_window\":3,"
            "\"context_window\":12,\"horizons\":2,\"experts\":1,\"graph_order\":2,\"periodic_short_lag\":0,"
            "\"target_scale\":1.0,\"normalized_zero\":0.0}");
  auto back = parse_trainable_state_text(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);

  // A shard-local state keeps its ranges, an empty list included.
  s.local_parameter_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {5, 6}};
  auto local = trainable_state_to_text(s);
  ASSERT_TRUE(local);
  EXPECT_NE(local->find("\"local_parameter_ranges\":[[0,2],[5,6]]}"), std::string::npos);
  EXPECT_EQ(*parse_trainable_state_text(*local), s);
  // emplace makes the ranges present but empty, which must be written as [] and read back as
  // present, not as absent.
  s.local_parameter_ranges.emplace();
  auto empty = trainable_state_to_text(s);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("\"local_parameter_ranges\":[]}"), std::string::npos);
  EXPECT_EQ(*parse_trainable_state_text(*empty), s);
}

TEST(TrainableStateRecord, ReadsDefaultsInBothForms) {
  const auto base = small_state();
  // Members are out of order, an unknown member is ignored, and null reads as absent ranges. The
  // members that are left out take their defaults, target_scale 1.0 among them.
  auto obj = parse_trainable_state_text(
      R"({"graph_order":2,"parameters":[0.5,-1.25,3],"first_moment":[0,0.1,0.2],"second_moment":[1e-8,2e-8,3e-8],)"
      R"("steps":7,"nodes":2,"hidden":4,"attention_heads":2,"periodicity":24,"recent_window":3,)"
      R"("context_window":12,"horizons":2,"experts":1,"unknown":[1],"local_parameter_ranges":null})");
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(*obj, base);
  EXPECT_EQ(obj->target_scale, 1.0);
  // The positional form lists the 19 leading members and leaves out the trailing ones, which then
  // take their defaults, as the object form does.
  auto arr = parse_trainable_state_text("[[0.5,-1.25,3],[0,0.1,0.2],[1e-8,2e-8,3e-8],7,0,0,0,0,0,0,2,4,2,24,3,12,2,1,2]");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, base);
}

TEST(TrainableStateRecord, RefusesWithReaderMessages) {
  // The count the JSON reader reports for this array form.
  EXPECT_EQ(read_error("[[1],[1],[1],1,0]"),
            "invalid length 10, expected struct TrainableGraphTransformerState with 23 elements");
  EXPECT_NE(read_error(R"({"parameters":[1]})").find("missing field `first_moment`"), std::string::npos);
  EXPECT_NE(read_error("3").find("expected struct TrainableGraphTransformerState"), std::string::npos);
  // There are 24 elements, one more than the 23 the positional form allows, so the reader reports
  // trailing characters.
  EXPECT_NE(read_error("[[1],[1],[1],1,0,0,0,0,0,0,1,1,1,1,1,1,1,1,1,0,1.0,0.0,null,9]").find("trailing characters"),
            std::string::npos);
  // The null sits inside the parameters list, so the element type is checked as well as the list.
  EXPECT_NE(read_error("[[null],[1],[1],1,0,0,0,0,0,0,1,1,1,1,1,1,1,1,1]").find("invalid type: null"),
            std::string::npos);
  // A repeated key is refused rather than letting the later value win.
  EXPECT_NE(read_error(R"({"steps":1,"steps":2})").find("duplicate field `steps`"), std::string::npos);
}

TEST(TrainableStateRecord, RefusesNonFiniteValuesNamingTheMember) {
  auto s = small_state();
  // The message must name the list and the index, here second_moment[1].
  s.second_moment[1] = std::numeric_limits<double>::infinity();
  auto r = trainable_state_to_text(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("second_moment[1]"), std::string::npos) << r.error().message;
  s = small_state();
  s.target_scale = std::nan("");
  r = trainable_state_to_text(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("target_scale"), std::string::npos) << r.error().message;
}

namespace {

// The shard id contains quotes, which checks escaping. The second segment has an empty name and
// empty lists.
LsttnSharedRound small_round() {
  LsttnSharedRound r;
  r.version = 1;
  r.shard_id = "shard \"north\"";
  r.objective_weight = 0.75;
  r.base_shared_hash = std::numeric_limits<std::uint64_t>::max();
  r.shared.version = 2;
  r.shared.hidden = 4;
  r.shared.steps = 3;
  r.shared.target_mean = -2.5;
  r.shared.target_scale = 4.0;
  r.shared.segments = {{"input_time", {1.0, 2.0}, {0.0, 0.0}, {0.5, 0.5}}, {"", {}, {}, {}}};
  return r;
}

// Same pattern as read_error, for checkpoints.
std::string checkpoint_error(std::string_view text) {
  auto r = parse_lsttn_checkpoint_text(text);
  return r ? std::string("<read>") : r.error().message;
}

}  // namespace

TEST(LsttnRecords, CheckpointAndRoundRoundTrip) {
  LsttnTrainingCheckpoint c;
  c.version = 3;
  // This value is above the signed 64-bit maximum, so it must be read and written as unsigned.
  c.epoch_fingerprint = 12345678901234567890ULL;
  // config_json is stored as a string, so its inner quotes come out escaped, as in head.
  c.config_json = R"({"lookback":12,"profile":"long_short_fusion"})";
  c.state = small_state();
  c.state.local_parameter_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}};
  c.pretraining_completed = 2;
  c.supervised_batches_completed = 9;
  c.complete = true;
  auto text = lsttn_checkpoint_to_text(c);
  ASSERT_TRUE(text) << text.error().message;
  const std::string head =
            R"({"version":3,"architecture_fingerprint":0,"backbone_fingerprint":0,"shard_data_fingerprint":0,)"
            R"("epoch_fingerprint":12345678901234567890,"config_json":"{\"lookback\":12,\"profile\":)";
  // Only the prefix is compared: version, the three fingerprints, the epoch and the start of the
  // escaped config text.
  EXPECT_EQ(text->substr(0, head.size()), head);
  auto back = parse_lsttn_checkpoint_text(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);

  const auto round = small_round();
  auto rt = lsttn_round_to_text(round);
  ASSERT_TRUE(rt) << rt.error().message;
  auto rb = parse_lsttn_round_text(*rt);
  ASSERT_TRUE(rb) << rb.error().message;
  EXPECT_EQ(*rb, round);
  // The array form reads the same round.
  auto arr = parse_lsttn_round_text(
      R"([1,"shard \"north\"",0.75,18446744073709551615,[2,0,0,4,0,0,0,0,0,0,0,3,-2.5,4,)"
      R"([["input_time",[1,2],[0,0],[0.5,0.5]],["",[],[],[]]]]])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, round);
}

TEST(LsttnRecords, RefusesWithReaderMessages) {
  // A valid 19-element positional state, shared by the cases so that each one breaks exactly one
  // checkpoint member.
  const std::string state = "[[1],[1],[1],1,0,0,0,0,0,0,1,1,1,1,1,1,1,1,1]";
  const struct {
    std::string text;
    std::string contains;
  } cases[] = {
      {"[3,0,0,0,0,\"{}\"," + state + ",0,0,1]", "invalid type: integer `1`, expected a boolean"},
      {"[3,0,0,0,0,{}," + state + ",0,0,true]", "invalid type: map, expected a string"},
      {"[3,0,0,0,0,\"{}\",null,0,0,true]", "invalid type: null, expected struct TrainableGraphTransformerState"},
      {"[4294967296,0,0,0,0,\"{}\"," + state + ",0,0,true]", "invalid value: integer `4294967296`, expected u32"},
      {"[3,-1,0,0,0,\"{}\"," + state + ",0,0,true]", "invalid value: integer `-1`, expected u64"},
      {"[3,0,0,0,0,\"{}\"," + state + ",-1,0,true]", "invalid value: integer `-1`, expected usize"},
      {"[3,0,0,0,0,\"{}\"]", "invalid length 6, expected struct LsttnTrainingCheckpoint with 10 elements"},
      {"[3,0,0,0,0,\"{}\"," + state + ",0,0,true,1]", "trailing characters"},
      {"[3,0,0,0,0,\"{}\",[[1],[1],[1],1,0,0,0,0,0,0,1,1,1,1,1,1,1,1,1,0,1,0,[[1]]],0,0,true]",
       "invalid length 1, expected a tuple of size 2"},
  };
  // Each message must contain the expected fragment. The full message is printed on failure.
  for (const auto& c : cases) EXPECT_NE(checkpoint_error(c.text).find(c.contains), std::string::npos)
      << c.text << " -> " << checkpoint_error(c.text);
  // A null in place of the shared state is refused with the type that was expected.
  auto round = parse_lsttn_round_text(R"([1,"a",1.0,0,null])");
  ASSERT_FALSE(round);
  EXPECT_NE(round.error().message.find("invalid type: null, expected struct LsttnSharedState"), std::string::npos);
  auto shared = small_round();
  // A nested non-finite value is reported with its full path through segments.
  shared.shared.segments[0].first_moment[1] = -std::numeric_limits<double>::infinity();
  auto w = lsttn_round_to_text(shared);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("segments[0].first_moment[1]"), std::string::npos) << w.error().message;
}

TEST(LsttnRecords, ShardIdentityReading) {
  const std::string full =
      R"({"backbone_id":"b","equipment_category":"pump","target_unit":"kW","node_registry_fingerprint":"n1",)"
      R"("graph_cutoff":"2024-01-01","shard_policy_fingerprint":"p","epoch":4})";
  auto id = parse_shard_identity_text(full);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->graph_cutoff, "2024-01-01");
  EXPECT_EQ(id->epoch, 4u);
  // An unknown member with a nested value is skipped without changing the result.
  auto with_comment = parse_shard_identity_text(
      R"({"comment":{"x":[1,2]},"backbone_id":"b","equipment_category":"pump","target_unit":"kW",)"
      R"("node_registry_fingerprint":"n1","graph_cutoff":"2024-01-01","shard_policy_fingerprint":"p","epoch":4})");
  ASSERT_TRUE(with_comment);
  EXPECT_EQ(*with_comment, *id);
  // The positional form has 7 elements, in the same order as the object's members.
  auto arr = parse_shard_identity_text(R"(["b","pump","kW","n1","2024-01-01","p",4])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *id);

  const struct {
    std::string text;
    std::string contains;
  } cases[] = {
      {R"({"backbone_id":"b","equipment_category":"e","target_unit":"u","node_registry_fingerprint":"n",)"
       R"("shard_policy_fingerprint":"p"})",
       "missing field `graph_cutoff`"},
      {R"(["b","e","u","n","g","p",3.0])", "invalid type: floating point `3.0`, expected usize"},
      {R"(["b","e","u","n","g","p",-1])", "invalid value: integer `-1`, expected usize"},
      {R"(["b","e","u","n","g","p",null])", "invalid type: null, expected usize"},
      {R"(["b","e","u","n","g","p"])", "invalid length 6, expected struct LsttnShardIdentity with 7 elements"},
      {R"(["b","e","u","n","g","p",1,2])", "trailing characters"},
      {R"(["b","e","u","n","g","p",1] x)", "trailing characters"},
      {R"(["b",null,"u","n","g","p",1])", "invalid type: null, expected a string"},
      {"7", "invalid type: integer `7`, expected struct LsttnShardIdentity"},
  };
  for (const auto& c : cases) {
    auto r = parse_shard_identity_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << c.text << " -> " << r.error().message;
  }
}

TEST(LsttnRecords, SharedStateTextOrderAndNonFiniteRefusal) {
  auto s = small_round().shared;
  // shared_state_to_json writes members in declared order, starting with version and ending with
  // segments.
  auto text = shared_state_to_json(s);
  ASSERT_TRUE(text) << text.error().message;
  // rfind at position 0 checks that the text starts with this prefix.
  EXPECT_EQ(text->rfind("{\"version\":2,", 0), 0u);
  EXPECT_NE(text->find(",\"segments\":[{\"name\":\"input_time\""), std::string::npos);
  EXPECT_EQ(text->back(), '}');
  // An infinite scale would be written as null and then not read back.
  s.target_scale = std::numeric_limits<double>::infinity();
  auto bad = shared_state_to_json(s);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("target_scale"), std::string::npos) << bad.error().message;
}

// Value forms are written with keys sorted and no spaces. Unlike the state writers, the config
// value writes an infinite weight_decay as null.
TEST(LsttnRecords, ValueFormsAreSortedCompactTexts) {
  PaperGraphTransformerConfig c;
  c.profile = GraphTransformerProfile::long_short_fusion;
  c.lookback = 12;
  c.hidden_size = 16;
  c.attention_heads = 2;
  c.graph_order = 2;
  c.experts = 4;
  c.periodicity = 24;
  c.recent_window = 3;
  c.epochs = 80;
  c.learning_rate = 1e-5;
  c.weight_decay = std::numeric_limits<double>::infinity();
  // The backend appears as a nested object with sorted keys: available, requested, selected.
  c.backend = ComputeBackendSelection{"cpu", "cpu", {"cpu"}};
  EXPECT_EQ(json_value_compact_text(paper_config_to_json_value(c)),
            R"({"attention_heads":2,"backend":{"available":["cpu"],"requested":"cpu","selected":"cpu"},)"
            R"("batch_size":32,"epochs":80,"experts":4,"graph_order":2,"hidden_size":16,"learning_rate":0.00001,)"
            R"("lookback":12,"periodicity":24,"profile":"long_short_fusion","recent_window":3,"weight_decay":null})");
  EXPECT_EQ(json_value_compact_text(profile_to_json_value(GraphTransformerProfile::spatial_shift_graphon_mo_e)),
            "\"spatial_shift_graphon_mo_e\"");
  // Phases are hashed under their declared names, not the argument spellings.
  const std::pair<ShardTrainingPhase, const char*> phases[] = {
      {ShardTrainingPhase::Both, R"("Both")"},
      {ShardTrainingPhase::Pretrain, R"("Pretrain")"},
      {ShardTrainingPhase::Supervised, R"("Supervised")"},
      {ShardTrainingPhase::LocalAdaptation, R"("LocalAdaptation")"}};
  for (const auto& [phase, text] : phases) EXPECT_EQ(json_value_compact_text(shard_phase_to_json_value(phase)), text);
  LsttnShardIdentity id{"b", "pump", "kW", "n1", "2024", "p", 3};
  EXPECT_EQ(json_value_compact_text(shard_identity_to_json_value(id)),
            R"({"backbone_id":"b","epoch":3,"equipment_category":"pump","graph_cutoff":"2024",)"
            R"("node_registry_fingerprint":"n1","shard_policy_fingerprint":"p","target_unit":"kW"})");
  // Float spellings of the hashed texts.
  const struct {
    double v;
    const char* text;
  } floats[] = {{80.0, "80.0"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
                {1.5e20, "1.5e+20"}, {-0.0, "-0.0"}};
  for (const auto& f : floats) {
    c.learning_rate = f.v;
    const auto text = json_value_compact_text(paper_config_to_json_value(c));
    // The trailing comma requires the whole number to match, since lookback follows learning_rate
    // in sorted order.
    EXPECT_NE(text.find(std::string("\"learning_rate\":") + f.text + ","), std::string::npos) << text;
  }
}

TEST(LsttnRecords, GraphTransformerConfigurationReading) {
  // batch_size and backend are left out here, so the reader must fill in 32 and a requested
  // backend of "auto".
  auto c = parse_graph_artifact_text<PaperGraphTransformerConfig>(
      R"({"profile":"heterogeneous_mo_e","lookback":12,"hidden_size":16,"attention_heads":2,"graph_order":2,)"
      R"("experts":4,"periodicity":24,"recent_window":3,"epochs":5,"learning_rate":0.001,"weight_decay":0.0})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->batch_size, 32u);
  EXPECT_EQ(c->backend.requested, "auto");
  auto arr = parse_graph_artifact_text<PaperGraphTransformerConfig>(
      R"([{"long_short_fusion":null},12,16,2,2,4,24,3,5,0.001,0.0])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->profile, GraphTransformerProfile::long_short_fusion);
  EXPECT_EQ(arr->batch_size, 32u);
  // Ten elements fall short of the 11 the reader needs, and the message gives the full count as
  // 13.
  auto ten = parse_graph_artifact_text<PaperGraphTransformerConfig>(R"(["long_short_fusion",12,16,2,2,4,24,3,5,0.001])");
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().message.find("invalid length 10, expected struct PaperGraphTransformerConfig with 13 elements"),
            std::string::npos)
      << ten.error().message;
  // The old spelling is still read (written as the stored one).
  auto alias = parse_graph_artifact_text<GraphTransformerProfile>(R"("heterogeneous_moe")");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, GraphTransformerProfile::heterogeneous_mo_e);
  // Writing the configuration read from the array form and reading it back gives an equal
  // configuration.
  auto text = ostrel::common::json::to_text(*arr, ostrel::common::json::Layout::Compact);
  EXPECT_EQ(*parse_graph_artifact_text<PaperGraphTransformerConfig>(text), *arr);
}
