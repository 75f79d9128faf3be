// Long tanh-MLP training on a device, run as calls of bounded work.
//
// The WebGPU kernel walks its rows on one device thread, and a queued
// submission cannot be taken back: one call over many epochs would keep the
// caller's thread (and Ctrl-C) waiting until all of it ran. Per-row gradient
// descent has no state beyond the parameters, so the same sequence of steps
// can be cut anywhere: whole epochs per call when an epoch is small, else
// runs of consecutive rows within an epoch.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix_view.hpp"

namespace ostrel::accelerator {

// One call of the underlying trainer: these rows, their targets and offsets
// (empty, or one per row), this many epochs, on these parameters in place.
using TanhMlpRun = std::function<AcceleratorResult<void>(common::MatrixView<const float> inputs,
                                                         std::span<const float> targets, std::span<const float> offsets,
                                                         std::uint64_t epochs, std::span<float> parameters)>;

// About this many multiply-adds per WebGPU call: well under a second on a
// software adapter's single device thread.
inline constexpr std::uint64_t kTanhMlpWorkPerRun = std::uint64_t{1} << 22;

// Trains through `run` in calls of at most `work_per_run` multiply-adds
// (three passes over a row's weights per step; at least one row per call),
// asking for a user interrupt before each call. The caller's parameters
// change only when every step has run; an interrupt or a failed call leaves
// them as they were.
AcceleratorResult<void> train_tanh_mlp_in_bounded_runs(common::MatrixView<const float> inputs,
                                                       std::span<const float> targets, std::uint64_t hidden_size,
                                                       std::uint64_t epochs, std::span<float> parameters,
                                                       std::span<const float> offsets, std::uint64_t work_per_run,
                                                       const TanhMlpRun& run);

}  // namespace ostrel::accelerator
