// Dispatch by the selected name, for every operation with valid arguments.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"

namespace acc = ostrel::accelerator;

namespace {

using Call = std::function<std::optional<std::string>(const acc::BackendSelection&)>;

// Turns any result that tests as a bool and offers error() into the text the table compares: no
// text on success, the error's display form otherwise. A success and a refusal can then share one
// EXPECT_EQ.
template <class R>
std::optional<std::string> message(const R& result) {
  if (result) return std::nullopt;
  return result.error().display();
}

// One row of the table: a name used only in failure output, the call to run, and the exact texts
// expected when the stored name is cuda, rocm or anything else. An empty cuda or rocm text means
// that name gets the filled template instead.
struct Op {
  std::string name;
  Call call;
  std::string cuda, rocm, other;  // other: with "{}" for the selected name
};

// Every row uses this as its cuda text except the two scalar-graph rows, whose cuda refusal is the
// filled template.
const std::string kCuda = "the CUDA toolkit binding is not available in this build";

// The inputs are static because the lambdas capture nothing, so the data they view must outlive
// each call. Each set is just large enough to pass the operation's own argument checks on the cpu
// path.
std::vector<Op> operations() {
  static const std::vector<std::vector<float>> rows{{1, 2}, {3, 4}};
  static const std::vector<std::vector<double>> drows{{1, 2}};
  static const std::vector<float> w{1, 0, 0, 1}, b{0, 0}, two{1, 2};
  static const std::vector<double> d2{0, 0}, d1{0};
  static const std::vector<acc::RowPair> pairs{{0, 1}};
  static const std::vector<std::uint32_t> indptr{0, 1, 2}, indices{1, 0};
  static const std::vector<float> vals{10, 20}, graph_values{1, 2, 0};
  static const std::vector<std::uint8_t> opcodes{1, 0, 3};
  static const std::vector<std::uint32_t> left{0, 0, 0}, right{0, 0, 1}, pids{0, 0, 0};
  static const acc::ScalarGraphView graph{graph_values, opcodes, left, right};
  return {
      {"dense", [](auto& s) { return message(acc::dense_layer(s, acc::row_block(rows).view(), w, b)); }, kCuda,
       "ROCm dense layer scoring is not available in this build",
       "backend {} is selectable but does not have a verified dense layer kernel yet"},
      {"pairwise_distance",
       [](auto& s) {
         return message(acc::pairwise_squared_distances(s, acc::row_block(rows).view(), acc::row_block(rows).view()));
       },
       kCuda, "ROCm dense layer scoring is not available in this build",
       "backend {} is selectable but does not have a verified dense layer kernel yet"},
      {"affine", [](auto& s) { return message(acc::affine_scores(s, acc::row_block(drows).view(), d2, d2, d1)); },
       kCuda, "ROCm affine scoring is not available in this build",
       "backend {} is selectable but does not have a verified affine scoring kernel yet"},
      {"pair_scoring", [](auto& s) { return message(acc::pair_sigmoid_scores(s, acc::row_block(rows).view(), pairs)); },
       kCuda, "ROCm pair scoring is not available in this build",
       "backend {} is selectable but does not have a verified pair scoring kernel yet"},
      {"csr_diffusion", [](auto& s) { return message(acc::csr_diffusion(s, indptr, indices, two, 1, vals)); }, kCuda,
       "", "backend {} does not provide the CUDA LSTTN CSR diffusion kernel"},
      {"csr_diffusion_backward",
       [](auto& s) { return message(acc::csr_diffusion_backward(s, indptr, indices, two, 1, vals, vals)); }, kCuda, "",
       "backend {} does not provide the CUDA LSTTN CSR diffusion backward kernel"},
      {"csr_row_softmax", [](auto& s) { return message(acc::csr_row_softmax(s, indptr, two)); }, kCuda, "",
       "backend {} does not provide the CUDA LSTTN CSR row-softmax kernel"},
      {"csr_row_softmax_backward", [](auto& s) { return message(acc::csr_row_softmax_backward(s, indptr, two, two)); },
       kCuda, "", "backend {} does not provide the CUDA LSTTN CSR row-softmax backward kernel"},
      {"adamw",
       [](auto& s) {
         std::vector<float> p{1}, m{0}, v{0};
         const std::vector<float> g{1};
         return message(acc::adamw_step(s, p, m, v, g, 1, 0.1f, 0.0f));
       },
       kCuda, "", "backend {} does not provide the CUDA LSTTN AdamW kernel"},
      {"layer_norm", [](auto& s) { return message(acc::layer_norm(s, two, 1, 2, two, two)); }, kCuda, "",
       "backend {} does not provide the CUDA LSTTN layer-normalization kernel"},
      {"scalar_graph", [](auto& s) { return message(acc::scalar_graph(s, graph)); }, "", "",
       "backend {} does not provide a complete scalar-graph inference kernel"},
      {"scalar_graph_training",
       [](auto& s) {
         std::vector<float> p{1}, m{0}, v{0};
         // Node 2 is the loss node, a valid index in the three-node graph, and the single
         // parameter matches the one id that pids uses.
         return message(acc::scalar_graph_train_step(s, graph, pids, 2, p, m, v, 1, 0.1f, 0.0f));
       },
       "", "", "backend {} does not provide complete scalar-graph training"},
      {"tanh_mlp_training",
       [](auto& s) {
         // A two-wide input with two hidden units needs 2*2 input weights, 2 hidden biases, 2
         // output weights and 1 output bias, 9 in all.
         std::vector<float> p(2 * 2 + 2 * 2 + 1, 0.1f);
         return message(acc::train_tanh_mlp(s, acc::row_block(rows).view(), two, 2, 1, 0.1f, p));
       },
       kCuda, "ROCm tanh-MLP training is not available in this build",
       "backend {} does not provide an accelerated tanh-MLP training kernel"},
  };
}

// Precondition: text holds "{}", and only its first occurrence is replaced, e.g. "backend {} ..."
// with "hip" gives "backend hip ...". Without it, find returns npos and replace throws
// std::out_of_range.
std::string fill(const std::string& text, const std::string& name) {
  std::string out = text;
  out.replace(out.find("{}"), 2, name);
  return out;
}

TEST(Dispatch, EveryOperationRunsOnCpuAndRefusesOtherNames) {
  for (const auto& op : operations()) {
    // Every operation must succeed on cpu first, so the inputs are known to be valid and the later
    // failures come from dispatch alone.
    EXPECT_EQ(op.call({"cpu", "cpu", {"cpu"}}), std::nullopt) << op.name;
    // Requested and selected both carry the name while only cpu is listed, so the outcome depends
    // only on the stored selected name.
    auto sel = [](std::string name) { return acc::BackendSelection{name, name, {"cpu"}}; };
    // cuda gets the row's own text where it has one, else the filled template. For scalar_graph
    // that is "backend cuda does not provide a complete scalar-graph inference kernel".
    EXPECT_EQ(op.call(sel("cuda")), op.cuda.empty() ? fill(op.other, "cuda") : op.cuda) << op.name;
    EXPECT_EQ(op.call(sel("rocm")), op.rocm.empty() ? fill(op.other, "rocm") : op.rocm) << op.name;
    // Stored selections are not re-validated: any other text gets the template.
    for (const char* other : {"directml", "hip", "auto", "CPU", "Metal"})
      EXPECT_EQ(op.call(sel(other)), fill(op.other, other)) << op.name << " " << other;
  }
}

// (WebGPU without a device: webgpu_device_test.cpp, in a child process
// without the library.)
TEST(Dispatch, MetalFailsWithoutDevice) {
  // Metal gets past name-based dispatch but finds no device, so every operation reports the same
  // device message.
  for (const auto& op : operations())
    EXPECT_EQ(op.call({"metal", "metal", {"cpu"}}), "no Metal device is available") << op.name;
  auto report = acc::dispatch_report("metal", 4);
  ASSERT_FALSE(report.has_value());
}

TEST(Dispatch, SelfCheckRefusals) {
  // The self-check resolves its own name, so stored-name refusals are only
  // reachable through names that resolve; cuda is never available.
  const auto listed = acc::available_backends();
  // Joins the build's list with ", " to match the tail of the refusal. With only cpu listed, names
  // is "cpu".
  std::string names;
  for (const auto& name : listed) names += (names.empty() ? "" : ", ") + name;
  auto report = acc::dispatch_report("cuda", 4);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().display(),
            "requested compute backend cuda is not available in this build; available backends: " + names);
}

}  // namespace
