// Model files and texts of the DCRNN, GraphWaveNet and propagation-delay
// forecasters: the committed files' exact layout, the reading rules of the
// records and configurations with their messages, the checks that run before
// a model is made, and the refusal of non-finite numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "graph_st/io/model_files.hpp"
#include "graph_st/io/records.hpp"

namespace ostrel::graph_st {
namespace {

namespace fs = std::filesystem;

// Reads a committed file from the fixtures folder beside this source file, located through
// `__FILE__`. Binary mode keeps the bytes exact. A missing file yields an empty string rather than
// failing, which is why the layout test asserts the expected text is non-empty before comparing.
std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(__FILE__).parent_path() / "fixtures" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole-file read in binary mode, so line ends and trailing bytes are compared exactly against the
// fixture.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whitespace between tokens removed (no string of these records holds any).
std::string compact(const std::string& pretty) {
  // Dropping every space and newline turns the pretty file into the compact text, e.g. "{\n
  // \"a\": 1\n}" becomes "{\"a\":1}". This holds only because no string in these records contains
  // a space or newline.
  std::string out;
  for (char c : pretty)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

// Gives each test its own empty temporary folder. The process id and test name in the folder name
// keep concurrent runs and different tests apart.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel_graph_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same process id and test name, so counts of
    // directory entries start from zero.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A fixed backend selection (requested, selected, available), so the written records hold the same
// backend member on any machine. The default selection instead requests "auto".
const ComputeBackendSelection kCpu{"cpu", "cpu", {"cpu"}};

// The record of fixtures/dcrnn_fitted.json: two nodes, K = 1, S = 1, one step.
DcrnnForecaster fitted_dcrnn() {
  // Sizes match the reading checks below: each `weights` row holds hidden_size + 2 x
  // diffusion_steps + 2 = 1 + 2 + 2 = 5 values. There is one encoder row of 2 x 1 + 2 = 4 values,
  // one recurrent value per hidden unit, and each history row holds one value per node (2).
  DcrnnForecaster m;
  m.config.diffusion_steps = 1;
  m.config.hidden_size = 1;
  m.config.ridge = 1e-6;
  m.config.backend = kCpu;
  // The second id holds a two-byte UTF-8 letter and a double quote, so the writer's escaping is
  // part of the committed layout.
  m.node_ids = {"a", "\xc3\xa9\"q"};
  m.frequency = "H";
  m.horizon = 1;
  // CSR form: indptr {0,1,1} gives node 0 one edge (to node 1) and node 1 none. The reverse graph
  // below holds the opposite edge, from node 1 to node 0.
  m.adjacency = CsrAdjacency{{0, 1, 1}, {1}, {1.0}};
  m.reverse_adjacency = CsrAdjacency{{0, 0, 1}, {0}, {1.0}};
  // Negative zero, 1e16, 1e15 and 0.00001 exercise number formatting; the sign of -0.0 is checked
  // separately after loading.
  m.weights = {{0.5, -0.0, 1e16, 0.00001, 1e15}};
  m.intercepts = {0.0};
  m.encoder_weights = {{1.5e-7, 2.5e20, -3.0, 12.375}};
  // 5e-324 is the smallest positive subnormal double; loading must return exactly this value.
  m.recurrent_weights = {{5e-324}};
  m.history = {{-1.0, 1.0}};
  m.target_mean = 100.0;
  m.target_scale = 2.0;
  return m;
}

GraphWaveNetForecaster fitted_wavenet() {
  GraphWaveNetForecaster m;
  // Each `weights` row then holds 4 x 1 + 3 = 7 values. There are two rows and two intercepts
  // because the horizon is 2.
  m.config.dilation_depth = 1;  // heads of 4 x 1 + 3 values
  m.config.backend = kCpu;
  m.node_ids = {"a", "b", "c"};
  m.frequency = "daily";
  m.horizon = 2;
  // Three nodes: node 0 has edges to 1 and 2 (weights 0.5 and -0.5), node 1 has none, and node 2
  // has an edge to 1.
  m.adjacency = CsrAdjacency{{0, 2, 2, 3}, {1, 2, 1}, {0.5, -0.5, 1.0}};
  m.weights = {std::vector<double>(7, 0.25), std::vector<double>(7, -0.125)};
  m.intercepts = {0.0, 0.0};
  m.history = {{0.1, 0.2, 0.3}, {-0.1, -0.2, -0.3}};
  m.target_mean = 3.5;
  m.target_scale = 0.75;
  return m;
}

DelayAwareGraphTransformer fitted_delay() {
  DelayAwareGraphTransformer m;
  m.config.backend = kCpu;
  m.node_ids = {"x", "y", "z"};
  m.frequency = "hourly";
  // Every edge endpoint indexes the three node ids, and there is one edge weight per edge, as the
  // reading checks require.
  m.edges = {{0, 1}, {0, 2}, {2, 1}};
  m.edge_weights = {1.0, 2.0, 0.5};
  m.coefficients = {0.1, 0.8, 0.3};
  m.history = {{1.0, 0.0, -1.0}};
  m.target_mean = 10.0;
  m.target_scale = 4.0;
  return m;
}

// Reduces a parse to one comparable string: "<read>" on success, otherwise the bare error message
// without the position that `display()` appends.
template <class T>
std::string read_message(std::string_view text) {
  auto r = parse_graph_artifact_text<T>(text);
  return r ? std::string("<read>") : r.error().message;
}

TEST_F(ModelFiles, SavedFileIsTheCommittedLayoutAndReadsBackEqual) {
  const DcrnnForecaster m = fitted_dcrnn();
  const fs::path path = dir_ / "dcrnn.json";
  ASSERT_TRUE(save_graph_model_json(m, path.string()));
  const std::string expected = fixture("dcrnn_fitted.json");
  ASSERT_FALSE(expected.empty());
  // The saved file must match the committed fixture byte for byte, so any change to member order,
  // spacing or number spelling shows up here.
  EXPECT_EQ(slurp(path), expected);

  auto loaded = load_graph_model_json<DcrnnForecaster>(path.string());
  ASSERT_TRUE(loaded) << loaded.error().display();
  // `-0.0 == 0.0` holds, so equality alone cannot show the sign survived. The next line checks the
  // sign bit.
  EXPECT_EQ(*loaded, m);
  EXPECT_TRUE(std::signbit(loaded->weights[0][1]));
  EXPECT_EQ(loaded->recurrent_weights[0][0], 5e-324);

  auto text = dcrnn_to_json(m);
  ASSERT_TRUE(text);
  // The in-memory text is the compact form of the pretty file: same members and numbers, no
  // whitespace.
  EXPECT_EQ(*text, compact(expected));
  auto again = dcrnn_from_json(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, m);
  // A text written to a file loads, and saving it again gives the same file.
  ASSERT_TRUE(save_graph_model_json(*again, (dir_ / "again.json").string()));
  // Reading back and saving again reproduces the identical bytes, not merely an equal model.
  EXPECT_EQ(slurp(dir_ / "again.json"), expected);
}

TEST_F(ModelFiles, UnfittedModelsRoundTrip) {
  const DelayAwareGraphTransformer fresh;
  const fs::path path = dir_ / "delay.json";
  ASSERT_TRUE(save_graph_model_json(fresh, path.string()));
  EXPECT_EQ(slurp(path), fixture("propagation_delay_new.json"));
  auto loaded = load_graph_model_json<DelayAwareGraphTransformer>(path.string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, fresh);

  const DcrnnForecaster dcrnn;
  auto text = dcrnn_to_json(dcrnn);
  ASSERT_TRUE(text);
  // An unfitted DCRNN writes both graphs as null and its weights as an empty list, in this member
  // order.
  EXPECT_NE(text->find("\"adjacency\":null,\"reverse_adjacency\":null,\"weights\":[]"), std::string::npos);
  // Default scaling values are written with a decimal point ("0.0", "1.0") and end the record.
  EXPECT_NE(text->find("\"target_mean\":0.0,\"target_scale\":1.0}"), std::string::npos);
  EXPECT_EQ(*dcrnn_from_json(*text), dcrnn);

  const GraphWaveNetForecaster wavenet = fitted_wavenet();
  ASSERT_TRUE(save_graph_model_json(wavenet, (dir_ / "gwn.json").string()));
  EXPECT_EQ(*load_graph_model_json<GraphWaveNetForecaster>((dir_ / "gwn.json").string()), wavenet);
  // Both paths round-trip the GraphWaveNet model: the file pair and the text pair.
  EXPECT_EQ(*graph_wavenet_from_json(*graph_wavenet_to_json(wavenet)), wavenet);
  const DelayAwareGraphTransformer delay = fitted_delay();
  auto delay_text = propagation_delay_to_json(delay);
  ASSERT_TRUE(delay_text);
  // Edges are written as two-element arrays, and the edge weights follow immediately after them.
  EXPECT_NE(delay_text->find("\"edges\":[[0,1],[0,2],[2,1]],\"edge_weights\":[1.0,2.0,0.5]"), std::string::npos);
  EXPECT_EQ(*propagation_delay_from_json(*delay_text), delay);
}

TEST(GraphConfigReading, BackendDefaultsAndRequiredMembers) {
  const std::string dcrnn = R"({"diffusion_steps":2,"hidden_size":8,"epochs":160,"learning_rate":0.03,)"
                            R"("teacher_forcing_start":1.0,"teacher_forcing_end":0.2,"ridge":0.0001})";
  auto c = parse_graph_artifact_text<DcrnnConfig>(dcrnn);
  ASSERT_TRUE(c);
  // A config with no `backend` member takes the default selection, which requests "auto".
  EXPECT_EQ(c->backend, default_compute_backend_selection());
  EXPECT_EQ(c->backend.requested, "auto");
  // The array form is read by position. Seven values with the backend left out equal the object
  // form above.
  auto arr = parse_graph_artifact_text<DcrnnConfig>("[2,8,160,0.03,1.0,0.2,0.0001]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *c);
  // The first positional value is lookback, here 0.
  auto gwn = parse_graph_artifact_text<GraphWaveNetConfig>("[0,3,8,120,0.02,0.0001]");
  ASSERT_TRUE(gwn);
  EXPECT_EQ(gwn->lookback, 0u);
  EXPECT_EQ(gwn->backend, default_compute_backend_selection());
  auto stae = parse_graph_artifact_text<STAEformerConfig>(
      R"({"lookback":8,"attention_heads":4,"hidden_size":8,"epochs":120,"learning_rate":0.02,"ridge":0.0001})");
  ASSERT_TRUE(stae);
  EXPECT_EQ(stae->backend.requested, "auto");
  // A stored selection is taken as it stands, even one this process lacks.
  auto cuda = parse_graph_artifact_text<DcrnnConfig>(
      "[2,8,160,0.03,1.0,0.2,0.0001,{\"requested\":\"cuda\",\"selected\":\"cuda\",\"available\":[]}]");
  ASSERT_TRUE(cuda);
  EXPECT_EQ(cuda->backend.selected, "cuda");

  // The object text without its closing brace, so each case can append members and close it.
  const std::string base = dcrnn.substr(0, dcrnn.size() - 1);
  struct Case {
    std::string text;
    std::string message;
  };
  // Each text with the exact message it must give. "-0" reads as the float -0.0, not an integer.
  // 2^64 is too large for an integer and is read as a float. 1e400 overflows a double. NaN and a
  // leading byte-order mark are not JSON values. Six positional values report the full count of 8,
  // while a ninth value reports trailing characters.
  const std::vector<Case> cases = {
      {base + R"(,"backend":null})", "invalid type: null, expected struct ComputeBackendSelection"},
      {base + R"(,"backend":{"requested":"cpu","selected":"cpu"}})", "missing field `available`"},
      {base + R"(,"backend":["cpu","cpu"]})", "invalid length 2, expected struct ComputeBackendSelection with 3 elements"},
      {"[2,8,160,0.03,1.0,0.2]", "invalid length 6, expected struct DcrnnConfig with 8 elements"},
      {R"([2,8,160,0.03,1.0,0.2,0.0001,{"requested":"a","selected":"a","available":[]},1])", "trailing characters"},
      {base + R"(,"ridge":0.0001})", "duplicate field `ridge`"},
      {R"({"diffusion_steps":2,"hidden_size":8,"epochs":10.0})",
       "invalid type: floating point `10.0`, expected usize"},
      {R"({"diffusion_steps":2,"hidden_size":8,"epochs":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"diffusion_steps":2,"hidden_size":8,"epochs":1e300})",
       "invalid type: floating point `1e300`, expected usize"},
      {R"({"diffusion_steps":-0})", "invalid type: floating point `-0.0`, expected usize"},
      {R"({"diffusion_steps":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {R"({"diffusion_steps":2,"ridge":1e400})", "number out of range"},
      {R"({"diffusion_steps":2,"ridge":null})", "invalid type: null, expected f64"},
      {R"({"diffusion_steps":2,"ridge":NaN})", "expected value"},
      {"\"config\"", "invalid type: string \"config\", expected struct DcrnnConfig"},
      {"", "EOF while parsing a value"},
      {"\xef\xbb\xbf[]", "expected value"},
  };
  // The text is streamed on failure so a failing case can be found in the output.
  for (const Case& k : cases) EXPECT_EQ(read_message<DcrnnConfig>(k.text), k.message) << k.text;

  // The unknown `comment` member is skipped, including its nested content, so the first missing
  // member is what gets reported.
  EXPECT_EQ(read_message<GraphWaveNetConfig>(R"({"lookback":8,"dilation_depth":3,"comment":{"a":[1,{}]}})"),
            "missing field `hidden_size`");
  // Unlike the DCRNN config, this config has no default for `backend`; leaving it out is an error.
  EXPECT_EQ(read_message<DelayAwareGraphConfig>(R"({"horizon":1,"edge_delay_prior":[],"ridge":0.5})"),
            "missing field `backend`");
  EXPECT_EQ(read_message<DelayAwareGraphConfig>("[1,[],0.5]"),
            "invalid length 3, expected struct DelayAwareGraphConfig with 4 elements");
  EXPECT_EQ(read_message<DelayAwareGraphConfig>(R"({"horizon":1,"edge_delay_prior":null})"),
            "invalid type: null, expected a sequence");
  // Members may come in any order, the backend may be given as a three-element array, and an
  // integer 0 reads as the double 0.0.
  auto delay = parse_graph_artifact_text<DelayAwareGraphConfig>(
      R"({"ridge":0,"edge_delay_prior":[],"horizon":1,"backend":["cpu","cpu",["cpu"]]})");
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->ridge, 0.0);
  EXPECT_TRUE(delay->edge_delay_prior.empty());

  // The reading error's display carries the position.
  auto err = parse_graph_artifact_text<DcrnnConfig>("{\n  \"diffusion_steps\": 2.5}");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "invalid type: floating point `2.5`, expected usize at line 2 column 24");
}

TEST(GraphConfigReading, TransformerProfileAndBatchSize) {
  using P = GraphTransformerProfile;
  struct Case {
    std::string text;
    P profile;
  };
  // A variant may be a bare string or a one-member object with a null value, with whitespace
  // around it. Both "heterogeneous_mo_e" and "heterogeneous_moe" are accepted.
  // "spatial_shift_graphon_moe" reads as the `_mo_e` variant.
  for (const Case& k : std::vector<Case>{{"\"long_short_fusion\"", P::long_short_fusion},
                                         {" {\"long_short_fusion\" : null} ", P::long_short_fusion},
                                         {"\"heterogeneous_mo_e\"", P::heterogeneous_mo_e},
                                         {"\"heterogeneous_moe\"", P::heterogeneous_mo_e},
                                         {"\"spatial_shift_graphon_moe\"", P::spatial_shift_graphon_mo_e},
                                         {"\"gated_graph_temporal\"", P::gated_graph_temporal}}) {
    auto p = parse_graph_artifact_text<P>(k.text);
    ASSERT_TRUE(p) << k.text << ": " << p.error().display();
    EXPECT_EQ(*p, k.profile) << k.text;
  }
  // The unknown-variant message lists the five stored spellings in declaration order.
  const std::string unknown =
      ", expected one of `heterogeneous_mo_e`, `efficient_high_order`, `long_short_fusion`, "
      "`gated_graph_temporal`, `spatial_shift_graphon_mo_e`";
  // Matching is case-sensitive.
  EXPECT_EQ(read_message<P>("\"Long_Short_Fusion\""), "unknown variant `Long_Short_Fusion`" + unknown);
  EXPECT_EQ(read_message<P>("{\"moe\":null}"), "unknown variant `moe`" + unknown);
  // A number, null or an empty object is not a variant at all, so each gives "expected value".
  EXPECT_EQ(read_message<P>("2"), "expected value");
  EXPECT_EQ(read_message<P>("null"), "expected value");
  EXPECT_EQ(read_message<P>("{}"), "expected value");
  // The value inside the object must be null (a unit).
  EXPECT_EQ(read_message<P>("{\"long_short_fusion\":1}"), "invalid type: integer `1`, expected unit");
  // An object with a second member is refused, even when the first member is valid.
  EXPECT_EQ(read_message<P>("{\"long_short_fusion\":null,\"x\":null}"), "expected value");
  EXPECT_EQ(read_message<P>("{\"long_short_fusion\":null"), "EOF while parsing an object");

  // The variant followed by ten numbers, with the closing bracket left off so tests can add it or
  // a twelfth element.
  const std::string eleven = "[\"spatial_shift_graphon_moe\",12,16,2,2,4,24,6,3,0.001,0.01";
  auto c11 = parse_graph_artifact_text<PaperGraphTransformerConfig>(eleven + "]");
  ASSERT_TRUE(c11);
  // With eleven elements, batch_size falls back to 32 and the backend to the default selection.
  EXPECT_EQ(c11->batch_size, 32u);
  EXPECT_EQ(c11->backend, default_compute_backend_selection());
  auto c12 = parse_graph_artifact_text<PaperGraphTransformerConfig>(eleven + ",64]");
  ASSERT_TRUE(c12);
  EXPECT_EQ(c12->batch_size, 64u);
  // Ten elements are too few. The message counts the full 13 members, including the two optional
  // ones.
  EXPECT_EQ(read_message<PaperGraphTransformerConfig>("[\"long_short_fusion\",12,16,2,2,4,24,6,3,0.001]"),
            "invalid length 10, expected struct PaperGraphTransformerConfig with 13 elements");
  // Writers use the stored spellings.
  EXPECT_EQ(common::json::to_text(*c11).substr(0, 40), "{\"profile\":\"spatial_shift_graphon_mo_e\",");
}

TEST_F(ModelFiles, ModelRecordReadingRules) {
  // A valid default config text, used wherever a case needs a `config` member that reads.
  const std::string cfg = common::json::to_text(GraphWaveNetConfig{});
  const std::string wavenet = *graph_wavenet_to_json(fitted_wavenet());
  const std::string dcrnn = *dcrnn_to_json(fitted_dcrnn());
  const std::string delay = *propagation_delay_to_json(fitted_delay());

  // Members in another order, unknown members (nested, repeated) and any
  // whitespace around the record read as the written text does.
  const std::string reordered = "\r\n {\"x\":[[{}]],\"target_scale\":0.75,\"x\":1," + wavenet.substr(1) + " \t\n";
  // Cuts the original trailing `target_scale` member so it appears only once, then closes the
  // object and adds a newline.
  auto r = graph_wavenet_from_json(reordered.substr(0, reordered.find(",\"target_scale\":0.75}")) + "}\n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, fitted_wavenet());
  // An unknown member nested far deeper than any record goes is skipped.
  auto deep = graph_wavenet_from_json("{\"deep\":" + std::string(300, '[') + std::string(300, ']') + "," +
                                      wavenet.substr(1));
  ASSERT_TRUE(deep) << deep.error().display();

  struct Case {
    std::string message;
    std::string got;
  };
  // Removes the `adjacency` member, from its leading comma up to the `weights` member, which
  // follows it in the written text.
  const auto no_adj = [&](std::string t) {
    const auto a = t.find(",\"adjacency\":");
    const auto b = t.find(",\"weights\":");
    return t.erase(a, b - a);
  };
  // Each expected message paired with the actual one. Member names are case-sensitive
  // (`Node_ids`). An edge must be exactly a pair. The array form of a forecaster needs 10 values,
  // and an eleventh gives trailing characters. A form feed is not JSON whitespace, so it counts as
  // trailing characters.
  const std::vector<Case> cases = {
      {"missing field `config`", read_message<GraphWaveNetForecaster>("{}")},
      {"missing field `weights`", read_message<GraphWaveNetForecaster>("{\"config\":" + cfg +
                                                                       R"(,"node_ids":[],"frequency":"","horizon":0})")},
      {"duplicate field `config`", read_message<GraphWaveNetForecaster>("{\"config\":" + cfg + ",\"config\":x}")},
      {"duplicate field `adjacency`",
       read_message<GraphWaveNetForecaster>(R"({"adjacency":null,"adjacency":{"indptr":[0],"indices":[],"data":[]}})")},
      {"missing field `intercepts`", read_message<DcrnnForecaster>([&] {
         // Drops the `intercepts` member, from its comma up to `encoder_weights`, which follows
         // it.
         std::string t = dcrnn;
         const auto a = t.find(",\"intercepts\":");
         const auto b = t.find(",\"encoder_weights\":");
         return t.erase(a, b - a);
       }())},
      {"missing field `edges`", read_message<DelayAwareGraphTransformer>([&] {
         // Drops the `edges` member, from its comma up to `edge_weights`, which follows it.
         std::string t = delay;
         const auto a = t.find(",\"edges\":");
         const auto b = t.find(",\"edge_weights\":");
         return t.erase(a, b - a);
       }())},
      {"missing field `node_ids`", read_message<GraphWaveNetForecaster>("{\"config\":" + cfg + ",\"Node_ids\":[]}")},
      {"invalid length 1, expected a tuple of size 2",
       read_message<DelayAwareGraphTransformer>(R"({"edges":[[0,1],[3]]})")},
      {"trailing characters", read_message<DelayAwareGraphTransformer>(R"({"edges":[[1,2,3]]})")},
      {"invalid type: integer `4`, expected a tuple of size 2",
       read_message<DelayAwareGraphTransformer>(R"({"edges":[4]})")},
      {"invalid type: floating point `2.5`, expected usize", read_message<DcrnnForecaster>(R"({"horizon":2.5})")},
      {"invalid value: integer `-1`, expected usize", read_message<DcrnnForecaster>(R"({"horizon":-1})")},
      {"invalid type: null, expected f64", read_message<DcrnnForecaster>(R"({"target_scale":null})")},
      {"invalid type: null, expected a sequence", read_message<DcrnnForecaster>(R"({"weights":null})")},
      {"expected ident", read_message<DcrnnForecaster>(R"({"adjacency":nulx})")},
      {"invalid type: string \"m\", expected struct DcrnnForecaster", read_message<DcrnnForecaster>("\"m\"")},
      {"invalid type: boolean `true`, expected struct DelayAwareGraphTransformer",
       read_message<DelayAwareGraphTransformer>("true")},
      {"invalid length 9, expected struct GraphWaveNetForecaster with 10 elements",
       read_message<GraphWaveNetForecaster>("[" + cfg + R"(,[],"",0,null,[],[],[],0.0])")},
      {"<read>", read_message<GraphWaveNetForecaster>("[" + cfg + R"(,[],"",0,null,[],[],[],0.0,1.0])")},
      {"trailing characters", read_message<GraphWaveNetForecaster>("[" + cfg + R"(,[],"",0,null,[],[],[],0.0,1.0,2])")},
      {"<read>", read_message<GraphWaveNetForecaster>(no_adj(wavenet))},
      {"trailing characters", read_message<GraphWaveNetForecaster>(wavenet + "\f")},
      {"trailing characters", read_message<GraphWaveNetForecaster>(wavenet + " {}")},
      // Another model's file: its configuration lacks the first member.
      {"missing field `diffusion_steps`", read_message<DcrnnForecaster>(wavenet)},
  };
  // The case index is printed because the messages alone repeat.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].message) << "case " << i;

  // A DCRNN text may hold the reverse graph without the forward one.
  std::string reverse_only = dcrnn;
  // The leading quote in the search keeps it from matching inside "reverse_adjacency". Erasing up
  // to the reverse member removes the forward one together with its trailing comma.
  const auto a = reverse_only.find("\"adjacency\":");
  reverse_only.erase(a, reverse_only.find("\"reverse_adjacency\":") - a);
  auto m = dcrnn_from_json(reverse_only);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_FALSE(m->adjacency);
  EXPECT_TRUE(m->reverse_adjacency);
}

TEST_F(ModelFiles, NonFiniteNumbersAreRefusedAndNothingIsWritten) {
  const fs::path path = dir_ / "model.json";
  ASSERT_TRUE(save_graph_model_json(fitted_dcrnn(), path.string()));
  // Kept so the end of the test can show that no failed save touched the existing file.
  const std::string before = slurp(path);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    // Captureless lambdas convert to this function pointer, and each one edits a single number.
    void (*edit)(DcrnnForecaster&, double);
    double value;
    std::string message;
  };
  // The message names the member path with indices into nested lists and optional graphs.
  const std::vector<Case> cases = {
      {[](DcrnnForecaster& m, double v) { m.history[0][1] = v; }, nan, "non-finite number NaN at `history[0][1]`"},
      {[](DcrnnForecaster& m, double v) { m.target_scale = v; }, inf, "non-finite number inf at `target_scale`"},
      {[](DcrnnForecaster& m, double v) { m.config.ridge = v; }, -inf, "non-finite number -inf at `config.ridge`"},
      {[](DcrnnForecaster& m, double v) { m.reverse_adjacency->data[0] = v; }, nan,
       "non-finite number NaN at `reverse_adjacency.data[0]`"},
  };
  for (const Case& k : cases) {
    DcrnnForecaster m = fitted_dcrnn();
    k.edit(m, k.value);
    auto text = dcrnn_to_json(m);
    ASSERT_FALSE(text);
    // The text writer's display adds a "serialization error: " prefix. Saving reports the
    // Serialization kind with the bare message.
    EXPECT_EQ(text.error().display(), "serialization error: " + k.message);
    auto saved = save_graph_model_json(m, path.string());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, GraphForecastError::Kind::Serialization);
    EXPECT_EQ(saved.error().message, k.message);
  }
  EXPECT_EQ(slurp(path), before);
  DelayAwareGraphTransformer d = fitted_delay();
  d.edge_weights[2] = nan;
  EXPECT_EQ(propagation_delay_to_json(d).error().message, "non-finite number NaN at `edge_weights[2]`");
  // Only the original file remains, so failed saves left no other file in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ModelFiles, LongMatricesWriteTheSameBytesInBlocks) {
  // A history long enough to be formatted in blocks on the pool, against
  // the file writer, which formats in one pass.
  GraphWaveNetForecaster m = fitted_wavenet();
  m.history.clear();
  // 3000 rows of three values. Tiny, large and fractional magnitudes make the number spellings
  // vary across blocks.
  for (int t = 0; t < 3000; ++t) m.history.push_back({t * 0.5, -t * 1e-7, t * 1e15});
  // Both layouts must give the same bytes from the streaming file writer and the checked text
  // writer.
  for (auto layout : {common::json::Layout::Compact, common::json::Layout::Pretty}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(common::json::write_file(f, m, layout));
    std::rewind(f);
    std::string serial;
    char buf[8192];
    // Reads the temporary file back in chunks until `fread` returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) serial.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(*common::json::to_text_checked(m, layout), serial);
  }
  m.history[2999][0] = std::numeric_limits<double>::infinity();
  m.history[1500][2] = std::numeric_limits<double>::quiet_NaN();
  // The message reports the NaN at row 1500, not the infinity at row 2999: the earlier value in
  // written order is the one reported.
  EXPECT_EQ(graph_wavenet_to_json(m).error().message, "non-finite number NaN at `history[1500][2]`");
}

TEST_F(ModelFiles, FileFailures) {
  // A missing folder fails and creates nothing.
  auto missing = save_graph_model_json(fitted_wavenet(), (dir_ / "no" / "m.json").string());
  ASSERT_FALSE(missing);
  // The display carries the operating system's error text and code.
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  // A path containing an embedded NUL byte is refused before any file is opened.
  auto nul = save_graph_model_json(fitted_wavenet(), std::string("a\0b", 3));
  EXPECT_EQ(nul.error().display(), "io error: file name contained an unexpected NUL byte");

  // Saving over a file replaces its whole content.
  const fs::path path = dir_ / "m.json";
  { std::ofstream(path) << std::string(5000, 'x'); }
  ASSERT_TRUE(save_graph_model_json(fitted_wavenet(), path.string()));
  EXPECT_EQ(*load_graph_model_json<GraphWaveNetForecaster>(path.string()), fitted_wavenet());

  struct Case {
    std::string content;
    std::string display;
  };
  // Invalid UTF-8 is an I/O error rather than a parse error. An empty file reports column 0,
  // whitespace only reports the position after it, and an empty object reports the first required
  // member.
  const std::vector<Case> cases = {
      {"{\"config\":\"\xff\"}", "io error: stream did not contain valid UTF-8"},
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {" \n ", "serialization error: EOF while parsing a value at line 2 column 1"},
      {"{}", "serialization error: missing field `config` at line 1 column 2"},
  };
  for (const Case& k : cases) {
    { std::ofstream(path, std::ios::binary) << k.content; }
    auto r = load_graph_model_json<DelayAwareGraphTransformer>(path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), k.display);
  }
  auto absent = load_graph_model_json<DcrnnForecaster>((dir_ / "absent.json").string());
  EXPECT_EQ(absent.error().display(), "io error: No such file or directory (os error 2)");
  // A trailing line end is accepted.
  { std::ofstream(path, std::ios::binary) << *propagation_delay_to_json(fitted_delay()) << "\n"; }
  EXPECT_TRUE(load_graph_model_json<DelayAwareGraphTransformer>(path.string()));
}

TEST_F(ModelFiles, RecordsThatCannotBeUsedSafelyAreRefusedWhenRead) {
  struct Case {
    std::string text;
    std::string message;  // empty: reads
  };
  // Builds the text of a fitted model with one edit. The generic writer produces it, and only the
  // readers below reject it.
  const auto dcrnn = [](void (*edit)(DcrnnForecaster&)) {
    DcrnnForecaster m = fitted_dcrnn();
    edit(m);
    return common::json::to_text(m);
  };
  const auto wavenet = [](void (*edit)(GraphWaveNetForecaster&)) {
    GraphWaveNetForecaster m = fitted_wavenet();
    edit(m);
    return common::json::to_text(m);
  };
  const auto delay = [](void (*edit)(DelayAwareGraphTransformer&)) {
    DelayAwareGraphTransformer m = fitted_delay();
    edit(m);
    return common::json::to_text(m);
  };
  // The first three cases break CSR shape: indptr of length 2 for 2 nodes (3 are needed), index 2
  // past the last node, and indptr ending at 2 over one edge. The rest break matrix sizes. With
  // diffusion_steps = 2^63 - 1, the expected count 1 + 2(2^63 - 1) + 2 exceeds 64 bits. The
  // message shows it held at the largest value instead of wrapping round to 1. Cases with an empty
  // message must read.
  const std::vector<Case> dcrnn_cases = {
      {dcrnn([](DcrnnForecaster& m) { m.adjacency->indptr = {0, 1}; }),
       "`adjacency` is not a valid CSR adjacency over the 2 nodes of `node_ids`: CSR indptr length must equal "
       "node_count + 1"},
      {dcrnn([](DcrnnForecaster& m) { m.reverse_adjacency->indices = {2}; }),
       "`reverse_adjacency` is not a valid CSR adjacency over the 2 nodes of `node_ids`: CSR edge index exceeds node "
       "count"},
      {dcrnn([](DcrnnForecaster& m) { m.adjacency->indptr = {0, 1, 2}; }),
       "`adjacency` is not a valid CSR adjacency over the 2 nodes of `node_ids`: CSR indptr must start at 0 and end "
       "at the edge count"},
      {dcrnn([](DcrnnForecaster& m) { m.adjacency->data.clear(); }),
       "`adjacency` is not a valid CSR adjacency over the 2 nodes of `node_ids`: CSR indices and weights must have "
       "the same length"},
      {dcrnn([](DcrnnForecaster& m) { m.history.push_back({1.0}); }),
       "`history` row 1 holds 1 values, expected one per node of `node_ids` (2)"},
      {dcrnn([](DcrnnForecaster& m) { m.weights[0].pop_back(); }),
       "`weights` row 0 holds 4 values, expected 5 (hidden_size + 2 x diffusion_steps + 2)"},
      {dcrnn([](DcrnnForecaster& m) { m.config.diffusion_steps = 9223372036854775807ULL; }),
       "`weights` row 0 holds 5 values, expected 18446744073709551615 (hidden_size + 2 x diffusion_steps + 2)"},
      {dcrnn([](DcrnnForecaster& m) { m.intercepts.push_back(0.0); }),
       "`intercepts` holds 2 values, expected one per `weights` row (1)"},
      {dcrnn([](DcrnnForecaster& m) { m.encoder_weights.clear(); }),
       "`encoder_weights` holds 0 rows, expected hidden_size (1)"},
      {dcrnn([](DcrnnForecaster& m) { m.encoder_weights[0].push_back(1.0); }),
       "`encoder_weights` row 0 holds 5 values, expected 4 (2 x diffusion_steps + 2)"},
      {dcrnn([](DcrnnForecaster& m) { m.recurrent_weights[0].clear(); }),
       "`recurrent_weights` row 0 holds 0 values, expected 1 (hidden_size)"},
      // Unusable but harmless: the forecaster refuses these when used.
      {dcrnn([](DcrnnForecaster& m) { m.config.epochs = 0; }), ""},
      {dcrnn([](DcrnnForecaster& m) { m.adjacency.reset(); }), ""},
      {common::json::to_text(DcrnnForecaster{}), ""},
  };
  // A case with an empty message must read. Any other must fail with the Serialization kind and
  // exactly its message.
  for (const Case& k : dcrnn_cases) {
    auto r = dcrnn_from_json(k.text);
    if (k.message.empty()) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Serialization);
    EXPECT_EQ(r.error().message, k.message);
  }

