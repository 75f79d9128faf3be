#pragma once
// Size arithmetic for counts, element products and byte budgets. Saturating
// forms clamp at the type's maximum, so a product too large to represent still
// compares as "too large" against any limit; checked forms report the overflow
// so the caller can refuse. The type defaults to std::uint64_t; name it
// (saturating_mul<std::size_t>) where the result indexes memory.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <type_traits>

namespace ostrel::common {

template <std::unsigned_integral T = std::uint64_t>
constexpr T saturating_mul(std::type_identity_t<T> a, std::type_identity_t<T> b) {
  T out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T = std::uint64_t>
constexpr T saturating_add(std::type_identity_t<T> a, std::type_identity_t<T> b) {
  T out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T = std::uint64_t>
constexpr std::optional<T> checked_mul(std::type_identity_t<T> a, std::type_identity_t<T> b) {
  T out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T = std::uint64_t>
constexpr std::optional<T> checked_add(std::type_identity_t<T> a, std::type_identity_t<T> b) {
  T out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The product of all factors, nullopt once a partial product overflows (even
// if a later factor is zero).
template <std::unsigned_integral T = std::uint64_t>
constexpr std::optional<T> checked_product(std::initializer_list<std::type_identity_t<T>> factors) {
  T p = 1;
  for (T f : factors)
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  return p;
}

// The product of all factors, the maximum once a partial product overflows.
template <std::unsigned_integral T = std::uint64_t>
constexpr T saturating_product(std::initializer_list<std::type_identity_t<T>> factors) {
  return checked_product<T>(factors).value_or(std::numeric_limits<T>::max());
}

}  // namespace ostrel::common
