// The graph neural operator: a one-step-ahead field for every observed time
// step of a field over graph nodes, from a fixed formula (no trained
// parameters) that mixes each node's momentum, one step of weighted graph
// diffusion, two periodic terms of the node coordinates and an optional
// exogenous field. Only the diffusion may run on the compute service; and
// the fixed synthetic benchmark that compares it with persistence.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/row_block.hpp"
#include "common/json/fwd.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// A directed edge from `source` to `target`; duplicates and self edges each
// count on their own.
struct OperatorEdge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  double weight = 0.0;
};

struct GraphNeuralOperator {
  std::string capability_tier = "advanced_experimental";
  accelerator::BackendSelection backend;  // for csr_diffusion
  double smoothing = 0.0;                 // in [0, 1]
  double coordinate_scale = 0.0;
};

struct OperatorFieldPrediction {
  std::vector<std::vector<double>> future_field;
  std::vector<std::vector<double>> residual_field;
  std::vector<std::vector<double>> uncertainty_field;
  std::map<std::string, std::string> metadata;
};

struct OperatorBenchmarkReport {
  double operator_rmse = 0.0;
  double pointwise_mlp_rmse = 0.0;
  double improvement = 0.0;
  std::map<std::string, std::string> metadata;
};

const common::json::RecordDesc& json_record(const OperatorFieldPrediction*);
const common::json::RecordDesc& json_record(const OperatorBenchmarkReport*);

// "smoothing must be finite and between 0 and 1", "coordinate_scale must be
// finite", then the selection for csr_diffusion of `backend`, or of "cpu"
// when none is named (not the automatic choice).
NeuralResult<GraphNeuralOperator> new_graph_neural_operator(std::optional<std::string_view> backend, double smoothing,
                                                            double coordinate_scale);

// Validates in order (the field matrix, coordinate count and values, each
// edge's ends then weight, the exogenous matrix when it has rows and its
// width), diffuses every time row and takes the field step.
NeuralResult<OperatorFieldPrediction> predict_operator_field(const GraphNeuralOperator& op,
                                                             std::span<const std::vector<double>> field_values,
                                                             std::span<const std::vector<double>> coordinates,
                                                             std::span<const OperatorEdge> edges,
                                                             std::span<const std::vector<double>> exogenous_fields);

// One diffusion step of one row on the host, in f64:
// D(x)[i] = (x[i] + sum weight * x[source]) / max(1 + sum |weight|, 1) over
// the edges into i, in input order. Refuses an edge end >= node_count
// ("edge source and target must reference field nodes").
NeuralResult<std::vector<double>> diffuse_field_row(std::span<const double> row, std::span<const OperatorEdge> edges,
                                                    std::uint64_t node_count);

// new_graph_neural_operator, predict_operator_field, the compact text.
NeuralResult<std::string> graph_neural_operator_predict_json(std::span<const std::vector<double>> field_values,
                                                             std::span<const std::vector<double>> coordinates,
                                                             std::span<const OperatorEdge> edges, double smoothing,
                                                             double coordinate_scale,
                                                             std::span<const std::vector<double>> exogenous_fields,
                                                             std::optional<std::string_view> backend);

// The operator on a fixed 16-node chain over 4 time rows against a reference
// that repeats the operator's last step, and the persistence forecast
// ("pointwise_mlp_proxy") against the same reference. The comparison is
// circular by construction: operator_rmse is 0 up to the grouping of the
// additions, so the report shows the formula, not forecasting skill.
NeuralResult<OperatorBenchmarkReport> neural_operator_synthetic_benchmark_report();
NeuralResult<std::string> neural_operator_synthetic_benchmark();

namespace detail {
// The compute-service route of the diffusion for every row, whatever the
// selection (tests run it on the CPU backend against the host route).
// One row of the block per field row.
NeuralResult<common::Matrix<double>> diffuse_rows_on_service(const accelerator::BackendSelection& selection,
                                                             std::span<const std::vector<double>> field,
                                                             std::span<const OperatorEdge> edges);
}  // namespace detail

}  // namespace ostrel::neural

OSTREL_JSON_EXTERN(ostrel::neural::OperatorFieldPrediction);
OSTREL_JSON_EXTERN(ostrel::neural::OperatorBenchmarkReport);
