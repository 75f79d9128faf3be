// The market fit, heads, calibrations and prediction against the committed
// fixture of bench/market_reference.py (a pure-Python rebuild that sums in
// the documented order), then the stage errors, the all-or-nothing fit and
// the prediction checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "accelerator/row_block.hpp"
#include "common/interrupt.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "graph_st/market/fit.hpp"
#include "graph_st/market/heads.hpp"
#include "graph_st/market/kernel.hpp"
#include "graph_st/market/predict.hpp"
#include "graph_st/market/shift.hpp"

namespace ostrel::graph_st {
namespace market_fit_test {
namespace {

namespace json = common::json;
namespace fs = std::filesystem;
// Fixture nulls read as NaN, the form an absent primary value takes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

json::Value fixture() {
  // Resolves fixtures/market_fit.json two directories above this source file's folder, so the test
  // does not depend on the working directory.
  std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "market_fit.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse_text(ss.str());
  // A parse failure is recorded as a non-fatal test failure.
  EXPECT_TRUE(v.has_value());
  return *v;
}

const json::Value& at(const json::Value& v, const char* key) {
  const auto* m = v.find(key);
  // A missing key throws with the key's name, so a malformed fixture stops the test before any
  // null is dereferenced.
  if (m == nullptr) throw std::runtime_error(std::string("fixture lacks ") + key);
  return *m;
}
double num(const json::Value& v) { return v.is_null() ? kNaN : v.as_f64(); }
std::vector<double> nums(const json::Value& v) {
  std::vector<double> out;
  for (const auto& x : v.as_array()) out.push_back(num(x));
  return out;
}
LaneRows rows(const json::Value& v) {
  LaneRows out;
  for (const auto& x : v.as_array()) out.push_back(nums(x));
  return out;
}
std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& x : v.as_array()) out.push_back(x.as_string());
  return out;
}
std::int64_t integer(const json::Value& v) {
  // Negative integers are read as i64 and all others as u64, then cast, so timestamps of either
  // sign load.
  return v.kind() == json::ValueKind::NegInt ? v.as_i64() : static_cast<std::int64_t>(v.as_u64());
}

MarketPanelFrame fixture_frame(const json::Value& f) {
  MarketPanelFrame frame;
  frame.lane_ids = texts(at(f, "lane_ids"));
  for (const auto& t : at(f, "timestamps").as_array()) frame.timestamps.push_back(integer(t));
  frame.target_names = texts(at(f, "target_names"));
  frame.primary = ::ostrel::graph_st::time_node_table<double>(rows(at(f, "primary")));
  frame.secondary = ::ostrel::graph_st::time_node_table<double>(rows(at(f, "secondary")));
  frame.origin_ids = texts(at(f, "origin_ids"));
  frame.destination_ids = texts(at(f, "destination_ids"));
  for (const auto& g : at(f, "hierarchy_groups").as_array()) frame.hierarchy_groups.push_back(texts(g));
  for (const auto& c : at(f, "coordinates").as_array()) {
    const auto v = nums(c);
    // Uses the first four numbers of each coordinate entry.
    frame.coordinates.push_back({v[0], v[1], v[2], v[3]});
  }
  frame.calendar = ::ostrel::graph_st::time_node_table<double>(rows(at(f, "calendar")));
  std::vector<LaneRows> mix;
  for (const auto& step : at(f, "mix").as_array()) mix.push_back(rows(step));
  // Dimensions come from the first step and its first cell, then values are appended
  // [time][lane][feature] in row-major order; the fixture's mix must be non-empty and rectangular.
  GraphCovariates block{mix.size(), mix.front().size(), mix.front().front().size(), {}};
  for (const auto& step : mix)
    for (const auto& cell : step) block.values.insert(block.values.end(), cell.begin(), cell.end());
  frame.mix = std::move(block);
  // Priors and labels go through the same JSON readers as other text, after being re-serialised
  // compactly.
  auto priors = read_expert_priors_json(at(f, "expert_priors").to_compact());
  auto labels = read_expert_labels_json(at(f, "expert_labels").to_compact());
  frame.expert_priors = *priors;
  frame.expert_labels = *labels;
  frame.horizon = at(f, "horizon").as_u64();
  frame.frequency = at(f, "frequency").as_string();
  return frame;
}

MarketStructureConfig fixture_config(const json::Value& c) {
  MarketStructureConfig cfg;
  cfg.backend = at(c, "backend").as_string();
  cfg.top_k = at(c, "top_k").as_u64();
  cfg.neural_hidden_dim = at(c, "neural_hidden_dim").as_u64();
  cfg.neural_epochs = at(c, "neural_epochs").as_u64();
  cfg.head_epochs = at(c, "head_epochs").as_u64();
  cfg.head_learning_rate = num(at(c, "head_learning_rate"));
  cfg.huber_delta = num(at(c, "huber_delta"));
  cfg.quantile_levels = nums(at(c, "quantile_levels"));
  cfg.graph_strength = num(at(c, "graph_strength"));
  cfg.local_strength = num(at(c, "local_strength"));
  cfg.correlation_floor = num(at(c, "correlation_floor"));
  cfg.shift_zscore = num(at(c, "shift_zscore"));
  cfg.calibrate_intervals = at(c, "calibrate_intervals").as_bool();
  return cfg;
}

// A failed construction or fit is recorded non-fatally, and the model is returned either way so
// later comparisons report the difference.
MarketStructureForecaster fitted_on(const MarketPanelFrame& frame, const MarketStructureConfig& cfg) {
  auto model = new_market_structure_forecaster(cfg);
  EXPECT_TRUE(model.has_value());
  auto fit = fit_market_structure(*model, frame);
  EXPECT_TRUE(fit.has_value()) << fit.error().display();
  return *model;
}

// Every fitted member the model text would carry, as one comparable text.
std::string state_text(const MarketStructureForecaster& m) {
  std::ostringstream out;
  // 17 significant digits print distinct doubles distinctly, so equal text means bitwise-equal
  // values.
  out.precision(17);
  auto list = [&](const char* name, const std::vector<double>& v) {
    out << name << ':';
    for (double x : v) out << x << ',';
    out << '\n';
  };
  auto table = [&](const char* name, const LaneRows& v) {
    for (const auto& r : v) list(name, r);
  };
  for (const auto& id : m.lane_ids) out << id << ';';
  list("pm", m.primary_means);
  list("sm", m.secondary_means);
  list("ps", m.primary_scales);
  list("r", m.primary_interval_radii);
  list("mult", {m.interval_calibration_multiplier});
  list("ss", m.secondary_scales);
  table("wp", m.weekly_primary);
  table("ws", m.weekly_secondary);
  list("pc", m.primary_calendar_weights);
  list("sc", m.secondary_calendar_weights);
  list("mix", m.mix_coefficients);
  list("cpl", m.cross_target_couplings);
  // Float embeddings are widened to double only for printing.
  for (const auto& e : m.neural_embeddings) list("emb", std::vector<double>(e.begin(), e.end()));
  for (const auto& lane : m.relationships) out << market_relationships_json(lane) << '\n';
  if (m.joint_heads) {
    list("ph", m.joint_heads->primary_huber);
    list("sh", m.joint_heads->secondary_huber);
    table("pq", m.joint_heads->primary_quantiles);
    table("sq", m.joint_heads->secondary_quantiles);
  }
  // An absent centroid still prints an empty line, so a centroid that appears or disappears
  // changes the text.
  if (m.expert_shift_calibration)
    for (const auto& c : {m.expert_shift_calibration->market, m.expert_shift_calibration->local_or_mix,
                          m.expert_shift_calibration->no_shift})
      c ? list("centroid", {(*c)[0], (*c)[1], (*c)[2]}) : list("centroid", {});
  return out.str();
}

// Exact equality per element; a size mismatch stops before any out-of-range index is read.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << what << " [" << i << "]";
}
void expect_same(const LaneRows& got, const LaneRows& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) expect_same(got[i], want[i], what);
}
void expect_close(double got, double want, const char* what) {
  // The tolerance is relative to want, so a want of 0 demands an exact 0.
  EXPECT_LE(std::abs(got - want), 1e-15 * std::abs(want)) << what << ": " << got << " vs " << want;
}

