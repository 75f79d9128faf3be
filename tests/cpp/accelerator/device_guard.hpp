// The guard of every test that runs on a WebGPU device, in any area. When
// OSTREL_REQUIRE_WEBGPU names an adapter (make test sets "llvmpipe", the
// adapter scripts/setup installs), a missing device fails the test instead of
// skipping it, so a green run means the device path ran. Tests that only
// quote the available backends use the helpers below, so they hold with or
// without a device.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "accelerator/backend.hpp"
#include "accelerator/webgpu/device.hpp"

namespace ostrel::test {

inline const char* required_webgpu_adapter() {
  const char* name = std::getenv("OSTREL_REQUIRE_WEBGPU");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

// The available backends as refusals list them ("cpu, webgpu") and as a
// stored selection writes them (["cpu","webgpu"]).
inline std::string available_backends_text() {
  std::string out;
  for (const auto& b : ::ostrel::accelerator::available_backends()) out += (out.empty() ? "" : ", ") + b;
  return out;
}
inline std::string available_backends_json() {
  std::string out;
  for (const auto& b : ::ostrel::accelerator::available_backends()) out += (out.empty() ? "\"" : ",\"") + b + "\"";
  return "[" + out + "]";
}

// Runs `body` in a forked child, which starts with a fresh shared device
// cell, and expects it to exit 0 (each failed check in the child is a
// distinct code).
template <class Body>
void in_child(Body body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace ostrel::test

#define OSTREL_NEED_WEBGPU()                                                                          \
  do {                                                                                                \
    if (!::ostrel::accelerator::webgpu::webgpu_device_available()) {                                  \
      if (::ostrel::test::required_webgpu_adapter() != nullptr)                                      \
        FAIL() << "no WebGPU device, but OSTREL_REQUIRE_WEBGPU is set: "                              \
               << ::ostrel::accelerator::webgpu::webgpu_unavailable_reason();                         \
      GTEST_SKIP() << "no WebGPU device: " << ::ostrel::accelerator::webgpu::webgpu_unavailable_reason(); \
    }                                                                                                 \
  } while (0)
