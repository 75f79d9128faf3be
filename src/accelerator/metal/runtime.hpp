// The Metal kernel runtime: default device lookup, run-time compilation of
// kernel sources into pipelines, per-thread kernel contexts, grow-only
// reusable buffers and one-dimensional dispatch.
//
// Every Metal call goes through the small `Platform` interface below. On
// this build (Linux) the platform finds no device, so every Metal operation
// fails with "no Metal device is available" and nothing is cached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ostrel::accelerator::metal {

inline constexpr std::string_view kNoDevice = "no Metal device is available";

class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual std::uint64_t length() const = 0;
  virtual std::byte* contents() = 0;  // shared storage
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual std::uint32_t thread_execution_width() const = 0;
};

class Library;

// One compute encoder of a command buffer.
struct Dispatch {
  std::shared_ptr<Pipeline> pipeline;
  std::vector<std::shared_ptr<Buffer>> buffers;  // bound at 0, 1, 2, ...
  std::array<std::uint64_t, 3> threads_per_grid{1, 1, 1};
  std::array<std::uint64_t, 3> threads_per_threadgroup{1, 1, 1};
};

class Queue {
 public:
  virtual ~Queue() = default;
  // One command buffer with one encoder per dispatch, in order; commits and
  // waits until completed.
  virtual void run_and_wait(std::span<const Dispatch> dispatches) = 0;
};

// Failures carry the platform's localizedDescription.
class Device {
 public:
  virtual ~Device() = default;
  virtual common::Result<std::shared_ptr<Library>, std::string> compile_library(std::string_view source) = 0;
  virtual std::shared_ptr<Buffer> new_buffer(std::uint64_t length) = 0;
  virtual std::shared_ptr<Buffer> new_buffer_with_bytes(std::span<const std::byte> bytes) = 0;
  virtual std::shared_ptr<Queue> new_command_queue() = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // False when the library has no function of that name.
  virtual bool has_function(std::string_view entry) const = 0;
  virtual common::Result<std::shared_ptr<Pipeline>, std::string> new_pipeline(std::string_view entry) = 0;
};

// The one entry to Metal: the system default device, or none.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::shared_ptr<Device> create_system_default_device() = 0;
};

// The platform of this build (no Metal: never a device).
Platform& platform();

// Whether the platform has a default device; "metal" is listed only then.
bool metal_device_available();

}  // namespace ostrel::accelerator::metal