  // Dropping a node id leaves the adjacency's indptr of length 4 against 2 + 1 expected. A
  // lookback of 0 still reads.
  const std::vector<Case> wavenet_cases = {
      {wavenet([](GraphWaveNetForecaster& m) { m.weights[1].push_back(0.0); }),
       "`weights` row 1 holds 8 values, expected 7 (4 x dilation_depth + 3)"},
      {wavenet([](GraphWaveNetForecaster& m) { m.intercepts.pop_back(); }),
       "`intercepts` holds 1 values, expected one per `weights` row (2)"},
      {wavenet([](GraphWaveNetForecaster& m) { m.node_ids.pop_back(); }),
       "`adjacency` is not a valid CSR adjacency over the 2 nodes of `node_ids`: CSR indptr length must equal "
       "node_count + 1"},
      {wavenet([](GraphWaveNetForecaster& m) { m.history[0].pop_back(); }),
       "`history` row 0 holds 2 values, expected one per node of `node_ids` (3)"},
      {wavenet([](GraphWaveNetForecaster& m) { m.config.lookback = 0; }), ""},
  };
  for (const Case& k : wavenet_cases) {
    auto r = graph_wavenet_from_json(k.text);
    if (k.message.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << k.message;
      EXPECT_EQ(r.error().message, k.message);
    }
  }

