// Runs one hierarchy reconciliation on a problem given as JSON and prints
// the reconciled rows and the time of the reconciliation alone:
//
//   bench_reconcile_driver problem.json method [repeats]
//
// problem.json: {"nodes": [[id, parent or null], ...], "base": [[...], ...],
// "residuals": [[...], ...], "variances": [...], "shrinkage": 0.5}
// method: bottom_up, top_down, middle_out:<level>, ols, wls, mint.
// Output: {"seconds": best of the repeats, "rows": [[...], ...]}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "forecast/reconcile/hierarchy.hpp"

using namespace ostrel;
using common::json::Value;

namespace {

// Builds a vector of doubles by reading each element of a JSON array with as_f64, in order; an
// empty array gives an empty vector.
std::vector<double> numbers(const Value& v) {
  std::vector<double> out;
  for (const Value& x : v.as_array()) out.push_back(x.as_f64());
  return out;
}

// Turns a JSON array of arrays into NodeRows, one numbers() call per inner array; it is used for
// both the base forecasts and the MinT residuals.
forecast::NodeRows rows(const Value& v) {
  forecast::NodeRows out;
  for (const Value& r : v.as_array()) out.push_back(numbers(r));
  return out;
}

// Writes the message and a newline to stderr and exits with status 1; being noreturn, it can end
// any branch in place of a return.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_reconcile_driver problem.json method [repeats]");
  const std::string method_name = argv[2];
  // atoi yields 0 for non-numeric text, and the timing loop's max(repeats, 1) still guarantees one
  // run.
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  auto problem = common::json::parse_file(argv[1]);
  if (!problem) die(problem.error().display());
  std::vector<forecast::HierarchyNode> nodes;
  for (const Value& n : problem->find("nodes")->as_array()) {
    const auto& pair = n.as_array();
    // A JSON null parent becomes nullopt, which marks the node as a root; otherwise the parent id
    // is taken as a string.
    nodes.push_back({pair[0].as_string(), pair[1].is_null() ? std::nullopt : std::optional(pair[1].as_string())});
  }
  forecast::ReconciliationMethod method;
  namespace rm = forecast::reconciliation;
  if (method_name == "bottom_up") {
    method = rm::BottomUp{};
  } else if (method_name == "top_down") {
    method = rm::TopDown{};
  } else if (method_name.starts_with("middle_out:")) {
    // substr(11) drops the 11-character prefix "middle_out:", so "middle_out:2" gives level 2;
    // stoull throws if the rest does not start with digits.
    method = rm::MiddleOut{std::stoull(method_name.substr(11))};
  } else if (method_name == "ols") {
    method = rm::Ols{};
  } else if (method_name == "wls") {
    // Only wls reads "variances" and only mint reads "residuals" and "shrinkage", so other methods
    // need none of these keys.
    method = rm::Wls{numbers(*problem->find("variances"))};
  } else if (method_name == "mint") {
    method = rm::MinTrace{rows(*problem->find("residuals")), problem->find("shrinkage")->as_f64()};
  } else {
    die("unknown method " + method_name);
  }
  auto hierarchy = forecast::build_hierarchy(std::move(nodes));
  if (!hierarchy) die(hierarchy.error().display());
  // The reconciler is built once on the "cpu" backend, outside the timed loop, so hierarchy setup
  // is not counted in the seconds.
  auto reconciler = forecast::create_hierarchy_reconciler(std::move(*hierarchy), method, "cpu");
  if (!reconciler) die(reconciler.error().display());
  const auto base = rows(*problem->find("base"));
  // Starting at 1e300 makes the first measured time always replace it.
  double best = 1e300;
  forecast::NodeRows out;
  // Only the reconcile call sits between the clock reads; each run overwrites out, so the printed
  // rows come from the last repeat.
  for (int r = 0; r < std::max(repeats, 1); ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto result = forecast::reconcile_hierarchy_forecasts(*reconciler, base);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) die(result.error().display());
    best = std::min(best, seconds);
    out = std::move(*result);
  }
  std::vector<Value> items;
  for (const auto& row : out) items.push_back(Value::array_of(row, &Value::number));
  const Value doc = Value::object({{"rows", Value::array(std::move(items))}, {"seconds", Value::number(best)}});
  std::puts(doc.to_compact().c_str());
  return 0;
}
