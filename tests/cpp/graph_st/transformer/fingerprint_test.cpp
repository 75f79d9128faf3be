// Fingerprint texts and hashes. Expected digests come from CPython's
// hash() of the same bytes with PYTHONHASHSEED=0 (SipHash-1-3, zero keys).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/siphash.hpp"
#include "fit_test_util.hpp"
#include "graph_st/transformer/fingerprint.hpp"

namespace ostrel::graph_st {
namespace {

namespace json = common::json;
using fit_testing::small_config;
using fit_testing::wave_frame;

// The expected text fixes number formatting. 0.0 and 1.0 keep their fraction, 2.5e16 and 1e-6 use
// an exponent, and 0.00001 is written out in full.
TEST(GraphTransformerFingerprint, TextsAndDigestsMatchTheReference) {
  const json::Value numbers = json::Value::array({json::Value::number(2.5e16), json::Value::number(1e-6),
                                                  json::Value::number(0.0), json::Value::number(0.00001),
                                                  json::Value::number(1.0)});
  EXPECT_EQ(fingerprint_value_text(numbers), "[2.5e16,1e-6,0.0,0.00001,1.0]");
  // The fingerprint functions return a wrapped result, which is dereferenced directly here.
  EXPECT_EQ(*json_value_fingerprint(numbers), 9059599058140390091ULL);
  const LsttnShardIdentity id{"bb", "pump", "kW", "reg", "2024-01-01", "pol", 4};
  EXPECT_EQ(*compute_backbone_fingerprint(id), 10883313945050272601ULL);
  EXPECT_EQ(fingerprint_value_text(json::Value::string("a\x1f\n\"")), "\"a\\u001f\\n\\\"\"");
}

TEST(GraphTransformerFingerprint, FrameHashFeedsFieldsInOrder) {
  // This builds two steps of two nodes. The CSR row 0 has one edge to node 1 with weight 0.5, and
  // row 1 has none. The horizon is 1.
  GraphTemporalFrame f = fit_testing::plain_frame({{1.0, 2.0}, {3.0, -0.0}}, fit_testing::csr({0, 1, 1}, {1}, {0.5}), 1);
  f.node_ids = {"a", "bcd"};  // odd lengths: the words straddle fields
  // The digest depends on the order in which `frame_data_hash` feeds the fields. Reordering the
  // feed changes this value even when the content is the same.
  EXPECT_EQ(frame_data_hash(f), 18066322671750027892ULL);
  // Masks and weights are not part of the content; covariates are.
  GraphTemporalFrame g = f;
  // An all-false target mask would exclude every value from training, yet the hash below stays the
  // same.
  g.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(2, std::vector<bool>(2, false)));
  g.target_weights = ::ostrel::graph_st::time_node_table<double>(std::vector<std::vector<double>>(2, std::vector<double>(2, 3.0)));
  EXPECT_EQ(frame_data_hash(g), frame_data_hash(f));
  // A covariate block of two steps, two nodes and one channel, even if all zeros, changes the
  // hash.
  g.covariates = GraphCovariates{2, 2, 1, std::vector<double>(4, 0.0)};
  EXPECT_NE(frame_data_hash(g), frame_data_hash(f));
}

// Piece lengths run from 0 to 10 bytes, empty writes included, so partial words are buffered
// across write boundaries. After each piece, `finish()` must equal the one-shot hash of every byte
// so far, and writing continues after `finish()`.
TEST(GraphTransformerFingerprint, StreamingHasherEqualsOneShot) {
  std::string message;
  common::SipHasher13 h;
  for (int piece = 0; piece < 40; ++piece) {
    const std::string bytes(static_cast<std::size_t>(piece % 11), static_cast<char>('a' + piece % 26));
    h.write(bytes);
    message += bytes;
    if (piece % 3 == 0) {
      // `write_u64_le` must match the eight bytes appended below, least significant first: b = 0
      // takes the low byte.
      h.write_u64_le(0x0102030405060708ULL * static_cast<std::uint64_t>(piece));
      for (int b = 0; b < 8; ++b)
        message += static_cast<char>(((0x0102030405060708ULL * static_cast<std::uint64_t>(piece)) >> (8 * b)) & 0xff);
    }
    ASSERT_EQ(h.finish(), common::siphash13(message)) << piece;
  }
}

TEST(GraphTransformerFingerprint, EachObjectTracksItsOwnMembers) {
  const GraphTemporalFrame f = wave_frame(8, 3, 1);
  const PaperGraphTransformerConfig base = small_config(GraphTransformerProfile::gated_graph_temporal);
  const auto arch = [&](const PaperGraphTransformerConfig& c, const GraphTemporalFrame& fr) {
    return *json_value_fingerprint(architecture_fingerprint_value(c, fr));
  };
  const auto epoch = [&](const PaperGraphTransformerConfig& c) {
    return *json_value_fingerprint(epoch_fingerprint_value(c, ShardTrainingPhase::Both, std::nullopt, 0.5, 2.0,
                                                           std::nullopt));
  };
  // Each copy changes one optimisation member. That change must move only the epoch fingerprint,
  // never the architecture fingerprint.
  std::vector<PaperGraphTransformerConfig> optimisation(4, base);
  optimisation[0].epochs = 7;
  optimisation[1].learning_rate = 0.5;
  optimisation[2].weight_decay = 0.25;
  optimisation[3].batch_size = 9;
  for (const auto& c : optimisation) {
    EXPECT_EQ(arch(c, f), arch(base, f));
    EXPECT_NE(epoch(c), epoch(base));
  }
  // A wider hidden size changes the architecture fingerprint and leaves the epoch fingerprint
  // alone.
  PaperGraphTransformerConfig wider = base;
  wider.hidden_size = 8;
  EXPECT_NE(arch(wider, f), arch(base, f));
  EXPECT_EQ(epoch(wider), epoch(base));
  GraphTemporalFrame weekly = f, capital = f;
  weekly.frequency = "weekly";
  capital.frequency = "Weekly";
  // The architecture fingerprint compares the frequency text as written, so "weekly" and "Weekly"
  // differ.
  EXPECT_NE(arch(base, weekly), arch(base, capital));

  const std::string text = fingerprint_value_text(
      epoch_fingerprint_value(base, ShardTrainingPhase::Both, std::nullopt, 0.5, 2.0, std::nullopt));
  // Keys appear in sorted order, and the absent optional arguments are written as null. The
  // normalisation pair becomes a two-element array, and the learning rate and weight decay are the
  // configuration defaults.
  EXPECT_EQ(text,
            "{\"batch_size\":4,\"epoch\":null,\"epochs_per_pass\":1,\"learning_rate\":0.01,\"normalization\":[0.5,2.0]"
            ",\"phase\":\"Both\",\"shared_fingerprint\":null,\"weight_decay\":0.00001}");

  LsttnShardIdentity id{"bb", "pump", "kW", "reg", "cut-1", "pol", 4};
  const std::uint64_t frame_hash = frame_data_hash(f);
  // The data fingerprint mixes the frame hash with the identity, so it differs from the raw frame
  // hash.
  const std::uint64_t data = *compute_shard_data_fingerprint(frame_hash, id);
  EXPECT_NE(data, frame_hash);
  const std::uint64_t policy = compute_warm_start_policy_fingerprint(id);
  // Changing only the cutoff moves the data fingerprint but not the warm-start policy fingerprint.
  id.graph_cutoff = "cut-2";
  EXPECT_NE(*compute_shard_data_fingerprint(frame_hash, id), data);
  EXPECT_EQ(compute_warm_start_policy_fingerprint(id), policy);
}

}  // namespace
}  // namespace ostrel::graph_st
