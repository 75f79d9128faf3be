/*
 * Checks the report functions of the paper graph transformer: architecture component lists, NotFit
 * refusals, the parameter inventory with per-segment hashes, memory telemetry, edge diagnostics,
 * historical one-step fits and conformal intervals. Most tests start from `paper_model` and
 * `state_of` in the shared test utilities. `two_node_report_model` swaps in a 2-node state and a
 * graph chosen by the test, so edge-level numbers can be worked by hand. Several tests corrupt a
 * stored model and require an InvalidFrame refusal naming the bad member, rather than an
 * out-of-bounds read.
 */
#include "graph_st/transformer/reports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/predict.hpp"
#include "train_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using namespace train_testing;

// A named predicate, so EXPECT_PRED2 prints both the text and the part sought when it fails.
bool report_text_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
using Profile = GraphTransformerProfile;
using Rows = std::vector<std::vector<double>>;
using Kind = GraphForecastError::Kind;

// Two nodes with the given graph, owner mask and lookback-4 history.
PaperGraphTransformerForecaster two_node_report_model(CsrAdjacency adjacency, std::vector<bool> mask) {
  // Keeps the gated profile's config but replaces the state, history, graph and mask with 2-node
  // versions. Six history rows of width 2 give at least one lookback-4 window.
  PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, false);
  Sizes sizes;
  sizes.nodes = 2;
  sizes.horizons = 3;
  sizes.context = 4;
  f.trainable_state = state_of(sizes);
  f.node_ids = {"a", "b"};
  f.history = rows_of(6, 2);
  f.adjacency = std::move(adjacency);
  f.owner_mask = std::move(mask);
  return f;
}

// Each case fixes how many components the report lists, its last name and the graphon expert
// count. Only long_short_fusion gains a component (13 to 14) on a non-cpu backend. The gated
// profile lists 3 whatever the backend.
TEST(GraphTransformerReports, ArchitectureComponentsByProfileAndBackend) {
  struct Case {
    Profile profile;
    ComputeBackendSelection backend;
    std::size_t count;
    const char* last;
    std::uint64_t experts;
  };
  const ComputeBackendSelection webgpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
  const Case cases[] = {
      {Profile::heterogeneous_mo_e, cpu_selection(), 6, "moe_load_balancing_loss", 0},
      {Profile::efficient_high_order, cpu_selection(), 4, "recursive_pointwise_high_order_interaction", 0},
      {Profile::long_short_fusion, cpu_selection(), 13, "all_origin_thirty_two_window_supervision", 0},
      {Profile::long_short_fusion, metal_selection(), 14, "metal_full_graph_training_and_inference", 0},
      {Profile::long_short_fusion, webgpu, 14, "webgpu_accelerated_graph_training_and_inference", 0},
      {Profile::gated_graph_temporal, webgpu, 3, "gru_reset_update_gates", 0},
      {Profile::spatial_shift_graphon_mo_e, cpu_selection(), 7, "graphon_mixture_forecast_head", 4},
  };
  for (const Case& c : cases) {
    PaperGraphTransformerForecaster f = paper_model(c.profile, false);
    f.config.backend = c.backend;
    const GraphTransformerProfileReport r = paper_transformer_architecture(f);
    ASSERT_EQ(r.components.size(), c.count) << static_cast<int>(c.profile);
    EXPECT_EQ(r.components.back(), c.last);
    EXPECT_EQ(r.graphon_expert_count, c.experts);
    EXPECT_TRUE(r.direct_multi_horizon);
    EXPECT_TRUE(r.trainable_forecast_head);
  }
  // A default forecaster with no trainable state still reports its components, but with
  // `trainable_forecast_head` false. The JSON keeps a fixed key order with no spaces.
  PaperGraphTransformerForecaster unfitted;
  unfitted.config.profile = Profile::gated_graph_temporal;
  EXPECT_EQ(architecture_report_to_json(paper_transformer_architecture(unfitted)),
            "{\"profile\":\"gated_graph_temporal\",\"components\":[\"normalized_graph_convolution\","
            "\"causal_temporal_attention\",\"gru_reset_update_gates\"],\"graphon_expert_count\":0,"
            "\"direct_multi_horizon\":true,\"trainable_forecast_head\":false}");
}

