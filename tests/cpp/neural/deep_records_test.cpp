// The deep model records: the committed table of reading cases
// (fixtures/deep_record_cases.txt), defaults and null rules, repeated map
// keys, bit-exact round trips of random artifacts through the writer and
// the readers, the writer's refusal of non-finite members, and the output
// row texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/deep/records.hpp"

namespace ostrel::neural {
namespace {

struct RecordCase {
  std::string entry;
  std::string input;
  std::string expected;
};

std::vector<RecordCase> load_record_cases() {
  // The table is found beside this source file, so the tests do not depend on the working
  // directory. A missing file yields no cases, and the size check in the test then fails.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "deep_record_cases.txt";
  std::ifstream in(path);
  std::vector<RecordCase> cases;
  std::string line;
  // Lines starting "=== " open a case named by the rest of the line. A "--- " line gives its
  // expected text. Lines in between, joined by newlines, form the input. Lines after the expected
  // text and before the next "=== " are dropped, as are any lines before the first case.
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      cases.push_back({line.substr(4), "", ""});
    } else if (line.starts_with("--- ")) {
      cases.back().expected = line.substr(4);
    } else if (!cases.empty() && cases.back().expected.empty()) {
      // Multi-line inputs keep their inner newlines but gain no trailing one, so line positions in
      // reader errors match the fixture.
      cases.back().input += (cases.back().input.empty() ? "" : "\n") + line;
    }
  }
  return cases;
}

// The read's error display, or "ok".
std::string read_entry(const std::string& entry, const std::string& text) {
  // Every reader's parsed value is discarded, so only success or the error text matters. An entry
  // name missing from this map makes `at` throw `std::out_of_range` and fail the test.
  const std::map<std::string, std::function<NeuralResult<void>(std::string_view)>> readers = {
      {"response_artifact", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_deep_response_artifact(t));
         return {};
       }},
      {"event_artifact", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_deep_event_artifact(t));
         return {};
       }},
      {"pair_artifact", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_deep_directional_pair_artifact(t));
         return {};
       }},
      {"residual_artifact", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_deep_service_residual_artifact(t));
         return {};
       }},
      {"temporal_artifact", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_deep_temporal_entity_artifact(t));
         return {};
       }},
      {"options", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_directional_pair_options(t));
         return {};
       }},
      {"response_rows", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_response_rows(t));
         return {};
       }},
      {"pair_rows", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_directional_pair_rows(t));
         return {};
       }},
      {"residual_rows", [](std::string_view t) -> NeuralResult<void> {
         OSTREL_TRY_VOID(read_service_residual_rows(t));
         return {};
       }},
  };
  const auto r = readers.at(entry)(text);
  // An error is turned into its display text so it can be compared as a prefix with the table's
  // expected message.
  return r ? "ok" : r.error().display();
}

