// Checkpoint files, resumption and the LSTTN schedule's progress lines.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "fit_test_util.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/checkpoint.hpp"
#include "graph_st/transformer/fit.hpp"
#include "graph_st/transformer/schedule.hpp"

namespace ostrel::graph_st {
namespace {

using fit_testing::lsttn_config;
using fit_testing::lsttn_frame;
using fit_testing::new_model;
using fit_testing::read_all;
using fit_testing::scratch_dir;
using fit_testing::small_config;
using fit_testing::wave_frame;
namespace fs = std::filesystem;

// Holds the fit's result together with everything it wrote to stderr, which carries the progress
// lines.
struct FitRun {
  GraphResult<void> result;
  std::string stderr_text;
};

// stderr is captured around the fit only, so the returned text is exactly the fit's own output.
FitRun run_fit(PaperGraphTransformerForecaster& m, const GraphTemporalFrame& f, const PaperTransformerFitOptions& o) {
  ::testing::internal::CaptureStderr();
  auto r = fit_paper_graph_transformer_with_options(m, f, o);
  return {r, ::testing::internal::GetCapturedStderr()};
}

// Default fit options with only the checkpoint path set.
PaperTransformerFitOptions at_path(const std::string& path) {
  PaperTransformerFitOptions o;
  o.checkpoint_path = path;
  return o;
}

// std::getline drops the final newline, so "a\nb\n" gives two lines and no empty third one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(GraphTransformerCheckpoint, FreshPathInMissingFoldersLeavesOnlyTheCompleteFile) {
  const std::string dir = scratch_dir("fresh");
  // Neither runs/ nor a/ exists yet, so the fit has to create the folders.
  const std::string path = dir + "/runs/a/ckpt";  // no extension
  auto m = new_model(small_config(GraphTransformerProfile::gated_graph_temporal));
  const GraphTemporalFrame f = wave_frame(8, 3, 1);
  FitRun run = run_fit(m, f, at_path(path));
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.stderr_text, "");  // only long_short_fusion reports progress
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/runs/a")) names.push_back(e.path().filename().string());
  // Only the final file is left, with no temporary or partial file beside it.
  EXPECT_EQ(names, std::vector<std::string>{"ckpt"});
  const std::string text = read_all(path);
  // No space in the checkpoint text means it was written in compact layout.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto ck = parse_lsttn_checkpoint_text(text);
  ASSERT_TRUE(ck);
  EXPECT_EQ(ck->version, 3u);
  EXPECT_TRUE(ck->complete);
  EXPECT_EQ(ck->state, *m.trainable_state);
  EXPECT_EQ(ck->shard_data_fingerprint, m.trainable_state->shard_data_fingerprint);
  // The provenance text: sorted keys, the identity and shared fingerprint null.
  EXPECT_EQ(ck->config_json.rfind("{\"architecture_fingerprint\":", 0), 0u);
  EXPECT_NE(ck->config_json.find("\"identity\":null,\"normalization\":["), std::string::npos);
  EXPECT_NE(ck->config_json.find("\"owner_mask\":null,"), std::string::npos);
  EXPECT_NE(ck->config_json.find("\"config\":{\"attention_heads\":2,\"backend\":{\"available\":[\"cpu\"]"),
            std::string::npos);
}