// With the state reset, every report and the conformal intervals refuse with NotFit.
TEST(GraphTransformerReports, UnfittedModelsAreNotFit) {
  PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, false);
  f.trainable_state.reset();
  EXPECT_EQ(paper_transformer_historical_fits(f).error().kind, Kind::NotFit);
  EXPECT_EQ(paper_transformer_edge_diagnostics(f).error().kind, Kind::NotFit);
  EXPECT_EQ(paper_transformer_memory_telemetry(f).error().kind, Kind::NotFit);
  EXPECT_EQ(paper_transformer_parameter_inventory(f).error().kind, Kind::NotFit);
  const Rows one = {{1.0, 2.0, 3.0}};
  EXPECT_EQ(predict_conformal_intervals(f, 1, std::vector<Rows>{one}, std::vector<Rows>{one}, 0.1).error().kind,
            Kind::NotFit);
  // Edge diagnostics and historical fits need the graph too; telemetry does not.
  PaperGraphTransformerForecaster no_graph = paper_model(Profile::gated_graph_temporal, false);
  // Without a graph only memory telemetry still succeeds.
  no_graph.adjacency.reset();
  EXPECT_EQ(paper_transformer_edge_diagnostics(no_graph).error().kind, Kind::NotFit);
  EXPECT_EQ(paper_transformer_historical_fits(no_graph).error().kind, Kind::NotFit);
  EXPECT_TRUE(paper_transformer_memory_telemetry(no_graph));
}

TEST(GraphTransformerReports, InventoryOfTheSmallestLayout) {
  PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, false);
  // These sizes give 446 parameters, the sum of the expected row sizes below.
  f.trainable_state = state_of(Sizes{1, 1, 1, 24, 1, 1, 1, 1, 1});
  // All zeros make each row's hash the hash of a zero vector of that row's length, computed
  // independently below.
  std::fill(f.trainable_state->parameters.begin(), f.trainable_state->parameters.end(), 0.0);
  auto rows = paper_transformer_parameter_inventory(f);
  ASSERT_TRUE(rows) << rows.error().display();
  // Rows come shared first, then local. That is not memory order: local_0 sits at [10, 14),
  // between input_time and attention.
  const std::pair<const char*, std::uint64_t> expected[] = {
      {"input_time", 10},      {"attention", 48}, {"routing_temporal", 184}, {"periodic_fusion", 25},
      {"decoder", 112},        {"local_0", 4},    {"local_1", 2},            {"local_2", 60},
      {"local_3", 1}};
  ASSERT_EQ(rows->size(), std::size(expected));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const ParameterInventoryRow& r = (*rows)[i];
    // The first five rows are shared. The local rows are the ones marked as depending on the node
    // count.
    const bool shared = i < 5;
    EXPECT_EQ(r.name, expected[i].first);
    EXPECT_EQ(r.shape, std::vector<std::uint64_t>{expected[i].second});
    // Each parameter is a double of 8 bytes. For attention that is 48 x 8 = 384, as checked just
    // below.
    EXPECT_EQ(r.byte_size, 8 * expected[i].second);
    EXPECT_EQ(r.ownership, shared ? "shared" : "local");
    EXPECT_EQ(r.optimizer_ownership, r.ownership);
    EXPECT_EQ(r.node_count_dependent, !shared);
    EXPECT_EQ(r.hash, parameter_hash_hex(parameter_values_hash(std::vector<double>(expected[i].second, 0.0))));
  }
  EXPECT_EQ((*rows)[1].byte_size, 384u);

  // Changing one value changes that row's hash only.
  PaperGraphTransformerForecaster edited = f;
  // Index 15 falls inside attention, so only row 1's hash may differ.
  edited.trainable_state->parameters[15] = 1.0;  // attention is [14, 62)
  auto after = paper_transformer_parameter_inventory(edited);
  ASSERT_TRUE(after);
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*after)[i].hash == (*rows)[i].hash, i != 1) << i;
  EXPECT_PRED2(report_text_has, parameter_inventory_to_json(*rows),
              ("[{\"name\":\"input_time\",\"shape\":[10],\"byte_size\":80,\"ownership\":"
                                    "\"shared\",\"optimizer_ownership\":\"shared\",\"hash\":\""));

  // A vector shorter than its layout is refused at the segment it cuts.
  edited.trainable_state->parameters.resize(440);  // of 446
  auto short_params = paper_transformer_parameter_inventory(edited);
  ASSERT_FALSE(short_params);
  EXPECT_EQ(short_params.error().display(),
            "invalid graph temporal frame: shared LSTTN parameter segment decoder is node-count-dependent or out of "
            "bounds");
}

