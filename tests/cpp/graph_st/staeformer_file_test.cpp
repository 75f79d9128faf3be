/*
 * Checks the JSON file form of a STAEformerForecaster: a fitted record and a default one must come
 * back unchanged, both through a file on disk and through the in-memory to_json/from_json pair.
 * Records whose parameter shapes prediction would read past are still written, but reading them
 * fails with a Serialization error that quotes the bad member. Reading also checks the positional
 * array layout. The config array has up to seven elements and the sixth is the last one required.
 * The forecaster array has thirteen elements.
 */
#include "graph_st/io/model_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

using namespace ostrel::graph_st;
namespace fs = std::filesystem;

namespace {

// Two nodes, two heads, lookback 2, one readout: the smallest fitted shape.
STAEformerForecaster fitted_record() {
  STAEformerForecaster m;
  m.config.lookback = 2;
  m.config.attention_heads = 2;
  m.config.hidden_size = 8;
  m.config.epochs = 120;
  m.config.learning_rate = 0.02;
  m.config.ridge = 1e-4;
  m.node_ids = {"a", "b"};
  m.frequency = "h";
  m.horizon = 1;
  // Row pointers {0, 1, 2} give each node one entry: node a's row lists column 1 and node b's row
  // lists column 0, so each node lists the other.
  m.adjacency = CsrAdjacency{{0, 1, 2}, {1, 0}, {0.5, -0.5}};
  // One readout row of seven weights with one intercept, for horizon 1; the first refusal case
  // below drops one of the seven.
  m.weights = {{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}};
  m.intercepts = {0.0};
  m.temporal_queries = {{0.1, -0.2}, {0.3, 0.4}};
  m.temporal_keys = {{0.5, 0.6}, {-0.7, 0.8}};
  m.spatial_weights = {0.5, 1.0};
  // Three time rows with one value per node; the refusal cases show that cutting to two rows, or
  // shortening a row, is refused for this shape.
  m.history = {{0.0, 1.0}, {1.5, -1.0}, {2.0, 0.25}};
  m.target_mean = 3.5;
  m.target_scale = 2.0;
  return m;
}

}  // namespace

TEST(STAEformerFile, SaveLoadAndJsonRoundTrip) {
  // The process id in the directory name keeps concurrent test processes from writing the same
  // file.
  const fs::path dir = fs::temp_directory_path() / ("ostrel_staeformer_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The default-constructed record is included, so unfitted values and empty parameter vectors
  // must round-trip as well as fitted ones.
  for (const auto& m : {fitted_record(), STAEformerForecaster{}}) {
    // Both passes overwrite the same path.
    const auto path = (dir / "model.json").string();
    ASSERT_TRUE(save_graph_model_json(m, path));
    auto loaded = load_graph_model_json<STAEformerForecaster>(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, m);
    auto text = staeformer_to_json(m);
    ASSERT_TRUE(text);
    auto back = staeformer_from_json(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);
  }
  // Only reached when every ASSERT passed; a failing ASSERT returns early and leaves the directory
  // in place.
  fs::remove_all(dir);
}

// Each case breaks one shape that prediction indexes into, and the paired text is the member name
// the error message must contain; in the last case the column index 2 points past the two nodes.
TEST(STAEformerFile, FittedRecordsThatPredictionWouldOverreadAreRefused) {
  const struct {
    std::function<void(STAEformerForecaster&)> edit;
    std::string member;
  } cases[] = {
      {[](auto& m) { m.weights[0].pop_back(); }, "`weights` row 0"},
      {[](auto& m) { m.intercepts.clear(); }, "`intercepts`"},
      {[](auto& m) { m.temporal_queries.pop_back(); }, "`temporal_queries`"},
      {[](auto& m) { m.temporal_keys[1].push_back(1.0); }, "`temporal_keys` row 1"},
      {[](auto& m) { m.spatial_weights.push_back(1.5); }, "`spatial_weights`"},
      {[](auto& m) { m.history.resize(2); }, "`history` holds 2 rows"},
      {[](auto& m) { m.history[1].pop_back(); }, "`history` row 1"},
      {[](auto& m) { m.adjacency->indices[0] = 2; }, "`adjacency`"},
  };
  for (const auto& c : cases) {
    auto m = fitted_record();
    // Every edit starts from a fresh valid record, so exactly one member is wrong in each case.
    c.edit(m);
    // Written as is, then refused on reading with the member named.
    auto text = staeformer_to_json(m);
    ASSERT_TRUE(text);
    auto r = staeformer_from_json(*text);
    // The member text is streamed on failure so the case that read successfully can be identified.
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Serialization);
    EXPECT_NE(r.error().message.find(c.member), std::string::npos) << r.error().message;
  }
  // Without adjacency and with edited configuration values the record reads.
  auto m = fitted_record();
  // The optional adjacency is reset here, and the same fitted record still reads.
  m.adjacency.reset();
  auto text = staeformer_to_json(m);
  ASSERT_TRUE(text);
  EXPECT_TRUE(staeformer_from_json(*text));
  STAEformerForecaster fresh;
  // The constructor refuses zero heads, but reading accepts this record, so reading does not apply
  // the constructor's positivity rule to the config.
  fresh.config.attention_heads = 0;
  EXPECT_TRUE(staeformer_from_json(*staeformer_to_json(fresh)));
}

TEST(STAEformerFile, ReadingRules) {
  auto text = *staeformer_to_json(fitted_record());
  auto missing = text;
  // The search depends on the serializer's exact spelling, `1.0` included; if it changes, this
  // ASSERT fails before the missing-field rule is tested.
  const auto at = missing.find(",\"spatial_weights\":[0.5,1.0]");
  ASSERT_NE(at, std::string::npos);
  missing.erase(at, std::string(",\"spatial_weights\":[0.5,1.0]").size());
  auto r = staeformer_from_json(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing field `spatial_weights`"), std::string::npos) << r.error().message;
  // Five config numbers are one short of the six required, and the message quotes the full count
  // of 7.
  auto short_cfg = staeformer_from_json(R"([[8,4,8,120,0.02],[],"",0,null,[],[],[],[],[],[],0.0,1.0])");
  ASSERT_FALSE(short_cfg);
  EXPECT_NE(short_cfg.error().message.find("expected struct STAEformerConfig with 7 elements"), std::string::npos)
      << short_cfg.error().message;
  // Six config numbers are enough: the seventh element is left out and then reads as "auto"; the
  // empty vectors, null adjacency, 0.0 and 1.0 form an unfitted record that reads.
  auto arr = staeformer_from_json(R"([[8,4,8,120,0.02,0.0001],[],"",0,null,[],[],[],[],[],[],0.0,1.0])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->config.backend.requested, "auto");
  // Stopping after four of the thirteen forecaster elements is reported by element count.
  auto short_model = staeformer_from_json(R"([[8,4,8,120,0.02,0.0001],[],"",0])");
  ASSERT_FALSE(short_model);
  EXPECT_NE(short_model.error().message.find("struct STAEformerForecaster with 13 elements"), std::string::npos);
}
