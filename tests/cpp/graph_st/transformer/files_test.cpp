/*
 * Tests how the paper graph-transformer forecaster is written and read in three layouts: one
 * pretty JSON model file, a shared-state file, and a shard pair made of a compact local file, a
 * compact shared file and a commit manifest. Each test builds a model with shard_model, saves it
 * into a scratch directory, and checks the stored text, exact round-trip equality and the precise
 * errors for tampered, mismatched or unwritable files. The byte-writing and directory-listing
 * helpers let tests corrupt files directly and confirm that failed saves leave the older files and
 * no staged leftovers. The manifest holds content hashes of both pair files plus fingerprints and
 * step counts, and a pair load is refused when any of them disagrees.
 */
#include "graph_st/transformer/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "graph_st/io/records.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/artifact.hpp"
#include "graph_st/transformer/shard.hpp"
#include "graph_st/transformer/shard_rounds.hpp"
#include "fit_test_util.hpp"
#include "train_test_util.hpp"

namespace ostrel::graph_st {
namespace {

namespace fs = std::filesystem;
using fit_testing::read_all;
using fit_testing::scratch_dir;

// This prefix begins the display text of frame errors, so expected messages are built by
// prepending it.
const std::string kFramePrefix = "invalid graph temporal frame: ";

// A fitted-looking model whose state carries fingerprints, counters, moments
// and a normalisation consistent with the model's, so a shard round trip
// must give back exactly this model.
PaperGraphTransformerForecaster shard_model() {
  // The moments follow index patterns so that neither vector is all zero or constant. The counters
  // satisfy steps 12 = 5 shared + 7 local, the largest 64-bit fingerprint checks that the full
  // range survives text, and normalized_zero is -mean / scale, which is zero in original units
  // expressed in normalised units.
  PaperGraphTransformerForecaster f = train_testing::paper_model(GraphTransformerProfile::long_short_fusion, false);
  TrainableGraphTransformerState& s = *f.trainable_state;
  for (std::size_t k = 0; k < s.parameters.size(); ++k) {
    s.first_moment[k] = 0.001 * static_cast<double>(k % 97) - 0.03;
    s.second_moment[k] = 1e-7 * static_cast<double>(k % 13 + 1);
  }
  s.steps = 12;
  s.shared_steps = 5;
  s.local_steps = 7;
  s.architecture_fingerprint = std::numeric_limits<std::uint64_t>::max();
  s.backbone_fingerprint = 42;
  s.shard_data_fingerprint = 43;
  s.warm_start_policy_fingerprint = 44;
  s.target_scale = f.target_scale;
  s.normalized_zero = -f.target_mean / f.target_scale;
  return f;
}

std::string error_of(const GraphResult<PaperGraphTransformerForecaster>& r) {
  // Folds a result into one comparable string, "<loaded>" on success, so each refusal can be
  // checked with a single equality.
  return r ? std::string("<loaded>") : r.error().display();
}

std::string without_whitespace(const std::string& text) {
  std::string out;
  // Only spaces and newlines are dropped, which is enough to compare the pretty file against the
  // compact text.
  for (char c : text)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // Truncating binary output stores the exact bytes, including non-UTF-8 ones, and replaces any
  // earlier content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting makes the listing independent of directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PaperTransformerFile, SaveIsPrettyAndLoadsBackAsTheTextDoes) {
  const std::string dir = scratch_dir("gtfile_model");
  const PaperGraphTransformerForecaster f = shard_model();
  ASSERT_TRUE(paper_transformer_save(f, dir + "/m.json"));
  const std::string file = read_all(dir + "/m.json");
  EXPECT_EQ(file.substr(0, 14), "{\n  \"config\": ");
  // The pretty form indents two spaces per level, so the nested profile member sits four spaces
  // in.
  EXPECT_NE(file.find("\n    \"profile\": \"long_short_fusion\",\n"), std::string::npos);
  EXPECT_EQ(file.back(), '}');
  // Apart from whitespace, the saved file equals the compact text, so both forms carry the same
  // members.
  EXPECT_EQ(without_whitespace(file), *paper_transformer_to_json(f));
  auto back = paper_transformer_load(dir + "/m.json");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, f);
  // Readers take either form.
  write_bytes(dir + "/c.json", *paper_transformer_to_json(f));
  EXPECT_EQ(*paper_transformer_load(dir + "/c.json"), f);