TEST(MarketFit, MatchesThePythonReference) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  const auto cfg = fixture_config(at(doc, "config"));
  const auto m = fitted_on(frame, cfg);
  const auto& want = at(doc, "fitted");
  expect_same(m.primary_means, nums(at(want, "primary_means")), "primary_means");
  expect_same(m.secondary_means, nums(at(want, "secondary_means")), "secondary_means");
  expect_same(m.primary_scales, nums(at(want, "primary_scales")), "primary_scales");
  expect_same(m.primary_interval_radii, nums(at(want, "primary_interval_radii")), "radii");
  EXPECT_EQ(m.interval_calibration_multiplier, num(at(want, "interval_calibration_multiplier")));
  EXPECT_GT(m.interval_calibration_multiplier, 1.0);  // the refits did run
  expect_same(m.secondary_scales, nums(at(want, "secondary_scales")), "secondary_scales");
  expect_same(m.weekly_primary, rows(at(want, "weekly_primary")), "weekly_primary");
  expect_same(m.weekly_secondary, rows(at(want, "weekly_secondary")), "weekly_secondary");
  expect_same(m.primary_calendar_weights, nums(at(want, "primary_calendar_weights")), "primary calendar");
  expect_same(m.secondary_calendar_weights, nums(at(want, "secondary_calendar_weights")), "secondary calendar");
  expect_same(m.mix_coefficients, nums(at(want, "mix_coefficients")), "mix");
  expect_same(m.cross_target_couplings, nums(at(want, "cross_target_couplings")), "couplings");
  expect_same(*m.last_mix, nums(at(want, "last_mix")), "last_mix");
  // The fixture config produces no embeddings; the thread test sets neural_epochs to get them.
  EXPECT_TRUE(m.neural_embeddings.empty());

  // Relationships: the reference writes Python dicts in record order.
  const auto& rels = at(want, "relationships").as_array();
  ASSERT_EQ(m.relationships.size(), rels.size());
  for (std::size_t l = 0; l < rels.size(); ++l) {
    ASSERT_EQ(m.relationships[l].size(), rels[l].as_array().size());
    for (std::size_t k = 0; k < rels[l].as_array().size(); ++k) {
      const auto& r = rels[l].as_array()[k];
      const auto& got = m.relationships[l][k];
      EXPECT_EQ(got.target_lane_id, at(r, "target_lane_id").as_string());
      EXPECT_EQ(got.weight, num(at(r, "weight")));
      expect_same(got.periodic_weights, nums(at(r, "periodic_weights")), "periodic_weights");
      // Kinds are compared by finding the fixture's compact JSON text inside the serialised
      // relationship.
      EXPECT_EQ(market_relationships_json({got}).find(at(r, "kinds").to_compact()) != std::string::npos, true);
    }
  }
  const auto& heads = at(want, "joint_heads");
  ASSERT_TRUE(m.joint_heads.has_value());
  expect_same(m.joint_heads->primary_huber, nums(at(heads, "primary_huber")), "primary_huber");
  expect_same(m.joint_heads->secondary_huber, nums(at(heads, "secondary_huber")), "secondary_huber");
  expect_same(m.joint_heads->primary_quantiles, rows(at(heads, "primary_quantiles")), "primary_quantiles");
  expect_same(m.joint_heads->secondary_quantiles, rows(at(heads, "secondary_quantiles")), "secondary_quantiles");
  const auto& shift = at(want, "expert_shift_calibration");
  ASSERT_TRUE(m.expert_shift_calibration.has_value());
  const auto& cal = *m.expert_shift_calibration;
  ASSERT_TRUE(cal.market && cal.local_or_mix);
  EXPECT_FALSE(cal.no_shift);  // one usable label only
  expect_same({(*cal.market)[0], (*cal.market)[1], (*cal.market)[2]}, nums(at(shift, "market")), "market");
  expect_same({(*cal.local_or_mix)[0], (*cal.local_or_mix)[1], (*cal.local_or_mix)[2]},
              nums(at(shift, "local_or_mix")), "local_or_mix");

  // The recursion, step by step and lanes in order; exp within 1e-15.
  const auto future = rows(at(doc, "future_calendar"));
  // The horizon is the number of future calendar rows, so each calendar row feeds one step.
  auto got = predict_market_rows(m, future.size(), future);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto& want_rows = at(doc, "rows").as_array();
  ASSERT_EQ(got->size(), want_rows.size());
  for (std::size_t i = 0; i < want_rows.size(); ++i) {
    const auto& w = want_rows[i];
    const auto& g = (*got)[i];
    EXPECT_EQ(g.lane_id, at(w, "lane_id").as_string());
    EXPECT_EQ(g.timestamp, integer(at(w, "timestamp")));
    EXPECT_EQ(g.horizon, at(w, "horizon").as_u64());
    expect_close(g.primary, num(at(w, "primary")), "primary");
    expect_close(g.primary_lower, num(at(w, "primary_lower")), "primary_lower");
    expect_close(g.primary_upper, num(at(w, "primary_upper")), "primary_upper");
    expect_close(g.secondary, num(at(w, "secondary")), "secondary");
  }
}