// A bare integer hash is printed as 16 lowercase hex digits, zero-padded on the left.
TEST(GraphTransformerReports, InventoryHashIsCPythonsHashOfTheBitPatterns) {
  // hash(b"\0" * 32) and hash(struct.pack("<3d", 1.5, -2.0, 0.25)) with PYTHONHASHSEED=0.
  EXPECT_EQ(parameter_hash_hex(parameter_values_hash(std::vector<double>(4, 0.0))), "b85bed2614339b3d");
  EXPECT_EQ(parameter_hash_hex(parameter_values_hash(std::vector<double>{1.5, -2.0, 0.25})), "1095e604fc917739");
  EXPECT_EQ(parameter_hash_hex(0x1f), "000000000000001f");
}

TEST(GraphTransformerReports, MemoryTelemetry) {
  // The second argument adds time features, which count toward frame storage below.
  PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, true);
  auto t = paper_transformer_memory_telemetry(f);
  ASSERT_TRUE(t);
  const std::uint64_t p = f.trainable_state->parameters.size();
  // 8 x (24 history + 24 time features + 4 indptr + 3 indices + 3 data).
  EXPECT_EQ(t->frame_storage_bytes, 8u * 58);
  EXPECT_EQ(t->parameter_bytes, 8 * p);
  // Two moments per parameter, hence 16 bytes each, against 8 for the parameter itself.
  EXPECT_EQ(t->optimizer_moment_bytes, 16 * p);
  EXPECT_EQ(t->activation_tape_bytes, 4096u);
  EXPECT_EQ(t->frozen_patch_cache_bytes, 64u);
  EXPECT_EQ(t->graph_diffusion_workspace_bytes, 24u);
  // The prediction buffer is 8 bytes x horizon x nodes, here 3 x 3.
  EXPECT_EQ(t->prediction_buffer_bytes, 8u * 3 * 3);
  EXPECT_EQ(t->total_accounted_bytes, 8u * 58 + 24 * p + 4096 + 64 + 24 + 72);

  f.horizon = 3;
  f.trainable_state->nodes = 5;
  // The node count is read from the trainable state: 8 x 3 x 5 = 120.
  EXPECT_EQ(paper_transformer_memory_telemetry(f)->prediction_buffer_bytes, 120u);
  // The buffer saturates, and so does the total instead of wrapping.
  f.horizon = std::uint64_t{1} << 62;
  auto huge = paper_transformer_memory_telemetry(f);
  EXPECT_EQ(huge->prediction_buffer_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge->total_accounted_bytes, std::numeric_limits<std::uint64_t>::max());
  // Frame storage is unaffected by the horizon and still reads 464.
  EXPECT_EQ(memory_telemetry_to_json(*huge).substr(0, 30), "{\"frame_storage_bytes\":464,\"pa");
}

