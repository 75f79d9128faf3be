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
// can lift a lower area's error with a converting constructor.
#define OSTREL_TRY(decl, expr)                                            \
  auto OSTREL_CONCAT_(ostrel_try_, __LINE__) = (expr);                    \
  if (!OSTREL_CONCAT_(ostrel_try_, __LINE__))                             \
    return std::unexpected(std::move(OSTREL_CONCAT_(ostrel_try_, __LINE__)).error()); \
  decl = std::move(*OSTREL_CONCAT_(ostrel_try_, __LINE__))

// OSTREL_TRY_VOID(expr): for results whose value is void.
#define OSTREL_TRY_VOID(expr)                                             \
  do {                                                                    \
    auto ostrel_try_v_ = (expr);                                          \
    if (!ostrel_try_v_) return std::unexpected(std::move(ostrel_try_v_).error()); \
  } while (0)
