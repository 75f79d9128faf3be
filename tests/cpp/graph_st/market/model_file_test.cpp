// The market structure forecaster's text and file: the exact text of an
// unfitted forecaster and of the committed fitted fixture, the reading rules
// with their messages, the refusal of non-finite numbers and of fitted
// records whose shapes disagree, and the file round trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "graph_st/market/model_file.hpp"
#include "market_model_fixture.hpp"

namespace ostrel::graph_st {
// Named: the tests are built as unity files, where helpers of one anonymous
// namespace would meet those of other files.
namespace market_file_test {

namespace fs = std::filesystem;

// Tests the market forecaster's writer and reader (market_structure_to_json,
// market_structure_from_json) and its file pair (save_market_structure, load_market_structure) by
// comparing exact text and by running tables of edited inputs. Small helpers read a file whole,
// find fixtures beside this source, and make a single text substitution, so each reading case
// differs from the known unfitted text in only one place. serialization_message turns a read into
// either "read" or its Serialization message, so the tables can compare every outcome as a string.
// The on-disk fixture gives each test its own folder, keyed on process id and test name, and
// deletes it afterwards.
std::string slurp(const fs::path& p) {
  // Binary mode keeps every byte with no newline translation. A file that cannot be opened gives
  // an empty string, which is why the fixture test asserts that the text is non-empty first.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path is resolved from this source file's own directory, one level up and into fixtures, so
// the result does not depend on the working directory.
std::string fixture(const std::string& name) { return slurp(fs::path(__FILE__).parent_path() / ".." / "fixtures" / name); }

// Only the first occurrence is replaced. A pattern that is not found is reported as a test failure
// and the text comes back unchanged, so a mistyped case cannot quietly test the unedited record.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Thirteen members in this order; the array-form refusal below counts the same 13 elements.
const std::string kConfigText =
    R"({"backend":"cpu","top_k":8,"neural_hidden_dim":16,"neural_epochs":20,"head_epochs":80,)"
    R"("head_learning_rate":0.02,"huber_delta":1.0,"quantile_levels":[0.1,0.5,0.9],"graph_strength":0.55,)"
    R"("local_strength":0.35,"correlation_floor":0.1,"shift_zscore":2.0,"calibrate_intervals":true})";

// Every member in order, empty lists, 1.0 multiplier, width 0, three nulls.
const std::string kUnfittedText =
    R"({"config":)" + kConfigText +
    R"(,"lane_ids":[],"origin_ids":[],"destination_ids":[],"coordinates":[],"hierarchy_groups":[],)"
    R"("timestamps":[],"frequency":"","relationships":[],"target_names":[],"primary_means":[],)"
    R"("secondary_means":[],"primary_scales":[],"primary_interval_radii":[],"interval_calibration_multiplier":1.0,)"
    R"("secondary_scales":[],"weekly_primary":[],"weekly_secondary":[],"primary_calendar_weights":[],)"
    R"("secondary_calendar_weights":[],"primary_history":[],"primary_observed":[],"secondary_history":[],)"
    R"("calendar_width":0,"last_calendar":[],"mix_coefficients":[],"cross_target_couplings":[],"last_mix":null,)"
    R"("neural_embeddings":[],"joint_heads":null,"expert_shift_calibration":null,"expert_labels":[]})";

// When the read fails, the message still ends with its position, so callers compare by prefix.
std::string serialization_message(const std::string& text) {
  auto r = market_structure_from_json(text);
  if (r) return "read";
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Serialization);
  return r.error().message;
}

// A default-constructed forecaster must write exactly kUnfittedText and read back unfitted with no
// last_mix. Writing it again must reproduce the same text, so writing, reading and writing again
// gives identical bytes.
TEST(MarketModelFile, UnfittedForecasterTextAndRoundTrip) {
  const MarketStructureForecaster unfitted;
  auto text = market_structure_to_json(unfitted);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kUnfittedText);
  auto back = market_structure_from_json(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->is_fitted());
  EXPECT_FALSE(back->last_mix.has_value());
  EXPECT_EQ(market_structure_to_json(*back).value(), kUnfittedText);
}

// The hand-built fixture model must write out as the committed file, and reading that file and
// writing it again must give the same bytes.
TEST(MarketModelFile, FittedFixtureIsTheWrittenTextByteForByte) {
  const std::string file = fixture("market_fitted.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(market_structure_to_json(test::fitted_market_model()).value(), file);
  auto back = market_structure_from_json(file);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(market_structure_to_json(*back).value(), file);
  // Embeddings come back at single precision, exactly as written.
  EXPECT_EQ(back->neural_embeddings[1][0], 1e-7f);
  EXPECT_EQ(back->neural_embeddings[3][1], 1e20f);
}

// The reader's acceptance: defaults, optional members, forms and messages.
TEST(MarketModelFile, ReadingRules) {
  const std::string& u = kUnfittedText;
  const std::string no_config_end = R"(,"calibrate_intervals":true})";
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // "read" or the message
  };
  // Each removal pattern takes its own comma with it, so the result stays valid JSON. The last
  // pattern takes the comma in front, because expert_labels follows it. This removes the three
  // lane-keyed lists and the three nullable members together.
  const std::string without_defaults =
      replaced(replaced(replaced(replaced(replaced(replaced(u, R"("origin_ids":[],)", ""), R"("destination_ids":[],)", ""),
                                          R"("coordinates":[],)", ""),
                                 R"("last_mix":null,)", ""),
                        R"("joint_heads":null,)", ""),
               R"(,"expert_shift_calibration":null)", "");
  const Case cases[] = {
      {"empty object", "{}", "missing field `config` at line 1 column 2"},
      {"defaulted and optional members absent", without_defaults, "read"},
      {"no lane_ids", replaced(u, R"("lane_ids":[],)", ""), "missing field `lane_ids`"},
      {"no primary_history", replaced(u, R"("primary_history":[],)", ""), "missing field `primary_history`"},
      {"config without top_k and shift_zscore",
       replaced(replaced(u, R"("top_k":8,)", ""), R"("shift_zscore":2.0,)", ""), "missing field `top_k`"},
      {"config backend null", replaced(u, R"("backend":"cpu")", R"("backend":null)"),
       "invalid type: null, expected a string"},
      {"config top_k 8.0", replaced(u, R"("top_k":8)", R"("top_k":8.0)"),
       "invalid type: floating point `8.0`, expected usize"},
      {"config quantile_levels null", replaced(u, R"("quantile_levels":[0.1,0.5,0.9])", R"("quantile_levels":null)"),
       "invalid type: null, expected a sequence"},
      {"config as empty array", replaced(u, kConfigText, "[]"),
       "invalid length 1, expected struct MarketStructureConfig with 13 elements"},
      {"joint_heads empty object", replaced(u, R"("joint_heads":null)", R"("joint_heads":{})"),
       "missing field `primary_huber`"},
      {"joint_heads twice", replaced(u, R"("joint_heads":null)", R"("joint_heads":null,"joint_heads":null)"),
       "duplicate field `joint_heads`"},
      {"calibration triple too short",
       replaced(u, R"("expert_shift_calibration":null)", R"("expert_shift_calibration":{"market":[1,2]})"),
       "invalid length 2, expected an array of length 3"},
      {"calibration triple too long",
       replaced(u, R"("expert_shift_calibration":null)", R"("expert_shift_calibration":{"market":[1,2,3,4]})"),
       "trailing characters"},
      {"coordinate of three numbers", replaced(u, R"("coordinates":[])", R"("coordinates":[[1,2,3]])"),
       "invalid length 3, expected an array of length 4"},
      {"timestamp with a fraction", replaced(u, R"("timestamps":[])", R"("timestamps":[1.5])"),
       "invalid type: floating point `1.5`, expected i64"},
      {"timestamp above i64", replaced(u, R"("timestamps":[])", R"("timestamps":[9223372036854775808])"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"timestamp as text", replaced(u, R"("timestamps":[])", R"("timestamps":["5"])"),
       "invalid type: string \"5\", expected i64"},
      {"negative calendar_width", replaced(u, R"("calendar_width":0)", R"("calendar_width":-1)"),
       "invalid value: integer `-1`, expected usize"},
      {"embedding beyond f32", replaced(u, R"("neural_embeddings":[])", R"("neural_embeddings":[[1e39]])"),
       "number out of range"},
      {"relationship kind with a capital",
       replaced(u, R"("relationships":[])",
                R"("relationships":[[{"source_lane_id":"a","target_lane_id":"b","weight":1,"periodic_weights":[],"kinds":["Geographic"]}]])"),
       "unknown variant `Geographic`, expected one of `shared_origin`, `shared_destination`, `reverse_lane`, "
       "`geographic`, `residual_correlation`, `neural_kernel`, `expert`"},
      {"relationship kind as a number",
       replaced(u, R"("relationships":[])",
                R"("relationships":[[{"source_lane_id":"a","target_lane_id":"b","weight":1,"periodic_weights":[],"kinds":[3]}]])"),
       "expected value"},
      {"relationship weight null",
       replaced(u, R"("relationships":[])",
                R"("relationships":[[{"source_lane_id":"a","target_lane_id":"b","weight":null,"periodic_weights":[],"kinds":[]}]])"),
       "invalid type: null, expected f64"},
      {"label shift object with a value",
       replaced(u, R"("expert_labels":[])",
                R"("expert_labels":[{"lane_id":"a","timestamp":-5,"shift":{"market":1},"version":""}])"),
       "invalid type: integer `1`, expected unit"},
      {"label shift with a capital",
       replaced(u, R"("expert_labels":[])",
                R"("expert_labels":[{"lane_id":"a","timestamp":-5,"shift":"Market","version":""}])"),
       "unknown variant `Market`, expected one of `market`, `local_or_mix`, `no_shift`"},
      {"label as a short array", replaced(u, R"("expert_labels":[])", R"("expert_labels":[["a",1]])"),
       "invalid length 2, expected struct ExpertEventLabel with 4 elements"},
      {"top-level string", R"("x")", "invalid type: string \"x\", expected struct MarketStructureForecaster"},
      {"empty text", "", "EOF while parsing a value"},
      {"text after the object", u + " x", "trailing characters"},
      {"array form of two positions", "[" + kConfigText + ",[]]",
       "invalid length 5, expected struct MarketStructureForecaster with 32 elements"},
      {"member name in another case", replaced(u, R"("config":)", R"("Config":)"), "missing field `config`"},
  };
  // A case that expects a message but reads successfully gets "read" back, which fails the prefix
  // comparison with the case name attached.
  for (const auto& c : cases) {
    const std::string got = serialization_message(c.text);
    if (c.expected == "read") {
      EXPECT_EQ(got, "read") << c.what;
    } else {
      // Reading errors end with their position; the message comes first.
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
    }
  }
}

// Shows input the reader accepts beyond the writer's own form.
TEST(MarketModelFile, AcceptedVariantsRead) {
  const std::string& u = kUnfittedText;
  // Defaulted backend, one-member enumeration objects, unknown members, an
  // escaped member name and the array forms.
  auto no_backend = market_structure_from_json(replaced(u, R"("backend":"cpu",)", ""));
  ASSERT_TRUE(no_backend.has_value());
  EXPECT_EQ(no_backend->config.backend, "cpu");

  // The label has a negative timestamp and an unknown "note" member with nested content, which is
  // skipped. The relationship is a five-position array whose kinds mix the one-member object form
  // {"geographic":null} with the plain string form.
  const std::string labelled = replaced(
      replaced(u, R"("expert_labels":[])",
               R"("expert_labels":[{"lane_id":"a","timestamp":-5,"shift":{"market":null},"version":"","note":[1,{"x":2}]}])"),
      R"("relationships":[])",
      R"("relationships":[[["a","b",1,[],[{"geographic":null},"expert"]]]])");
  auto m = market_structure_from_json(replaced(labelled, R"("frequency")", R"("freq\u0075ency")"));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->expert_labels.at(0).shift, ShiftMode::market);
  EXPECT_EQ(m->expert_labels.at(0).timestamp, -5);
  EXPECT_EQ(m->relationships.at(0).at(0).kinds,
            (std::vector<MarketRelationshipKind>{MarketRelationshipKind::geographic, MarketRelationshipKind::expert}));
  // The integer 1 in the weight position reads as the double 1.0.
  EXPECT_EQ(m->relationships.at(0).at(0).weight, 1.0);

  // Only the market triple is given; the other shift modes stay empty optionals.
  auto calibration = market_structure_from_json(
      replaced(u, R"("expert_shift_calibration":null)", R"("expert_shift_calibration":{"market":[1,2,3]})"));
  ASSERT_TRUE(calibration.has_value());
  ASSERT_TRUE(calibration->expert_shift_calibration.has_value());
  EXPECT_EQ(calibration->expert_shift_calibration->market, (std::array<double, 3>{1.0, 2.0, 3.0}));
  EXPECT_FALSE(calibration->expert_shift_calibration->no_shift.has_value());

  // Array form of the whole record, positions in member order.
  const std::string fitted = fixture("market_fitted.json");
  // The fixture is parsed into a value tree so that each member can be emitted again in member
  // order; the 32 keys match the "with 32 elements" count the reader reports.
  auto tree = common::json::parse_text(fitted);
  ASSERT_TRUE(tree.has_value());
  std::string array_form = "[";
  for (const char* key :
       {"config", "lane_ids", "origin_ids", "destination_ids", "coordinates", "hierarchy_groups", "timestamps",
        "frequency", "relationships", "target_names", "primary_means", "secondary_means", "primary_scales",
        "primary_interval_radii", "interval_calibration_multiplier", "secondary_scales", "weekly_primary",
        "weekly_secondary", "primary_calendar_weights", "secondary_calendar_weights", "primary_history",
        "primary_observed", "secondary_history", "calendar_width", "last_calendar", "mix_coefficients",
        "cross_target_couplings", "last_mix", "neural_embeddings", "joint_heads", "expert_shift_calibration",
        "expert_labels"}) {
    // Commas go only between elements: the text is longer than "[" once the first element has been
    // added.
    if (array_form.size() > 1) array_form += ",";
    // find is dereferenced unchecked, so this relies on the fixture holding every member, as the
    // writer's output does.
    array_form += tree->find(key)->to_compact();
  }
  auto from_array = market_structure_from_json(array_form + "]");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().display();
  // Reading the array form and writing it again gives the object-form fixture, so the writer emits
  // the object form here even though the input was positional.
  EXPECT_EQ(market_structure_to_json(*from_array).value(), fitted);
  // A thirty-third position is refused; 19 is the length of "trailing characters".
  EXPECT_EQ(serialization_message(array_form + ",[]]").substr(0, 19), "trailing characters");
}

// The writer refuses NaN and both infinities, naming the path of the member with dotted names and
// bracketed indices, and display puts "serialization error: " in front.
TEST(MarketModelFile, NonFiniteNumbersAreRefusedNamingTheMember) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // Captureless lambdas convert to this plain function pointer, so the cases can sit in a
    // constant array.
    void (*edit)(MarketStructureForecaster&, double);
    double value;
    const char* message;
  };
  const Case cases[] = {
      {[](MarketStructureForecaster& m, double v) { m.primary_means[1] = v; }, nan,
       "non-finite number NaN at `primary_means[1]`"},
      {[](MarketStructureForecaster& m, double v) { m.config.graph_strength = v; }, inf,
       "non-finite number inf at `config.graph_strength`"},
      {[](MarketStructureForecaster& m, double v) { m.relationships[0][0].periodic_weights[2] = v; }, -inf,
       "non-finite number -inf at `relationships[0][0].periodic_weights[2]`"},
      {[](MarketStructureForecaster& m, double v) { m.neural_embeddings[2][1] = static_cast<float>(v); }, nan,
       "non-finite number NaN at `neural_embeddings[2][1]`"},
      {[](MarketStructureForecaster& m, double v) { m.joint_heads->secondary_quantiles[1][0] = v; }, nan,
       "non-finite number NaN at `joint_heads.secondary_quantiles[1][0]`"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so edits from earlier cases never add up.
    auto m = test::fitted_market_model();
    c.edit(m, c.value);
    auto text = market_structure_to_json(m);
    ASSERT_FALSE(text.has_value()) << c.message;
    EXPECT_EQ(text.error().display(), std::string("serialization error: ") + c.message);
  }
}