TEST(DeepRecords, ReadingCasesFromTheCommittedTable) {
  const auto cases = load_record_cases();
  // More than sixty cases are required, so an empty or cut-short table cannot pass by checking
  // nothing.
  ASSERT_GT(cases.size(), 60u);
  for (const auto& c : cases) {
    const std::string got = read_entry(c.entry, c.input);
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.entry << ": " << c.input;
    } else {
      // The Json case of the neural error, the reader's message, its position.
      EXPECT_TRUE(got.starts_with("json error: " + c.expected)) << c.entry << ": " << c.input << "\n  got " << got;
      // Each failing read must report a position as well as a message.
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
}

TEST(DeepRecords, DefaultsOfAbsentMembers) {
  // A directional-pair artifact with its required members only.
  const auto pair = read_deep_directional_pair_artifact(
      R"({"model_class":"DirectionalPairForecaster","model_version":"1","pair_weights":{"a->b":1},)"
      R"("source_weights":{},"target_weights":{},"feature_means":[1],"feature_weights":[2],"intercept":0.5,)"
      R"("global_mean":3,"schema_hash":"h"})");
  // Only the required members are given here. Everything checked below comes from the reader's
  // defaults.
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_EQ(pair->architecture, "shrinkage_effects");
  EXPECT_EQ(pair->architecture, default_pair_architecture());
  // An absent loss reads as empty text, so the artifact default differs from the fit options
  // default.
  EXPECT_EQ(pair->loss, "");  // not the fit's "squared_error"
  EXPECT_EQ(pair->seed, 0u);
  EXPECT_TRUE(pair->source_id_map.empty() && pair->target_id_map.empty() && pair->train_metrics.empty());
  // The three counts are unsigned, so a sum of zero here means each one is zero.
  EXPECT_EQ(pair->pair_bucket_count + pair->pair_global_bucket + pair->embedding_dim, 0u);
  EXPECT_TRUE(pair->source_embeddings.empty() && pair->dense_projection.empty() && pair->output_weights.empty());
  EXPECT_EQ(pair->global_mean, 3.0);
  // An absent backend takes the automatic selection, the same value the other artifacts use below.
  EXPECT_EQ(pair->backend, accelerator::auto_backend_selection());

  // The array form with its first eleven elements reads the same.
  const auto pair_array = read_deep_directional_pair_artifact(
      R"(["DirectionalPairForecaster","1",{"a->b":1},{},{},[1],[2],0.5,3,"h"])");
  EXPECT_FALSE(pair_array);  // ten: architecture is the third element
  const auto pair_eleven = read_deep_directional_pair_artifact(
      R"(["DirectionalPairForecaster","1","shrinkage_effects",{"a->b":1},{},{},[1],[2],0.5,3,"h"])");
  ASSERT_TRUE(pair_eleven);
  // The eleven-element array has the same members as the object form, so the two reads compare
  // equal.
  EXPECT_EQ(*pair_eleven, *pair);

  // Response: absent network members are empty; "monotone" absent or null is none.
  const std::string head =
      R"({"model_class":"ResponseCurveModel","model_version":"1","response_type":"binary",)"
      R"("feature_means":[0.5],"feature_weights":[1],"intercept":0,"candidate_slope":2,)"
      R"("calibration":{"positive_rate":0.25,"positive_rate":0.75},"schema_hash":"h")";
  // The head is left unclosed so one prefix serves both the absent and the explicit-null variants.
  const auto absent = read_deep_response_artifact(head + "}");
  const auto null_monotone = read_deep_response_artifact(head + R"(,"monotone":null})");
  ASSERT_TRUE(absent && null_monotone);
  // Absent and null "monotone" give equal artifacts, so the reader maps both to an empty optional.
  EXPECT_EQ(*absent, *null_monotone);
  EXPECT_FALSE(absent->monotone.has_value());
  EXPECT_TRUE(absent->hidden_weights.empty() && absent->hidden_biases.empty() && absent->output_weights.empty());
  EXPECT_EQ(absent->calibration.at("positive_rate"), 0.75);  // a repeated key keeps the later value
  EXPECT_EQ(absent->backend, accelerator::auto_backend_selection());

  // Temporal entity: thirteen elements leave only the backend to its default.
  const auto temporal = read_deep_temporal_entity_artifact(
      R"(["TemporalEntityTransformer","1",4,2,1,1,[[1]],[[1]],[[[1,2]]],[[0]],[1],[[1],[2],[3]],"h"])");
  ASSERT_TRUE(temporal);
  EXPECT_EQ(temporal->lookback, 4u);
  EXPECT_EQ(temporal->last_window.size(), 3u);
  EXPECT_EQ(temporal->decoder_weights, (std::vector<Matrix>{{{1.0, 2.0}}}));
  EXPECT_EQ(temporal->backend, accelerator::auto_backend_selection());

  // A repeated key of a pair map keeps the later value.
  const auto repeated = read_deep_directional_pair_artifact(
      R"({"model_class":"c","model_version":"1","pair_weights":{"a->b":1,"a->b":2},"source_weights":{},)"
      R"("target_weights":{},"feature_means":[],"feature_weights":[],"intercept":0,"global_mean":0,"schema_hash":"h",)"
      R"("source_id_map":{"x":3,"x":4}})");
  ASSERT_TRUE(repeated);
  // Both the pair-weight map and the id map keep the value written second for a repeated key.
  EXPECT_EQ(repeated->pair_weights.at("a->b"), 2.0);
  EXPECT_EQ(repeated->source_id_map.at("x"), 4u);
}

TEST(DeepRecords, OptionsDefaultsAndPartialForms) {
  const DirectionalPairFitOptions defaults = default_directional_pair_options();
  EXPECT_EQ(defaults.architecture, "shrinkage_effects");
  EXPECT_EQ(defaults.embedding_dim, 4u);
  EXPECT_EQ(defaults.pair_bucket_count, 64u);
  EXPECT_EQ(defaults.hidden_dim, 12u);
  EXPECT_EQ(defaults.epochs, 700u);
  EXPECT_EQ(defaults.learning_rate, 0.018);
  EXPECT_EQ(defaults.weight_decay, 0.0001);
  EXPECT_EQ(defaults.gradient_clip, 1.0);
  EXPECT_EQ(defaults.early_stopping_rounds, 80u);
  EXPECT_EQ(defaults.seed, 0u);
  EXPECT_EQ(defaults.loss, "squared_error");
  EXPECT_EQ(defaults.loss, default_pair_loss());
  // An empty object, an empty array with or without surrounding spaces, and an object holding only
  // an unknown member (even one nested with arrays and null) all read as the full defaults.
  for (const char* text : {"{}", "[]", " [ ] ", R"({"unknown":[1,{"a":null}]})"})
    EXPECT_EQ(*read_directional_pair_options(text), defaults) << text;

  auto epochs = defaults;
  epochs.epochs = 5;
  // A partial object changes only the members it names.
  EXPECT_EQ(*read_directional_pair_options(R"({"epochs":5})"), epochs);
  auto two = defaults;
  two.architecture = "pair_embedding_mlp";
  two.embedding_dim = 8;
  // In the array form, values are positional: the first element is the architecture and the second
  // the embedding dimension. The rest keep their defaults.
  EXPECT_EQ(*read_directional_pair_options(R"(["pair_embedding_mlp",8])"), two);
  auto rate = defaults;
  rate.learning_rate = 1.0;
  rate.architecture = "Shrinkage_Effects";  // free text when read
  rate.loss = "huber";
  // Each member's text is taken as given; checking the architecture and loss names is left to the
  // fit entry point.
  EXPECT_EQ(*read_directional_pair_options(R"({"learning_rate":1,"architecture":"Shrinkage_Effects","loss":"huber"})"),
            rate);
}

TEST(DeepRecords, RowsReadAlikeInEveryForm) {
  const auto object = read_response_rows(R"([{"features":[1,2],"candidate_value":3}])");
  const auto nulls = read_response_rows(
      R"([{"features":[1,2],"candidate_value":3,"response":null,"group_id":null,"candidate_id":null,"weight":1}])");
  // The array form lists features, candidate value, then the three nullable members in order.
  const auto array = read_response_rows(R"([[[1,2],3,null,null,null]])");
  ASSERT_TRUE(object && nulls && array);
  EXPECT_EQ(*object, *nulls);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ((*object)[0].candidate_value, 3.0);
  EXPECT_FALSE((*object)[0].response || (*object)[0].group_id || (*object)[0].candidate_id);
  // Whitespace around an empty array still reads as zero rows rather than an error.
  EXPECT_TRUE(read_response_rows(" [ ] ")->empty());

  const auto pairs = read_directional_pair_rows(
      R"([{"source_id":"7","target_id":"b\u0041","timestamp":12,"features":[0.5],"target":null},)"
      R"({"source_id":"x","target_id":"y","features":[],"target":2}])");
  ASSERT_TRUE(pairs) << pairs.error().display();
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].source_id, "7");
  EXPECT_EQ((*pairs)[0].target_id, "bA");
  EXPECT_EQ((*pairs)[0].timestamp, std::optional<std::int64_t>(12));
  EXPECT_FALSE((*pairs)[0].target.has_value());
  // The second row has no timestamp member, so it reads as an empty optional; an explicit null
  // target also reads as empty.
  EXPECT_FALSE((*pairs)[1].timestamp.has_value());
  EXPECT_EQ((*pairs)[1].target, std::optional<double>(2.0));

  // One list mixes an object row and an array row. The array form is baseline value, actual value,
  // features.
  const auto residual = read_service_residual_rows(R"([{"baseline_value":12,"features":[]},[1.5,null,[1]]])");
  ASSERT_TRUE(residual);
  EXPECT_EQ((*residual)[0].baseline_value, 12.0);
  EXPECT_FALSE((*residual)[0].actual_value || (*residual)[1].actual_value);
  EXPECT_EQ((*residual)[1].features, std::vector<double>{1.0});
}