  // An unfitted model is written without the guard, mismatched members and all.
  PaperGraphTransformerForecaster unfitted;
  unfitted.config = f.config;
  unfitted.history = {{1.0, 2.0}};
  ASSERT_TRUE(paper_transformer_save(unfitted, dir + "/u.json"));
  EXPECT_EQ(*paper_transformer_load(dir + "/u.json"), unfitted);
}

TEST(PaperTransformerFile, FailedSavesLeaveTheOldFileAndNothingElse) {
  const std::string dir = scratch_dir("gtfile_fail");
  const PaperGraphTransformerForecaster f = shard_model();
  ASSERT_TRUE(paper_transformer_save(f, dir + "/m.json"));
  const std::string before = read_all(dir + "/m.json");

  PaperGraphTransformerForecaster nan = f;
  // In a local stretch, so the local file would hold it too.
  nan.trainable_state->second_moment[compute_local_parameter_ranges(*f.trainable_state)[0].first] = std::nan("");
  for (auto r : {paper_transformer_save(nan, dir + "/m.json"), save_local(nan, dir + "/m.json")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Serialization);
    EXPECT_NE(r.error().message.find("second_moment"), std::string::npos) << r.error().message;
  }
  PaperGraphTransformerForecaster wrong = f;
  // One extra owner_mask entry no longer matches the model's shape, so the save is refused as
  // incompatible.
  wrong.owner_mask.push_back(true);
  EXPECT_EQ(paper_transformer_save(wrong, dir + "/m.json").error().display(),
            kFramePrefix + kPaperArtifactIncompatible);
  // After all three refused saves, the earlier file is still byte for byte the same.
  EXPECT_EQ(read_all(dir + "/m.json"), before);

  // The model file and the local file create no folders.
  for (auto r : {paper_transformer_save(f, dir + "/missing/m.json"), save_local(f, dir + "/missing/m.json")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Io);
  }
  // Only m.json remains, so none of the failed saves left a temporary file or a folder behind.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"m.json"});
  // A missing file is an I/O error, not a serialization error.
  EXPECT_EQ(paper_transformer_load(dir + "/none.json").error().kind, GraphForecastError::Kind::Io);
}

TEST(SharedStateFile, BothReadersAcceptEveryFormAndWritingIsStable) {
  const PaperGraphTransformerForecaster f = shard_model();
  const LsttnSharedState shared = build_shared_state(*f.trainable_state, f.target_mean, f.target_scale);
  auto text = shared_state_text(shared);
  ASSERT_TRUE(text) << text.error().display();
  auto from_text = shared_state_from_text(*text);
  // The byte reader accepts trailing whitespace, and writing what it read gives the identical text
  // again.
  auto from_bytes = shared_state_from_bytes(*text + "\r\n\t ");
  ASSERT_TRUE(from_text && from_bytes);
  EXPECT_EQ(*from_text, shared);
  EXPECT_EQ(*from_bytes, shared);
  EXPECT_EQ(*shared_state_text(*from_bytes), *text);

  std::vector<std::string> names;
  // The shared state holds five segments in a fixed order, each with moment vectors as long as its
  // parameters.
  for (const LsttnSharedSegment& s : shared.segments) {
    names.push_back(s.name);
    EXPECT_EQ(s.parameters.size(), s.first_moment.size());
    EXPECT_EQ(s.parameters.size(), s.second_moment.size());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"input_time", "attention", "routing_temporal", "periodic_fusion", "decoder"}));

  // Members permuted with an extra one, and the array form.
  const std::string small =
      R"({"segments":[{"second_moment":[3],"x":{"y":[1]},"name":"s","first_moment":[2],"parameters":[1]}],)"
      R"("target_scale":2,"target_mean":-1.5,"steps":9,"graph_order":8,"experts":7,"horizons":6,)"
      R"("context_window":5,"recent_window":4,"periodicity":3,"attention_heads":2,"hidden":1,"extra":null,)"
      R"("backbone_fingerprint":18446744073709551615,"architecture_fingerprint":11,"version":3})";
  auto permuted = shared_state_from_bytes(small);
  ASSERT_TRUE(permuted) << permuted.error().display();
  EXPECT_EQ(permuted->version, 3u);  // only shapes are read; the merge judges versions
  EXPECT_EQ(permuted->backbone_fingerprint, std::numeric_limits<std::uint64_t>::max());
  const std::string array = R"([3,11,18446744073709551615,1,2,3,4,5,6,7,8,9,-1.5,2.0,[["s",[1],[2],[3]]]])";
  EXPECT_EQ(*shared_state_from_text(array), *permuted);

  // In order, these cases are: an array too short; one element too many; text after the array; a
  // segment with three of its four elements; null where a number is needed; and 4294967296, which
  // the version field refuses and the error quotes.
  const struct {
    std::string text, message_part;
  } bad[] = {
      {"[3,11]", "invalid length 2, expected struct LsttnSharedState with 15 elements"},
      {array.substr(0, array.size() - 1) + ",1]", "trailing characters"},
      {array + "x", "trailing characters"},
      {R"([2,1,1,1,1,1,1,1,1,1,1,1,0.0,1.0,[["s",[1],[2]]]])", "struct LsttnSharedSegment with 4 elements"},
      {R"([2,1,1,1,1,1,1,1,1,1,1,1,null,1.0,[]])", "invalid type: null"},
      {R"([4294967296,1,1,1,1,1,1,1,1,1,1,1,0.0,1.0,[]])", "4294967296"},
  };
  for (const auto& c : bad) {
    auto r = shared_state_from_bytes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Serialization);
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }

  // A NaN is refused by the writer, naming where it stands.
  LsttnSharedState nan = shared;
  // Segment 2 is routing_temporal. The writer refuses the non-finite value and the message names
  // the field holding it.
  nan.segments[2].first_moment[0] = -std::numeric_limits<double>::infinity();
  auto refused = shared_state_text(nan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GraphForecastError::Kind::Serialization);
  EXPECT_NE(refused.error().message.find("first_moment"), std::string::npos) << refused.error().message;
}

