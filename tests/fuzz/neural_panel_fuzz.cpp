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
#include <sanitizer/common_interface_defs.h>

#include <chrono>
#include <cctype>
#include <random>
#include <vector>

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
  if (std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : nullptr) {
    std::string input;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) input.append(buf, n);
    std::fclose(in);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    std::printf("neural_panel_fuzz: replayed %s, no faults\n", argv[1]);
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const std::vector<std::string> seeds = seed_texts();
  const char* tokens[] = {"null", "-1", "0", "1.0", "1e999", "18446744073709551616", "[", "]", "{", "}", ",", ":",
                          "\"", "\"daily\"", "\"Custom\"", "{\"Custom\":[24]}", "{\"Global\":null}", "[]", "{}",
                          "\"2024-01-01T00:00:00.5\"", "\"2024-02-30T00:00:00\"", "2147483648", "true",
                          "\\u0000", "[[[[[[[[", "\"Seasonality\"", "{\"Event\":[\"e\",\"Additive\",\"Local\"]}"};
  __sanitizer_set_death_callback([] {
    if (std::FILE* f = std::fopen("neural_panel_fuzz_fault.json", "wb")) {
      if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
      std::fclose(f);
    }
  });
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    std::string s = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t k = 0; k < edits && !s.empty(); ++k) {
      const std::size_t at = pick(s.size());
      switch (pick(5)) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + pick(64)); break;
        case 2: s.insert(at, s.substr(pick(s.size()), 1 + pick(256))); break;
        case 3: s.insert(at, tokens[pick(std::size(tokens))]); break;
        default: {
          std::size_t end = at;
          while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == '-'))
            ++end;
          s.replace(at, end - at, tokens[pick(std::size(tokens))]);
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    ++runs;
  }
  std::printf("neural_panel_fuzz: %llu inputs, no faults\n", static_cast<unsigned long long>(runs));
  return 0;
}
#endif