TEST(GraphTransformerCheckpoint, ChangedIdentityOrVersionIsRefusedNotRestarted) {
  const std::string path = scratch_dir("refuse") + "/run.ckpt";
  const GraphTemporalFrame f = wave_frame(8, 3, 1);
  const PaperGraphTransformerConfig cfg = small_config(GraphTransformerProfile::gated_graph_temporal);
  auto m = new_model(cfg);
  ASSERT_TRUE(run_fit(m, f, at_path(path)).result);
  // The refusal message includes the checkpoint path.
  const std::string refused = "invalid graph temporal frame: LSTTN checkpoint " + path +
                              " has an incompatible architecture, backbone, shard data, or epoch identity";
  // Each copy differs from the saved run in one training or shape setting, and each must be
  // refused with the forecaster left unfitted.
  std::vector<PaperGraphTransformerConfig> changed(5, cfg);
  changed[0].epochs = 2;
  changed[1].learning_rate = 0.02;
  changed[2].weight_decay = 0.0;
  changed[3].batch_size = 3;
  changed[4].hidden_size = 6;
  for (const auto& c : changed) {
    auto n = new_model(c);
    auto r = run_fit(n, f, at_path(path)).result;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), refused);
    EXPECT_FALSE(n.is_fitted());
  }
  PaperTransformerFitOptions override_norm = at_path(path);
  // An explicit normalization override also changes the identity and is refused.
  override_norm.normalization = std::make_pair(0.0, 1.0);
  auto n = new_model(cfg);
  EXPECT_EQ(run_fit(n, f, override_norm).result.error().display(), refused);

  // Version 2 with matching fingerprints.
  std::string text = read_all(path);
  ASSERT_EQ(text.rfind("{\"version\":3,", 0), 0u);
  // In "{\"version\":3," the digit 3 is at index 11 (brace, quote, seven letters, quote, colon),
  // so this rewrites the version to 2 and leaves the fingerprints intact.
  text.replace(11, 1, "2");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(run_fit(n, f, at_path(path)).result.error().display(), refused);

  // A folder at the path cannot be read; text that is no checkpoint cannot be parsed.
  const std::string folder = scratch_dir("refuse_dir");
  // A directory at the checkpoint path fails as an Io error.
  auto r = run_fit(n, f, at_path(folder)).result;
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Io);
  // Valid JSON without the checkpoint's other members fails as a Serialization error.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "{\"version\":3}";
  EXPECT_EQ(run_fit(n, f, at_path(path)).result.error().kind, GraphForecastError::Kind::Serialization);
}

TEST(GraphTransformerCheckpoint, FailedWritesLeaveTheForecasterAndTheOldFile) {
  const std::string dir = scratch_dir("writefail");
  // "plain" is a file, so the folders under it cannot be created.
  std::ofstream(dir + "/plain") << "x";
  auto m = new_model(small_config(GraphTransformerProfile::gated_graph_temporal));
  const auto before = m;
  auto r = run_fit(m, wave_frame(8, 3, 1), at_path(dir + "/plain/sub/ck.json")).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Io);
  // The failed fit leaves the forecaster exactly as it was.
  EXPECT_EQ(m, before);

  // A NaN in the state is refused at save rather than written as null.
  LsttnTrainingCheckpoint ck;
  ck.version = 3;
  ck.state = new_trainable_graph_transformer_state(2, 4, 2, 4, 2, 3, 1, 2, 1);
  // The NaN must make the save fail before any file appears.
  ck.state.parameters[5] = NAN;
  auto w = write_training_checkpoint(dir + "/nan.ckpt", ck);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, GraphForecastError::Kind::Serialization);
  EXPECT_FALSE(fs::exists(dir + "/nan.ckpt"));
}

TEST(GraphTransformerCheckpoint, CompletedRunIsReturnedNotTrainedAgain) {
  const GraphTemporalFrame f = wave_frame(8, 3, 1);
  const std::string path = scratch_dir("complete") + "/g.ckpt";
  auto first = new_model(small_config(GraphTransformerProfile::gated_graph_temporal));
  ASSERT_TRUE(run_fit(first, f, at_path(path)).result);
  auto again = new_model(small_config(GraphTransformerProfile::gated_graph_temporal));
  ASSERT_TRUE(run_fit(again, f, at_path(path)).result);
  // The second fit reads the complete checkpoint and gives the same model.
  EXPECT_EQ(again, first);

  const std::string lpath = scratch_dir("complete_lsttn") + "/l.ckpt";
  auto lfirst = new_model(lsttn_config());
  ASSERT_TRUE(run_fit(lfirst, lsttn_frame(), at_path(lpath)).result);
  auto lagain = new_model(lsttn_config());
  FitRun rerun = run_fit(lagain, lsttn_frame(), at_path(lpath));
  ASSERT_TRUE(rerun.result);
  // No progress lines on the rerun show that the LSTTN run was not trained again.
  EXPECT_EQ(rerun.stderr_text, "");
  EXPECT_EQ(lagain, lfirst);
}

// The interrupt hook is a plain function with no argument, so the path reaches it through this
// global. While it is null, the hook never stops the fit.
std::atomic<const char*> g_watched_path{nullptr};

// Stops the fit once the checkpoint records three supervised batches.
bool stop_after_third_batch() noexcept {
  // The checkpoint file is read on every poll. The trailing comma in the search text keeps a count
  // such as 30 from matching.
  const char* p = g_watched_path.load();
  if (p == nullptr) return false;
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find("\"supervised_batches_completed\":3,") != std::string::npos;
}

