/*
 * Tests NBeatsBlock, a single-hidden-layer tanh network with a linear output. They cover its
 * sine-pattern initialization and its refusal of sizes that cannot be held in memory. Forward
 * passes over rows and batches are tested, along with the multiply-add count that decides when a
 * batch goes to the selected backend instead of the CPU. Training is per-sample SGD over epochs;
 * it is checked against reference values, against the service's f32 kernel, under seeded shuffling
 * with EpochOrder, with matrix-view input and with an interrupt. Chunk mean pooling,
 * backend-selection JSON and the cutting of a daily frame into training windows and series tails
 * are tested as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "common/interrupt.hpp"
#include "accelerator/device_guard.hpp"
#include "neural/forecasting/nbeats/block.hpp"
#include "nbeats_test_util.hpp"

namespace ostrel::neural {
namespace {

using nbeats_testing::cpu_selection;
using nbeats_testing::daily_frame;
using nbeats_testing::metal_selection;


TEST(NBeatsBlock, InitialBlockFollowsTheSinePattern) {
  // Hidden weights are stored row-major by hidden unit, and entry k is
  // sin((k+1)·step)/input_width; the 3x4 check at index 7 gives sin(8·0.031)/3. Output weights are
  // cosines divided by hidden_width, and both kinds of bias start at zero.
  const NBeatsBlock b = init_sinusoidal_block(2, 1, cpu_selection(), 0.017).value();
  EXPECT_EQ(b.hidden_weights, (std::vector<double>{std::sin(0.017) / 2, std::sin(2 * 0.017) / 2}));
  EXPECT_EQ(b.hidden_biases, std::vector<double>{0.0});
  EXPECT_EQ(b.output_weights, std::vector<double>{std::cos(3 * 0.017)});
  EXPECT_EQ(b.output_bias, 0.0);
  EXPECT_EQ(b.input_width, 2u);
  EXPECT_EQ(b.hidden_width, 1u);
  const NBeatsBlock wide = init_sinusoidal_block(3, 4, cpu_selection(), 0.031).value();
  EXPECT_EQ(wide.hidden_weights[2 * 3 + 1], std::sin(8 * 0.031) / 3);
  EXPECT_EQ(wide.output_weights[3], std::cos(6 * 0.031) / 4);
}

// 2^32 x 2^32 wraps to zero weights in 64 bits: the block must be refused,
// not built empty; so must sizes whose product fits but not in memory.
TEST(NBeatsBlock, SizesThatCannotBeHeldAreRefused) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t one = 1;
  // Each pair is refused: 2^32·2^32 and 2^33·2^31 wrap to 0 in 64 bits, while 1·2^61 and 2^32·2^20
  // fit but ask for far more doubles than memory holds.
  for (const auto& [w, h] : {std::pair{k32, k32}, std::pair{one << 33, one << 31}, std::pair{one, one << 61},
                             std::pair{k32, one << 20}}) {
    const auto b = init_sinusoidal_block(w, h, cpu_selection(), 0.017);
    ASSERT_FALSE(b) << w << " x " << h;
    EXPECT_EQ(b.error().display(),
              fmt::format("invalid argument: input_size {} x hidden_size {} needs more memory than this machine has",
                          w, h));
  }
}

TEST(NBeatsBlock, ForwardReadsTheFirstInputWidthValuesAndRefusesShortRows) {
  // Biases start at zero, so the expected value is the tanh of each hidden sum weighted by the
  // output weights, with no bias terms.
  const NBeatsBlock b = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  const std::vector<double> row{0.5, -1.0, 2.0};
  double expected = 0.0;
  for (int i = 0; i < 4; ++i) {
    double s = 0.0;
    for (int j = 0; j < 3; ++j) s += row[j] * b.hidden_weights[i * 3 + j];
    expected += std::tanh(s) * b.output_weights[i];
  }
  EXPECT_EQ(*block_forward_row(b, row), expected);
  // Values past input_width are ignored; a row shorter than input_width is refused rather than
  // padded.
  EXPECT_EQ(*block_forward_row(b, std::vector<double>{0.5, -1.0, 2.0, 99.0}), expected);
  EXPECT_EQ(block_forward_row(b, std::vector<double>{0.5, -1.0}).error().display(),
            "invalid argument: NBEATS input is shorter than input_size");
  const std::vector<std::vector<double>> rows{row, {1.0, 2.0, 3.0}};
  const auto batch = *block_forward(b, rows);
  EXPECT_EQ(batch[0], expected);
  EXPECT_EQ(batch[1], *block_forward_row(b, rows[1]));
}

TEST(NBeatsBlock, BatchesOfAtLeast16384MultiplyAddsGoToTheSelectedBackend) {
  // Width 8, hidden 16: 127 rows stay on the CPU, 128 rows (16384) reach
  // the compute service, which has no Metal device here and says so.
  NBeatsBlock b = init_sinusoidal_block(8, 16, metal_selection(), 0.017).value();
  const std::vector<std::vector<double>> small(127, std::vector<double>(8, 0.25));
  const auto cpu = block_forward(b, small);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(cpu->size(), 127u);
  const std::vector<std::vector<double>> large(128, std::vector<double>(8, 0.25));
  const auto refused = block_forward(b, large);
  ASSERT_FALSE(refused.has_value());
  // The dense service is called directly with the Metal selection to capture its refusal text.
  // block_forward passes that same message on as an invalid argument.
  const auto service = accelerator::dense_layer(
      metal_selection(), ostrel::accelerator::row_block(std::vector<std::vector<float>>{{1.0f}}).view(),
      std::vector<float>{1.0f}, std::vector<float>{0.0f});
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(refused.error().display(), "invalid argument: " + service.error().message);
  // Switching the block's backend to the CPU lets the same 128-row batch succeed.
  b.backend = cpu_selection();
  EXPECT_EQ(block_forward(b, large)->size(), 128u);
}

TEST(NBeatsBlock, AcceleratedForwardAgreesWithTheCpuInSinglePrecision) {
  // The device works in single precision, so its results are compared with the double-precision
  // CPU results within 1e-5.
  OSTREL_NEED_WEBGPU();
  auto webgpu = accelerator::select_backend_for_operation("webgpu", accelerator::AcceleratorOperation::Dense);
  ASSERT_TRUE(webgpu.has_value()) << webgpu.error().message;
  NBeatsBlock b = init_sinusoidal_block(8, 16, *webgpu, 0.017).value();
  std::vector<std::vector<double>> rows(200, std::vector<double>(8));
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t j = 0; j < 8; ++j) rows[r][j] = std::sin(0.1 * static_cast<double>(r * 8 + j));
  const auto device = *block_forward(b, rows);
  b.backend = cpu_selection();
  const auto host = *block_forward(b, rows);
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_NEAR(device[r], host[r], 1e-5);
}

// Samples and the float64 PyTorch result of bench/nbeats_reference.py.
std::vector<TrainingSample> reference_samples() {
  return {{{0.5, -1.0, 2.0}, 0.3},  {{1.5, 0.25, -0.75}, -0.8}, {{-2.0, 1.0, 0.5}, 1.1},
          {{0.0, 0.3, -0.2}, 0.0},  {{1.0, 1.0, 1.0}, 0.7},     {{-0.4, 2.2, 0.9}, -1.3}};
}

TEST(NBeatsBlock, CpuTrainingMatchesPerSampleSgdOfPyTorch) {
  NBeatsBlock b = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  // Five epochs at learning rate 0.05. Each parameter must match the reference to a relative
  // 1e-10.
  ASSERT_TRUE(train_block(b, reference_samples(), 5, 0.05).has_value());
  const std::vector<double> hidden_weights{
      -0.1865162619960502,  -0.21337263079380164, 0.10749902879296117,  -0.16271420774205428,
      -0.1881295565467651,  0.12161598580153207,  -0.1396287177927478,  -0.16264648409305488,
      0.13543841051017497,  -0.11726781978058012, -0.1370393913348308,  0.14896454380732796};
  const std::vector<double> hidden_biases{-0.005356706628225733, -0.006147286094113514, -0.006998688503015602,
                                          -0.007890353506893067};
  const std::vector<double> output_weights{0.27594208402097187, 0.25413817766737185, 0.23298574492842938,
                                           0.21251058560655658};
  const auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-10 * std::abs(want[i])) << i;
  };
  near(b.hidden_weights, hidden_weights);
  near(b.hidden_biases, hidden_biases);
  near(b.output_weights, output_weights);
  EXPECT_NEAR(b.output_bias, -0.04211155819544872, 1e-10 * 0.0421);

  // The compute service's f32 kernel trains the same loss.
  NBeatsBlock service = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  std::vector<std::vector<float>> x;
  std::vector<float> t;
  for (const auto& s : reference_samples()) {
    x.emplace_back(s.inputs.begin(), s.inputs.end());
    t.push_back(static_cast<float>(s.target));
  }
  // The service takes its parameters as one f32 vector in the order hidden weights, hidden biases,
  // output weights, output bias (starting at 0), and train_tanh_mlp updates that vector in place.
  std::vector<float> p(service.hidden_weights.begin(), service.hidden_weights.end());
  p.insert(p.end(), service.hidden_biases.begin(), service.hidden_biases.end());
  p.insert(p.end(), service.output_weights.begin(), service.output_weights.end());
  p.push_back(0.0f);
  ASSERT_TRUE(accelerator::train_tanh_mlp(cpu_selection(), ostrel::accelerator::row_block(x).view(), t, 4, 5, 0.05f, p)
                  .has_value());
  std::vector<double> mine(b.hidden_weights);
  mine.insert(mine.end(), b.hidden_biases.begin(), b.hidden_biases.end());
  mine.insert(mine.end(), b.output_weights.begin(), b.output_weights.end());
  mine.push_back(b.output_bias);
  double largest = 0.0;
  for (double v : mine) largest = std::max(largest, std::abs(v));
  // The tolerance is 1e-4 of the largest parameter magnitude, to allow for the f32 arithmetic.
  for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_NEAR(p[i], mine[i], 1e-4 * largest) << i;
}

TEST(NBeatsBlock, TrainingEdgeCases) {
  const NBeatsBlock initial = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  NBeatsBlock b = initial;
  // A target equal to the prediction gives zero gradients.
  const std::vector<double> in{0.5, -1.0, 2.0};
  // The target is the block's own prediction, so the error is zero and the weights stay
  // bit-identical.
  ASSERT_TRUE(train_block(b, std::vector<TrainingSample>{{in, *block_forward_row(b, in)}}, 1, 0.1).has_value());
  EXPECT_EQ(b, initial);
  // On the CPU path, an empty sample list and zero epochs are both accepted and change nothing.
  ASSERT_TRUE(train_block(b, {}, 3, 0.1).has_value());
  ASSERT_TRUE(train_block(b, reference_samples(), 0, 0.1).has_value());
  EXPECT_EQ(b, initial);
  // Deterministic: two runs from one block give one result.
  NBeatsBlock again = initial;
  ASSERT_TRUE(train_block(b, reference_samples(), 3, 0.05).has_value());
  ASSERT_TRUE(train_block(again, reference_samples(), 3, 0.05).has_value());
  EXPECT_EQ(b, again);
  // The service path refuses what the CPU path skips, leaving the block.
  NBeatsBlock device = init_sinusoidal_block(3, 4, metal_selection(), 0.017).value();
  const NBeatsBlock before = device;
  EXPECT_EQ(train_block(device, {}, 3, 0.1).error().display(),
            "invalid argument: tanh-MLP training inputs and targets must be non-empty and aligned");
  EXPECT_FALSE(train_block(device, reference_samples(), 3, 0.1).has_value());
  EXPECT_EQ(device, before);
}

// i^1.5 for i = 1..10 as NumPy computes it.
const double kPowSeries[] = {1.0,  2.8284271247461903, 5.196152422706632,  8.0,  11.180339887498949,
                             14.696938456699069, 18.520259177452132, 22.627416997969522, 27.0, 31.622776601683793};

TEST(NBeatsBlock, ShuffledEpochsReplayAsPlainEpochsInTheDrawnOrder) {
  const auto samples = reference_samples();
  // EpochOrder(6, 42) returns a new permutation of 0..5 on each next() call, and consecutive
  // epochs differ.
  EpochOrder order(samples.size(), 42);
  std::vector<std::vector<std::size_t>> orders;
  for (int e = 0; e < 3; ++e) {
    orders.push_back(order.next());
    auto sorted = orders.back();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  }
  EXPECT_NE(orders[0], orders[1]);
  NBeatsBlock shuffled = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  NBeatsBlock replay = shuffled;
  // A seeded run trains its epochs in the order EpochOrder draws with the same seed, so replaying
  // each drawn order as a one-epoch plain run reaches the same block. Repeating the seed repeats
  // the result.
  ASSERT_TRUE(train_block(shuffled, samples, 3, 0.05, 42).has_value());
  for (const auto& o : orders) {
    std::vector<TrainingSample> epoch;
    for (std::size_t i : o) epoch.push_back(samples[i]);
    ASSERT_TRUE(train_block(replay, epoch, 1, 0.05).has_value());
  }
  EXPECT_EQ(shuffled, replay);
  NBeatsBlock again = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  ASSERT_TRUE(train_block(again, samples, 3, 0.05, 42).has_value());
  EXPECT_EQ(again, shuffled);
}

TEST(NBeatsBlock, SamplesAsOneBlockTrainAsTheSampleList) {
  const auto samples = reference_samples();
  std::vector<double> inputs, targets;
  for (const auto& s : samples) {
    inputs.insert(inputs.end(), s.inputs.begin(), s.inputs.end());
    targets.push_back(s.target);
  }
  // The six samples are laid out as a row-major 6x3 view. The matrix-view overload must give the
  // same block as the list form with and without a seed, on the CPU and on WebGPU when available.
  const common::MatrixView<const double> block(inputs.data(), samples.size(), 3);
  std::vector<accelerator::BackendSelection> selections{cpu_selection()};
  if (auto webgpu = accelerator::select_backend_for_operation("webgpu", accelerator::AcceleratorOperation::TanhMlpTraining))
    selections.push_back(*webgpu);
  for (const auto& selection : selections)
    for (const std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(42)}) {
      NBeatsBlock from_list = init_sinusoidal_block(3, 4, selection, 0.017).value();
      NBeatsBlock from_block = from_list;
      ASSERT_TRUE(train_block(from_list, samples, 3, 0.05, seed).has_value()) << selection.selected;
      ASSERT_TRUE(train_block(from_block, block, targets, 3, 0.05, seed).has_value()) << selection.selected;
      EXPECT_EQ(from_block, from_list) << selection.selected;
    }
  NBeatsBlock b = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  const NBeatsBlock before = b;
  // Five targets for six rows are refused before any update, so the block is left unchanged.
  EXPECT_EQ(train_block(b, block, std::span<const double>(targets).first(5), 3, 0.05).error().display(),
            "invalid argument: training inputs and targets must have the same count");
  EXPECT_EQ(b, before);
}

TEST(NBeatsBlock, AnInterruptStopsTrainingAndLeavesTheBlock) {
  const NBeatsBlock initial = init_sinusoidal_block(3, 4, cpu_selection(), 0.017).value();
  NBeatsBlock b = initial;
  // A hook that always reports an interrupt stops training with Interrupted and no partial update.
  // The hook is cleared at once so later tests are not interrupted.
  common::set_interrupt_hook([]() noexcept { return true; });
  const auto host = train_block(b, reference_samples(), 5, 0.05);
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().kind, NeuralError::Kind::Interrupted);
  EXPECT_EQ(b, initial);
}

TEST(NBeatsPooling, ChunkMeansAgainstNumPy) {
  // Consecutive chunks of the given size are averaged, and a short last chunk is averaged over its
  // own length: {5} gives 5.0, and ten values in chunks of 3 give four means.
  EXPECT_EQ(chunk_mean_pool(std::vector<double>{1, 2, 3, 4, 5}, 2), (std::vector<double>{1.5, 3.5, 5.0}));
  EXPECT_TRUE(chunk_mean_pool(std::vector<double>{}, 2).empty());
  const std::vector<double> series(std::begin(kPowSeries), std::end(kPowSeries));
  EXPECT_EQ(chunk_mean_pool(series, 3),
            (std::vector<double>{3.008193182484274, 11.292426114732672, 22.715892058473884, 31.622776601683793}));
  std::vector<double> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(i);
  EXPECT_EQ(chunk_mean_pool(twelve, 2), (std::vector<double>{1.5, 3.5, 5.5, 7.5, 9.5, 11.5}));
  EXPECT_EQ(chunk_mean_pool(twelve, 12), std::vector<double>{6.5});
}

TEST(NBeatsBackendJson, MembersInAscendingKeyOrder) {
  // The fields are requested, selected and available, but the JSON writes its keys in ascending
  // order.
  const accelerator::BackendSelection s{"auto", "cpu", {"cpu", "metal"}};
  EXPECT_EQ(backend_selection_to_value(s).to_compact(),
            R"({"available":["cpu","metal"],"requested":"auto","selected":"cpu"})");
}

TEST(NBeatsWindows, WindowsTailsAndRefusals) {
  // Series a holds 1..5 and series b the ten powers. With input 3, a gives 5-3 = 2 windows and b
  // gives 10-3 = 7. Each window's target is the value right after it, and each tail is the series'
  // last input_size values.
  const auto frame = daily_frame({{"a", 5}, {"b", 10}}, [](int s, int i) { return s == 0 ? i + 1.0 : kPowSeries[i]; });
  auto set = load_training_windows(frame, 3);
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->windows.size(), 2u + 7u);
  EXPECT_EQ(set->windows[0], (TrainingWindow{"a", {1, 2, 3}, 4}));
  EXPECT_EQ(set->windows[1], (TrainingWindow{"a", {2, 3, 4}, 5}));
  EXPECT_EQ(set->series_tails.at("a"), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(set->frequency, forecast::Frequency::Daily);

  // Series b against NumPy's sliding_window_view (input 4).
  set = load_training_windows(frame, 4);
  ASSERT_TRUE(set.has_value());
  const std::vector<std::vector<double>> windows{
      {1.0, 2.8284271247461903, 5.196152422706632, 8.0},
      {2.8284271247461903, 5.196152422706632, 8.0, 11.180339887498949},
      {5.196152422706632, 8.0, 11.180339887498949, 14.696938456699069},
      {8.0, 11.180339887498949, 14.696938456699069, 18.520259177452132},
      {11.180339887498949, 14.696938456699069, 18.520259177452132, 22.627416997969522},
      {14.696938456699069, 18.520259177452132, 22.627416997969522, 27.0}};
  const std::vector<double> targets{11.180339887498949, 14.696938456699069, 18.520259177452132,
                                    22.627416997969522, 27.0, 31.622776601683793};
  ASSERT_EQ(set->windows.size(), 1u + 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(set->windows[1 + i].series_id, "b");
    EXPECT_EQ(set->windows[1 + i].inputs, windows[i]);
    EXPECT_EQ(set->windows[1 + i].target, targets[i]);
  }
  EXPECT_EQ(set->series_tails.at("b"), (std::vector<double>{18.520259177452132, 22.627416997969522, 27.0,
                                                            31.622776601683793}));

  EXPECT_EQ(load_training_windows(frame, 0).error().display(), "invalid argument: input_size must be positive");
  // Series a has exactly 5 rows, so with input 5 it has no value left over for a target and is
  // refused.
  EXPECT_EQ(load_training_windows(frame, 5).error().display(),
            "invalid argument: series 'a' needs more than 5 rows");
}

}  // namespace
}  // namespace ostrel::neural