// Fitted records whose shapes disagree are refused when read; the message
// names the member.
TEST(MarketModelFile, FittedShapesAreChecked) {
  struct Case {
    void (*edit)(MarketStructureForecaster&);
    const char* message;  // empty: reads
  };
  // Histories are measured against timestamps rather than the other way round: dropping a
  // timestamp blames primary_history (3 rows against 2). An empty timestamps list gets its own
  // message instead of a count mismatch.
  const Case cases[] = {
      {[](MarketStructureForecaster& m) { m.primary_means.pop_back(); },
       "`primary_means` holds 3 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.relationships.pop_back(); },
       "`relationships` holds 3 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.primary_interval_radii.push_back(1.0); },
       "`primary_interval_radii` holds 5 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.weekly_secondary.pop_back(); },
       "`weekly_secondary` holds 6 entries, expected one row per weekday slot (7)"},
      {[](MarketStructureForecaster& m) { m.weekly_primary[3].pop_back(); },
       "`weekly_primary` row 3 holds 3 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.timestamps.pop_back(); },
       "`primary_history` holds 3 entries, expected one row per entry of `timestamps` (2)"},
      {[](MarketStructureForecaster& m) { m.timestamps.clear(); },
       "`timestamps` is empty, expected the fitted time steps"},
      {[](MarketStructureForecaster& m) { m.primary_observed[2].pop_back(); },
       "`primary_observed` row 2 holds 3 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.secondary_history.clear(); },
       "`secondary_history` is empty, expected the fitted rows"},
      {[](MarketStructureForecaster& m) { m.secondary_history[0].push_back(0.0); },
       "`secondary_history` row 0 holds 5 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.mix_coefficients.pop_back(); },
       "`mix_coefficients` holds 3 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.cross_target_couplings.clear(); },
       "`cross_target_couplings` holds 0 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.last_mix = std::vector<double>{1.0}; },
       "`last_mix` holds 1 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.neural_embeddings.pop_back(); },
       "`neural_embeddings` holds 3 entries, expected one per lane of `lane_ids` (4)"},
      {[](MarketStructureForecaster& m) { m.joint_heads->secondary_huber.pop_back(); },
       "`joint_heads.secondary_huber` holds 7 weights, expected the length of `joint_heads.primary_huber` (8)"},
      {[](MarketStructureForecaster& m) { m.joint_heads->primary_quantiles.pop_back(); },
       "`joint_heads.primary_quantiles` holds 2 entries, expected one row per level of `config.quantile_levels` (3)"},
      {[](MarketStructureForecaster& m) { m.joint_heads->secondary_quantiles[2].push_back(0.0); },
       "`joint_heads.secondary_quantiles[2]` holds 9 weights, expected the length of `joint_heads.primary_huber` (8)"},
      {[](MarketStructureForecaster& m) { m.relationships[2][0].target_lane_id = "zz"; },
       "`relationships[2][0]` names lane \"zz\", which is not in `lane_ids`"},
      {[](MarketStructureForecaster& m) { m.relationships[0][1].source_lane_id = "A"; },
       "`relationships[0][1]` names lane \"A\", which is not in `lane_ids`"},
      // What nothing indexes by lane still reads: the explorer fills in.
      {[](MarketStructureForecaster& m) {
         // These lists may be shortened or emptied, joint_heads may be null, and a four-entry
         // last_mix fits the four lanes, so the record still reads.
         m.origin_ids.pop_back();
         m.destination_ids.clear();
         m.coordinates.resize(1);
         m.neural_embeddings.clear();
         m.last_mix = std::vector<double>(4, 0.5);
         m.joint_heads.reset();
       },
       ""},
      // An unfitted record is taken as written, whatever its lists hold.
      {[](MarketStructureForecaster& m) {
         // With lane_ids empty, the record reads even though primary_means and weekly_primary no
         // longer agree with anything.
         m.lane_ids.clear();
         m.primary_means.pop_back();
         m.weekly_primary.clear();
       },
       ""},
  };
  for (const auto& c : cases) {
    auto m = test::fitted_market_model();
    c.edit(m);
    const std::string got = serialization_message(market_structure_to_json(m).value());
    // An empty message means the case must read.
    EXPECT_EQ(got, *c.message ? std::string(c.message) : std::string("read"));
  }
}

