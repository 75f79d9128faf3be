// The graph neural operator: its checks in order, the field step's edge
// cases, the compute-service route against the host route, the JSON form
// and the synthetic benchmark's fixed values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "neural/operator/graph_operator.hpp"

namespace ostrel::neural {
namespace {

using FieldRows = std::vector<std::vector<double>>;

// Unwraps without checking, so it is only for smoothing and scale values that construction
// accepts. An empty backend choice gives the cpu backend.
GraphNeuralOperator cpu_operator(double smoothing, double scale = 0.0) {
  return *new_graph_neural_operator(std::nullopt, smoothing, scale);
}

// Returns "ok" on success, so the validation table can put success and failure messages in one
// column.
std::string operator_failure(const FieldRows& field, const FieldRows& coords, const std::vector<OperatorEdge>& edges,
                             const FieldRows& exo) {
  const auto r = predict_operator_field(cpu_operator(0.5), field, coords, edges, exo);
  return r ? "ok" : r.error().display();
}

TEST(GraphOperator, ConstructionChecksAndSelection) {
  // Smoothing 0 and 1 are both accepted, and a negative coordinate scale is accepted as long as it
  // is finite.
  EXPECT_TRUE(new_graph_neural_operator(std::nullopt, 0.0, -3.0));
  EXPECT_TRUE(new_graph_neural_operator(std::nullopt, 1.0, 0.0));
  for (double s : {1.0000001, -0.1, std::nan("")})
    EXPECT_EQ(new_graph_neural_operator(std::nullopt, s, 0.0).error().display(),
              "invalid argument: smoothing must be finite and between 0 and 1");
  EXPECT_EQ(new_graph_neural_operator(std::nullopt, 0.5, INFINITY).error().display(),
            "invalid argument: coordinate_scale must be finite");
  const auto op = cpu_operator(0.5);
  EXPECT_EQ(op.backend.requested, "cpu");
  EXPECT_EQ(op.backend.selected, "cpu");
  EXPECT_EQ(op.capability_tier, "advanced_experimental");
  // An unknown backend name makes construction fail.
  EXPECT_FALSE(new_graph_neural_operator("nonsense", 0.5, 0.0));
}

TEST(GraphOperator, ValidationInOrder) {
  const FieldRows field{{1, 2}, {3, 4}};
  // Field rows are time steps and columns are nodes, so coordinates need one row per column.
  const FieldRows coords{{0, 0}, {1, 1, 7}};  // a third value is ignored
  const std::vector<OperatorEdge> edge{{0, 1, 1.0}};
  const std::string p = "invalid argument: ";
  const struct {
    FieldRows field, coords;
    std::vector<OperatorEdge> edges;
    FieldRows exo;
    // Each case breaks one input. For the edges, each edge is checked in order, with endpoints
    // before weight, and the first bad edge decides the message.
    std::string expected;
  } cases[] = {
      {{}, coords, edge, {}, p + "field_values must contain at least one row"},
      {{{}}, coords, edge, {}, p + "field_values must contain at least one column"},
      {{{1, 2}, {3}}, coords, edge, {}, p + "field_values must have a fixed width"},
      {{{1, NAN}, {3}}, coords, edge, {}, p + "field_values must contain only finite values"},
      {field, {{0, 0}}, edge, {}, p + "coordinates row count must match field node width"},
      {field, {{0, 0}, {1}}, edge, {}, p + "coordinates must be finite with at least two columns"},
      {field, {{0, 0}, {1, INFINITY}}, edge, {}, p + "coordinates must be finite with at least two columns"},
      {field, coords, {{0, 2, 1.0}}, {}, p + "edge source and target must reference field nodes"},
      {field, coords, {{0, 1, NAN}, {5, 0, 1.0}}, {}, p + "edge weights must be finite"},
      {field, coords, {{5, 0, NAN}}, {}, p + "edge source and target must reference field nodes"},
      {field, coords, edge, {{1}}, p + "exogenous_fields node width must match field_values"},
      {field, coords, edge, {{1, 2}, {1}}, p + "exogenous_fields must have a fixed width"},
      {field, coords, edge, {{}}, p + "exogenous_fields must contain at least one column"},
      {field, coords, edge, {{1, 2}, {3, 4}, {5, 6}}, "ok"},
      {field, coords, {}, {}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(operator_failure(c.field, c.coords, c.edges, c.exo), c.expected);
}

TEST(GraphOperator, FieldStepEdgeCases) {
  const FieldRows coords{{0.25, 0.0}, {0.0, 0.5}};
  // The test's own forcing term: (sin(2π·x) + 0.25·cos(2π·y)) times the coordinate scale 2. For
  // (0.25, 0) that is 2.5, and for (0, 0.5) it is −0.5.
  const double g0 = (std::sin(6.283185307179586 * 0.25) + 0.25 * std::cos(0.0)) * 2.0;
  const double g1 = (std::sin(0.0) + 0.25 * std::cos(6.283185307179586 * 0.5)) * 2.0;

  // No edges: D(x) = x; smoothing 0.5, future = x + 0.5 m + g.
  const auto none = predict_operator_field(cpu_operator(0.5, 2.0), FieldRows{{1, 2}, {3, 5}}, coords, {}, {});
  ASSERT_TRUE(none);
  // Momentum is the change from the previous row. Row 1, column 1 has momentum 5 − 2 = 3, giving
  // (5 + 3)·0.5 + 5·0.5 + g1 = 6.
  EXPECT_EQ(none->future_field[0][0], (((1.0 + 0.0) * 0.5 + 1.0 * 0.5) + g0));  // first row: no momentum
  EXPECT_EQ(none->future_field[1][1], ((5.0 + 3.0) * 0.5 + 5.0 * 0.5) + g1);
  // The residual is the future minus the current value.
  EXPECT_EQ(none->residual_field[1][1], none->future_field[1][1] - 5.0);
  EXPECT_EQ(none->uncertainty_field[1][1], std::abs(none->future_field[1][1] - 5.0) + 1e-9);

  // Weight -1 on the only in-edge of node 1: (x1 - x0) / 2. Smoothing 1: future = e + d + g.
  const std::vector<OperatorEdge> minus{{0, 1, -1.0}};
  const auto one = predict_operator_field(cpu_operator(1.0), FieldRows{{1, 7}}, FieldRows{{0, 0}, {0, 0}}, minus, FieldRows{{10, 20}});
  ASSERT_TRUE(one);
  const double g = 0.0 * 0.0;
  // Node 1 gets (7 − 1) / 2 = 3 from the diffusion. Each exogenous value adds 0.05 times itself,
  // so 20 adds 1.
  EXPECT_EQ(one->future_field[0][1], 20 * 0.05 + (((7.0 + 0.0) * 0.0 + 3.0 * 1.0) + g));
  // Node 0 has no in-edge, so its diffused value is its own value 1.
  EXPECT_EQ(one->future_field[0][0], 10 * 0.05 + (((1.0 + 0.0) * 0.0 + 1.0 * 1.0) + g));

  // Smoothing 0: the future ignores the diffusion, the uncertainty does not.
  const auto zero = predict_operator_field(cpu_operator(0.0), FieldRows{{1, 7}, {2, 9}}, FieldRows{{0, 0}, {0, 0}}, minus,
                                           FieldRows{{1, 1}});  // one exogenous row: the second step gets none
  ASSERT_TRUE(zero);
  // Row 1, column 1: momentum 9 − 7 = 2 gives 11, and the diffused (9 − 2) / 2 = 3.5 is weighted
  // 0.
  EXPECT_EQ(zero->future_field[1][1], ((9.0 + 2.0) * 1.0 + 3.5 * 0.0) + 0.0);
  // The uncertainty is |11 − 3.5| + 1e-9, so the diffusion still counts here.
  EXPECT_EQ(zero->uncertainty_field[1][1], std::abs(11.0 - 3.5) + 1e-9);
  EXPECT_EQ(zero->future_field[0][1], 0.05 + (7.0 + 0.0));

  // The last argument is the node count. With 1, edge 0 → 1 falls outside and the row is refused.
  EXPECT_EQ(*diffuse_field_row(std::vector<double>{1, 7}, minus, 2), (std::vector<double>{1.0, 3.0}));
  EXPECT_EQ(diffuse_field_row(std::vector<double>{1, 7}, minus, 1).error().display(),
            "invalid argument: edge source and target must reference field nodes");
}

TEST(GraphOperator, ServiceRouteMatchesHostRouteWithinF32) {
  // The compute-service route on its CPU backend against the host route.
  const std::size_t n = 120, rows = 40;
  FieldRows field(rows, std::vector<double>(n));
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t j = 0; j < n; ++j) field[t][j] = std::sin(0.3 * static_cast<double>(t * n + j));
  std::vector<OperatorEdge> edges;
  // Indices wrap modulo n, and weights step down from 0.5 to −0.39, so some edges are negative.
  // The tolerance of 2e-6 allows for the service computing in single precision.
  for (std::uint64_t k = 0; k < 410; ++k) edges.push_back({(k * 7) % n, (k * 13 + 1) % n, 0.5 - 0.01 * (k % 90)});
  const auto service = detail::diffuse_rows_on_service(cpu_operator(0.4).backend, field, edges);
  ASSERT_TRUE(service) << service.error().display();
  ASSERT_EQ(service->rows(), rows);
  ASSERT_EQ(service->columns(), n);
  for (std::size_t t = 0; t < rows; ++t) {
    const auto host = diffuse_field_row(field[t], edges, n);
    ASSERT_TRUE(host);
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(service->view()(t, j), (*host)[j], 2e-6);
  }
}

TEST(GraphOperator, JsonFormAndMetadataOrder) {
  // One row, no edges and scale 0: the future is (1 + 0)·0.5 + 1·0.5 = 1 per node, the residual is
  // 0 and only 1e-9 of uncertainty remains.
  const auto text = graph_neural_operator_predict_json(FieldRows{{1, 2}}, FieldRows{{0, 0}, {0, 0}}, {}, 0.5, 0.0, {},
                                                       std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"future_field":[[1.0,2.0]],"residual_field":[[0.0,0.0]],"uncertainty_field":[[1e-9,1e-9]],)"
            R"("metadata":{"architecture":"spatiotemporal_operator","backend_requested":"cpu",)"
            R"("backend_selected":"cpu","capability_tier":"advanced_experimental","model_class":"GraphNeuralOperator",)"
            R"("outputs":"future_field,residual_field,uncertainty_field"}})");
  // The field is empty too, yet the smoothing error is returned, so the operator is built before
  // the inputs are validated.
  EXPECT_EQ(graph_neural_operator_predict_json(FieldRows{}, FieldRows{}, {}, 2.0, 0.0, {}, std::nullopt).error().display(),
            "invalid argument: smoothing must be finite and between 0 and 1");
}

TEST(GraphOperator, SyntheticBenchmarkValues) {
  const auto report = neural_operator_synthetic_benchmark_report();
  ASSERT_TRUE(report);
  EXPECT_NEAR(report->operator_rmse, 0.0, 1e-15);
  EXPECT_NEAR(report->pointwise_mlp_rmse, 0.1237592607828301, 1e-15);
  // The improvement is the plain difference of the two RMSE values.
  EXPECT_EQ(report->improvement, report->pointwise_mlp_rmse - report->operator_rmse);
  const auto text = neural_operator_synthetic_benchmark();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(R"("metadata":{"baseline":"pointwise_mlp_proxy","benchmark":"smooth_field_transfer",)"
                              R"("capability_tier":"advanced_experimental"}})"))
      << *text;
  // A second call gives identical text, so the benchmark uses no varying input.
  EXPECT_EQ(*neural_operator_synthetic_benchmark(), *text);
}

}  // namespace
}  // namespace ostrel::neural
