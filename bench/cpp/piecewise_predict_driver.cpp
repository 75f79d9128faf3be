// Driver of bench/piecewise_predict_reference.py and
// bench/piecewise_predict_bench.py: the piecewise forecaster's prediction in
// its own process.
//
//   bench_piecewise_predict_driver reference
//       -> the values of the cross-check fixture (linear, flat, logistic
//          growth; steps 1..3), whitespace separated, in the order of the
//          NumPy table
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "../../tests/cpp/forecast/piecewise_predict_fixture.hpp"

using namespace ostrel::forecast;

namespace {

int print_reference() {
  for (const auto g : {PiecewiseLinearGrowth::Linear, PiecewiseLinearGrowth::Flat, PiecewiseLinearGrowth::Logistic}) {
    const auto values = reference::piecewise_reference_values(g);
    if (values.empty()) {
      std::fprintf(stderr, "fixture failed\n");
      return 1;
    }
    for (const auto& step : values) {
      for (double v : step) fmt::print("{} ", v);
      fmt::print("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "reference") return print_reference();
  std::fprintf(stderr, "usage: bench_piecewise_predict_driver reference\n");
  return 2;
}