// Gives each test its own temporary folder.
class MarketModelFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Using both the process id and the test name keeps parallel runs and different tests from
    // sharing a folder.
    dir_ = fs::temp_directory_path() / ("ostrel_market_file_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes anything left by an earlier run that stopped before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MarketModelFileOnDisk, SaveLoadKeepsTheTextAndAFailedSaveKeepsTheOldFile) {
  const auto path = (dir_ / "market.json").string();
  // Runs the unfitted and then the fitted model; the saved bytes must equal the writer's text and
  // must survive a load and a rewrite.
  for (const auto& model : {MarketStructureForecaster{}, test::fitted_market_model()}) {
    ASSERT_TRUE(save_market_structure(model, path).has_value());
    const std::string saved = slurp(path);
    EXPECT_EQ(saved, market_structure_to_json(model).value());
    auto back = load_market_structure(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(market_structure_to_json(*back).value(), saved);
  }
  // A record that cannot be written leaves the stored file as it was.
  const std::string before = slurp(path);
  auto bad = test::fitted_market_model();
  // A NaN makes writing fail. The earlier fitted file must stay byte-identical, and the first
  // entry the folder lists must still be market.json.
  bad.secondary_scales[0] = std::numeric_limits<double>::quiet_NaN();
  auto r = save_market_structure(bad, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Serialization);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "market.json");

  // A file that does not exist is an Io error, and its display starts with "io error: ".
  auto missing = load_market_structure((dir_ / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, GraphForecastError::Kind::Io);
  EXPECT_EQ(missing.error().display().rfind("io error: ", 0), 0u);
  // The parent folders do not exist; the save reports Io, and the check shows that save does not
  // create them.
  auto into_folder = save_market_structure(MarketStructureForecaster{}, (dir_ / "no" / "such" / "m.json").string());
  ASSERT_FALSE(into_folder.has_value());
  EXPECT_EQ(into_folder.error().kind, GraphForecastError::Kind::Io);

  // A single byte above 0x7F that is not valid UTF-8. Loading refuses it as Io rather than
  // Serialization.
  std::ofstream(dir_ / "latin1.json", std::ios::binary) << "{\"a\":\"\xe9\"}";
  auto not_utf8 = load_market_structure((dir_ / "latin1.json").string());
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind, GraphForecastError::Kind::Io);
}

}  // namespace market_file_test
}  // namespace ostrel::graph_st
