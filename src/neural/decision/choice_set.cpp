/*
 * Turns a flat list of JSON candidate objects into a choice-set report. Candidates are grouped by
 * decision_id and each gets a fixed, hand-weighted utility from candidate_utility. Those utilities
 * are spread about their decision's mean, divided by the temperature, and sent as 32-bit logits to
 * the accelerator's CSR row softmax, one row per decision. The probabilities are read back in the
 * same grouped order to build a prediction per candidate, the top-utility candidate per decision
 * and nest-level probabilities. For decisions with a candidate marked chosen, the report also
 * carries the Brier score, the expected calibration error and log loss against a uniform baseline.
 */
#include "neural/decision/choice_set.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/json/json.hpp"
#include "common/json/number_format.hpp"
#include "neural/decision/selection.hpp"

namespace ostrel::neural {

namespace acc = accelerator;
namespace json = common::json;

// Built once on first call as a function-local static and then shared. The six keys mirror
// ChoiceSetPrediction, and nested_probability is left empty for a candidate with no string
// nest_id.
const json::RecordDesc& json_record(const ChoiceSetPrediction*) {
  using R = ChoiceSetPrediction;
  static const auto d = json::record<R>("ChoiceSetPrediction",
                                        {
                                            json::field(&R::decision_id, "decision_id"),
                                            json::field(&R::candidate_id, "candidate_id"),
                                            json::field(&R::candidate_value, "candidate_value"),
                                            json::field(&R::utility, "utility"),
                                            json::field(&R::choice_probability, "choice_probability"),
                                            json::field(&R::nested_probability, "nested_probability"),
                                        });
  return d;
}

// Same keys as the prediction record without nested_probability; choice_set_report fills one of
// these per decision in counterfactual_best.
const json::RecordDesc& json_record(const ChoiceSetCounterfactual*) {
  using R = ChoiceSetCounterfactual;
  static const auto d = json::record<R>("ChoiceSetCounterfactual",
                                        {
                                            json::field(&R::decision_id, "decision_id"),
                                            json::field(&R::candidate_id, "candidate_id"),
                                            json::field(&R::candidate_value, "candidate_value"),
                                            json::field(&R::utility, "utility"),
                                            json::field(&R::choice_probability, "choice_probability"),
                                        });
  return d;
}

// predictions and counterfactual_best are written through the two descriptors above. calibration
// and benchmark may stay empty, because choice_set_report fills them only when some decision has a
// chosen candidate.
const json::RecordDesc& json_record(const ChoiceSetReport*) {
  using R = ChoiceSetReport;
  static const auto d = json::record<R>("ChoiceSetReport",
                                        {
                                            json::field(&R::predictions, "predictions"),
                                            json::field(&R::counterfactual_best, "counterfactual_best"),
                                            json::field(&R::calibration, "calibration"),
                                            json::field(&R::benchmark, "benchmark"),
                                            json::field(&R::metadata, "metadata"),
                                        });
  return d;
}

namespace {

// Sums weight / (k + 1) * items[k], so later entries count less: with weight 0.07, [1, 2] gives
// 0.07 * 1 + 0.035 * 2 = 0.14. A missing member adds 0. A member that is not an array, or that
// holds any non-number or non-finite entry, fails the whole utility.
NeuralResult<double> weighted_array_sum(const Candidate& c, std::string_view name, double weight) {
  const auto* member = c.find(name);
  if (member == nullptr) return 0.0;
  if (!member->is_array()) return neural_invalid(fmt::format("{} must be an array", name));
  double sum = 0.0;
  const auto& items = member->as_array();
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!items[k].is_number() || !std::isfinite(items[k].as_f64()))
      return neural_invalid(fmt::format("{} must contain finite numbers", name));
    sum += (weight / static_cast<double>(k + 1)) * items[k].as_f64();
  }
  return sum;
}

// Only a JSON true counts as chosen; a missing member, false, or a non-boolean such as 1 or "yes"
// does not.
bool is_chosen(const Candidate& c) {
  const auto* v = c.find("chosen");
  return v != nullptr && v->is_bool() && v->as_bool();
}

// The best candidate so far is replaced by a greater utility, or an equal one
// with a smaller id; a NaN utility never wins over a number.
bool better_choice(double u, std::string_view id, double best_u, std::string_view best_id) {
  // NaN is settled first because every ordered comparison with NaN is false, so a NaN utility
  // could otherwise neither win nor lose on its value.
  const bool nan = std::isnan(u), best_nan = std::isnan(best_u);
  if (nan != best_nan) return best_nan;
  if (!nan && u != best_u) return u > best_u;
  // Reached for equal numbers or for two NaNs; the lexicographically smaller id wins, and
  // comparing a candidate with itself gives false.
  return id < best_id;
}

}  // namespace

