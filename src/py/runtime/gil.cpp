#include "py/runtime/gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "common/interrupt.hpp"

namespace ostrel::py {
namespace {

// The default (dynamic) TLS model: an initial-exec variable would mark the
// module STATIC_TLS, and a process that loads several such extensions can
// run out of static TLS at import ("cannot allocate memory in static TLS
// block"). __tls_get_addr costs a few nanoseconds per entry.
thread_local long t_lock_count = 0;
// The thread state this thread saved when it released the lock through
// Unlocked; null while it holds the lock or never released it (pool workers).
thread_local PyThreadState* t_released_state = nullptr;
// Lock-released regions this thread has entered (ostrel_py_unlocked_regions below).
thread_local std::uint64_t t_unlocked_regions = 0;
// Where a released thread next looks for signals (see the interrupt hook).
thread_local std::chrono::steady_clock::time_point t_next_signal_check{};
// The thread Python runs signal handlers on.
std::atomic<unsigned long> g_main_thread{0};
// Set when the main thread's work met an interrupt, so pool workers running
// parts of that work (the levels of a quantile set) stop too; cleared when
// the main thread takes the lock back.
std::atomic<bool> g_interrupt_latched{false};

// Created on first deferred drop; until then entries never touch the mutex.
struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> refs;
};
std::atomic<DeferredQueue*> g_queue{nullptr};
// Set when something is queued, so an entry finds an empty queue without the mutex.
std::atomic<bool> g_pending{false};

DeferredQueue& queue() {
  DeferredQueue* q = g_queue.load(std::memory_order_acquire);
  if (q) return *q;
  auto* fresh = new DeferredQueue();  // lives for the process
  if (g_queue.compare_exchange_strong(q, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *q;
}

}  // namespace

void drop_ref(PyObject* object) noexcept {
  if (!object) return;
  if (t_lock_count > 0) {
    Py_DECREF(object);
    return;
  }
  DeferredQueue& q = queue();
  std::lock_guard lock(q.mutex);
  q.refs.push_back(object);
  g_pending.store(true, std::memory_order_release);
}

void drain_deferred_refs() noexcept {
  if (!g_pending.load(std::memory_order_acquire)) return;
  DeferredQueue* q = g_queue.load(std::memory_order_acquire);
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(q->mutex);
    taken.swap(q->refs);
    g_pending.store(false, std::memory_order_relaxed);
  }
  for (PyObject* o : taken) Py_DECREF(o);
}

std::uint64_t current_thread_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

LockHold::LockHold() noexcept {
  ++t_lock_count;
  drain_deferred_refs();
}
LockHold::~LockHold() { --t_lock_count; }

Unlocked::Unlocked() noexcept : saved_count_(t_lock_count) {
  t_lock_count = 0;
  ++t_unlocked_regions;
  state_ = PyEval_SaveThread();
  t_released_state = state_;
}
Unlocked::~Unlocked() {
  t_released_state = nullptr;
  if (g_interrupt_latched.load(std::memory_order_relaxed) && PyThread_get_thread_ident() == g_main_thread.load())
    g_interrupt_latched.store(false, std::memory_order_relaxed);
  PyEval_RestoreThread(state_);
  t_lock_count = saved_count_;
  drain_deferred_refs();
}

}  // namespace ostrel::py

// How many lock-released regions the calling thread has entered. Each
// extension links its own copy of this runtime, so the count is exported
// unmangled: the runtime's test module looks it up in the real module to
// tell whether a call gave the lock up.
extern "C" [[gnu::visibility("default")]] std::uint64_t ostrel_py_unlocked_regions() noexcept {
  return ostrel::py::t_unlocked_regions;
}

namespace ostrel::py {

namespace {

// Only the main thread sees a KeyboardInterrupt, and only while its work
// runs with the lock released (an arena runs a job on the thread that asks
// for it). Pool workers follow the main thread's latch; other Python
// threads are never interrupted. The lock is taken at most every 20 ms, so
// tight loops pay a clock read per step. A signal handler's exception stays
// pending on the thread, for the caller to raise once the interrupted work
// has returned.
bool python_interrupt_pending() noexcept {
  PyThreadState* state = t_released_state;
  if (state == nullptr) return g_interrupt_latched.load(std::memory_order_relaxed);  // a pool worker
  if (PyThread_get_thread_ident() != g_main_thread.load(std::memory_order_relaxed)) return false;
  if (g_interrupt_latched.load(std::memory_order_relaxed)) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < t_next_signal_check) return false;
  t_next_signal_check = now + std::chrono::milliseconds(20);
  PyEval_RestoreThread(state);
  const bool stop = PyErr_CheckSignals() != 0;
  PyEval_SaveThread();
  if (stop) g_interrupt_latched.store(true, std::memory_order_relaxed);
  return stop;
}

}  // namespace

void install_interrupt_hook() noexcept {
  unsigned long main = PyThread_get_thread_ident();
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* thread = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = thread ? PyObject_GetAttrString(thread, "ident") : nullptr;
  if (ident && PyLong_Check(ident)) {
    const unsigned long v = PyLong_AsUnsignedLong(ident);
    if (!PyErr_Occurred()) main = v;
  }
  PyErr_Clear();
  Py_XDECREF(ident);
  Py_XDECREF(thread);
  Py_XDECREF(threading);
  g_main_thread.store(main, std::memory_order_relaxed);
  common::set_interrupt_hook(&python_interrupt_pending);
}

}  // namespace ostrel::py
