// The spatial-shift graph division of the spatial_shift_graphon_mo_e
// profile: the phases of one period are split into min(period, experts)
// contiguous groups so that, inside a group, which nodes are high and which
// are low changes as little as possible. Phases are compared by Kendall's
// tau of their node rankings; a segment scores the mean tau of its phase
// pairs, and the split with the largest total score wins (ties keep the
// earliest boundaries).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph_st/error.hpp"

namespace ostrel::graph_st {

// Position of every element in the ascending order of the IEEE total order
// (negative NaNs first, -0.0 before +0.0, positive NaNs last), equal values
// by index: a permutation of 0 .. n - 1.
std::vector<std::uint64_t> rank_positions(std::span<const double> values);

// Kendall's tau-a of two rank vectors of equal length, each a permutation of
// 0 .. n - 1 as rank_positions gives (0 for fewer than two nodes or
// different lengths; anything else is a program fault).
double kendall_tau_of_ranks(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// The group of each of the `period` phases (0 .. K - 1, non-decreasing,
// rising by one at each boundary), from the first `row_count` rows. Refuses
// fewer rows than the period: InvalidFrame "spatial-shift graph division
// requires at least one complete period ({period} observations)"; with a
// period of 0 and no rows, "graph division requires observations". Checks
// for a pending interrupt between rows of its tables (Interrupted).
GraphResult<std::vector<std::uint64_t>> spatial_shift_graph_division(std::span<const std::vector<double>> rows,
                                                                     std::uint64_t row_count, std::uint64_t period,
                                                                     std::uint64_t experts);

}  // namespace ostrel::graph_st
