// Box<T>: an owned, never-null, deep-copied heap value. It lets recursive
// value types (a branch owns its children, a fuzzy split owns its base)
// stay plain copyable values.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ostrel::boosting {

// Called by ~Box before the value is freed: a type whose values nest deeply
// (tree nodes) overloads it to take the nest apart without recursion. The
// default does nothing.
template <class T>
void box_release(std::unique_ptr<T>&) {}

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  // Builds the boxed value from anything it is constructible from (a Box<Split>
  // from an AxisSplit, a Box<Node> from a LeafNode).
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && !std::is_same_v<std::remove_cvref_t<U>, T>)
  Box(U&& value) : p_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&& other) noexcept : p_(std::move(other.p_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    p_ = std::move(other.p_);
    return *this;
  }
  ~Box() {
    if (p_) box_release(p_);
  }
  // The value, leaving the box empty; only for box_release.
  std::unique_ptr<T> take() { return std::move(p_); }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace ostrel::boosting
