// Time of the MinT precision matrix at K = 1,000: one elimination with the K
// unit columns as right-hand sides, against one single-column solve (the
// per-column form costs K of those).
#include <chrono>
#include <cstdio>
#include <random>

#include "forecast/reconcile/hierarchy.hpp"

using namespace ostrel::forecast;

int main() {
  const std::size_t k = 1000;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  SquareMatrix w{k, std::vector<double>(k * k, 0.0)};
  for (std::size_t i = 0; i < k; ++i) w.at(i, i) = 2.0 + normal(rng) * 0.1;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) w.at(i, j) = w.at(j, i) = normal(rng) * 0.01;
  }
  std::vector<double> identity(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) identity[i * k + i] = 1.0;
  auto t0 = std::chrono::steady_clock::now();
  auto all = solve_normal_equations_many(w, identity, k);
  auto t1 = std::chrono::steady_clock::now();
  std::vector<double> unit(k, 0.0);
  unit[0] = 1.0;
  auto one = solve_normal_equations(w, unit);
  auto t2 = std::chrono::steady_clock::now();
  if (!all || !one) return 1;
  const double many = std::chrono::duration<double>(t1 - t0).count();
  const double single = std::chrono::duration<double>(t2 - t1).count();
  std::printf("K=%zu: one elimination with K columns %.3f s; one column %.3f s, so per-column ~%.1f s\n", k, many,
              single, single * static_cast<double>(k));
  return 0;
}