// The base is the first numeric member among expected_utility, utility and score, or 0 if none is
// numeric; candidate_value and response_probability count as 0 when absent. Example: utility 1,
// response_probability 0.5, candidate_value 2, no arrays and monotone "increasing" give 1 + 1 +
// 0.1 = 2.1.
NeuralResult<double> candidate_utility(const Candidate& c, std::optional<std::string_view> monotone) {
  const double v = numeric_member(c, "candidate_value").value_or(0.0);
  double base = 0.0;
  if (auto x = numeric_member(c, "expected_utility"))
    base = *x;
  else if (auto y = numeric_member(c, "utility"))
    base = *y;
  else if (auto z = numeric_member(c, "score"))
    base = *z;
  const double s = base + numeric_member(c, "response_probability").value_or(0.0) * v;
  // The first array that fails is returned before the monotone mode is looked at.
  OSTREL_TRY(const double f, weighted_array_sum(c, "candidate_features", 0.07));
  OSTREL_TRY(const double ctx, weighted_array_sum(c, "context_features", 0.03));
  OSTREL_TRY(const double e, weighted_array_sum(c, "entity_or_pair_embeddings", 0.02));
  double m = 0.0;
  // An absent mode adds nothing; any other string is an error, even when candidate_value is 0.
  if (monotone) {
    if (*monotone == "increasing")
      m = 0.05 * v;
    else if (*monotone == "decreasing")
      m = -0.05 * v;
    else
      return neural_invalid(fmt::format("unsupported monotone mode {}", *monotone));
  }
  return s + f + ctx + e + m;
}

// Each bin contributes |mean prediction - mean label| weighted by its count over
// predictions.size(). Example: predictions [0.1, 0.9] with labels [0, 1] put one pair in bin 0 and
// one in bin 4, each off by 0.1 with weight 0.5, for an error of 0.1.
double expected_calibration_error(std::span<const double> predictions, std::span<const double> labels) {
  // Surplus entries of the longer span form no pairs, but surplus predictions still enlarge
  // n_total.
  const std::size_t pairs = std::min(predictions.size(), labels.size());
  if (pairs == 0) return 0.0;
  const double n_total = static_cast<double>(predictions.size());
  double sum_p[5] = {}, sum_l[5] = {};
  std::size_t count[5] = {};
  for (std::size_t i = 0; i < pairs; ++i) {
    const double p = predictions[i];
    // Written as a negated range test so that NaN is skipped too.
    if (!(p >= 0.0 && p <= 1.0)) continue;
    // Lower edges are inclusive: 0.2 lands in bin 1 and 1.0 in bin 4.
    const int bin = p < 0.2 ? 0 : p < 0.4 ? 1 : p < 0.6 ? 2 : p < 0.8 ? 3 : 4;
    sum_p[bin] += p;
    sum_l[bin] += labels[i];
    ++count[bin];
  }
  double ece = 0.0;
  for (int b = 0; b < 5; ++b) {
    if (count[b] == 0) continue;
    const double nb = static_cast<double>(count[b]);
    ece += std::abs(sum_p[b] / nb - sum_l[b] / nb) * (nb / n_total);
  }
  return ece;
}

namespace {

// Shared by the raw-utility check and the check after the spread, so both overflow cases report
// the same way.
std::unexpected<NeuralError> logit_overflow(std::string_view candidate, std::string_view decision, double utility,
                                            double temperature) {
  return neural_invalid(fmt::format(
      "candidate \"{}\" of decision \"{}\" overflows the softmax: utility {} over temperature {} is beyond the "
      "32-bit float range",
      candidate, decision, utility, temperature));
}

}  // namespace

