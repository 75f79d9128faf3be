// Reconciliation methods named by text, as the Python functions pass them.
#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {

// Compares the text exactly, so case matters. Each option is read only by the method that needs it
// and is otherwise ignored, so shrinkage reaches min_trace alone and a level passed with "ols" has
// no effect.
boosting::CoreResult<ReconciliationMethod> parse_reconciliation_method(std::string_view text,
                                                                       std::optional<std::uint64_t> level,
                                                                       std::optional<std::vector<double>> variances,
                                                                       std::optional<NodeRows> residuals,
                                                                       double shrinkage) {
  namespace rm = reconciliation;
  if (text == "bottom_up") return rm::BottomUp{};
  if (text == "top_down") return rm::TopDown{};
  if (text == "ols") return rm::Ols{};
  if (text == "middle_out") {
    if (!level) return boosting::invalid_argument("middle_out reconciliation requires level");
    return rm::MiddleOut{*level};
  }
  if (text == "wls") {
    if (!variances) return boosting::invalid_argument("wls reconciliation requires variances");
    return rm::Wls{std::move(*variances)};
  }
  // "mint" is an alias that builds the same MinTrace as "min_trace". The residual rows are moved
  // out of the by-value optional.
  if (text == "min_trace" || text == "mint") {
    if (!residuals) return boosting::invalid_argument("min_trace reconciliation requires residuals");
    return rm::MinTrace{std::move(*residuals), shrinkage};
  }
  // Any other text, an empty one included, ends here with the text quoted in the message.
  return boosting::invalid_argument(fmt::format("unsupported reconciliation method {}", boosting::quoted_text(text)));
}

}  // namespace ostrel::forecast
