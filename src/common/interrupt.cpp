/*
 * A process-wide hook, stored atomically, is polled by interrupt_requested; while no hook is set,
 * no interrupt is ever reported.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace ostrel::common {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

bool interrupt_requested() noexcept {
  InterruptHook hook = g_hook.load(std::memory_order_acquire);
  return hook != nullptr && hook();
}

}  // namespace ostrel::common