TEST(MarketFit, SameStateOnOneThreadAndAllThreads) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  auto cfg = fixture_config(at(doc, "config"));
  cfg.neural_epochs = 3;  // the graph kernel too
  const auto all = fitted_on(frame, cfg);
  common::ThreadPool one(1);
  // The same fit inside a one-thread pool; identical state text shows the thread count changes no
  // value.
  const auto single = one.run([&] { return fitted_on(frame, cfg); });
  ASSERT_EQ(all.neural_embeddings.size(), 3u);
  // One embedding per lane, each neural_hidden_dim wide.
  EXPECT_EQ(all.neural_embeddings.front().size(), cfg.neural_hidden_dim);
  EXPECT_EQ(state_text(single), state_text(all));
}

TEST(MarketFit, FailedOrInterruptedFitChangesNothing) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  auto cfg = fixture_config(at(doc, "config"));
  auto model = fitted_on(frame, cfg);
  // The state text of the good fit, compared after each failed attempt.
  const std::string before = state_text(model);

  // Observed only at alternate steps: the heads have no one-step target,
  // after every earlier stage has run.
  auto alternate = frame;
  alternate.expert_labels.clear();
  // For lanes 0 to 2, cells where t + l is odd become NaN, so no lane is observed at two
  // consecutive steps.
  for (std::size_t t = 0; t < alternate.primary.rows(); ++t)
    for (std::size_t l = 0; l < 3; ++l)
      if ((t + l) % 2 == 1) alternate.primary[t][l] = kNaN;
  auto r = fit_market_structure(model, alternate);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "invalid graph temporal frame: market joint heads require at least one observed one-step training target");
  EXPECT_EQ(state_text(model), before);

  // A hook that always reports an interrupt; it is cleared straight after, so later fits are not
  // stopped.
  common::set_interrupt_hook([]() noexcept { return true; });
  r = fit_market_structure(model, frame);
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Interrupted);
  EXPECT_EQ(state_text(model), before);

  // A frame failure comes first and touches nothing either.
  auto bad = frame;
  // Horizon 0 fails the frame check, before any stage could write to the model.
  bad.horizon = 0;
  r = fit_market_structure(model, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "market frame requires lanes and more rows than a positive horizon");
  EXPECT_EQ(state_text(model), before);
}

