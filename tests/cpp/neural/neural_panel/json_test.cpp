/*
 * Tests the JSON form of the neural panel forecaster: writing, reading back and the separate
 * metadata report. Forecasters fitted on a small two-series daily panel under several
 * configurations are written, read, compared member by member and by the exact bits of their
 * predictions, then written again to the same text. Other tests fix the pretty-printed layout and
 * shortest number form, and check the compact metadata with its renamed members. They also check
 * that non-finite numbers are refused on write and inconsistent networks or scalers on read. The
 * reader accepts members in any order or as a positional array, fills defaults for optional
 * members, and reports each error with an exact message and column.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"
#include "neural/forecasting/neural_panel/json.hpp"
#include "neural/forecasting/neural_panel/metadata.hpp"
#include "panel_test_util.hpp"

namespace ostrel::neural {
namespace {

namespace json = common::json;
using testing::daily_panel;
using testing::small_config;

// Series s sits 3 units above series s-1 around a base of 20 and rises 0.05 per step. The sine and
// cosine terms give it a shape for the networks to learn, and the result depends only on s and i.
double stored_wave(int s, int i) { return 20.0 + 3.0 * s + 0.05 * i + std::sin(i * 0.9 + s) + 0.3 * std::cos(i * 2.1); }

// Fits one forecaster on two daily series, "a" with 30 rows and "b" with 25. The tests below
// compare this fit with copies read back from JSON.
NeuralPanelForecaster fitted_for_json(const NeuralPanelConfig& c) {
  // Series 0 has a constant price of 4.0, while series 1 has a price that rises 0.1 per step. The
  // flag is_peak is set on every third step. The promo flags follow the names a config with event
  // "promo" at offsets 0 and -1 is expected to read.
  const auto frame = daily_panel({{"a", 30}, {"b", 25}}, stored_wave, [](int s, int i) {
    return forecast::Covariates{{"price", s == 0 ? 4.0 : 1.0 + 0.1 * i},
                                {"x", std::cos(i * 0.4)},
                                {"is_peak", i % 3 == 0 ? 1.0 : 0.0},
                                {"event:promo:-1", i % 5 == 0 ? 1.0 : 0.0},
                                {"event:promo:0", i % 7 == 0 ? 1.0 : 0.0}};
  });
  auto f = new_neural_panel_forecaster(c);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only return from a
  // function returning void, and this one returns a forecaster.
  EXPECT_TRUE(f.has_value());
  auto done = fit_neural_panel(*f, frame);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
  // The fitted value is moved out of the expected result rather than copied.
  return *std::move(f);
}

// Configurations covering every loss, trend and global/local mode, both
// networks, a conditional custom seasonality and events with negative offsets.
std::vector<NeuralPanelConfig> json_covering_configs() {
  // Each configuration pushed below is a copy of c at that point. Later entries therefore keep
  // every setting made earlier unless a line overrides it.
  std::vector<NeuralPanelConfig> out;
  NeuralPanelConfig c = small_config();
  c.quantiles = {0.1, 0.5, 0.9};
  c.weekly_fourier_order = 1;
  // The seasonality "peak" is switched on or off by the is_peak covariate, through the condition
  // set on the next line.
  c.custom_seasonalities["peak"] = {12.5, 1};
  c.custom_seasonality_conditions["peak"] = "is_peak";
  // The negative offset -1 is the reason fitted_for_json supplies the "event:promo:-1" column.
  c.events["promo"] = {0, -1};
  c.future_regressors["price"] = PanelComponentMode::Multiplicative;
  c.lagged_regressors["x"] = 2;
  c.lagged_reg_layers = {3};
  c.seasonality_mode = PanelComponentMode::Multiplicative;
  c.trend_mode = GlobalLocalMode::Local;
  c.seasonality_global_local = GlobalLocalMode::Glocal;
  c.event_global_local = GlobalLocalMode::Local;
  c.regressor_global_local = GlobalLocalMode::Glocal;
  c.local_l2 = 0.25;
  c.seed = 7;
  out.push_back(c);
  // Second configuration: MSE loss, trend off, glocal trend mode and multiplicative events.
  // Everything else is carried over from the first.
  c.loss = PanelLoss::Mse;
  c.trend = PanelTrend::Off;
  c.trend_mode = GlobalLocalMode::Glocal;
  c.event_mode = PanelComponentMode::Multiplicative;
  out.push_back(c);
  // Third configuration: with no lags and no lagged regressors, the autoregressive and
  // lagged-regressor parts drop out. Newer samples are also weighted more heavily.
  c.loss = PanelLoss::Mae;
  c.n_lags = 0;
  c.lagged_regressors.clear();
  c.newer_sample_weight = true;
  out.push_back(c);
  // Fourth configuration: lags return with a different quantile set. Weight decay is set so that a
  // small non-zero number is written and read back.
  c.loss = PanelLoss::Pinball;
  c.n_lags = 2;
  c.quantiles = {0.05, 0.5};
  c.weight_decay = 1e-6;
  out.push_back(c);
  return out;
}

// Each configuration must survive a write and read with equal state and byte-identical re-written
// text. Its predictions must match to the bit, and the document must read the same with its
// members reversed.
TEST(NeuralPanelJson, FittedStatesReadBackExactlyAndPredictTheSame) {
  for (const auto& c : json_covering_configs()) {
    const auto f = fitted_for_json(c);
    auto text = neural_panel_to_json(f);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    auto back = neural_panel_from_json(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->config, f.config);
    EXPECT_EQ(back->ar_net, f.ar_net);
    EXPECT_EQ(back->covar_net, f.covar_net);
    EXPECT_EQ(back->fitted_rows, f.fitted_rows);
    EXPECT_EQ(back->future_feature_specs, f.future_feature_specs);
    // Writing the copy that was read must give exactly the first text. A lossy number format or an
    // unstable member order would fail here.
    EXPECT_EQ(*neural_panel_to_json(*back), *text);
    // Known future covariates for 4 days past each series' last row, with timestamps offset by
    // 86400 s × h for h = 1..4.
    KnownFutureCovariates known;
    for (const auto& [id, row] : f.last_rows)
      for (int h = 1; h <= 4; ++h)
        known[{id, *row.timestamp.checked_add_seconds(86400LL * h)}] = {
            {"price", 2.0 + h}, {"is_peak", h % 2 == 0 ? 1.0 : 0.0}, {"event:promo:0", 1.0}};
    // Both forecasters predict 4 steps with the same known inputs. Any difference in the stored
    // state would show up in the means.
    const auto a = neural_panel_predict_with_known_future(f, 4, known);
    const auto b = neural_panel_predict_with_known_future(*back, 4, known);
    ASSERT_TRUE(a.has_value() && b.has_value()) << (a ? "" : a.error().display());
    ASSERT_EQ(a->predictions.size(), b->predictions.size());
    // The means are compared as raw bit patterns. Plain double equality would treat 0.0 and -0.0
    // as equal and NaN as unequal to itself.
    for (std::size_t i = 0; i < a->predictions.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a->predictions[i].mean), std::bit_cast<std::uint64_t>(b->predictions[i].mean));
    // The same members in reverse order read the same.
    auto tree = json::parse_text(*text);
    // Member texts are taken from the parsed tree, and the loop below counts i down from size-1 to
    // 0.
    ASSERT_TRUE(tree.has_value());
    std::string reversed = "{";
    const auto& members = tree->as_object();
    for (std::size_t i = members.size(); i-- > 0;) {
      // Keep each member's own text: numbers in the tree are exact.
      reversed += json::Value::string(members[i].first).to_compact() + ":" + members[i].second.to_compact();
      // A comma is placed only between members, so the last member written, index 0, has none
      // after it.
      if (i > 0) reversed += ",";
    }
    reversed += "}";
    // The reader must not depend on member order. Reading and writing the reversed text must give
    // the original text.
    auto again = neural_panel_from_json(reversed);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*neural_panel_to_json(*again), *text);
  }
}

// An unfitted forecaster writes its empty state in a fixed pretty-printed layout with two-space
// indents. The expected text lists the quantiles starting at 0.1, although the config gave {0.9,
// 0.1}.
TEST(NeuralPanelJson, UnfittedFormAndMetadata) {
  NeuralPanelConfig c;
  c.quantiles = {0.9, 0.1};
  c.trend = PanelTrend::Off;
  c.backend = testing::cpu_backend();
  auto f = new_neural_panel_forecaster(c);
  ASSERT_TRUE(f.has_value());
  const std::string text = *neural_panel_to_json(*f);
  // Each fragment must appear verbatim. This fixes member order, indentation, null for absent
  // optional state, {} for empty maps and 0.0 for zero doubles.
  for (const char* part : {"{\n  \"config\": {\n    \"n_lags\": 8,\n    \"n_forecasts\": 1,\n    \"quantiles\": [\n      0.1,",
                           "\n  \"scaler\": null,\n  \"frequency\": null,\n  \"last_rows\": {},\n  \"fitted_rows\": {},",
                           "\n  \"global_level\": 0.0,\n  \"global_slope\": 0.0,", "\"ar_net\": null,\n  \"covar_net\": null,",
                           "\"backend\": {\n      \"requested\": \"cpu\",\n      \"selected\": \"cpu\",",
                           "\"feature_schema\": [],", "\n  \"train_cutoff\": null\n}"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // The text ends at the closing brace, with no trailing newline.
  EXPECT_NE(text.back(), '\n');
  auto back = neural_panel_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // With no networks and no scaler, the read copy reports itself unfitted.
  EXPECT_FALSE(back->is_fitted());
  EXPECT_EQ(back->config, f->config);

  // Numbers in their shortest form that reads back.
  auto g = *f;
  // Numbers are written in their shortest exact form. 1e16 is written as "1e16" rather than 17
  // digits, 1e-6 as "1e-6", but 1e-5 as "0.00001". The value 1.0 keeps its ".0".
  g.global_level = 1e16;
  g.global_slope = 1e-6;
  g.ar_weights = {1.0, -0.25, 1e-5, 123456789.5};
  const std::string numbers = *neural_panel_to_json(g);
  for (const char* part : {"\"global_level\": 1e16,", "\"global_slope\": 1e-6,",
                           "\"ar_weights\": [\n    1.0,\n    -0.25,\n    0.00001,\n    123456789.5\n  ],"})
    EXPECT_NE(numbers.find(part), std::string::npos) << part;
  // Reading the text back must restore every weight exactly, which shows the short forms lose
  // nothing.
  EXPECT_EQ(neural_panel_from_json(numbers)->ar_weights, g.ar_weights);

  // The metadata is compact text on one line, with members in alphabetical order ("changepoints"
  // before "component_params", "ar_net" before "ar_weights").
  const std::string meta = neural_panel_metadata_json(*f);
  // rfind with start position 0 can only match at offset 0, so comparing its result with 0 tests
  // that meta starts with this prefix.
  EXPECT_EQ(meta.rfind("{\"changepoints\":10,\"component_params\":{\"ar_net\":null,\"ar_weights\":[],\"covar_net\":null,"
                       "\"future_regressor_weights\":{},\"global_level\":0.0,\"global_slope\":0.0,",
                       0),
            0u)
      << meta;
  // The metadata uses its own names: "lag_config" groups n_lags and lagged_regressors,
  // "normalization" stands for the scaler, and "series_id_map" holds the ids. The quantiles are
  // reported as [0.1, 0.5, 0.9].
  for (const char* part : {"\"config\":{\"ar_layers\":[],\"backend\":{\"available\":[",
                           "\"feature_schema\":[],\"lag_config\":{\"lagged_regressors\":{},\"n_lags\":8},"
                           "\"model\":\"neural_panel\",\"normalization\":null,\"quantiles\":[0.1,0.5,0.9],\"seed\":0,"
                           "\"series_id_map\":[],\"static_future_covariates\":{},\"train_cutoff\":null}",
                           "\"trend\":\"Off\""})
    EXPECT_NE(meta.find(part), std::string::npos) << part << "\n" << meta;
}

// In a fitted forecaster's metadata, covariate_weights is renamed lagged_regressor_weights,
// feature_weights is renamed nonstationary_feature_weights, and the scaler mean appears as
// normalization.center. Members that hold training data are left out.
TEST(NeuralPanelJson, FittedMetadataRenamesItsMembers) {
  const auto f = fitted_for_json(json_covering_configs()[0]);
  const auto v = neural_panel_metadata_value(f);
  const auto* params = v.find("component_params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(*params->find("lagged_regressor_weights"), json::to_value(f.covariate_weights));
  EXPECT_EQ(*params->find("nonstationary_feature_weights"), json::to_value(f.feature_weights));
  EXPECT_EQ(*params->find("ar_net"), json::to_value(*f.ar_net));
  EXPECT_EQ(v.find("normalization")->find("center")->as_f64(), f.scaler->mean);
  EXPECT_EQ(v.find("train_cutoff")->as_string(), *f.train_cutoff);
  // Two entries, one each for series "a" and "b" of the fitted panel.
  EXPECT_EQ(v.find("series_id_map")->as_array().size(), 2u);
  for (const char* absent : {"frequency", "last_rows", "fitted_rows", "lagged_covariate_tails", "future_feature_specs"})
    EXPECT_EQ(v.find(absent), nullptr) << absent;
}

// Writing must fail if any stored double is NaN or infinite. The error names the member: a nested
// config field gets a dotted path, while a value deep inside fitted_rows or a network is named by
// its top-level member.
TEST(NeuralPanelJson, NonFiniteStateIsRefusedAtWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto base = fitted_for_json(json_covering_configs()[0]);
  struct Case {
    // Each case's lambda captures nothing, so it converts to a plain function pointer and the
    // table can be a constant array.
    void (*spoil)(NeuralPanelForecaster&, double);
    double value;
    const char* member;
  };
  const Case cases[] = {
      {[](NeuralPanelForecaster& f, double x) { f.global_level = x; }, nan, "global_level"},
      {[](NeuralPanelForecaster& f, double x) { f.config.learning_rate = x; }, inf, "config.learning_rate"},
      {[](NeuralPanelForecaster& f, double x) { f.fitted_rows["b"][3].covariates["x"] = x; }, nan, "fitted_rows"},
      {[](NeuralPanelForecaster& f, double x) { f.ar_net->layers[0].weights[1][0] = x; }, -inf, "ar_net"},
      {[](NeuralPanelForecaster& f, double x) { f.static_future_covariates["a"]["z"] = x; }, nan,
       "static_future_covariates"},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh copy, so one case's bad value cannot leak into the next.
    auto f = base;
    c.spoil(f, c.value);
    auto text = neural_panel_to_json(f);
    ASSERT_FALSE(text.has_value()) << c.member;
    EXPECT_EQ(text.error().display(),
              fmt::format("serialization error: {} holds a non-finite number, which JSON cannot store", c.member));
  }
  // The metadata is a report: it writes null.
  auto f = base;
  f.global_level = nan;
  EXPECT_NE(neural_panel_metadata_json(f).find("\"global_level\":null"), std::string::npos);
}

// These states write without error but are refused on read. The reader checks that network layer
// shapes match the declared widths, that the scaler is positive and finite, and that the output
// width matches the quantile and horizon counts.
TEST(NeuralPanelJson, MalformedNetworksAndScalersAreRefusedAtRead) {
  const auto base = fitted_for_json(json_covering_configs()[0]);
  ASSERT_TRUE(base.ar_net && base.covar_net);
  // Every network case below gets this same message, whatever part of the shape was changed.
  const std::string chain = "layers do not chain through input_width, hidden_layers and output_width";
  struct Case {
    void (*spoil)(NeuralPanelForecaster&);
    std::string message;
  };
  // The first config's ar_net has output width 6, which is 3 quantiles × n_forecasts 2. Any change
  // to either count breaks the product, as the last two cases show.
  const std::vector<Case> cases = {
      {[](NeuralPanelForecaster& f) { f.ar_net->layers.pop_back(); }, "ar_net " + chain},
      {[](NeuralPanelForecaster& f) { f.ar_net->hidden_layers = {5}; }, "ar_net " + chain},
      {[](NeuralPanelForecaster& f) { f.ar_net->input_width += 1; }, "ar_net " + chain},
      {[](NeuralPanelForecaster& f) { f.covar_net->layers[1].weights[0].pop_back(); }, "covar_net " + chain},
      {[](NeuralPanelForecaster& f) { f.covar_net->layers[0].biases.push_back(0.0); }, "covar_net " + chain},
      {[](NeuralPanelForecaster& f) { f.covar_net->output_width = 0; }, "covar_net " + chain},
      {[](NeuralPanelForecaster& f) { f.scaler->scale = 0.0; },
       "scaler must hold a finite mean and a finite scale above 0"},
      {[](NeuralPanelForecaster& f) { f.scaler->scale = -2.0; },
       "scaler must hold a finite mean and a finite scale above 0"},
      {[](NeuralPanelForecaster& f) { f.config.quantiles.clear(); },
       "config.quantiles must not be empty in a fitted state"},
      // A forecast would size its rows by this count.
      {[](NeuralPanelForecaster& f) { f.config.n_forecasts = std::uint64_t{1} << 32; },
       "ar_net output_width 6 is not quantiles x n_forecasts (3 x 4294967296)"},
      {[](NeuralPanelForecaster& f) { f.config.quantiles.push_back(0.95); },
       "ar_net output_width 6 is not quantiles x n_forecasts (4 x 2)"},
  };
  for (const auto& c : cases) {
    auto f = base;
    c.spoil(f);
    auto text = neural_panel_to_json(f);
    // Writing does not run these checks, so the spoiled state must still produce text.
    ASSERT_TRUE(text.has_value());
    auto back = neural_panel_from_json(*text);
    ASSERT_FALSE(back.has_value()) << c.message;
    EXPECT_EQ(back.error().display(), "serialization error: " + c.message);
  }
  // A network always has one layer more than it has hidden widths.
  auto f = base;
  // Layer lists are empty here.
  f.ar_net = MlpState{3, 6, {}, {}};
  EXPECT_FALSE(neural_panel_from_json(*neural_panel_to_json(f)).has_value());
}

// The eleven required members around `config`, and `extra` members after them.
std::string doc(const std::string& config, const std::string& extra = "") {
  return "{\"config\":" + config +
         ",\"last_rows\":{},\"series_ids\":[],\"global_level\":0,\"global_slope\":0,\"local_levels\":{},"
         "\"local_slopes\":{},\"ar_weights\":[],\"covariate_weights\":{},\"future_regressor_weights\":{},"
         "\"feature_schema\":[]" +
         extra + "}";
}
// A configuration in array form without its backend (29 elements).
const std::string kConfig29 =
    "[8,1,[0.5],\"Off\",0,0.8,0,0,0,{},{},\"Additive\",{},\"Additive\",{},{},[],[],\"Global\",\"Global\","
    "\"Global\",\"Global\",0.0,0,\"SmoothL1\",80,0.01,0.0,false]";

// Shows which members may be left out and what they default to, in both the forecaster and the
// configuration.
TEST(NeuralPanelJson, RequiredMembersAndDefaults) {
  // Only the required members are present, so every optional part of the state must come back
  // empty or absent.
  auto f = neural_panel_from_json(doc(kConfig29));
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_FALSE(f->scaler || f->frequency || f->ar_net || f->covar_net || f->train_cutoff);
  EXPECT_TRUE(f->fitted_rows.empty() && f->future_feature_specs.empty() && f->static_future_covariates.empty());
  EXPECT_EQ(f->config.backend, accelerator::auto_backend_selection());
  // Position 0 of the array, 8, is n_lags and position 3, "Off", is the trend. This gives the
  // positional order the read-error tests rely on.
  EXPECT_EQ(f->config.n_lags, 8u);
  EXPECT_EQ(f->config.trend, PanelTrend::Off);

  // Members a caller may leave out of the configuration object.
  auto c = json::from_text<NeuralPanelConfig>(
      R"({"n_lags":2,"n_forecasts":1,"quantiles":[],"trend":{"PiecewiseLinear":null},"n_changepoints":1,)"
      R"("changepoints_range":1,"daily_fourier_order":0,"weekly_fourier_order":0,"yearly_fourier_order":0,)"
      R"("custom_seasonalities":{"s":[24,3],"s":[12,2]},"custom_seasonality_conditions":{"s":null},)"
      R"("seasonality_mode":"Additive","events":{"e":[1],"e":[-2147483648,2147483647]},"event_mode":"Additive",)"
      R"("future_regressors":{"b":"Multiplicative","a":"Additive"},"lagged_regressors":{},"ar_layers":[],)"
      R"("lagged_reg_layers":[],"trend_mode":"Glocal","seasonality_global_local":"Local","local_l2":0,)"
      R"("seed":18446744073709551615,"loss":"Pinball","epochs":0,"learning_rate":1,"weight_decay":0,)"
      R"("newer_sample_weight":true,"version":[{"deep":[[[1]]]}]})");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // These two modes are missing from the text and default to Global.
  EXPECT_EQ(c->event_global_local, GlobalLocalMode::Global);
  EXPECT_EQ(c->regressor_global_local, GlobalLocalMode::Global);
  // The entry [12,2] replaced [24,3] because it came later.
  EXPECT_EQ(c->custom_seasonalities.at("s"), (CustomSeasonality{12.0, 2}));
  EXPECT_FALSE(c->custom_seasonality_conditions.at("s").has_value());
  EXPECT_EQ(c->events.at("e"), (std::vector<std::int32_t>{-2147483648, 2147483647}));
  // The largest u64, 18446744073709551615, reads exactly and does not pass through a double.
  EXPECT_EQ(c->seed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c->epochs, 0u);  // not validated at read
  // The map is written in key order, "a" before "b", whatever the input order was.
  EXPECT_EQ(json::to_value(c->future_regressors).to_compact(), R"({"a":"Additive","b":"Multiplicative"})");
}

// One refused input paired with the exact message the reader must give, without the "serialization
// error: " prefix.
struct ReadCase {
  std::string text;
  std::string message;
};

// Every refusal of the stored form, with the reader's message and position.
TEST(NeuralPanelJson, ReadRefusals) {
  // Each column is the 1-based position of the last character read before the error. For example,
  // doc("\"cfg\"") fails at column 15: 10 characters of {"config": plus the 5 of "cfg" with its
  // quotes.
  const std::string d = doc(kConfig29);  // 318 bytes on one line
  const auto at = [&](const std::string& extra) { return doc(kConfig29, extra); };
  // end is the index of d's closing brace, so an error n characters into the extra text reports
  // column end + n. For example, ,"fitted_rows":null is 19 characters long, so its error is at end
  // + 19.
  const std::size_t end = d.size() - 1;  // where the extra members start
  // For trailing text, the column points at the first character after the value and its white
  // space. The ',' after d is at column d.size()+1; the '{' after a space is at d.size()+2.
  const std::vector<ReadCase> cases = {
      // Whole text.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct NeuralPanelForecaster at line 1 column 1"},
      {"null", "invalid type: null, expected struct NeuralPanelForecaster at line 1 column 4"},
      {d + ",", fmt::format("trailing characters at line 1 column {}", d.size() + 1)},
      {d + " {}", fmt::format("trailing characters at line 1 column {}", d.size() + 2)},
      // Members.
      {"{}", "missing field `config` at line 1 column 2"},
      {"{\"config\":" + kConfig29 + "}", fmt::format("missing field `last_rows` at line 1 column {}", 10 + kConfig29.size() + 1)},
      {R"({"series_ids":[],"series_ids":)", "duplicate field `series_ids` at line 1 column 29"},
      {at(",\"fitted_rows\":null"), fmt::format("invalid type: null, expected a map at line 1 column {}", end + 19)},
      {at(",\"trend_changepoints\":null"), fmt::format("invalid type: null, expected a sequence at line 1 column {}", end + 26)},
      {at(",\"train_cutoff\":5"), fmt::format("invalid type: integer `5`, expected a string at line 1 column {}", end + 17)},
      {at(",\"series_lengths\":{\"a\":3.0}"), fmt::format("invalid type: floating point `3.0`, expected usize at line 1 column {}", end + 26)},
      {at(",\"series_lengths\":{\"a\":-1}"), fmt::format("invalid value: integer `-1`, expected usize at line 1 column {}", end + 25)},
      {at(",\"frequency\":\"Daily\""), fmt::format("unknown variant `Daily`, expected one of `hourly`, `daily`, `weekly` at line 1 column {}", end + 20)},
      {at(",\"ar_net\":0"), fmt::format("invalid type: integer `0`, expected struct MlpState at line 1 column {}", end + 11)},
      {at(",\"ar_net\":[1,2,[]]"), fmt::format("invalid length 3, expected struct MlpState with 4 elements at line 1 column {}", end + 18)},
      {at(",\"ar_net\":{\"input_width\":1,\"output_width\":1,\"layers\":[]}"), fmt::format("missing field `hidden_layers` at line 1 column {}", end + 56)},
      {at(",\"scaler\":[1]"), fmt::format("invalid length 1, expected struct StandardScaler with 2 elements at line 1 column {}", end + 13)},
      {at(",\"last_rows\":{}"), fmt::format("duplicate field `last_rows` at line 1 column {}", end + 12)},
      // Stored rows.
      {at(",\"fitted_rows\":{\"a\":[[\"a\",\"2024-01-01T00:00:00\",null]]}"), fmt::format("invalid type: null, expected f64 at line 1 column {}", end + 52)},
      {at(",\"fitted_rows\":{\"a\":[[\"a\",\"2024-01-01T00:00:00\"]]}"), fmt::format("invalid length 2, expected struct ForecastRow with 4 elements at line 1 column {}", end + 48)},
      {at(",\"fitted_rows\":{\"a\":[{\"series_id\":\"a\",\"timestamp\":\"2024-01-01 00:00:00\",\"target\":1}]}"), fmt::format("input contains invalid characters at line 1 column {}", end + 71)},
      {at(",\"fitted_rows\":{\"a\":[[\"a\",\"2024-01-01\",1]]}"), fmt::format("premature end of input at line 1 column {}", end + 38)},
      {at(",\"fitted_rows\":{\"a\":[[\"a\",\"2024-01-01T00:00:00Z\",1]]}"), fmt::format("trailing input at line 1 column {}", end + 48)},
      {at(",\"fitted_rows\":{\"a\":[[\"a\",5,1]]}"), fmt::format("invalid type: integer `5`, expected a formatted date and time string at line 1 column {}", end + 27)},
      {at(",\"fitted_rows\":{\"a\":[[\"a\",\"2024-01-01T00:00:00\",1,null]]}"), fmt::format("invalid type: null, expected a map at line 1 column {}", end + 54)},
      // Future-feature specs.
      {at(",\"future_feature_specs\":[\"Seasonality\"]"), fmt::format("invalid type: unit variant, expected struct variant at line 1 column {}", end + 38)},
      {at(",\"future_feature_specs\":[{\"Season\":{}}]"), fmt::format("unknown variant `Season`, expected one of `Seasonality`, `Event`, `Regressor` at line 1 column {}", end + 34)},
      {at(",\"future_feature_specs\":[{\"Seasonality\":[\"s\",\"Daily\",1,true,\"Additive\",\"Global\"]}]"), fmt::format("invalid length 6, expected struct variant FutureFeatureSpec::Seasonality with 7 elements at line 1 column {}", end + 80)},
      {at(",\"future_feature_specs\":[{\"Seasonality\":[\"s\",\"Custom\",1,true,\"Additive\",\"Global\",null]}]"), fmt::format("invalid type: unit variant, expected struct variant at line 1 column {}", end + 53)},
      {at(",\"future_feature_specs\":[{\"Seasonality\":[\"s\",{\"Custom\":[]},1,true,\"Additive\",\"Global\",null]}]"), fmt::format("invalid length 0, expected struct variant SeasonalityBasis::Custom with 1 element at line 1 column {}", end + 57)},
      {at(",\"future_feature_specs\":[{\"Seasonality\":[\"s\",\"Daily\",2.0,true,\"Additive\",\"Global\",null]}]"), fmt::format("invalid type: floating point `2.0`, expected usize at line 1 column {}", end + 56)},
      {at(",\"future_feature_specs\":[{\"Event\":{\"name\":\"e\",\"component_mode\":\"Additive\"}}]"), fmt::format("missing field `global_local_mode` at line 1 column {}", end + 74)},
      {at(",\"future_feature_specs\":[{\"Event\":{\"name\":\"e\",\"name\":1}}]"), fmt::format("duplicate field `name` at line 1 column {}", end + 52)},
      {at(",\"future_feature_specs\":[{\"Regressor\":[\"r\",{\"Global\":0},\"Global\"]}]"), fmt::format("unknown variant `Global`, expected `Additive` or `Multiplicative` at line 1 column {}", end + 52)},
      {at(",\"future_feature_specs\":[{\"Regressor\":[\"r\",\"Additive\",{\"Global\":0}]}]"), fmt::format("invalid type: integer `0`, expected unit at line 1 column {}", end + 65)},
      {at(",\"future_feature_specs\":[{\"Regressor\":[\"r\",\"Additive\",{\"Global\":null,\"Local\":null}]}]"), fmt::format("expected value at line 1 column {}", end + 69)},
      {at(",\"future_feature_specs\":[{\"Regressor\":[\"r\",\"Additive\",{\"Glob\":null}]}]"), fmt::format("unknown variant `Glob`, expected one of `Global`, `Local`, `Glocal` at line 1 column {}", end + 61)},
      {at(",\"future_feature_specs\":[{\"Regressor\":[\"r\",\"Additive\",\"Global\"],\"x\":1}]"), fmt::format("expected value at line 1 column {}", end + 64)},
      // The configuration.
      {doc("\"cfg\""), "invalid type: string \"cfg\", expected struct NeuralPanelConfig at line 1 column 15"},
      {doc("[8,1]"), "invalid length 2, expected struct NeuralPanelConfig with 30 elements at line 1 column 15"},
      {doc("[8,1,[0.5],\"Off\",0,0.8,0,0,0,{},{},\"Additive\",{},\"Additive\",{},{},[],[],\"Global\",\"Global\"]"),
       "invalid length 22, expected struct NeuralPanelConfig with 30 elements at line 1 column 100"},
      {doc("[8.0]"), "invalid type: floating point `8.0`, expected usize at line 1 column 14"},
      {doc("[-1]"), "invalid value: integer `-1`, expected usize at line 1 column 13"},
      {doc("[8,1,null]"), "invalid type: null, expected a sequence at line 1 column 19"},
      {doc("[8,1,[],\"off\"]"), "unknown variant `off`, expected `Off` or `PiecewiseLinear` at line 1 column 23"},
      {doc("[8,1,[],\"Off\",0,0.8,0,0,0,{\"s\":[24]}]"), "invalid length 1, expected a tuple of size 2 at line 1 column 45"},
      {doc("[8,1,[],\"Off\",0,0.8,0,0,0,{},{},\"Additive\",{\"e\":[2147483648]}]"), "invalid value: integer `2147483648`, expected i32 at line 1 column 69"},
      {doc("{\"n_forecasts\":1}"), "missing field `n_lags` at line 1 column 27"},
      {doc(kConfig29.substr(0, kConfig29.size() - 1) + ",[\"cpu\",\"cpu\"]]"), "invalid length 2, expected struct BackendSelection with 3 elements at line 1 column 166"},
      {doc(kConfig29.substr(0, 114) + "\"smooth_l1\",80,0.01,0.0,false]"), "unknown variant `smooth_l1`, expected one of `SmoothL1`, `Mse`, `Mae`, `Pinball` at line 1 column 135"},
  };
  // Every case must be refused with exactly its message. A changed wording or an error one column
  // off fails the test.
  for (const auto& c : cases) {
    auto f = neural_panel_from_json(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error().display(), "serialization error: " + c.message) << c.text;
  }
  // White space around the value reads; unknown members are skipped whole.
  EXPECT_TRUE(neural_panel_from_json(" \t\n" + d + " \r\n").has_value());
  // An unknown member is skipped even when it holds nested arrays, objects and nulls.
  EXPECT_TRUE(neural_panel_from_json(at(",\"version\":{\"a\":[1,{\"b\":null}]}")).has_value());
}

// The forecaster can also be read from a 31-element array in declaration order. Fewer elements are
// refused with a length error, and more are refused as trailing characters.
TEST(NeuralPanelJson, ArrayFormOfTheForecaster) {
  const auto f = fitted_for_json(json_covering_configs()[1]);
  auto tree = json::parse_text(*neural_panel_to_json(f));
  ASSERT_TRUE(tree.has_value());
  // The object's members in declaration order, as an array (the parse sorts them).
  const auto& d = json_record(static_cast<const NeuralPanelForecaster*>(nullptr));
  std::vector<json::Value> items;
  // Parsing sorts members, so the declaration order is taken from the record's field list, not
  // from the tree.
  for (const auto& field : d.fields) items.push_back(*tree->find(field.key));
  const auto text_of = [](std::vector<json::Value> a) { return json::Value::array(std::move(a)).to_compact(); };
  auto back = neural_panel_from_json(text_of(items));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Reading the array form must give the same state as the object form, shown by both writing the
  // same text.
  EXPECT_EQ(*neural_panel_to_json(*back), *neural_panel_to_json(f));

  auto no_net = items;
  // Position 20 is ar_net, and a null there reads as no network.
  no_net[20] = json::Value::null();
  auto read = neural_panel_from_json(text_of(no_net));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->ar_net.has_value());

  const auto refusal = [&](std::size_t keep) {
    auto r = neural_panel_from_json(text_of({items.begin(), items.begin() + keep}));
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().display();
  };
  EXPECT_NE(refusal(4).find("invalid length 5, expected struct NeuralPanelForecaster with 31 elements"), std::string::npos);
  EXPECT_NE(refusal(30).find("invalid length 30, expected struct NeuralPanelForecaster with 31 elements"), std::string::npos);
  auto longer = items;
  longer.push_back(json::Value::null());
  // A 32nd element is refused as trailing characters rather than as a length mismatch.
  EXPECT_NE(neural_panel_from_json(text_of(longer)).error().display().find("trailing characters"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::neural