// ---- round trips of random records ----

struct Draw {
  // A fixed seed makes every draw, and so every generated artifact, the same on each run, so a
  // failure can be reproduced.
  std::mt19937_64 rng{20261214};
  double number() {
    // The six cases cover signed zeros, small integers, wide-exponent values with a full 53-bit
    // mantissa, negative subnormals, and raw normal bit patterns. Between them they stress
    // shortest-form number writing.
    switch (rng() % 6) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000);
      case 3:
        return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 600) - 330);
      case 4:
        // Values run from one to five times the smallest subnormal, all negative, to test the
        // tiniest magnitudes and sign together.
        return -std::numeric_limits<double>::denorm_min() * static_cast<double>(rng() % 5 + 1);
      default:
        // Clearing the 11-bit exponent field and setting it to 1..2046 keeps the value a normal
        // finite double. A field of 0 would be subnormal and 2047 would be infinity or NaN, which
        // the writer refuses. Sign and mantissa stay random.
        return std::bit_cast<double>((rng() & ~(0x7ffULL << 52)) | ((rng() % 2046 + 1) << 52));
    }
  }
  std::string text() {
    // The pieces include a quote, a backslash, control and non-ASCII bytes, and the "->" pair
    // separator, so writing text must escape and the readers must unescape.
    static const char* const pieces[] = {"a", "b", "->", "\"", "\\", "\x01", "\xc3\xa9", "/", " ", "z9"};
    std::string s;
    // Texts have zero to five pieces, so empty strings and empty map keys also occur.
    for (std::size_t i = rng() % 6; i > 0; --i) s += pieces[rng() % std::size(pieces)];
    return s;
  }
  std::vector<double> list() {
    // Lists have zero to four elements and matrices zero to three rows. Rows can differ in length,
    // so the readers must accept ragged matrices.
    std::vector<double> v(rng() % 5);
    for (auto& x : v) x = number();
    return v;
  }
  Matrix matrix() {
    Matrix m(rng() % 4);
    for (auto& r : m) r = list();
    return m;
  }
  FloatMap floats() {
    FloatMap m;
    for (std::size_t i = rng() % 4; i > 0; --i) m[text()] = number();
    return m;
  }
  IndexMap indices() {
    IndexMap m;
    // Index values use the full 64-bit range to check that large unsigned integers survive the
    // text form unchanged.
    for (std::size_t i = rng() % 4; i > 0; --i) m[text()] = rng();
    return m;
  }
  accelerator::BackendSelection backend() { return {text(), text(), {text(), text()}}; }
};

