#include "py/runtime/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace ostrel::py {
namespace {

// initial-exec: a few bytes of static TLS, so entries avoid __tls_get_addr.
[[gnu::tls_model("initial-exec")]] thread_local long t_lock_count = 0;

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
  [[gnu::tls_model("initial-exec")]] thread_local std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

LockHold::LockHold() noexcept {
  ++t_lock_count;
  drain_deferred_refs();
}
LockHold::~LockHold() { --t_lock_count; }

Unlocked::Unlocked() noexcept : saved_count_(t_lock_count) {
  t_lock_count = 0;
  state_ = PyEval_SaveThread();
}
Unlocked::~Unlocked() {
  PyEval_RestoreThread(state_);
  t_lock_count = saved_count_;
  drain_deferred_refs();
}

}  // namespace ostrel::py