TEST(MarketFit, CalibrationCutsAndFallbacks) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  auto cfg = fixture_config(at(doc, "config"));
  // Too short for a refit: T = 3 gives w = 1 and 3 <= 2w + 1.
  auto tiny = frame;
  tiny.timestamps.resize(3);
  // Keeps the first three rows of each table by copying the leading 3 * columns values of the
  // row-major block.
  for (MarketTable* table : {&tiny.primary, &tiny.secondary, &tiny.calendar}) {
    *table = MarketTable(3, table->columns(), std::vector<double>(table->data(), table->data() + 3 * table->columns()));
  }
  // The mix block is truncated the same way, so every table agrees on three steps.
  tiny.mix->time_count = 3;
  tiny.mix->values.resize(3 * tiny.mix->node_count * tiny.mix->feature_count);
  tiny.expert_labels.clear();
  tiny.horizon = 1;
  EXPECT_EQ(*calibrate_interval_multiplier(tiny, cfg), 1.0);
  // Held-back primaries all missing: no score, multiplier 1.
  auto blind = frame;
  // Blanks every primary row from step 12 to the end.
  for (std::size_t t = 12; t < blind.primary.rows(); ++t) std::ranges::fill(blind.primary[t], kNaN);
  blind.expert_labels.clear();
  EXPECT_EQ(*calibrate_interval_multiplier(blind, cfg), 1.0);
  // With calibration off nothing is refitted.
  cfg.calibrate_intervals = false;
  // With calibration off, the multiplier stays at 1 even on the full fixture.
  EXPECT_EQ(fitted_on(frame, cfg).interval_calibration_multiplier, 1.0);
}