template <class T>
void expect_round_trip(const T& record, NeuralResult<T> (*read)(std::string_view)) {
  const auto text = write_deep_artifact(record);
  ASSERT_TRUE(text) << text.error().display();
  const auto back = read(*text);
  ASSERT_TRUE(back) << back.error().display() << "\n" << *text;
  // Comparing by value alone would let -0.0 read back as 0.0; the rewrite check on the next
  // statement catches that.
  EXPECT_EQ(*back, record);
  // Bit for bit (== does not tell 0.0 from -0.0): the text written again is the same.
  EXPECT_EQ(*write_deep_artifact(*back), *text);
}

TEST(DeepRecords, RandomArtifactsRoundTripBitForBit) {
  Draw d;
  // Each of the forty rounds draws new values for all five artifact kinds from the one generator.
  for (int round = 0; round < 40; ++round) {
    DeepResponseArtifact response{d.text(), d.text(), d.text(), std::nullopt, d.list(), d.list(), d.number(),
                                  d.number(), d.matrix(), d.list(), d.list(), d.floats(), d.text(), d.backend()};
    // Odd rounds set "monotone" to text and even rounds leave it empty, so both the null and the
    // text forms round-trip.
    if (round % 2) response.monotone = d.text();
    expect_round_trip(response, &read_deep_response_artifact);

    const DeepEventArtifact event{d.text(),   d.text(),   d.list(),   d.list(),   d.number(), d.matrix(),
                                  d.list(),   d.list(),   d.number(), d.floats(), d.text(),   d.backend()};
    expect_round_trip(event, &read_deep_event_artifact);

    // The aggregate is filled in member order. The integer members get full-range draws from
    // `rng`, so seeds, bucket counts and the embedding dimension are tested at extreme values.
    const DeepDirectionalPairArtifact pair{
        d.text(),    d.text(),    d.text(),    d.floats(), d.floats(), d.floats(), d.list(),
        d.list(),    d.number(),  d.number(),  d.text(),   d.text(),   d.rng(),    d.indices(),
        d.indices(), d.rng(),     d.rng(),     d.rng(),    d.matrix(), d.matrix(), d.matrix(),
        d.matrix(),  d.matrix(),  d.list(),    d.list(),   d.floats(), d.backend()};
    expect_round_trip(pair, &read_deep_directional_pair_artifact);

    const DeepServiceResidualArtifact residual{d.text(),   d.text(), d.list(),   d.list(), d.number(), d.number(),
                                               d.matrix(), d.list(), d.list(),   d.number(), d.text(), d.backend()};
    expect_round_trip(residual, &read_deep_service_residual_artifact);

    const DeepTemporalEntityArtifact temporal{d.text(),   d.text(),   d.rng(),    d.rng(),
                                              d.rng(),    d.rng(),    d.matrix(), d.matrix(),
                                              {d.matrix(), d.matrix()}, d.matrix(), d.list(),   d.matrix(),
                                              d.text(),   d.backend()};
    expect_round_trip(temporal, &read_deep_temporal_entity_artifact);
  }
}