// These are the three paths that make up one shard pair.
struct PairPaths {
  std::string local, shared, manifest;
};

PairPaths pair_in(const std::string& dir) {
  // The nested folders do not exist yet. Unlike the single model file, save_shard_pair creates
  // them.
  return {dir + "/run/shards/a.json", dir + "/run/shared/a.shared", dir + "/run/a.manifest"};
}

GraphResult<PaperGraphTransformerForecaster> load_pair(const PairPaths& p) {
  return load_shard_pair(p.local, p.shared, p.manifest);
}

TEST(ShardPair, SavesThreeCompactFilesAndLoadsTheSameModel) {
  const std::string dir = scratch_dir("gtfile_pair");
  const PairPaths p = pair_in(dir);
  const PaperGraphTransformerForecaster f = shard_model();
  ASSERT_TRUE(save_shard_pair(f, p.local, p.shared, p.manifest));
  EXPECT_EQ(names_in(dir + "/run/shards"), std::vector<std::string>{"a.json"});  // no .part left

  const std::string local = read_all(p.local), shared = read_all(p.shared), manifest = read_all(p.manifest);
  // All three files are compact and contain no space or newline.
  for (const std::string* t : {&local, &shared, &manifest}) EXPECT_EQ(t->find_first_of(" \n"), std::string::npos);
  // The manifest hashes the exact bytes written, so any change to either file, whitespace
  // included, breaks the match. The doubled braces are fmt escapes.
  EXPECT_EQ(manifest, fmt::format("{{\"version\":1,\"local_hash\":{},\"shared_hash\":{},"
                                  "\"architecture_fingerprint\":18446744073709551615,\"backbone_fingerprint\":42,"
                                  "\"shared_steps\":5,\"local_steps\":7}}",
                                  shard_content_hash(local), shard_content_hash(shared)));
  EXPECT_NE(local.find("\"local_parameter_ranges\":[["), std::string::npos);
  // The shared file is exactly the text of the shared state built from the model, so it can be
  // checked independently.
  EXPECT_EQ(shared, *shared_state_text(build_shared_state(*f.trainable_state, f.target_mean, f.target_scale)));

  auto back = load_pair(p);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, f);
  // Loading without the manifest merges the same two files into the same model.
  auto shard = load_shard(p.local, p.shared);
  ASSERT_TRUE(shard) << shard.error().display();
  EXPECT_EQ(*shard, f);
}