TEST(MarketHeads, OneSampleAndTheFirstUpdate) {
  MarketPanelFrame frame;
  frame.lane_ids = {"a"};
  frame.timestamps = {0, 1};
  // Two steps and zero calendar columns, so the samples carry no calendar features.
  frame.calendar = MarketTable(2, 0, {});
  MarketStructureForecaster m;
  m.primary_history = {{1.0}, {1.5}};
  m.primary_observed = {{true}, {true}};
  m.secondary_history = {{0.0}, {0.5}};
  m.primary_means = {1.0};
  m.secondary_means = {0.0};
  m.weekly_primary = m.weekly_secondary = LaneRows(7, {0.0});
  m.cross_target_couplings = {0.0};
  // One lane with no relationships.
  m.relationships = {{}};
  MarketStructureConfig cfg;
  cfg.head_epochs = 1;
  cfg.head_learning_rate = 0.1;
  cfg.quantile_levels = {0.5};
  // Two steps yield exactly one one-step sample.
  const auto samples = build_head_samples(frame, m, cfg);
  ASSERT_EQ(samples.count(), 1u);
  EXPECT_EQ(samples.width, 6u);  // no calendar column, no embedding
  EXPECT_EQ(samples.primary_targets[0], 0.5);
  auto heads = train_joint_market_heads(frame, m, cfg);
  ASSERT_TRUE(heads.has_value());
  // A zero weight counts as positive: w = -eta (g x + 1e-5), g = -0.5 for
  // the Huber head (clamped p - r) and -tau for the pinball head (p <= r).
  const double moved = 0.0 - 0.1 * (-0.5 * 1.0 + 1e-5), shrunk = 0.0 - 0.1 * (-0.5 * 0.0 + 1e-5);
  // With eta 0.1, moved = -0.1 * (-0.5 + 1e-5) = 0.049999 for the weight fed by 1.0, and shrunk =
  // -0.1 * 1e-5 = -1e-6 for the five weights fed by 0.
  const std::vector<double> want{moved, shrunk, shrunk, shrunk, shrunk, shrunk};
  EXPECT_EQ(heads->primary_huber, want);
  EXPECT_EQ(heads->secondary_huber, want);
  EXPECT_EQ(heads->primary_quantiles, LaneRows{want});
  // Observed only at alternate steps: no sample at all.
  m.primary_observed = {{true}, {false}};
  EXPECT_EQ(train_joint_market_heads(frame, m, cfg).error().message,
            "market joint heads require at least one observed one-step training target");
}