TEST(GraphTransformerCheckpoint, InterruptedLsttnFitResumesAtTheNextBatch) {
  const GraphTemporalFrame f = lsttn_frame();
  const std::string dir = scratch_dir("resume");
  auto whole = new_model(lsttn_config());
  FitRun uninterrupted = run_fit(whole, f, at_path(dir + "/whole.ckpt"));
  ASSERT_TRUE(uninterrupted.result);
  const std::vector<std::string> lines = lines_of(uninterrupted.stderr_text);
  // The lines are 3 pretrain windows, 1 cache line, then 6 supervised batches: 2 epochs of 3
  // batches.
  ASSERT_EQ(lines.size(), 3u + 1u + 6u);
  EXPECT_EQ(lines[0], "LSTTN pretrain epoch 1/1 window 1/3 (1/3)");
  EXPECT_EQ(lines[2], "LSTTN pretrain epoch 1/1 window 3/3 (3/3)");
  EXPECT_EQ(lines[3].rfind("LSTTN caching frozen MST patch representations for 6 supervised windows (0.0 MiB)", 0),
            0u);
  EXPECT_EQ(lines[4].rfind("LSTTN supervised epoch 1/2 batch 1/3 (1/6) loss=", 0), 0u);
  EXPECT_EQ(lines[9].rfind("LSTTN supervised epoch 2/2 batch 3/3 (6/6) loss=", 0), 0u);

  const std::string path = dir + "/part.ckpt";
  auto m = new_model(lsttn_config());
  const auto before = m;
  g_watched_path = path.c_str();
  common::set_interrupt_hook(&stop_after_third_batch);
  FitRun stopped = run_fit(m, f, at_path(path));
  // The hook is cleared before any ASSERT can return, so it cannot leak into later tests.
  common::set_interrupt_hook(nullptr);
  g_watched_path = nullptr;
  ASSERT_FALSE(stopped.result);
  EXPECT_EQ(stopped.result.error().kind, GraphForecastError::Kind::Interrupted);
  // An interrupted fit leaves the forecaster untouched. Only the checkpoint records the progress.
  EXPECT_EQ(m, before);
  auto ck = parse_lsttn_checkpoint_text(read_all(path));
  ASSERT_TRUE(ck);
  EXPECT_FALSE(ck->complete);
  // All 3 pretraining windows and 3 of the 6 batches were saved before the stop.
  EXPECT_EQ(ck->pretraining_completed, 3u);
  EXPECT_EQ(ck->supervised_batches_completed, 3u);

  FitRun resumed = run_fit(m, f, at_path(path));
  ASSERT_TRUE(resumed.result) << resumed.result.error().display();
  const std::vector<std::string> after = lines_of(resumed.stderr_text);
  // Pretraining is not repeated on resumption. The cache line and batches 4 to 6 follow.
  ASSERT_EQ(after.size(), 1u + 3u);  // the cache line, then batches 4 to 6
  // after[1] matches lines[7], the fourth supervised line of the uninterrupted run, so the resumed
  // run has the same totals and loss.
  EXPECT_EQ(after[1], lines[7]);     // same running totals and loss
  EXPECT_EQ(after[1].rfind("LSTTN supervised epoch 2/2 batch 1/3 (4/6) loss=", 0), 0u);
  EXPECT_EQ(m, whole);  // bit for bit
}

TEST(GraphTransformerSchedule, PhasesChooseTheirStages) {
  const GraphTemporalFrame f = lsttn_frame();
  PaperTransformerFitOptions o;
  o.identity = LsttnShardIdentity{"bb", "pump", "kW", "reg", "cut", "pol", 1};
  o.phase = ShardTrainingPhase::Pretrain;
  auto m = new_model(lsttn_config());
  FitRun pre = run_fit(m, f, o);
  ASSERT_TRUE(pre.result);
  for (const std::string& line : lines_of(pre.stderr_text)) EXPECT_EQ(line.rfind("LSTTN pretrain ", 0), 0u) << line;
  // The Pretrain phase reports only pretrain lines and builds no frozen patch cache.
  EXPECT_EQ(m.fit_frozen_patch_cache_bytes, 0u);
  o.phase = ShardTrainingPhase::Supervised;
  FitRun sup = run_fit(m, f, o);
  ASSERT_TRUE(sup.result);
  EXPECT_EQ(sup.stderr_text.find("pretrain"), std::string::npos);
  // The Supervised phase, run on the pretrained model, gives the cache line and 6 batch lines,
  // with no pretraining.
  EXPECT_EQ(lines_of(sup.stderr_text).size(), 1u + 6u);
}

