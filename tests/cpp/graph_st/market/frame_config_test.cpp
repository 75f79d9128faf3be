// Market panel frame checks in their order with their messages, and the
// configuration's checks and backend resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "graph_st/market/config.hpp"
#include "graph_st/market/frame.hpp"

namespace ostrel::graph_st {
namespace {

// A quiet NaN that stands for a missing value: the primary table accepts it, while secondary,
// coordinates, mix, prior weight and huber_delta reject it.
constexpr double kGap = std::numeric_limits<double>::quiet_NaN();
// Positive infinity, used to show that the primary, calendar, correlation_floor checks reject
// values that are not finite.
constexpr double kHuge = std::numeric_limits<double>::infinity();

// The constructor's arguments, the tables as nested rows.
struct FrameArgs {
  std::vector<std::string> lane_ids;
  std::vector<std::int64_t> timestamps;
  std::vector<std::string> target_names;
  MarketTableRows primary, secondary;
  std::vector<std::string> origin_ids, destination_ids;
  std::vector<std::vector<std::string>> hierarchy_groups;
  std::vector<std::array<double, 4>> coordinates;
  MarketTableRows calendar;
  std::vector<ExpertRelationshipPrior> expert_priors;
  std::vector<ExpertEventLabel> expert_labels;
  // The horizon must be positive and below the row count: with three timestamps, 1 and 2 pass
  // while 0 and 3 fail.
  std::uint64_t horizon = 1;
};

// True for an empty table or when every row has the first row's length; the loop only builds
// blocks from tables that pass this.
bool rectangular(const MarketTableRows& rows) {
  return rows.empty() || std::ranges::all_of(rows, [&](const auto& row) { return row.size() == rows.front().size(); });
}

// Two lanes, three steps, one calendar feature; lane B-A misses one value.
FrameArgs good_frame() {
  // The frame passes every check, so each case's single edit decides the outcome; T=3 rows, 2
  // lanes.
  FrameArgs f;
  f.lane_ids = {"A-B", "B-A"};
  // Increasing with a gap and a negative stamp; 3 is observed, so the label at 3 passes while one
  // at 1 fails.
  f.timestamps = {-1, 0, 3};
  f.target_names = {"rate", "volume"};
  // Primary must be positive or NaN, so the gap at step 1 of lane B-A is allowed and the lane
  // still has observations at steps 0 and 2.
  f.primary = {{1.0, 2.0}, {1.5, kGap}, {2.0, 2.5}};
  // Secondary only has to be nonnegative, so 0.0 and -0.0 pass here while the same -0.0 in primary
  // fails.
  f.secondary = {{0.0, -0.0}, {1.0, 2.0}, {3.0, 4.0}};
  f.origin_ids = {"A", "B"};
  f.destination_ids = {"B", "A"};
  // Lane A-B has no hierarchy group, which is allowed only because it has observed primary values.
  f.hierarchy_groups = {{}, {"g"}};
  f.coordinates = {{{0, 0, 1, 1}}, {{1, 1, 0, 0}}};
  f.calendar = {{0.0}, {1.0}, {0.0}};
  // A zero weight passes, since the check asks for a nonnegative finite weight.
  f.expert_priors = {{"v", "A-B", "B-A", false, 0.0}};
  f.expert_labels = {{"B-A", 3, ShiftMode::market, "v"}};
  f.horizon = 1;
  return f;
}

TEST(MarketFrame, ChecksRunInOrderWithTheirMessages) {
  {
    const auto f = good_frame();
    auto r = new_market_panel_frame(f.lane_ids, f.timestamps, f.target_names, f.primary, f.secondary, f.origin_ids,
                                    f.destination_ids, f.hierarchy_groups, f.coordinates, f.calendar, std::nullopt,
                                    f.expert_priors, f.expert_labels, f.horizon, "daily");
    // The constructor returns an expected-like result: has_value on success, error() holding the
    // GraphForecastError otherwise.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(validate_market_panel_frame(*r).has_value());
    // The tables are held as row-major blocks.
    EXPECT_EQ(r->primary.columns(), 2u);
    // Row-major means time-major: row 0's two lanes come first, then row 1's, then row 2's.
    EXPECT_EQ(std::vector<double>(r->secondary.flat().begin(), r->secondary.flat().end()), (std::vector<double>{0.0, -0.0, 1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(std::vector<double>(r->calendar.flat().begin(), r->calendar.flat().end()), (std::vector<double>{0.0, 1.0, 0.0}));
    EXPECT_EQ(r->calendar.columns(), 1u);
  }
  using NestedMix = std::vector<std::vector<std::vector<double>>>;
  // Each case edits a fresh good_frame; an empty message expects success, any other the exact
  // invalid_frame error with that text.
  struct Case {
    const char* what;
    std::function<void(FrameArgs&)> edit;
    std::string message;  // empty: passes
    // nullopt means no mix; otherwise the shape is [time][lane][feature], so 3 by 2 matches this
    // frame.
    std::optional<NestedMix> mix = std::nullopt;  // given to the constructor as nested rows
  };
  const std::string lanes = "market frame requires lanes and more rows than a positive horizon";
  const std::string names = "market frame requires two distinct nonempty target names";
  const std::string dims = "market frame dimensions do not agree";
  const std::string values =
      "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]";
  const std::string mix_shape = "mix must have shape [time, lane, feature]";
  const std::string mix_cells = "mix features must be nonempty, finite, and rectangular";
  const std::string priors = "expert priors must reference known lanes with a nonnegative finite weight and version";
  const std::string labels = "expert labels must reference a known lane, observed timestamp, and version";
  // Some cases break two checks at once to pin which one reports first: lanes before names, names
  // before dims, timestamps before values, mix before duplicate ids, priors before labels.
  const std::vector<Case> cases{
      {"horizon 0", [](auto& f) { f.horizon = 0; }, lanes},
      {"horizon T", [](auto& f) { f.horizon = 3; }, lanes},
      {"horizon T-1", [](auto& f) { f.horizon = 2; }, ""},
      {"no lanes", [](auto& f) { f.lane_ids.clear(); f.target_names = {"a", "a"}; }, lanes},
      {"same names", [](auto& f) { f.target_names = {"a", "a"}; }, names},
      {"empty name", [](auto& f) { f.target_names = {"", "b"}; f.calendar.pop_back(); }, names},
      {"calendar rows", [](auto& f) { f.calendar.pop_back(); }, dims},
      {"groups", [](auto& f) { f.hierarchy_groups.pop_back(); }, dims},
      {"timestamps", [](auto& f) { f.timestamps = {0, 0, 1}; f.primary[0][0] = 0.0; }, "market timestamps must be strictly increasing"},
      {"calendar ragged", [](auto& f) { f.calendar[2] = {}; }, "calendar features must be finite and rectangular"},
      {"calendar inf", [](auto& f) { f.calendar[1][0] = kHuge; }, "calendar features must be finite and rectangular"},
      {"calendar empty", [](auto& f) { f.calendar = {{}, {}, {}}; }, ""},
      {"primary zero", [](auto& f) { f.primary[0][0] = 0.0; }, values},
      {"primary minus zero", [](auto& f) { f.primary[0][0] = -0.0; }, values},
      {"primary inf", [](auto& f) { f.primary[2][1] = kHuge; }, values},
      {"secondary NaN", [](auto& f) { f.secondary[1][0] = kGap; }, values},
      {"short row", [](auto& f) { f.secondary[2].pop_back(); }, values},
      {"unobserved with group", [](auto& f) { f.primary[0][1] = f.primary[2][1] = kGap; }, ""},
      {"unobserved without group",
       [](auto& f) { f.hierarchy_groups[1].clear(); f.primary[0][1] = f.primary[2][1] = kGap; },
       "lane 'B-A' has no observed primary values and no hierarchy group for partial pooling"},
      {"coordinates", [](auto& f) { f.coordinates[1][3] = kGap; }, "lane coordinates must be finite"},
      {"mix one feature", [](auto&) {}, "", NestedMix(3, std::vector<std::vector<double>>(2, {0.5}))},
      {"mix short", [](auto&) {}, mix_shape, NestedMix(2, std::vector<std::vector<double>>(2, {0.5}))},
      {"mix empty cell", [](auto&) {}, mix_cells,
       [] {
         // A valid 3 by 2 mix with one feature, then the cell at time 2, lane 1 is emptied.
         NestedMix mix(3, std::vector<std::vector<double>>(2, {0.5}));
         mix[2][1].clear();
         return mix;
       }()},
      {"mix ragged features", [](auto&) {}, mix_cells,
       [] {
         // Every cell holds two features except time 1, lane 0, which is cut to one.
         NestedMix mix(3, std::vector<std::vector<double>>(2, {0.5, 1.0}));
         mix[1][0].pop_back();
         return mix;
       }()},
      {"mix NaN", [](auto&) {}, mix_cells,
       [] {
         // All cells have two features; one becomes NaN, which the finiteness rule rejects.
         NestedMix mix(3, std::vector<std::vector<double>>(2, {0.5, 1.0}));
         mix[2][1][1] = kGap;
         return mix;
       }()},
      // A bad mix and a duplicate lane id: the mix message wins.
      {"mix before ids", [](auto& f) { f.lane_ids[1] = "A-B"; }, mix_shape,
       NestedMix(3, std::vector<std::vector<double>>(1, {0.5}))},
      {"duplicate lane ids", [](auto& f) { f.lane_ids[1] = "A-B"; }, "lane id 'A-B' appears more than once"},
      {"prior negative", [](auto& f) { f.expert_priors[0].weight = -1.0; }, priors},
      {"prior NaN", [](auto& f) { f.expert_priors[0].weight = kGap; }, priors},
      {"prior unknown lane", [](auto& f) { f.expert_priors[0].target_lane_id = "X"; }, priors},
      {"prior no version", [](auto& f) { f.expert_priors[0].version.clear(); f.expert_labels[0].version.clear(); }, priors},
      {"label between stamps", [](auto& f) { f.expert_labels[0].timestamp = 1; }, labels},
      {"label unknown lane", [](auto& f) { f.expert_labels[0].lane_id = "X"; }, labels},
  };
  for (const auto& c : cases) {
    auto f = good_frame();
    c.edit(f);
    // r is built from the nested rows; it is the result every expectation below checks.
    auto r = new_market_panel_frame(f.lane_ids, f.timestamps, f.target_names, f.primary, f.secondary, f.origin_ids,
                                    f.destination_ids, f.hierarchy_groups, f.coordinates, f.calendar, c.mix,
                                    f.expert_priors, f.expert_labels, f.horizon, "daily");
    // Rectangular tables given as blocks answer exactly as the nested rows.
    if (rectangular(f.primary) && rectangular(f.secondary) && rectangular(f.calendar)) {
      // The same arguments converted to time_node_table blocks; "calendar ragged" and "short row"
      // skip this comparison because their tables are not rectangular.
      auto b = new_market_panel_frame_from_blocks(
          f.lane_ids, f.timestamps, f.target_names, ::ostrel::graph_st::time_node_table<double>(f.primary), ::ostrel::graph_st::time_node_table<double>(f.secondary), f.origin_ids,
          f.destination_ids, f.hierarchy_groups, f.coordinates, ::ostrel::graph_st::time_node_table<double>(f.calendar), c.mix, f.expert_priors,
          f.expert_labels, f.horizon, "daily");
      EXPECT_EQ(b.has_value(), r.has_value()) << c.what;
      if (!b && !r) {
        // Failures must agree down to the error value, not only in being failures.
        EXPECT_EQ(b.error(), r.error()) << c.what;
      }
    }
    if (c.message.empty()) {
      // gtest streams the message only when the assertion fails, so error() is read only when r
      // holds an error.
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      if (c.mix) {
        // The nested rows become one row-major block that passes the frame check.
        const GraphCovariates& m = *r->mix;
        // For "mix one feature" this is 3 × 2 × 1 = 6 stored values.
        EXPECT_EQ(m.time_count * m.node_count * m.feature_count, m.values.size()) << c.what;
        for (std::size_t t = 0; t < m.time_count; ++t)
          for (std::size_t l = 0; l < m.node_count; ++l)
            for (std::size_t k = 0; k < m.feature_count; ++k) EXPECT_EQ(m.at(t, l, k), (*c.mix)[t][l][k]);
        EXPECT_TRUE(validate_market_panel_frame(*r).has_value()) << c.what;
      }
      // Successful cases stop here; the failure checks below would not apply.
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    // The error must equal invalid_frame with the exact message, so any change to a message's
    // wording fails this test.
    EXPECT_EQ(r.error(), GraphForecastError::invalid_frame(c.message)) << c.what;
  }
}

TEST(MarketConfig, ChecksAndBackend) {
  // A default-constructed configuration passes.
  EXPECT_TRUE(validate_market_structure_config({}).has_value());
  const std::string bad = "invalid market structure configuration";
  const std::string quant = "quantile levels must be strictly increasing values in (0, 1)";
  struct Case {
    const char* what;
    std::function<void(MarketStructureConfig&)> edit;
    std::string message;
  };
  // These pin boundaries: top_k 1 passes while 0 and 9 fail; neural_epochs may be 0 but
  // head_epochs may not; the smallest subnormal learning rate passes; strengths summing to 1 pass
  // while 1.05 fails; a negative correlation floor passes but infinity fails; one quantile level
  // passes, endpoints 0 and 1 are excluded.
  const std::vector<Case> cases{
      {"top_k 0", [](auto& c) { c.top_k = 0; }, bad},
      {"top_k 9", [](auto& c) { c.top_k = 9; }, bad},
      {"top_k 1", [](auto& c) { c.top_k = 1; }, ""},
      {"neural_epochs 0", [](auto& c) { c.neural_epochs = 0; }, ""},
      {"hidden 0", [](auto& c) { c.neural_hidden_dim = 0; }, bad},
      {"head_epochs 0", [](auto& c) { c.head_epochs = 0; }, bad},
      {"rate 0", [](auto& c) { c.head_learning_rate = 0.0; }, bad},
      {"rate subnormal", [](auto& c) { c.head_learning_rate = 4.9e-324; }, ""},
      {"huber NaN", [](auto& c) { c.huber_delta = kGap; }, bad},
      {"strengths sum 1", [](auto& c) { c.graph_strength = 0.65; c.local_strength = 0.35; }, ""},
      {"strengths over 1", [](auto& c) { c.graph_strength = 0.7; c.local_strength = 0.35; }, bad},
      {"graph -0", [](auto& c) { c.graph_strength = -0.0; }, ""},
      {"floor negative", [](auto& c) { c.correlation_floor = -0.5; }, ""},
      {"floor inf", [](auto& c) { c.correlation_floor = kHuge; }, bad},
      {"zscore 0", [](auto& c) { c.shift_zscore = 0.0; c.quantile_levels.clear(); }, bad},
      {"levels empty", [](auto& c) { c.quantile_levels.clear(); }, quant},
      {"levels one", [](auto& c) { c.quantile_levels = {0.5}; }, ""},
      {"levels equal", [](auto& c) { c.quantile_levels = {0.1, 0.1}; }, quant},
      {"levels down", [](auto& c) { c.quantile_levels = {0.9, 0.1}; }, quant},
      {"levels zero", [](auto& c) { c.quantile_levels = {0.0, 0.5}; }, quant},
      {"levels one end", [](auto& c) { c.quantile_levels = {0.5, 1.0}; }, quant},
  };
  for (const auto& c : cases) {
    MarketStructureConfig cfg;
    c.edit(cfg);
    auto r = validate_market_structure_config(cfg);
    if (c.message.empty()) {
      // As above, display() is evaluated only when the expectation fails.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      // Configuration errors are reported with the same invalid_frame kind as frame errors.
      EXPECT_EQ(r.error(), GraphForecastError::invalid_frame(c.message)) << c.what;
    }
  }

  MarketStructureConfig unknown;
  unknown.backend = "abacus";
  // With both the backend and top_k invalid, the backend message must be the one returned.
  unknown.top_k = 0;  // the backend is checked first
  auto r = validate_market_structure_config(unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidFrame);
  // rfind from position 0 returns 0 only when the message starts with this prefix; the rest of the
  // message is not pinned.
  EXPECT_EQ(r.error().message.rfind("invalid market accelerator backend: ", 0), 0u) << r.error().message;

  MarketStructureConfig automatic;
  automatic.backend = "auto";
  auto resolved = resolve_market_structure_config(automatic);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  // "auto" must resolve to some concrete, nonempty backend name; which one is not pinned, so the
  // test holds on any machine.
  EXPECT_NE(resolved->backend, "auto");
  EXPECT_FALSE(resolved->backend.empty());
}

}  // namespace
}  // namespace ostrel::graph_st