// Fails, returning no partial report, when the input is empty, when the temperature is not finite
// and positive, or when there are more candidates than a uint32 offset can index. It also fails on
// a candidate without a string decision_id, a string candidate_id or a numeric candidate_value, on
// a refused backend, or on a utility error.
NeuralResult<ChoiceSetReport> choice_set_report(std::span<const Candidate> candidates, double temperature,
                                                std::optional<std::string_view> monotone,
                                                std::optional<std::string_view> backend) {
  if (candidates.empty()) return neural_invalid("choice-set candidates cannot be empty");
  if (!std::isfinite(temperature) || !(temperature > 0.0))
    return neural_invalid("temperature must be finite and positive");
  if (candidates.size() > std::numeric_limits<std::uint32_t>::max())
    return neural_invalid("choice-set candidates exceed the softmax's 32-bit offsets");
  // The input position is kept so the original object can be read again for its utility, chosen
  // flag and nest_id.
  struct Item {
    std::size_t index;
    std::string candidate_id;
    double value;
  };
  // std::map orders decisions by id, so logits, offsets, predictions and counterfactual rows all
  // follow ascending decision_id, with input order kept within a decision. Candidates sharing a
  // decision_id join one group wherever they appear in the input.
  std::map<std::string, std::vector<Item>> groups;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    OSTREL_TRY(auto decision, required_string_field(candidates[i], "decision_id"));
    OSTREL_TRY(auto id, required_string_field(candidates[i], "candidate_id"));
    const auto value = numeric_member(candidates[i], "candidate_value");
    if (!value) return neural_invalid("candidate_value is required");
    groups[std::move(decision)].push_back({i, std::move(id), *value});
  }
  // Backend selection comes after every candidate is validated, so a malformed candidate is
  // reported even when the backend would be refused.
  OSTREL_TRY(auto selection, acc::select_backend_for_operation(backend, acc::AcceleratorOperation::CsrRowSoftmax));

  std::vector<double> adjusted;
  adjusted.reserve(candidates.size());
  std::vector<float> logits;
  logits.reserve(candidates.size());
  // Row r of the softmax covers logits[offsets[r], offsets[r + 1]); decisions of sizes 2 and 3
  // give offsets {0, 2, 5}.
  std::vector<std::uint32_t> offsets{0};
  offsets.reserve(groups.size() + 1);
  for (const auto& [decision, items] : groups) {
    const std::size_t first = adjusted.size();
    double sum = 0.0;
    for (const auto& item : items) {
      OSTREL_TRY(const double u, candidate_utility(candidates[item.index], monotone));
      // The softmax takes 32-bit logits: name the candidate whose utility
      // over the temperature leaves that range, rather than let the compute
      // service refuse its whole input.
      if (!(std::abs(u / temperature) <= std::numeric_limits<float>::max()))
        return logit_overflow(item.candidate_id, decision, u, temperature);
      adjusted.push_back(u);
      sum += u;
    }
    // items is never empty, because a group exists only after a push_back.
    const double mean = sum / static_cast<double>(items.size());
    for (std::size_t i = first; i < adjusted.size(); ++i) {
      const double raw = adjusted[i];
      // Moves each utility 15% further from the decision mean: utilities 1 and 3 (mean 2) become
      // 0.85 and 3.15, which are the logits at temperature 1. The spread value replaces the
      // original in adjusted and is the utility the report shows.
      adjusted[i] = (adjusted[i] - mean) * 0.15 + adjusted[i];
      const float logit = static_cast<float>(adjusted[i] / temperature);
      // Spread from the decision's mean can still push a logit out of range.
      if (!std::isfinite(logit)) return logit_overflow(items[i - first].candidate_id, decision, raw, temperature);
      logits.push_back(logit);
    }
    // The candidate-count check above keeps this value within uint32.
    offsets.push_back(static_cast<std::uint32_t>(adjusted.size()));
  }
  // Probabilities come back as floats in logit order, which is why the next loop walks them with
  // the same at offset it uses for adjusted.
  OSTREL_TRY(const auto probabilities, acc::csr_row_softmax(selection, offsets, logits));

  ChoiceSetReport report;
  report.predictions.reserve(candidates.size());
  report.counterfactual_best.reserve(groups.size());
  std::vector<double> cal_p, cal_y;
  double choice_log_loss = 0.0, independent_log_loss = 0.0;
  std::size_t at = 0;
  // Keys view nest_id strings held in the candidate objects, which outlive this function. The map
  // is cleared per decision, so a nest never spans two decisions.
  std::map<std::string_view, std::vector<std::size_t>> nests;
  std::vector<std::optional<double>> nested;
  for (const auto& [decision, items] : groups) {
    const std::size_t n = items.size();
    const double* u = adjusted.data() + at;
    const float* p = probabilities.data() + at;
    std::optional<std::size_t> chosen;
    // Only the first candidate marked chosen counts; any later one in the same decision is treated
    // as unchosen.
    for (std::size_t i = 0; i < n && !chosen; ++i)
      if (is_chosen(candidates[items[i].index])) chosen = i;
    if (chosen) {
      // The 1e-12 floor caps one decision's loss at about 27.6. The baseline is a uniform guess,
      // log n: 1.386 for four candidates and 0 for a single-candidate decision.
      choice_log_loss += -std::log(std::max(static_cast<double>(p[*chosen]), 1e-12));
      independent_log_loss += -std::log(1.0 / static_cast<double>(n));
    }
    // Nested probabilities: the softmax of the same logits within each nest,
    // so every nest sums to 1.
    nests.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto* nest = candidates[items[i].index].find("nest_id");
      if (nest != nullptr && nest->is_string()) nests[nest->as_string()].push_back(i);
    }
    nested.assign(n, std::nullopt);
    for (const auto& [nest, members] : nests) {
      // Subtracting the nest's largest logit keeps every exp term at most 1. Example: adjusted
      // utilities 1 and 2 in one nest at temperature 1 give 0.269 and 0.731. These use the double
      // utilities, not the accelerator's float probabilities.
      double top = -std::numeric_limits<double>::infinity();
      bool any_nan = false;
      for (std::size_t i : members) {
        const double x = u[i] / temperature;
        any_nan = any_nan || std::isnan(x);
        top = std::max(top, x);
      }
      double denominator = 0.0;
      for (std::size_t i : members) denominator += std::exp(u[i] / temperature - top);
      for (std::size_t i : members)
        nested[i] = any_nan ? std::numeric_limits<double>::quiet_NaN() : std::exp(u[i] / temperature - top) / denominator;
    }
    // Starting at 0 works because better_choice of a candidate against itself is false.
    std::size_t best = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (better_choice(u[i], items[i].candidate_id, u[best], items[best].candidate_id)) best = i;
      const double pi = p[i];
      // Every candidate of a labelled decision adds a pair: label 1 for the chosen one and 0 for
      // the others.
      if (chosen) {
        cal_p.push_back(pi);
        cal_y.push_back(i == *chosen ? 1.0 : 0.0);
      }
      report.predictions.push_back({decision, items[i].candidate_id, items[i].value, u[i], pi, nested[i]});
    }
    report.counterfactual_best.push_back(
        {decision, items[best].candidate_id, items[best].value, u[best], static_cast<double>(p[best])});
    at += n;
  }
  // Mean squared gap between probability and label: probabilities 0.7 (chosen) and 0.3 give (0.09
  // + 0.09) / 2 = 0.09.
  if (!cal_p.empty()) {
    double brier = 0.0;
    for (std::size_t i = 0; i < cal_p.size(); ++i) brier += (cal_p[i] - cal_y[i]) * (cal_p[i] - cal_y[i]);
    report.calibration["brier"] = brier / static_cast<double>(cal_p.size());
    report.calibration["ece"] = expected_calibration_error(cal_p, cal_y);
  }
  // Written only when some labelled decision has more than one candidate, since otherwise the
  // uniform baseline is 0.
  if (independent_log_loss > 0.0) {
    report.benchmark["choice_set_log_loss"] = choice_log_loss;
    report.benchmark["independent_response_log_loss"] = independent_log_loss;
    report.benchmark["log_loss_improvement"] = independent_log_loss - choice_log_loss;
  }
  // Fixed descriptive labels plus the requested and selected backend and the temperature as plain
  // decimal text; none of them feed into the computation above.
  report.metadata = {
      {"architecture", "choice_set_utility_softmax"},
      {"backend_requested", selection.requested},
      {"backend_selected", selection.selected},
      {"candidate_candidate_attention", "false"},
      {"counterfactual_scorer", "CounterfactualCandidateScorer"},
      {"model_class", "ChoiceSetTransformer"},
      {"nested_head", "NestedChoiceHead"},
      {"temperature", json::plain_decimal(temperature)},
      {"utility_head", "UtilityNet"},
  };
  return report;
}

NeuralResult<std::string> deep_choice_set_transformer_report(std::span<const Candidate> candidates,
                                                             double temperature,
                                                             std::optional<std::string_view> monotone,
                                                             std::optional<std::string_view> backend) {
  // Report errors pass through unchanged; on success the report is written through the descriptors
  // at the top of this file.
  OSTREL_TRY(const auto report, choice_set_report(candidates, temperature, monotone, backend));
  return json::to_text(report);
}

NeuralResult<std::string> deep_choice_set_transformer_report_value(std::string_view candidates_json,
                                                                   double temperature,
                                                                   std::optional<std::string_view> monotone,
                                                                   std::optional<std::string_view> backend) {
  // A text that is not an array of objects fails here, before any report work starts.
  OSTREL_TRY(const auto candidates, parse_candidates(candidates_json));
  return deep_choice_set_transformer_report(candidates, temperature, monotone, backend);
}

}  // namespace ostrel::neural