  // Node 3 is past the last index (2) of three nodes. A delay prior shorter than the edges, and a
  // shorter coefficient list, both still read.
  const std::vector<Case> delay_cases = {
      {delay([](DelayAwareGraphTransformer& m) { m.edges[1].second = 3; }),
       "`edges` entry 1 names node 3, beyond the 3 nodes of `node_ids`"},
      {delay([](DelayAwareGraphTransformer& m) { m.edge_weights.pop_back(); }),
       "`edge_weights` holds 2 values, expected one per entry of `edges` (3)"},
      {delay([](DelayAwareGraphTransformer& m) { m.history[0].push_back(0.0); }),
       "`history` row 0 holds 4 values, expected one per node of `node_ids` (3)"},
      {delay([](DelayAwareGraphTransformer& m) { m.config.edge_delay_prior = {1, 2}; }), ""},
      {delay([](DelayAwareGraphTransformer& m) { m.coefficients.pop_back(); }), ""},
  };
  for (const Case& k : delay_cases) {
    auto r = propagation_delay_from_json(k.text);
    if (k.message.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << k.message;
      EXPECT_EQ(r.error().message, k.message);
    }
  }

  // load runs the same checks.
  const fs::path path = dir_ / "bad.json";
  { std::ofstream(path, std::ios::binary) << delay_cases[0].text; }
  auto loaded = load_graph_model_json<DelayAwareGraphTransformer>(path.string());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "serialization error: " + delay_cases[0].message);
}

