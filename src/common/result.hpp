// Result helpers shared by every area: fallible functions return
// std::expected<T, E> with the area's own error type.
#pragma once

#include <expected>
#include <utility>

namespace ostrel::common {

template <class T, class E>
using Result = std::expected<T, E>;

}  // namespace ostrel::common

#define OSTREL_CONCAT_INNER_(a, b) a##b
#define OSTREL_CONCAT_(a, b) OSTREL_CONCAT_INNER_(a, b)

// OSTREL_TRY(auto x, expr): unwraps expr into x or returns its error.
// The error converts to the enclosing function's error type, so an area
// can lift a lower area's error with a converting constructor. The
// temporary is named on __COUNTER__, so two uses on one line (or in one
// macro expansion) do not collide.
#define OSTREL_TRY(decl, expr) OSTREL_TRY_IMPL_(OSTREL_CONCAT_(ostrel_try_, __COUNTER__), decl, expr)
#define OSTREL_TRY_IMPL_(tmp, decl, expr)                                  \
  auto tmp = (expr);                                                       \
  if (!tmp) return std::unexpected(std::move(tmp).error());                \
  decl = std::move(*tmp)

// OSTREL_TRY_VOID(expr): for results whose value is void.
#define OSTREL_TRY_VOID(expr) OSTREL_TRY_VOID_IMPL_(OSTREL_CONCAT_(ostrel_try_v_, __COUNTER__), expr)
#define OSTREL_TRY_VOID_IMPL_(tmp, expr)                                   \
  do {                                                                     \
    auto tmp = (expr);                                                     \
    if (!tmp) return std::unexpected(std::move(tmp).error());              \
  } while (0)
