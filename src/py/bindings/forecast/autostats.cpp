// AutoStatsBank: the bank of classical experts on the shared forecaster
// shape. The objective word is read with the option-word rule (trimmed,
// ASCII lower-cased, "-" as "_") after every argument converted; an unknown
// word is the binding's own error, raised before the bank is built.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "forecast/bank/expert_bank.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/forecast/statistical_classes.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

constexpr Signature kBankInit = AutoStatsBankClass::doc;

PyResult<fc::ValidationObjective> read_validation_objective(std::string_view text, std::uint64_t season_length) {
  const std::string word = normalize_option_word(text);
  if (word == "mean_squared_error" || word == "mse") return fc::ValidationObjective::mean_squared_error();
  // The MASE scale needs a positive season: a non-seasonal bank scales by 1.
  if (word == "smape_mase_average" || word == "owa_proxy")
    return fc::ValidationObjective::smape_mase_average(season_length == 0 ? 1 : season_length);
  return fail(value_error(
      fmt::format("unsupported validation_objective {}; expected mean_squared_error or smape_mase_average", word)));
}

}  // namespace

PyResult<fc::AutoStatsBank> AutoStatsBankClass::construct(Args& a) {
  OSTREL_TRY(std::uint64_t season_length, a.get<std::uint64_t>(kBankInit["season_length"]));
  OSTREL_TRY(auto window, a.get<std::optional<std::uint64_t>>(kBankInit["validation_window"]));
  OSTREL_TRY(auto objective_text, a.get<std::string>(kBankInit["validation_objective"]));
  OSTREL_TRY(auto objective, read_validation_objective(objective_text, season_length));
  OSTREL_TRY(auto bank, fc::new_auto_stats_bank(season_length, window, objective));
  return bank;
}

std::span<const MemberDef> AutoStatsBankClass::members() {
  static const auto m = forecaster_methods<AutoStatsBankClass>();
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(AutoStatsBank, ::ostrel::py::forecast_bindings::AutoStatsBankClass)