TEST(EdgeDelaySensitivity, CountsDelaysPerEdge) {
  DelayAwareGraphTransformer m = fitted_delay();
  m.edges = {{0, 1}, {0, 2}, {1, 2}, {2, 0}, {2, 1}};
  m.edge_weights.assign(5, 1.0);
  m.coefficients = {0.1, 0.2, 0.75};
  // With no delay prior, every one of the 5 edges counts at delay 1. The graph signal coefficient
  // is the third coefficient, 0.75.
  EXPECT_EQ(write_edge_delay_sensitivity(propagation_delay_edge_sensitivity(m)),
            R"({"graph_signal_coefficient":0.75,"delay_counts":[[1,5]]})");
  m.config.edge_delay_prior = {2, 1, 2, 3, 2};
  // Prior {2,1,2,3,2} gives one edge at delay 1, three at 2 and one at 3, listed by ascending
  // delay.
  EXPECT_EQ(write_edge_delay_sensitivity(propagation_delay_edge_sensitivity(m)),
            R"({"graph_signal_coefficient":0.75,"delay_counts":[[1,1],[2,3],[3,1]]})");
  m.config.edge_delay_prior = {2, 1};
  m.coefficients = {0.1, 0.2};
  // With a prior shorter than the edge list and only two coefficients, the coefficient is 0.0 and
  // there are no counts.
  EXPECT_EQ(write_edge_delay_sensitivity(propagation_delay_edge_sensitivity(m)),
            R"({"graph_signal_coefficient":0.0,"delay_counts":[]})");
  DelayAwareGraphTransformer fresh;
  fresh.config.edge_delay_prior = {4};
  EXPECT_EQ(write_edge_delay_sensitivity(propagation_delay_edge_sensitivity(fresh)),
            R"({"graph_signal_coefficient":0.0,"delay_counts":[]})");
  fresh.coefficients = {0.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
  // A NaN coefficient is written as null, and 2e16 is spelled "2e+16" in the next case.
  EXPECT_EQ(write_edge_delay_sensitivity(propagation_delay_edge_sensitivity(fresh)),
            R"({"graph_signal_coefficient":null,"delay_counts":[]})");
  fresh.coefficients = {0.0, 0.0, 2e16};
  EXPECT_EQ(write_edge_delay_sensitivity(propagation_delay_edge_sensitivity(fresh)),
            R"({"graph_signal_coefficient":2e+16,"delay_counts":[]})");
}

}  // namespace
}  // namespace ostrel::graph_st
