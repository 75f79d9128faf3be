// Fuzz target for the stored neural panel forecaster reader. Per input: no
// crash, hang or read out of bounds; a refusal is a non-empty error; a
// forecaster that reads writes back, and that text reads again to the same
// text. Built with g++ and ASan/UBSan by run_neural_panel_fuzz.sh (a
// mutation driver over written forecasters), or with libFuzzer as
// LLVMFuzzerTestOneInput.
//
// The reader needs nothing of the compute service but the automatic backend
// selection of a configuration without `backend`; this harness gives a fixed
// one, so the target links without the GPU backends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "accelerator/backend.hpp"
#include "common/json/json.hpp"
#include "neural/forecasting/neural_panel/json.hpp"

namespace ostrel::accelerator {
BackendSelection auto_backend_selection() { return BackendSelection{"auto", "cpu", {"cpu"}}; }
}  // namespace ostrel::accelerator

namespace {

namespace nn = ostrel::neural;

const std::string* current_input = nullptr;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s (input kept in neural_panel_fuzz_fault.json)\n", what);
  if (std::FILE* f = std::fopen("neural_panel_fuzz_fault.json", "wb")) {
    if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
    std::fclose(f);
  }
  std::abort();
}

void check_forecaster(const std::string& text) {
  auto f = nn::neural_panel_from_json(text);
  if (!f) {
    if (f.error().display().size() <= std::string("serialization error: ").size()) fault("empty error");
    return;
  }
  auto written = nn::neural_panel_to_json(*f);
  if (!written) fault("a forecaster that reads does not write");
  auto again = nn::neural_panel_from_json(*written);
  if (!again) fault("written forecaster does not read back");
  if (*nn::neural_panel_to_json(*again) != *written) fault("write-read-write differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  current_input = &text;
  check_forecaster(text);
  current_input = nullptr;
  return 0;
}

#ifdef OSTREL_STANDALONE_FUZZ
#include <string>
#include <vector>

#include "mutation_driver.hpp"

namespace {

std::vector<std::string> seed_texts() {
  nn::NeuralPanelForecaster f;
  f.config.quantiles = {0.1, 0.5, 0.9};
  f.config.custom_seasonalities["peak"] = {12.5, 2};
  f.config.custom_seasonality_conditions["peak"] = "is_peak";
  f.config.events["promo"] = {0, -1};
  f.config.future_regressors["price"] = nn::PanelComponentMode::Multiplicative;
  f.config.lagged_regressors["x"] = 2;
  f.config.ar_layers = {2};
  const auto t = *ostrel::common::DateTime::from_unix(1704067200, 250000000);
  const ostrel::forecast::ForecastRow row{"a", t, 1.5, {{"x", 2.0}}};
  f.scaler = nn::StandardScaler{1.0, 2.0};
  f.frequency = ostrel::forecast::Frequency::Hourly;
  f.last_rows["a"] = row;
  f.fitted_rows["a"] = {row, row};
  f.series_ids = {"a"};
  f.global_level = 1e16;
  f.global_slope = -1e-6;
  f.local_levels["a"] = 0.25;
  f.series_lengths["a"] = 2;
  f.target_tails["a"] = {0.1, -0.2};
  f.lagged_covariate_tails["a"]["x"] = {3.0};
  f.ar_net = nn::MlpState{2, 3, {2}, {{{{0.5, -0.5}, {1.0, 2.0}}, {0.0, 0.1}}, {{{1, 2}, {3, 4}, {5, 6}}, {0, 0, 0}}}};
  f.quantile_output_order = {0.5, 0.1, 0.9};
  f.quantile_residual_diffs = {0.0, -0.3, 0.3};
  nn::FutureFeatureSpec s;
  s.name = "seasonality:peak:sin:1";
  s.basis = {nn::SeasonalityBasis::Kind::Custom, 12.5};
  s.harmonic = 1;
  s.condition_name = "is_peak";
  nn::FutureFeatureSpec e;
  e.kind = nn::FutureFeatureSpec::Kind::Event;
  e.name = "event:promo:-1";
  f.future_feature_specs = {s, e};
  f.feature_schema = {s.name, e.name};
  f.static_future_covariates["a"]["price"] = 4.0;
  f.train_cutoff = "2024-01-01 00:00:00.250";
  std::vector<std::string> seeds = {*nn::neural_panel_to_json(f), *nn::neural_panel_to_json(nn::NeuralPanelForecaster{})};
  seeds.push_back(ostrel::common::json::to_text(f));  // compact
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const tokens[] = {"null", "-1", "0", "1.0", "1e999", "18446744073709551616", "[", "]", "{", "}", ",", ":",
                          "\"", "\"daily\"", "\"Custom\"", "{\"Custom\":[24]}", "{\"Global\":null}", "[]", "{}",
                          "\"2024-01-01T00:00:00.5\"", "\"2024-02-30T00:00:00\"", "2147483648", "true",
                          "\\u0000", "[[[[[[[[", "\"Seasonality\"", "{\"Event\":[\"e\",\"Additive\",\"Local\"]}"};
  return ostrel::fuzz::run_mutation_driver("neural_panel_fuzz", "neural_panel_fuzz_fault.json", current_input, argc, argv, seed_texts(),
                                           tokens);
}
#endif
