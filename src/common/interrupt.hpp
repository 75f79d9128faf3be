// Stopping long native loops on a user's interrupt. The engine knows
// nothing of the host: the Python module installs a hook that looks for a
// pending KeyboardInterrupt, and loops that can run for long (boosting
// iterations, graph smoothing steps) ask interrupt_requested() between
// steps and stop with their area's interrupted error, changing nothing the
// caller owns.
#pragma once

namespace ostrel::common {

// True when the computation on the calling thread should stop. Called from
// any thread, without locks held; it must be cheap on threads it ignores.
using InterruptHook = bool (*)() noexcept;

// Installs the process's hook (nullptr: never interrupted).
void set_interrupt_hook(InterruptHook hook) noexcept;

// Asks the installed hook; false when there is none.
bool interrupt_requested() noexcept;

}  // namespace ostrel::common