TEST(MarketShiftCalibration, CentroidsNeedTwoModesOfTwoLabels) {
  const auto doc = fixture();
  auto frame = fixture_frame(at(doc, "frame"));
  auto cfg = fixture_config(at(doc, "config"));
  cfg.calibrate_intervals = false;
  const auto m = fitted_on(frame, cfg);
  // Builds a label for a lane, timestamp and mode with a fixed text field.
  auto label = [](const char* lane, std::int64_t t, ShiftMode mode) { return ExpertEventLabel{lane, t, mode, "v"}; };
  // Two market labels and one no_shift label: one centroid only.
  frame.expert_labels = {label("A-B", 0, ShiftMode::market), label("A-C", 3, ShiftMode::market),
                         label("B-A", 3, ShiftMode::no_shift)};
  EXPECT_FALSE(calibrate_expert_shifts(cfg.graph_strength, frame, m).has_value());
  // B-A is unobserved at step 2 (timestamp -1): that label adds nothing.
  frame.expert_labels.push_back(label("B-A", -1, ShiftMode::no_shift));
  EXPECT_FALSE(calibrate_expert_shifts(cfg.graph_strength, frame, m).has_value());
  // A second usable no_shift label gives that mode two labels, so market and no_shift centroids
  // exist while local_or_mix, which has no labels, stays empty.
  frame.expert_labels.push_back(label("A-B", -2, ShiftMode::no_shift));
  const auto cal = calibrate_expert_shifts(cfg.graph_strength, frame, m);
  ASSERT_TRUE(cal.has_value());
  EXPECT_TRUE(cal->market && cal->no_shift);
  EXPECT_FALSE(cal->local_or_mix);
  frame.expert_labels.clear();
  // Without labels there is no calibration at all.
  EXPECT_FALSE(calibrate_expert_shifts(cfg.graph_strength, frame, m).has_value());
}

TEST(MarketGraphKernel, FeaturesEdgesAndErrors) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  const std::vector<double> pm{1.0, 2.0, 3.0}, sm{0.5, 0.5, 0.5};
  // No relationship: the six standardised features (a flat column is 0).
  auto plain = fit_market_graph_kernel(frame, pm, sm, {{}, {}, {}}, 4, 2, "cpu");
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)[0].size(), 6u);
  // Every secondary mean is 0.5, so that column is flat and standardises to 0.
  EXPECT_EQ((*plain)[0][5], 0.0f);
  const double sd = std::sqrt(2.0 / 3.0);
  // The primary means 1, 2, 3 have population spread sqrt(2/3), so lane 2 gives (3 - 2) / sd in
  // column 4.
  EXPECT_EQ((*plain)[2][4], static_cast<float>(1.0 / sd));
  // One lane: every feature standardises to 0.
  auto one = frame;
  one.lane_ids.resize(1);
  one.coordinates.resize(1);
  EXPECT_EQ(*fit_market_graph_kernel(one, {1.0}, {2.0}, {{}}, 4, 2, "cpu"),
            LaneEmbeddings(1, std::vector<float>(6, 0.0f)));
  // Lane 0 has one relationship with weight 1; the other lanes have none.
  const std::vector<std::vector<MarketRelationship>> rels{{{"A-B", "B-A", 1.0, {}, {}}}, {}, {}};
  auto trained = fit_market_graph_kernel(frame, pm, sm, rels, 4, 2, "cpu");
  ASSERT_TRUE(trained.has_value());
  EXPECT_EQ((*trained)[1].size(), 4u);
  // A second identical fit must give identical embeddings.
  EXPECT_EQ(*trained, *fit_market_graph_kernel(frame, pm, sm, rels, 4, 2, "cpu"));
  auto bad = fit_market_graph_kernel(frame, pm, sm, rels, 4, 2, "nonsense");
  ASSERT_FALSE(bad.has_value());
  // rfind(..., 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(bad.error().message.rfind("invalid market graph backend: ", 0), 0u) << bad.error().message;
}