TEST(GraphTransformerSchedule, PretrainingStartsAndLearningRates) {
  // The expected starts step by the window and clamp the last one to 14-4=10, so the final window
  // ends at the series end. 15 with 5 divides evenly.
  EXPECT_EQ(lsttn_pretraining_starts(14, 4), (std::vector<std::uint64_t>{0, 4, 8, 10}));
  EXPECT_EQ(lsttn_pretraining_starts(15, 5), (std::vector<std::uint64_t>{0, 5, 10}));
  const double r = 0.08;
  // Expected rates: r at epoch 0, halved from epoch 1, then halved again every 18 epochs, down to
  // r/32 from epoch 72 onward.
  const std::vector<std::pair<std::uint64_t, double>> rates = {{0, r},       {1, r / 2},   {17, r / 2},
                                                               {18, r / 4},  {35, r / 4},  {36, r / 8},
                                                               {54, r / 16}, {72, r / 32}, {500, r / 32}};
  for (auto [epoch, rate] : rates) EXPECT_EQ(lsttn_epoch_learning_rate(r, epoch), rate) << epoch;
}

TEST(GraphTransformerSchedule, GradientZeroingAndClipping) {
  const auto layout = graph_transformer_parameter_layout(3, 4, 1, 2, 1, 4, 3);
  std::vector<double> g(layout.total(), 1.0);
  zero_frozen_encoder_gradient(g, layout);
  for (std::uint64_t k = 0; k < layout.total(); ++k) {
    // Entries before offset 8 and from offset 31 onward are expected zeroed, and the rest keep
    // their gradient.
    const bool frozen = k < layout[8] || k >= layout[31];
    ASSERT_EQ(g[k], frozen ? 0.0 : 1.0) << k;
  }
  std::vector<double> s(layout.total(), 1.0);
  zero_shared_segment_gradient(s, layout);
  for (const SharedSegment& seg : graph_transformer_shared_segments(layout))
    for (std::uint64_t k = seg.start; k < seg.end; ++k) ASSERT_EQ(s[k], 0.0);
  EXPECT_EQ(s[layout[3]], 1.0);  // the gap after input_time is local

  // The norm is sqrt(3.24+5.76)=3.0, equal to the limit, so nothing is scaled.
  std::vector<double> exact = {1.8, 2.4};  // norm 3.0: unchanged
  clip_gradient_norm(exact, 3.0);
  EXPECT_EQ(exact, (std::vector<double>{1.8, 2.4}));
  std::vector<double> big = {6.0, 8.0};
  clip_gradient_norm(big, 3.0);
  // The norm is sqrt(36+64)=10, so both values are scaled by 3/10.
  EXPECT_EQ(big, (std::vector<double>{6.0 * (3.0 / 10.0), 8.0 * (3.0 / 10.0)}));
}

TEST(GraphTransformerSchedule, CacheDecisionLines) {
  // 100 origins, lookback 168, patch width 1, 50 nodes, hidden 16.
  const auto v = lsttn_frozen_cache_values(100, 168, 1, 50, 16);
  // 13440000 is the product 100*168*1*50*16.
  ASSERT_EQ(v, std::optional<std::uint64_t>(13440000));
  // 13440000 values at 4 bytes each come to 53760000 bytes, which is 51.27 MiB and prints as 51.3.
  EXPECT_EQ(lsttn_cache_line(v, 100),
            "LSTTN caching frozen MST patch representations for 100 supervised windows (51.3 MiB)\n");
  EXPECT_EQ(lsttn_cache_line(kLsttnFrozenCacheLimit + 1, 7),
            "LSTTN frozen MST cache would require 0.5 GiB; using bounded per-window reconstruction\n");
  // UINT64_MAX origins overflow the product, and the result is nullopt.
  EXPECT_EQ(lsttn_frozen_cache_values(UINT64_MAX, 2, 1, 2, 2), std::nullopt);
  // An overflowed size is reported as 17179869184 GiB, which is 2^64 bytes.
  EXPECT_EQ(lsttn_cache_line(std::nullopt, 1),
            "LSTTN frozen MST cache would require 17179869184.0 GiB; using bounded per-window reconstruction\n");
  // The arguments are epoch 1 of 80, batch 2 of 3 and 5 of 240 in total, with the loss printed to
  // 8 decimals.
  EXPECT_EQ(lsttn_supervised_line(1, 80, 2, 3, 5, 240, 0.5),
            "LSTTN supervised epoch 1/80 batch 2/3 (5/240) loss=0.50000000\n");
}

}  // namespace
}  // namespace ostrel::graph_st