TEST(GraphTransformerReports, EdgeDiagnostics) {
  // Row 0: edges from 0 (weight -2) and 1 (weight 2); row 1: one edge from 0.
  const CsrAdjacency graph{{0, 2, 3}, {0, 1, 0}, {-2.0, 2.0, 0.5}};
  PaperGraphTransformerForecaster f = two_node_report_model(graph, {true, true});
  auto rows = paper_transformer_edge_diagnostics(f);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  const EdgeDiagnosticRow& first = (*rows)[0];
  EXPECT_EQ(first.source, 0u);
  EXPECT_EQ(first.target, 0u);
  EXPECT_EQ(first.structural_prior, -2.0);
  EXPECT_EQ(first.forward_diffusion, -0.5);
  EXPECT_EQ(first.backward_diffusion, -2.0 / 2.5);  // node 0 is the source of |-2| + |0.5|
  // The second entry's source is node 1, whose only absolute outgoing weight is 2, so 2 / 2 = 1.
  EXPECT_EQ((*rows)[1].backward_diffusion, 1.0);
  // A target with a single incoming edge gets the whole attention. Node 0's two edges share 1
  // between them.
  EXPECT_EQ((*rows)[2].normalized_attention, 1.0);
  EXPECT_NEAR((*rows)[0].normalized_attention + (*rows)[1].normalized_attention, 1.0, 1e-15);
  const auto& s = *f.trainable_state;
  const auto o = graph_transformer_layout_of(s);
  double dot = 0.0;
  // Values 0-9 of segment 20 are dotted with values 10-19 of segment 21, and the result is clamped
  // at zero for the second edge.
  for (int d = 0; d < 10; ++d) dot += s.parameters[o[20] + d] * s.parameters[o[21] + 10 + d];
  EXPECT_EQ((*rows)[1].learned_adaptive_contribution, std::max(0.0, dot));
  std::vector<double> sensitivity(3, 0.0);
  for (std::uint64_t z = 0; z < 3; ++z)
    for (std::uint64_t m = 0; m <= 4; ++m) sensitivity[z] += std::abs(s.parameters[o[30] + z * 5 + m]);
  for (const auto& row : *rows) EXPECT_EQ(row.horizon_sensitivity, sensitivity);

  // Only edges whose target node is owned are kept. With no owned node the JSON is an empty array.
  f.owner_mask = {false, true};
  auto owned = paper_transformer_edge_diagnostics(f);
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ((*owned)[0].target, 1u);
  f.owner_mask = {false, false};
  EXPECT_EQ(edge_diagnostics_to_json(*paper_transformer_edge_diagnostics(f)), "[]");
}

TEST(GraphTransformerReports, StoredModelsThatWouldIndexOutOfBoundsAreRefused) {
  // A valid 2-node graph in which each node feeds the other. Each case below breaks one member.
  const CsrAdjacency graph{{0, 1, 2}, {1, 0}, {1.0, 1.0}};
  struct Case {
    const char* name;
    void (*edit)(PaperGraphTransformerForecaster&);
    const char* member;
  };
  const Case cases[] = {
      {"short owner mask", [](PaperGraphTransformerForecaster& f) { f.owner_mask.pop_back(); }, "owner_mask"},
      {"short parameters", [](PaperGraphTransformerForecaster& f) { f.trainable_state->parameters.resize(50); },
       "parameters"},
      {"column beyond N", [](PaperGraphTransformerForecaster& f) { f.adjacency->indices[1] = 2; }, "indices"},
      {"few row starts", [](PaperGraphTransformerForecaster& f) { f.adjacency->indptr.pop_back(); }, "indptr"},
      {"rows past the entries", [](PaperGraphTransformerForecaster& f) { f.adjacency->indptr[2] = 7; }, "indptr"},
  };
  // Each case starts from an intact model, so exactly one member is broken per case.
  for (const Case& c : cases) {
    PaperGraphTransformerForecaster f = two_node_report_model(graph, {true, true});
    c.edit(f);
    auto r = paper_transformer_edge_diagnostics(f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::InvalidFrame) << c.name;
    // The message must name the broken member, so a stored artifact can be traced to the field
    // that needs repair.
    EXPECT_PRED2(report_text_has, r.error().message, (c.member)) << c.name;
  }
}