// The lane means are 32-bit features: means that differ only below float
// resolution are one level, so their standardised column is flat (0), not
// the 1e-9 differences blown up by the 1e-6 spread floor.
TEST(MarketGraphKernel, MeansAreNarrowedToFloatBeforeStandardising) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  // Offsets of 1e-9 and 2e-10 are far below float resolution near 1.0 and 0.1, so each set of
  // means narrows to a single float value.
  const std::vector<double> pm{1.0 + 1e-9, 1.0, 1.0 - 1e-9}, sm{0.1, 0.1 + 2e-10, 0.1 - 2e-10};
  const auto features = market_lane_features(frame, pm, sm);
  ASSERT_EQ(features.size(), 3u);
  for (const auto& lane : features) {
    EXPECT_EQ(lane[4], 0.0f);
    EXPECT_EQ(lane[5], 0.0f);
  }
}

TEST(MarketPrediction, ChecksInOrder) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  auto cfg = fixture_config(at(doc, "config"));
  cfg.calibrate_intervals = false;
  const auto m = fitted_on(frame, cfg);
  // Two calendar rows with one feature each, matching the fitted calendar width.
  const LaneRows cal{{0.0}, {1.0}};
  struct Case {
    const char* name;
    std::uint64_t horizon;
    std::optional<LaneRows> calendar;
    std::string message;  // empty: NotFit
  };
  // The order is horizon, row limit, calendar length, width and finiteness, and finally presence.
  const std::vector<Case> cases{
      {"horizon 0", 0, cal, "forecast horizon must be positive"},
      {"too many rows", kMaxMarketForecastRows, cal, "forecast of 3 lanes x 10000000 steps exceeds the limit of 10000000 rows"},
      {"short calendar", 3, cal, "future calendar must provide finite features for every forecast step"},
      {"wide row", 1, LaneRows{{0.0, 1.0}}, "future calendar must provide finite features for every forecast step"},
      {"NaN value", 2, LaneRows{{0.0}, {kNaN}}, "future calendar must provide finite features for every forecast step"},
      {"missing calendar", 1, std::nullopt, "future calendar is required because calendar features were fitted"},
  };
  for (const auto& c : cases) {
    auto r = predict_market_rows(m, c.horizon, c.calendar);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // Rows past the horizon are not read.
  EXPECT_TRUE(predict_market_rows(m, 1, LaneRows{{1.0}, {kNaN}}).has_value());
  // A default forecaster reports NotFit rather than a frame message.
  EXPECT_EQ(predict_market_rows(MarketStructureForecaster{}, 1, cal).error().kind, GraphForecastError::Kind::NotFit);
  auto unknown = m;
  unknown.config.backend = "nonsense";
  // The head backend name is checked at prediction time, not only at fit time.
  EXPECT_EQ(predict_market_rows(unknown, 1, cal).error().message.rfind("invalid market head backend: ", 0), 0u);
  // A hand-edited state whose lists disagree is refused, not indexed.
  auto edited = m;
  edited.primary_interval_radii.pop_back();
  // Radii one shorter than the lanes must be refused instead of indexed.
  EXPECT_FALSE(predict_market_rows(edited, 1, cal).has_value());
}