TEST(DeepRecords, WriterIsCompactWithShortestNumbersAndSortedKeys) {
  // Only a few members are set, so the expected text also shows how every default member is
  // written.
  DeepDirectionalPairArtifact a;
  a.model_class = "DirectionalPairForecaster";
  a.model_version = "1";
  a.pair_weights = {{"b->a", 0.1}, {"a->b", 1.0}};
  a.intercept = 1e-6;
  a.global_mean = 1e16;
  a.backend = {"cpu", "cpu", {"cpu"}};
  const auto text = write_deep_artifact(a);
  ASSERT_TRUE(text);
  // Members appear in a fixed order with no whitespace. The "architecture" default is written even
  // though it was never set. Map keys come out sorted even though they were inserted in reverse.
  // Whole numbers keep ".0", while 1e-6 and 1e16 take exponent form.
  EXPECT_EQ(*text,
            R"({"model_class":"DirectionalPairForecaster","model_version":"1","architecture":"shrinkage_effects",)"
            R"("pair_weights":{"a->b":1.0,"b->a":0.1},"source_weights":{},"target_weights":{},"feature_means":[],)"
            R"("feature_weights":[],"intercept":1e-6,"global_mean":1e16,"schema_hash":"","loss":"","seed":0,)"
            R"("source_id_map":{},"target_id_map":{},"pair_bucket_count":0,"pair_global_bucket":0,"embedding_dim":0,)"
            R"("source_embeddings":[],"target_embeddings":[],"pair_bucket_embeddings":[],"dense_projection":[],)"
            R"("hidden_weights":[],"hidden_biases":[],"output_weights":[],"train_metrics":{},)"
            R"("backend":{"requested":"cpu","selected":"cpu","available":["cpu"]}})");
}