TEST(GraphTransformerReports, HistoricalFitsAreOneStepPassesInTimeOrder) {
  for (Profile profile : {Profile::gated_graph_temporal, Profile::long_short_fusion}) {
    // Phases are supplied only for the fusion profile.
    const PaperGraphTransformerForecaster f = paper_model(profile, profile == Profile::long_short_fusion);
    auto fits = paper_transformer_historical_fits(f);
    ASSERT_TRUE(fits) << fits.error().display();
    // `first` is the index of the first fitted row: 4, the lookback. The model's history gives
    // four origins, 4 through 7.
    EXPECT_EQ(fits->first, 4u);
    ASSERT_EQ(fits->second.size(), 4u);
    for (std::size_t m = 0; m < 4; ++m) {
      const std::size_t p = 4 + m;
      std::span<const std::vector<double>> phases;
      if (f.history_time_features) phases = std::span(f.history_time_features->data() + (p - 4), 4);
      // Each fit is the first horizon row of one forward pass over rows [p - 4, p). Non-fusion
      // profiles add the row before the fitted one, and the result is denormalised.
      auto pass = paper_transformer_forward(*f.trainable_state, profile,
                                            std::span(f.history.data() + (p - 4), 4), *f.adjacency, p - 4,
                                            f.config.backend, phases);
      ASSERT_TRUE(pass);
      for (std::size_t i = 0; i < 3; ++i) {
        const double r = (*pass)[0][i];
        const double base = profile == Profile::long_short_fusion ? 0.0 : f.history[p - 1][i];
        EXPECT_EQ(fits->second[m][i], (r + base) * 2.0 + 10.0) << m << " " << i;
      }
    }
  }
  PaperGraphTransformerForecaster short_history = paper_model(Profile::gated_graph_temporal, false);
  // Five rows allow one window. Four allow none, which gives an empty result rather than an error,
  // with `first` still 4.
  short_history.history.resize(5);
  EXPECT_EQ(paper_transformer_historical_fits(short_history)->second.size(), 1u);
  short_history.history.resize(4);
  auto none = paper_transformer_historical_fits(short_history);
  EXPECT_EQ(none->first, 4u);
  EXPECT_TRUE(none->second.empty());
}

// One origin per error: every node of every step of it misses by that error.
struct ConformalCalibration {
  std::vector<Rows> actual, median;
};
// With medians of zero, every node at every step has an absolute error of exactly e.
ConformalCalibration conformal_origin_errors(const std::vector<double>& errors) {
  ConformalCalibration c;
  for (double e : errors) {
    c.actual.push_back(Rows(2, std::vector<double>(3, e)));
    c.median.push_back(Rows(2, std::vector<double>(3, 0.0)));
  }
  return c;
}