TEST(MarketPrediction, OrderBoundsAndFloors) {
  const auto doc = fixture();
  const auto frame = fixture_frame(at(doc, "frame"));
  auto cfg = fixture_config(at(doc, "config"));
  cfg.calibrate_intervals = false;
  auto m = fitted_on(frame, cfg);
  const LaneRows cal{{0.0}, {1.0}, {0.0}};
  // Three steps of three lanes, step-major: row i is lane i % 3 at step i / 3 + 1, with timestamp
  // last + step.
  auto rows = *predict_market_rows(m, 3, cal);
  ASSERT_EQ(rows.size(), 9u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].lane_id, frame.lane_ids[i % 3]);
    EXPECT_EQ(rows[i].horizon, i / 3 + 1);
    EXPECT_EQ(rows[i].timestamp, frame.timestamps.back() + static_cast<std::int64_t>(i / 3 + 1));
    EXPECT_LE(rows[i].primary_lower, rows[i].primary);
    EXPECT_GE(rows[i].primary_upper, rows[i].primary);
    EXPECT_GE(rows[i].secondary, 0.0);
  }
  // Levels [0.2, 0.5, 0.8]: no head is at most 0.1 or at least 0.9, so the
  // bounds are P -/+ r even with heads.
  auto inner = cfg;
  inner.quantile_levels = {0.2, 0.5, 0.8};
  const auto mid = fitted_on(frame, inner);
  const auto mid_rows = *predict_market_rows(mid, 3, cal);
  for (std::size_t i = 0; i < mid_rows.size(); ++i) {
    const double r = mid.primary_interval_radii[i % 3];
    // In log space, the upper bound sits exactly one radius above the point forecast.
    EXPECT_NEAR(std::log(mid_rows[i].primary_upper) - std::log(mid_rows[i].primary), r, 1e-12);
    EXPECT_NEAR(std::log(mid_rows[i].primary) - std::log(mid_rows[i].primary_lower), r, 1e-12);
  }
  // Without heads the interval is symmetric in log space.
  m.joint_heads.reset();
  const auto symmetric = *predict_market_rows(m, 3, cal);
  for (const auto& r : symmetric)
    EXPECT_NEAR(std::log(r.primary_lower) + std::log(r.primary_upper), 2.0 * std::log(r.primary), 1e-12);
  // A very low secondary level floors at 0.
  for (auto& row : m.weekly_secondary) row.assign(3, -50.0);
  const auto floored = *predict_market_rows(m, 1, cal);
  for (const auto& r : floored) EXPECT_EQ(r.secondary, 0.0);
}

TEST(MarketPrediction, DenseHeadAssemblyMatchesTheDoublePath) {
  // Weights for the primary Huber, secondary Huber and two primary quantile heads; there are no
  // secondary quantile heads.
  JointMarketHeads heads{{0.5, -1.0, 0.25}, {1.5, 0.0, -0.5}, {{0.1, 0.2, 0.3}, {-0.3, 0.2, 0.1}}, {}};
  const std::vector<std::vector<double>> features{{1.0, 2.0, -3.0}, {1.0, 0.25, 0.5}};
  // Features are narrowed to a float block, hence the 1e-6 tolerance against the double path.
  auto narrow = accelerator::row_block<float>(std::span<const std::vector<double>>(features));
  auto cpu = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
  auto out = dense_head_outputs(*cpu, narrow.view(), heads);
  ASSERT_TRUE(out.has_value());
  for (std::size_t l = 0; l < features.size(); ++l) {
    // Expected column order: primary Huber, secondary Huber, then each primary quantile head.
    const std::vector<std::vector<double>> cols{heads.primary_huber, heads.secondary_huber, heads.primary_quantiles[0],
                                                heads.primary_quantiles[1]};
    ASSERT_EQ((*out)[l].size(), cols.size());
    for (std::size_t j = 0; j < cols.size(); ++j)
      EXPECT_NEAR((*out)[l][j], head_output(cols[j], features[l]), 1e-6);
  }
  // One NaN feature in lane 1 makes the whole dispatch fail with a prefixed message.
  narrow(1, 2) = std::numeric_limits<float>::quiet_NaN();
  auto bad = dense_head_outputs(*cpu, narrow.view(), heads);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "market head dispatch failed: dense layer inputs must be finite and rectangular");
}

}  // namespace
}  // namespace market_fit_test
}  // namespace ostrel::graph_st