TEST(DeepRecords, WriterRefusesNonFiniteMembersByName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  DeepResponseArtifact response;  // "monotone" none is written null and stays writable
  // A default response artifact writes without error, so each failure below comes only from the
  // one member changed.
  ASSERT_TRUE(write_deep_artifact(response));
  response.intercept = nan;
  // The error names the member holding the bad number, so a caller can find it.
  EXPECT_EQ(write_deep_artifact(response).error().display(),
            "invalid argument: deep artifact member intercept holds a non-finite number");
  // Written anyway, the text could not be read back.
  EXPECT_FALSE(read_deep_response_artifact(common::json::to_text(response)));

  DeepDirectionalPairArtifact pair;
  // A non-finite value deep inside a ragged matrix is still found and blamed on the whole member.
  pair.source_embeddings = {{1.0}, {2.0, -inf}};
  EXPECT_EQ(write_deep_artifact(pair).error().display(),
            "invalid argument: deep artifact member source_embeddings holds a non-finite number");
  pair.source_embeddings.clear();
  // Values in float maps are checked as well; the metric's key is not named in the message.
  pair.train_metrics["loss"] = nan;
  EXPECT_EQ(write_deep_artifact(pair).error().display(),
            "invalid argument: deep artifact member train_metrics holds a non-finite number");

  DeepTemporalEntityArtifact temporal;
  // Nested matrices (a list of matrices) are searched at every level.
  temporal.decoder_weights = {{{0.0}}, {{inf}}};
  EXPECT_EQ(write_deep_artifact(temporal).error().display(),
            "invalid argument: deep artifact member decoder_weights holds a non-finite number");
  DeepEventArtifact event;
  event.temperature = inf;
  // Only failure is checked here, not the message text.
  EXPECT_FALSE(write_deep_artifact(event));
  DeepServiceResidualArtifact residual;
  residual.schema_hash = "null";  // a text holding null is no number
  // The check looks at numbers only, so a text member that spells null is written normally.
  EXPECT_TRUE(write_deep_artifact(residual));
  residual.residual_scale = nan;
  EXPECT_EQ(write_deep_artifact(residual).error().display(),
            "invalid argument: deep artifact member residual_scale holds a non-finite number");
}

TEST(DeepRecords, OutputRowsKeepNullForAbsentAndNonFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An absent optional and a NaN score are both written as null. The finite values are written in
  // the same shortest form as the artifacts.
  EXPECT_EQ(write_output_rows(std::vector<DeepResponseOutputRow>{{std::nullopt, "c", 3.0, nan, std::nullopt, 0.5}}),
            R"([{"group_id":null,"candidate_id":"c","candidate_value":3.0,"response_score":null,)"
            R"("response_probability":null,"calibrated_probability":0.5}])");
  EXPECT_EQ(write_output_rows(std::vector<DeepEventOutput>{{-1.5, 0.25, 1.0}}),
            R"([{"logit":-1.5,"probability":0.25,"calibrated_probability":1.0}])");
  // Infinity is written as null, the same as NaN.
  EXPECT_EQ(write_output_rows(std::vector<DeepResidualOutput>{{1.0, 0.0, -0.28, std::numeric_limits<double>::infinity()}}),
            R"([{"prediction":1.0,"residual_mean":0.0,"lower_quantile":-0.28,"upper_quantile":null}])");
  EXPECT_EQ(write_output_rows(std::vector<ConstrainedDecisionRow>{{"a", "x", 2.0, 0.5, "fallback:best"}}),
            R"([{"decision_id":"a","candidate_id":"x","candidate_value":2.0,"score":0.5,"reason_code":"fallback:best"}])");
  // No rows give an empty JSON array, not an error or empty text.
  EXPECT_EQ(write_output_rows(std::vector<DeepEventOutput>{}), "[]");
}

}  // namespace
}  // namespace ostrel::neural