// The radius is the k-th smallest error across all nodes for a step, with k = conformal_rank over
// that count. For example, 10 origins give 30 errors; ceil(31 x 0.5) = 16 picks 6, which covers 18
// of 30, i.e. 0.6.
TEST(GraphTransformerReports, ConformalRadiusAndCoverage) {
  const PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, false);
  auto forecast = predict_paper_transformer(f, 2);
  ASSERT_TRUE(forecast);
  struct Case {
    std::vector<double> errors;
    double alpha;
    double radius;
    double coverage;
  };
  const Case cases[] = {
      {{0.75}, 0.1, 0.75, 1.0},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.1, 10.0, 1.0},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.5, 6.0, 0.6},
      {{2, 1, 2, 2}, 0.7, 2.0, 1.0},
  };
  for (const Case& c : cases) {
    const ConformalCalibration cal = conformal_origin_errors(c.errors);
    auto r = predict_conformal_intervals(f, 2, cal.actual, cal.median, c.alpha);
    ASSERT_TRUE(r) << r.error().display();
    const std::uint64_t count = 3 * c.errors.size();  // three nodes share each error
    for (std::size_t s = 0; s < 2; ++s) {
      EXPECT_EQ(r->radius_by_horizon[s], c.radius);
      EXPECT_EQ(r->calibration_count_by_horizon[s], count);
      EXPECT_EQ(r->calibration_coverage_by_horizon[s], c.coverage);
    }
    // The median is the ordinary point forecast, and each interval is that forecast plus or minus
    // the step's radius.
    EXPECT_EQ(r->median, *forecast);
    for (std::size_t s = 0; s < 2; ++s)
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->lower[s][i], (*forecast)[s][i] - c.radius);
        EXPECT_EQ(r->upper[s][i], (*forecast)[s][i] + c.radius);
      }
  }
  // Ranks of the examples with n errors, and the clamps.
  EXPECT_EQ(conformal_rank(1, 0.1), 1u);
  EXPECT_EQ(conformal_rank(10, 0.1), 10u);
  EXPECT_EQ(conformal_rank(10, 0.5), 6u);
  EXPECT_EQ(conformal_rank(4, 0.7), 2u);
  EXPECT_EQ(conformal_rank(10, 0.999), 1u);
  EXPECT_EQ(conformal_rank(10, std::nan("")), 1u);
  auto half = predict_conformal_intervals(
      paper_model(Profile::gated_graph_temporal, false), 1,
      std::vector<Rows>{{{1, 0, 0}}, {{2, 0, 0}}, {{3, 0, 0}}, {{4, 0, 0}}, {{5, 0, 0}}},
      std::vector<Rows>(5, Rows{{0, 0, 0}}), 0.5);
  ASSERT_TRUE(half);
  // errors 0 x10, 1..5: k = ceil(16 x 0.5) = 8, radius 0, 10 of 15 covered.
  EXPECT_EQ(half->radius_by_horizon[0], 0.0);
  EXPECT_EQ(half->calibration_coverage_by_horizon[0], 10.0 / 15.0);
}

// Refusals come in this order: alpha and the origin counts, then shape, then finite values,
// checked origin by origin. The horizon is checked on its own.
TEST(GraphTransformerReports, ConformalRefusals) {
  const PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, false);
  const Rows ok = {{0, 0, 0}, {0, 0, 0}};
  const std::string arrays =
      "invalid graph temporal frame: conformal calibration requires matching non-empty held-out actual and median "
      "arrays with alpha in (0, 1)";
  const std::string shape = "invalid graph temporal frame: calibration arrays must have shape [origins, "
                            "forecast_horizon, nodes]";
  const std::string finite = "invalid graph temporal frame: calibration actual and median values must be finite";
  struct Case {
    const char* name;
    std::vector<Rows> actual, median;
    double alpha;
    std::string expected;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"alpha 0", {ok}, {ok}, 0.0, arrays},
      {"alpha 1", {ok}, {ok}, 1.0, arrays},
      {"alpha NaN", {ok}, {ok}, nan, arrays},
      {"no origins", {}, {}, 0.1, arrays},
      {"one median fewer", {ok, ok}, {ok}, 0.1, arrays},
      {"horizon + 1 steps", {Rows{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {ok}, 0.1, shape},
      {"short row", {Rows{{0, 0, 0}, {0, 0}}}, {ok}, 0.1, shape},
      {"NaN value", {Rows{{0, nan, 0}, {0, 0, 0}}}, {ok}, 0.1, finite},
      // The first offending origin decides: a later bad shape loses to an earlier NaN.
      {"NaN before shape", {Rows{{0, 0, 0}, {0, 0, 0}}, Rows{{0}}}, {Rows{{nan, 0, 0}, {0, 0, 0}}, ok}, 0.1, finite},
  };
  for (const Case& c : cases) {
    auto r = predict_conformal_intervals(f, 2, c.actual, c.median, c.alpha);
    // A case that wrongly succeeds shows up as an empty string against the expected message.
    EXPECT_EQ(r ? std::string() : r.error().display(), c.expected) << c.name;
  }
  EXPECT_EQ(predict_conformal_intervals(f, 0, std::vector<Rows>{ok}, std::vector<Rows>{ok}, 0.1).error().display(),
            "invalid graph temporal frame: prediction horizon must be positive");
}

}  // namespace
}  // namespace ostrel::graph_st
