/*
 * Checks the display() text of each SpatialError kind. Plain-message kinds show their text
 * unchanged. io, serialization, geo core, accelerator, invalid input and linear solve add a
 * prefix, while singular, not_fitted and interrupted carry fixed text. It also pins two rules: the
 * one-argument constructor defaults to InvalidArgument, and is_interrupted looks only at the kind.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spatial/error.hpp"

namespace ostrel::spatial {
namespace {

// Every kind's text as users read it: the kriging checks, the regressions and
// the geostatistics each keep their own wording.
TEST(SpatialError, DisplayTextPerKind) {
  using K = SpatialError::Kind;
  // Pairs an error with the exact display() text it must produce, so the table below can be
  // checked in one loop.
  struct Case {
    SpatialError error;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {SpatialError("kriging needs at least one observation"), "kriging needs at least one observation"},
      {SpatialError::invalid_argument("rho must be finite"), "rho must be finite"},
      {SpatialError("kriging found 2 neighbors", K::TooFewNeighbors), "kriging found 2 neighbors"},
      {SpatialError::singular(), "linear system is singular or ill-conditioned"},
      {SpatialError::io("missing.json: not found"), "io error: missing.json: not found"},
      {SpatialError::serialization("expected object"), "serialization error: expected object"},
      {SpatialError::geo_core("bad weights"), "geo core error: bad weights"},
      {SpatialError::accelerator("no device"), "accelerator backend error: no device"},
      {SpatialError::out_of_memory("n = 5000000000 is too large"), "n = 5000000000 is too large"},
      {SpatialError::invalid_input("k must be positive"), "invalid input: k must be positive"},
      {SpatialError::not_fitted(), "model is not fitted"},
      {SpatialError::linear_solve("pivot 0"), "linear solve failed: pivot 0"},
      {SpatialError::interrupted(), "interrupted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.shown);
  // A check's message is an InvalidArgument; only the kind makes an interrupt.
  EXPECT_EQ(SpatialError("x").kind, K::InvalidArgument);
  // Messages that merely read "interrupted" under another kind must not count as interrupts.
  EXPECT_FALSE(is_interrupted(SpatialError("interrupted")));
  EXPECT_FALSE(is_interrupted(SpatialError::invalid_input("interrupted")));
  EXPECT_TRUE(is_interrupted(SpatialError::interrupted()));
}

}  // namespace
}  // namespace ostrel::spatial