TEST(ShardPair, RefusesPairsThatDoNotMatchTheirManifest) {
  const std::string dir = scratch_dir("gtfile_pair_bad");
  const PairPaths p = pair_in(dir);
  const PaperGraphTransformerForecaster f = shard_model();
  ASSERT_TRUE(save_shard_pair(f, p.local, p.shared, p.manifest));
  const std::string local = read_all(p.local), shared = read_all(p.shared), manifest = read_all(p.manifest);
  const std::string incomplete = kFramePrefix + "LSTTN shard pair is incomplete or does not match its commit manifest";

  // One changed byte, still valid JSON: the pair is refused, the plain shard load takes it.
  for (const std::string* path : {&p.local, &p.shared}) {
    std::string flipped = read_all(*path);
    // Changing the digit after the last "0." keeps valid JSON but changes the content hash. The
    // pair load therefore refuses, while load_shard, which has no manifest, still accepts. The
    // original bytes are restored before the next file is tried.
    const std::size_t at = flipped.rfind("0.");
    ASSERT_NE(at, std::string::npos);
    flipped[at + 2] = flipped[at + 2] == '1' ? '2' : '1';
    write_bytes(*path, flipped);
    EXPECT_EQ(error_of(load_pair(p)), incomplete) << *path;
    EXPECT_TRUE(load_shard(p.local, p.shared)) << error_of(load_shard(p.local, p.shared));
    write_bytes(*path, *path == p.local ? local : shared);
  }
  write_bytes(p.shared, shared + " ");  // whitespace counts too
  EXPECT_EQ(error_of(load_pair(p)), incomplete);
  write_bytes(p.shared, shared);

  // Parses the original manifest, applies one edit, writes it compactly and returns the pair-load
  // outcome.
  auto edited_manifest = [&](auto edit) {
    auto m = common::json::from_text<LsttnShardPairManifest>(manifest);
    EXPECT_TRUE(m);
    edit(*m);
    write_bytes(p.manifest, common::json::to_text(*m));
    return error_of(load_pair(p));
  };
  // A different manifest version counts as an incomplete pair. The step and fingerprint edits
  // leave the hashes valid, so they give the state-mismatch message instead.
  EXPECT_EQ(edited_manifest([](LsttnShardPairManifest& m) { m.version = 2; }), incomplete);
  const std::string state = kFramePrefix + "LSTTN shard pair state does not match its commit manifest";
  EXPECT_EQ(edited_manifest([](LsttnShardPairManifest& m) { m.local_steps = 8; }), state);
  EXPECT_EQ(edited_manifest([](LsttnShardPairManifest& m) { m.shared_steps = 4; }), state);
  EXPECT_EQ(edited_manifest([](LsttnShardPairManifest& m) { m.backbone_fingerprint = 1; }), state);
  // A manifest missing members is a serialization error naming the first absent field.
  write_bytes(p.manifest, "{\"version\":1}");
  auto short_manifest = load_pair(p);
  ASSERT_FALSE(short_manifest);
  EXPECT_EQ(short_manifest.error().kind, GraphForecastError::Kind::Serialization);
  EXPECT_NE(short_manifest.error().message.find("missing field `local_hash`"), std::string::npos);
  const auto m = common::json::from_text<LsttnShardPairManifest>(manifest);
  ASSERT_TRUE(m);
  // The array form lists version, local_hash, shared_hash, architecture_fingerprint,
  // backbone_fingerprint, shared_steps and local_steps, and a trailing newline is accepted.
  write_bytes(p.manifest, fmt::format("[1,{},{},18446744073709551615,42,5,7]\n", m->local_hash, m->shared_hash));
  EXPECT_TRUE(load_pair(p)) << error_of(load_pair(p));
  // Each malformed manifest must give a serialization error containing the quoted detail.
  const struct {
    std::string text, message_part;
  } bad_manifests[] = {
      {"[1,2]", "invalid length 2, expected struct LsttnShardPairManifest with 7 elements"},
      {manifest.substr(0, manifest.size() - 1) + ",\"version\":1}", "duplicate field `version`"},
      {"[4294967296,1,1,1,1,1,1]", "4294967296"},
      {manifest + "x", "trailing characters"},
  };
  for (const auto& c : bad_manifests) {
    write_bytes(p.manifest, c.text);
    const std::string error = error_of(load_pair(p));
    EXPECT_EQ(error.rfind("serialization error: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
  }
  // Hashes that match bytes which are not UTF-8, or not a model: the text errors follow.
  const auto with_files = [&](const std::string& local_bytes, const std::string& shared_bytes) {
    write_bytes(p.local, local_bytes);
    write_bytes(p.shared, shared_bytes);
    write_bytes(p.manifest, fmt::format("[1,{},{},18446744073709551615,42,5,7]", shard_content_hash(local_bytes),
                                        shard_content_hash(shared_bytes)));
    return error_of(load_pair(p));
  };
  EXPECT_EQ(with_files(local, "\xff"), "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(with_files("\xff", shared), "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(with_files("{", "\xff"), "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(with_files("{", shared).rfind("serialization error: EOF while parsing", 0), 0u);
  EXPECT_EQ(with_files(local, shared), "<loaded>");
  // The last with_files call put the original files back, so the original manifest matches them
  // again.
  write_bytes(p.manifest, manifest);
  EXPECT_TRUE(load_pair(p));
  fs::remove(p.shared);
  // A missing shared file is an I/O error.
  EXPECT_EQ(load_pair(p).error().kind, GraphForecastError::Kind::Io);
}

TEST(ShardPair, ASaveStoppedBeforeItsManifestKeepsTheEarlierPair) {
  const std::string dir = scratch_dir("gtfile_pair_stop");
  const PairPaths p = pair_in(dir);
  const PaperGraphTransformerForecaster first = shard_model();
  ASSERT_TRUE(save_shard_pair(first, p.local, p.shared, p.manifest));
  const std::string old_local = read_all(p.local), old_shared = read_all(p.shared),
                    old_manifest = read_all(p.manifest);

  PaperGraphTransformerForecaster second = first;
  // Both the local parameters and the local step count change, so the new pair's hashes and state
  // differ from the first pair's.
  second.trainable_state->parameters.back() += 1.0;  // a local parameter
  second.trainable_state->local_steps = 8;
  // A file stands where the shared file's folder goes: the local text is
  // written, the shared one cannot be, as on a full disk.
  write_bytes(dir + "/run/not_a_folder", "x");
  // The shared file's folder path runs through a regular file, so writing the shared text fails
  // with an I/O error.
  auto r = save_shard_pair(second, p.local, dir + "/run/not_a_folder/a.shared", p.manifest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Io);
  // The earlier local file, shared file and manifest are all unchanged, and the earlier pair still
  // loads.
  EXPECT_EQ(read_all(p.local), old_local);
  EXPECT_EQ(read_all(p.shared), old_shared);
  EXPECT_EQ(read_all(p.manifest), old_manifest);
  EXPECT_EQ(names_in(dir + "/run/shards"), std::vector<std::string>{"a.json"});  // nothing staged is left
  auto kept = load_pair(p);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, first);

  // Stopped after the manifest (the shared file cannot be moved over a
  // folder): the manifest already names the new pair, which loads from the
  // file staged beside the folder.
  const std::string blocked = dir + "/run/blocked";
  fs::create_directories(blocked + "/x");
  // The shared path is a folder with content inside it, so the final move onto it fails.
  r = save_shard_pair(second, p.local, blocked, p.manifest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Io);
  auto committed = load_shard_pair(p.local, blocked, p.manifest);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(*committed, second);

  // A retry with the normal paths completes, leaving only the final shared file and no staged
  // copy.
  ASSERT_TRUE(save_shard_pair(second, p.local, p.shared, p.manifest));
  EXPECT_EQ(*load_pair(p), second);
  EXPECT_EQ(names_in(dir + "/run/shared"), std::vector<std::string>{"a.shared"});
}

TEST(ShardLocalFile, PrettyLocalStateMergesBackWithTheSharedFile) {
  const std::string dir = scratch_dir("gtfile_local");
  const PaperGraphTransformerForecaster f = shard_model();
  ASSERT_TRUE(save_local(f, dir + "/local.json"));
  const std::string text = read_all(dir + "/local.json");
  // The local file is pretty, with ranges nested at four and six spaces.
  EXPECT_NE(text.find("\n    \"local_parameter_ranges\": [\n      [\n"), std::string::npos);
  const std::vector<ParameterRange> ranges = compute_local_parameter_ranges(*f.trainable_state);
  std::size_t local_count = 0;
  for (const auto& [b, e] : ranges) local_count += e - b;
  // Parsing the text without the merge shows that the stored parameters hold only the local
  // entries, as many as the sum of the range lengths.
  auto raw = parse_graph_artifact_text<PaperGraphTransformerForecaster>(text);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->trainable_state->parameters.size(), local_count);
  EXPECT_EQ(raw->trainable_state->local_parameter_ranges, ranges);

  // Loaded alone: full length, shared stretches zero.
  auto alone = paper_transformer_load(dir + "/local.json");
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_FALSE(alone->trainable_state->local_parameter_ranges);
  for (const SharedSegment& seg : graph_transformer_shared_segments(*f.trainable_state))
    EXPECT_EQ(alone->trainable_state->parameters[seg.start], 0.0);

  const LsttnSharedState shared = build_shared_state(*f.trainable_state, f.target_mean, f.target_scale);
  write_bytes(dir + "/shared.json", *shared_state_text(shared));
  auto merged = load_shard(dir + "/local.json", dir + "/shared.json");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(*merged, f);

  // The model takes the shared file's normalisation; the merge raises steps.
  LsttnSharedState other = shared;
  other.target_mean = 3.0;
  other.target_scale = 4.0;
  other.steps = 30;
  write_bytes(dir + "/other.json", *shared_state_text(other));
  auto renormalised = load_shard(dir + "/local.json", dir + "/other.json");
  ASSERT_TRUE(renormalised);
  EXPECT_EQ(renormalised->target_mean, 3.0);
  EXPECT_EQ(renormalised->target_scale, 4.0);
  EXPECT_EQ(renormalised->trainable_state->target_scale, 4.0);
  EXPECT_EQ(renormalised->trainable_state->normalized_zero, -0.75);
  EXPECT_EQ(renormalised->trainable_state->shared_steps, 30u);
  EXPECT_EQ(renormalised->trainable_state->steps, 30u);
}

TEST(ShardLocalFile, LoadShardRefusals) {
  const std::string dir = scratch_dir("gtfile_local_bad");
  const PaperGraphTransformerForecaster f = shard_model();
  ASSERT_TRUE(save_local(f, dir + "/local.json"));
  const LsttnSharedState shared = build_shared_state(*f.trainable_state, f.target_mean, f.target_scale);
  // Writes the given shared state and returns the outcome of merging it into the saved local file.
  const auto load_with = [&](const LsttnSharedState& s) {
    write_bytes(dir + "/s.json", *shared_state_text(s));
    return error_of(load_shard(dir + "/local.json", dir + "/s.json"));
  };
  // Each case edits a copy of the valid shared state and expects the frame error quoted beside it.
  const struct {
    const char* name;
    void (*edit)(LsttnSharedState&);
    std::string message;
  } cases[] = {
      {"version 3", [](LsttnSharedState& s) { s.version = 3; },
       "shared LSTTN state is incompatible with the shard architecture"},
      {"other backbone", [](LsttnSharedState& s) { s.backbone_fingerprint = 1; },
       "shared LSTTN state is incompatible with the shard architecture"},
      {"four segments", [](LsttnSharedState& s) { s.segments.pop_back(); },
       "shared LSTTN state has an invalid segment count"},
      {"renamed", [](LsttnSharedState& s) { s.segments[2].name = "routing"; },
       "shared LSTTN segment routing_temporal is incompatible"},
      {"short", [](LsttnSharedState& s) { s.segments[4].second_moment.pop_back(); },
       "shared LSTTN segment decoder is incompatible"},
      {"zero scale", [](LsttnSharedState& s) { s.target_scale = 0.0; },
       "shared LSTTN state target_scale must be finite and positive"},
      {"negative scale", [](LsttnSharedState& s) { s.target_scale = -2.0; },
       "shared LSTTN state target_scale must be finite and positive"},
  };
  for (const auto& c : cases) {
    LsttnSharedState s = shared;
    c.edit(s);
    EXPECT_EQ(load_with(s), kFramePrefix + c.message) << c.name;
  }

  // A shared file missing members is a serialization error, and invalid UTF-8 is an I/O error.
  write_bytes(dir + "/s.json", "{\"version\":2}");
  EXPECT_NE(error_of(load_shard(dir + "/local.json", dir + "/s.json")).find("serialization error: missing field"),
            std::string::npos);
  write_bytes(dir + "/s.json", "\xff");
  EXPECT_EQ(error_of(load_shard(dir + "/local.json", dir + "/s.json")),
            "io error: stream did not contain valid UTF-8");

  // Unfitted: nothing to merge into, nothing written by the shard saves.
  PaperGraphTransformerForecaster unfitted;
  unfitted.config = f.config;
  ASSERT_TRUE(paper_transformer_save(unfitted, dir + "/unfitted.json"));
  write_bytes(dir + "/s.json", *shared_state_text(shared));
  // An unfitted model has no trainable state to merge into, so the merge gives the unfitted-model
  // error.
  EXPECT_EQ(error_of(load_shard(dir + "/unfitted.json", dir + "/s.json")), "model must be fit before prediction");
  EXPECT_EQ(save_local(unfitted, dir + "/x/l.json").error().display(), "model must be fit before prediction");
  EXPECT_EQ(save_shard_pair(unfitted, dir + "/x/l", dir + "/x/s", dir + "/x/m").error().display(),
            "model must be fit before prediction");
  // Both shard saves of the unfitted model refuse before creating the x folder.
  EXPECT_FALSE(fs::exists(dir + "/x"));

  // A local file whose ranges do not fit its vectors.
  std::string text = read_all(dir + "/local.json");
  const std::size_t at = text.find("\"local_parameter_ranges\": [\n      [\n        ");
  ASSERT_NE(at, std::string::npos);
  // A "1" is inserted before the first range's first digits, so that bound grows and no longer
  // fits the stored vectors.
  const std::size_t digit = at + std::string("\"local_parameter_ranges\": [\n      [\n        ").size();
  text.insert(digit, "1");
  write_bytes(dir + "/local.json", text);
  EXPECT_EQ(error_of(load_shard(dir + "/local.json", dir + "/s.json")),
            kFramePrefix + "compact shard-local LSTTN state is incompatible");
}

}  // namespace
}  // namespace ostrel::graph_st
