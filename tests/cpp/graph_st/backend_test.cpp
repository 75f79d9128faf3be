/*
 * Checks how graph forecasting wraps the accelerator compute service: the error display texts and
 * conversions, backend selection at model construction, the stored default selection, and the
 * prediction-time rule that sends small workloads to the CPU. Most expectations are written
 * against the service's own answers. That way they hold whether or not an accelerator device
 * exists on the machine running them.
 */
#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "graph_st/backend.hpp"

namespace ostrel::graph_st {
namespace {

using Kind = GraphForecastError::Kind;

// Each error kind has its own fixed display prefix, followed by the wrapped detail.
TEST(GraphForecastError, DisplayTexts) {
  EXPECT_EQ(GraphForecastError::invalid_frame("node ids cannot be empty").display(),
            "invalid graph temporal frame: node ids cannot be empty");
  EXPECT_EQ(GraphForecastError::not_fit().display(), "model must be fit before prediction");
  EXPECT_EQ(GraphForecastError::io(common::IoError::custom("disk full")).display(), "io error: disk full");
  EXPECT_EQ(GraphForecastError::serialization(common::json::JsonError::at("trailing characters", 1, 9)).display(),
            "serialization error: " + common::json::JsonError::at("trailing characters", 1, 9).display());
  EXPECT_EQ(GraphForecastError::invalid_backend("x").display(), "invalid compute backend: x");
  // A compute-service failure keeps its text; its interrupt stays an interrupt.
  GraphForecastError lifted = accelerator::AcceleratorError::device("no device");
  EXPECT_EQ(lifted, GraphForecastError::invalid_backend("no device"));
  // An interrupt keeps its own kind rather than becoming an invalid backend.
  EXPECT_EQ(backend_error_to_graph_error(accelerator::AcceleratorError::interrupted()).kind, Kind::Interrupted);
}

TEST(GraphBackend, ConstructorSelection) {
  for (auto name : {std::optional<std::string_view>{}, std::optional<std::string_view>{"cpu"},
                    std::optional<std::string_view>{"CPU"}, std::optional<std::string_view>{"Cpu"}}) {
    // An absent name, and "cpu" in any letter case, give lower-case "cpu" as both the requested
    // and the selected name.
    auto s = select_graph_model_backend(name, kDcrnnOperations);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected, "cpu");
    EXPECT_EQ(s->requested, "cpu");
    EXPECT_EQ(s->available, accelerator::available_backends());
  }
  // No GPU device on this machine: "auto" in any case still gets the CPU.
  for (auto name : {"auto", "AUTO", "Auto"}) {
    auto s = select_graph_model_backend(name, kGraphTransformerOperations);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->selected, "cpu");
  }
  // Named backends the build does not offer fail with the service's text
  // (webgpu is offered where the device exists).
  for (auto name : {"metal", "webgpu", "tpu", " cpu", "CPU "}) {
    // Surrounding spaces are not trimmed. Each name's outcome must match the service's own
    // selection for the same operations; a failure wraps the service text under the backend
    // prefix.
    auto s = select_graph_model_backend(name, kDcrnnOperations);
    auto service = accelerator::select_backend_for_operations(name, kDcrnnOperations);
    if (service) {
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(s->selected, service->selected) << name;
      continue;
    }
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error(), GraphForecastError::invalid_backend(service.error().display())) << name;
    EXPECT_EQ(s.error().display(), "invalid compute backend: " + service.error().display());
  }
}

TEST(GraphBackend, StoredDefaultAndPlainSelection) {
  // The stored default is the service's auto selection, requested as "auto".
  EXPECT_EQ(default_compute_backend_selection(), accelerator::auto_backend_selection());
  EXPECT_EQ(default_compute_backend_selection().requested, "auto");
  auto cpu = compute_backend_selection_for("cpu");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->selected, "cpu");
  // An unknown name is refused with the InvalidBackend kind.
  auto bad = compute_backend_selection_for("quantum");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::InvalidBackend);
  EXPECT_EQ(available_graph_backends(), accelerator::available_backends());
}

TEST(GraphBackend, PredictionSelectionMovesSmallWorkToTheCpu) {
  const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
  const ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
  // 10 nodes x 14 readout features: the CPU selection for affine.
  auto small = select_prediction_backend(metal, 10, 14);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->selected, "cpu");
  EXPECT_EQ(*small, *accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine));
  // 2000 x 14 = 28000: the accelerated selection stays.
  EXPECT_EQ(*select_prediction_backend(metal, 2000, 14), metal);
  // 1 x 16384 = 16384 already stays accelerated, so the cutoff lies above 140 and at most 16384.
  EXPECT_EQ(*select_prediction_backend(metal, 1, 16384), metal);
  // A huge node count keeps the accelerated selection.
  EXPECT_EQ(*select_prediction_backend(metal, UINT64_MAX, 3), metal);
  // A CPU selection is returned unchanged, even for a 1 x 1 workload.
  EXPECT_EQ(*select_prediction_backend(cpu, 1, 1), cpu);
}

}  // namespace
}  // namespace ostrel::graph_st
