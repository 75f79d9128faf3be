// Record and enumeration reading rules over the three reader kinds.
#include <gtest/gtest.h>

#include <cmath>

#include "json_test_util.hpp"

namespace jt {
namespace {

// A complete Model in object form, 146 characters long. Its closing brace is at column 146, so
// anything appended starts at 147.
const std::string kMinimal =
    R"({"artifact_version":1,"init_prediction":0.5,"learning_rate":0.1,"feature_count":3,"target_name":null,"prediction_transform":"Identity","trees":[]})";

// Replaces the first occurrence of `from` in kMinimal.
std::string minimal_with(const std::string& from, const std::string& to) {
  // Only the first match is replaced. `from` must occur in kMinimal, because find returning npos
  // makes replace throw std::out_of_range.
  std::string s = kMinimal;
  s.replace(s.find(from), from.size(), to);
  return s;
}

struct Case {
  std::string text;
  std::string expected;
};

template <class T>
void expect_text_and_file(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<T>(c.text), c.expected) << "text: " << c.text;
    EXPECT_EQ(file_error<T>(c.text), c.expected) << "file: " << c.text;
  }
}

TEST(JsonRecord, ObjectFormRules) {
  // Positions point at the last character read. {"artifact_version":1} fails at its closing brace,
  // column 22, and the repeated key fails at column 40, the end of the second key. A trailing
  // newline is allowed, but a second value is not.
  expect_text_and_file<Model>({
      {kMinimal, "ok"},
      {kMinimal + "\n", "ok"},
      {kMinimal + " {}", "trailing characters at line 1 column 148"},
      {R"({"artifact_version":1})", "missing field `init_prediction` at line 1 column 22"},
      // The first missing member in declaration order is named.
      {R"({"trees":[],"feature_count":1})", "missing field `artifact_version` at line 1 column 30"},
      {R"({"artifact_version":1,"artifact_version":2})", "duplicate field `artifact_version` at line 1 column 40"},
      // Unknown members are skipped whatever their depth, but syntax-checked.
      {minimal_with("\"trees\":[]", "\"trees\":[],\"note\":" + std::string(500, '[') + std::string(500, ']')), "ok"},
      {minimal_with("\"trees\":[]", "\"trees\":[],\"note\":[1,}"), "expected value at line 1 column 157"},
      // Keys match exactly: case matters, escapes are resolved first.
      {minimal_with("\"trees\"", "\"Trees\""), "missing field `trees` at line 1 column 146"},
      {minimal_with("\"trees\"", "\"tre\\u0065s\""), "ok"},
      {"5", "invalid type: integer `5`, expected struct Model at line 1 column 1"},
      {"\"m\"", "invalid type: string \"m\", expected struct Model at line 1 column 3"},
      {"null", "invalid type: null, expected struct Model at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  });
}

TEST(JsonRecord, ReversedOrderReadsTheSame) {
  // Members in reverse order, with the optional metadata present, read fine. Writing puts them
  // back in declaration order, metadata included.
  const std::string reversed =
      R"({"trees":[],"prediction_transform":"Expm1","target_name":"y","feature_count":3,"learning_rate":0.1,"init_prediction":0.5,"metadata":{"library_version":"1","library_name":"x"},"artifact_version":1})";
  auto m = json::from_text<Model>(reversed);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(json::to_text(*m),
            R"({"artifact_version":1,"metadata":{"library_name":"x","library_version":"1"},"init_prediction":0.5,"learning_rate":0.1,"feature_count":3,"target_name":"y","prediction_transform":"Expm1","trees":[]})");
}

TEST(JsonRecord, ArrayFormRules) {
  // In the array form, members are positional. An extra element is reported where it starts, e.g.
  // the 7 at column 46, while a trailing comma is reported at the closing bracket after it.
  expect_text_and_file<Model>({
      {"[1]", "invalid length 2, expected struct Model with 10 elements at line 1 column 3"},
      {"[1,null,0.5,0.1,3]", "invalid length 9, expected struct Model with 10 elements at line 1 column 18"},
      {"[1,null,0.5,0.1,3,null,null,[],\"Identity\",[]]", "ok"},
      {"[1,null,0.5,0.1,3,null,null,[],\"Identity\",[],7]", "trailing characters at line 1 column 46"},
      {"[1,null,0.5,0.1,3,null,null,[],\"Identity\",[],]", "trailing comma at line 1 column 46"},
      {"[1,null,0.5,0.1,3,null,null,[],\"Identity\",[]", "EOF while parsing a list at line 1 column 44"},
      {"[1,null,0.5,0.1,3,null,null,[],\"Identity\",[],", "trailing characters at line 1 column 45"},
  });
  expect_text_and_file<Metric>({
      {"[3,\"train/rmse\",0.25]", "ok"},
      {"[3,\"train/rmse\"]", "invalid length 2, expected struct TrainingMetric with 3 elements at line 1 column 16"},
      {"[3,\"a\",0.25,1,2]", "trailing characters at line 1 column 13"},
  });
  expect_text_and_file<Metadata>({
      {"[\"a\",\"b\"]", "ok"},
      {"[\"a\"]", "invalid length 1, expected struct ModelMetadata with 3 elements at line 1 column 5"},
  });
  expect_text_and_file<Schema>({{"[]", "ok"}});
  // A Leaf body is given as a two-element array; the error names the struct variant and points at
  // its closing bracket, column 24.
  auto huber = text_error<Tree>(R"({"root":{"Leaf":[0.5,10]}})");
  EXPECT_EQ(huber, "invalid length 2, expected struct variant Node::Leaf with 3 elements at line 1 column 24");
  // A Tree read from the array form, with its Leaf also positional, is written back in object form
  // with whole numbers as 10.0 and 0.0.
  auto leaf = json::from_text<Tree>(R"([{"Leaf":[0.5,10,0]}])");
  ASSERT_TRUE(leaf.has_value()) << leaf.error().display();
  EXPECT_EQ(json::to_text(*leaf), R"({"root":{"Leaf":{"value":0.5,"sample_weight_sum":10.0,"training_loss":0.0}}})");
  EXPECT_EQ(text_error<Tree>(R"({"root":{"Leaf":[0.5,10,0,1]}})"), "trailing characters at line 1 column 27");
}

TEST(JsonRecord, ValueTreeReader) {
  // Repeated keys: the later value wins in a tree, no error.
  EXPECT_EQ(value_error<Metric>(R"({"iteration":1,"name":"a","value":1,"value":2})"), "ok");
  EXPECT_EQ(json::from_value<Metric>(*json::parse_text(R"({"iteration":1,"name":"a","value":1,"value":2})"))->value,
            2.0);
  // Tree-reader errors carry no position, and an overlong array gets its own message rather than
  // trailing characters.
  EXPECT_EQ(value_error<Model>("[1,null,0.5,0.1,3,null,null,[],\"Identity\",[],7]"),
            "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(value_error<Model>("[1]"), "invalid length 2, expected struct Model with 10 elements");
  EXPECT_EQ(value_error<Model>("[1,null,0.5,0.1,3,null,null,[],\"Identity\",[]]"), "ok");
  EXPECT_EQ(value_error<Model>(R"({"artifact_version":1})"), "missing field `init_prediction`");
  // In a tree, a struct variant must be a map, so the positional Leaf accepted by the text reader
  // is rejected here.
  EXPECT_EQ(value_error<Tree>(R"({"root":{"Leaf":[0.5,10,0]}})"), "invalid type: sequence, expected struct variant");
  EXPECT_EQ(value_error<Tree>(R"({"root":{"Leaf":{"value":0.5,"sample_weight_sum":10,"training_loss":0}}})"), "ok");
  EXPECT_EQ(value_error<Tree>(R"({"root":"Leaf"})"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(value_error<Tree>(R"({"root":7})"), "invalid type: integer `7`, expected string or map");
  // An externally tagged variant needs a map with exactly one key; both no key and two keys fail.
  EXPECT_EQ(value_error<Tree>(R"({"root":{}})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Tree>(R"({"root":{"Leaf":null,"Branch":null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Model>(minimal_with("\"Identity\"", "{\"Identity\":1}")),
            "invalid type: integer `1`, expected unit");
  // An unknown member nested 500 deep: skipped by the direct readers, but
  // parsing it into a tree hits the nesting limit.
  std::string deep =
      minimal_with("\"trees\":[]", "\"trees\":[],\"note\":" + std::string(500, '[') + std::string(500, ']'));
  EXPECT_EQ(text_error<Model>(deep), "ok");
  // Column 280 is the 127th '[' of the note. With kMinimal's "trees" at column 136, the first '['
  // lands at 154, and counting the model object, that bracket is nesting level 128.
  EXPECT_EQ(value_error<Model>(deep), "parse: recursion limit exceeded at line 1 column 280");
}

TEST(JsonRecord, FirstErrorInReaderOrder) {
  // Two wrongly typed members: document order for text, key order for trees.
  const std::string text = R"({"name":"a","value":"x","iteration":"y"})";
  // The text reader meets value first (column 23, the end of "x"). The tree reader visits keys in
  // ascending byte order, so iteration fails first.
  EXPECT_EQ(text_error<Metric>(text), "invalid type: string \"x\", expected f64 at line 1 column 23");
  EXPECT_EQ(value_error<Metric>(text), "invalid type: string \"y\", expected u64");
}

TEST(JsonRecord, NumberKinds) {
  // Integers are accepted for f64, but no float is accepted for an integer, not even 3.0. -0
  // counts as a float and 2^64 becomes one. Messages print floats in shortest form with .0, so 1e3
  // shows as 1000.0. u32 allows 4294967295 but not one more.
  expect_text_and_file<Model>({
      {minimal_with("\"init_prediction\":0.5", "\"init_prediction\":3"), "ok"},
      {minimal_with("\"feature_count\":3", "\"feature_count\":3.0"),
       "invalid type: floating point `3.0`, expected usize at line 1 column 83"},
      {minimal_with("\"feature_count\":3", "\"feature_count\":1e3"),
       "invalid type: floating point `1000.0`, expected usize at line 1 column 83"},
      {minimal_with("\"feature_count\":3", "\"feature_count\":-1"),
       "invalid value: integer `-1`, expected usize at line 1 column 82"},
      {minimal_with("\"feature_count\":3", "\"feature_count\":-0"),
       "invalid type: floating point `-0.0`, expected usize at line 1 column 82"},
      {minimal_with("\"feature_count\":3", "\"feature_count\":18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 100"},
      {minimal_with("\"artifact_version\":1", "\"artifact_version\":4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {minimal_with("\"artifact_version\":1", "\"artifact_version\":4294967295"), "ok"},
      {minimal_with("\"init_prediction\":0.5", "\"init_prediction\":null"),
       "invalid type: null, expected f64 at line 1 column 44"},
      {minimal_with("\"init_prediction\":0.5", "\"init_prediction\":1e400"),
       "number out of range at line 1 column 45"},
      {minimal_with("\"init_prediction\":0.5", "\"init_prediction\":\"0.5\""),
       "invalid type: string \"0.5\", expected f64 at line 1 column 45"},
      {minimal_with("\"trees\":[]", "\"trees\":null"), "invalid type: null, expected a sequence at line 1 column 147"},
      {minimal_with("\"trees\":[]", "\"trees\":{}"), "invalid type: map, expected a sequence at line 1 column 144"},
      {minimal_with("\"target_name\":null", "\"target_name\":5"),
       "invalid type: integer `5`, expected a string at line 1 column 97"},
  });
  auto m = json::from_text<Model>(minimal_with("\"init_prediction\":0.5", "\"init_prediction\":3"));
  EXPECT_EQ(m->init_prediction, 3.0);

  // missing_goes_left takes only true or false. The misspelt nul fails as an identifier at column
  // 51, the brace that cannot continue it.
  expect_text_and_file<AxisSplit>({
      {R"({"feature":1,"threshold":2,"missing_goes_left":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 48"},
      {R"({"feature":1,"threshold":2,"missing_goes_left":nul})", "expected ident at line 1 column 51"},
  });
  // Ranges are checked per type: i8 is -128..127, u8 goes up to 255 and i64 up to 2^63-1, and the
  // f32 scale rejects 1e39 but takes 1e38. triple needs exactly 3 elements, the pair exactly 2,
  // and covariates needs a map.
  expect_text_and_file<Kinds>({
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"huber":null,"constraints":[-128,127]})", "ok"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"huber":null,"constraints":[200]})",
       "invalid value: integer `200`, expected i8 at line 1 column 72"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"huber":null,"small":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 65"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"huber":null,"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 82"},
      {R"({"scale":1e39,"triple":[1,2,3],"pair":[1,2],"huber":null})", "number out of range at line 1 column 13"},
      {R"({"scale":1e38,"triple":[1,2,3],"pair":[1,2],"huber":null})", "ok"},
      {R"({"scale":1,"triple":[1,2],"pair":[1,2],"huber":null})",
       "invalid length 2, expected an array of length 3 at line 1 column 25"},
      {R"({"scale":1,"triple":[1,2,3,4],"pair":[1,2],"huber":null})", "trailing characters at line 1 column 28"},
      {R"({"scale":1,"triple":5,"pair":[1,2],"huber":null})",
       "invalid type: integer `5`, expected an array of length 3 at line 1 column 21"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1],"huber":null})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 38"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,-2],"huber":null})",
       "invalid value: integer `-2`, expected usize at line 1 column 40"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2]})", "ok"},  // optional member missing: none
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"huber":{}})", "missing field `delta` at line 1 column 51"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"huber":null,"covariates":[]})",
       "invalid type: sequence, expected a map at line 1 column 68"},
      {R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"huber":null,"flags":[true,false,null]})",
       "invalid type: null, expected a boolean at line 1 column 78"},
  });
  // In the array form an optional member without a default is required.
  EXPECT_EQ(text_error<Kinds>(R"([[],1,[1,2,3],[1,2],{}])"),
            "invalid length 5, expected struct Kinds with 12 elements at line 1 column 23");
  // covariates repeats "b", and the later 3 wins. When written, members follow declaration order,
  // with unset ones at their defaults (offset 0, loss "L2", backend "cpu"). Map keys come out
  // sorted, and the f32 0.1 prints as 0.1.
  auto k = json::from_text<Kinds>(
      R"({"scale":0.1,"triple":[1,2,3.5],"pair":[4,5],"huber":[2],"covariates":{"b":2,"a":1,"b":3},"flags":[true,false],"extra":{"y":[1],"x":null}})");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  EXPECT_EQ(k->scale, 0.1f);
  EXPECT_EQ(k->huber->delta, 2.0);
  EXPECT_EQ(k->covariates.at("b"), 3.0);
  EXPECT_EQ(json::to_text(*k),
            R"({"constraints":[],"scale":0.1,"triple":[1.0,2.0,3.5],"pair":[4,5],"covariates":{"a":1.0,"b":3.0},"huber":{"delta":2.0},"offset":0,"small":0,"flags":[true,false],"loss":"L2","backend":"cpu","extra":{"x":null,"y":[1]}})");
}

TEST(JsonRecord, SinglePrecisionRoundsTheDecimalDirectly) {
  // 1.00000005960464477539062500001 lies just above the midpoint between
  // two floats; rounding through a double would land on the midpoint and
  // round to even (1.0f) instead of up.
  auto k = json::from_text<Kinds>(
      R"({"scale":1.00000005960464477539062500001,"triple":[1,2,3],"pair":[1,2]})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->scale, std::nextafter(1.0f, 2.0f));
}

TEST(JsonRecord, Enumerations) {
  // A unit variant is a bare string or an object whose value is null. Names are case-sensitive. A
  // value that is neither a string nor an object fails at its first character, column 125.
  expect_text_and_file<Model>({
      {minimal_with("\"Identity\"", "\"Expm1\""), "ok"},
      {minimal_with("\"Identity\"", "{\"Identity\":null}"), "ok"},
      {minimal_with("\"Identity\"", "{\"Identity\":1}"), "invalid type: integer `1`, expected unit at line 1 column 137"},
      {minimal_with("\"Identity\"", "\"identity\""),
       "unknown variant `identity`, expected `Identity` or `Expm1` at line 1 column 134"},
      {minimal_with("\"Identity\"", "7"), "expected value at line 1 column 125"},
      {minimal_with("\"Identity\"", "null"), "expected value at line 1 column 125"},
  });
  // Tree nodes are externally tagged with one key naming Leaf or Branch. An empty map or a second
  // key fails at the token that cannot start or follow it. Variant bodies may be objects or arrays
  // at any depth.
  expect_text_and_file<Tree>({
      {R"({"root":"Leaf"})", "invalid type: unit variant, expected struct variant at line 1 column 14"},
      {R"({"root":{"leaf":{}}})", "unknown variant `leaf`, expected `Leaf` or `Branch` at line 1 column 15"},
      {R"({"root":{}})", "expected value at line 1 column 10"},
      {R"({"root":{1:2}})", "key must be a string at line 1 column 10"},
      {R"({"root":{"Leaf":[1,2,3],"Branch":[]}})", "expected value at line 1 column 24"},
      {R"({"root":{"Leaf":[1,2,3]})", "EOF while parsing an object at line 1 column 24"},
      {R"({"root":{"Leaf" [1,2,3]}})", "expected `:` at line 1 column 17"},
      {R"({"root":{"Leaf":5}})", "invalid type: integer `5`, expected struct variant Node::Leaf at line 1 column 17"},
      {R"({"root":[]})", "expected value at line 1 column 9"},
      {R"({"root":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"root":{"Leaf":{"value":1,"value":2}}})", "duplicate field `value` at line 1 column 34"},
      {R"({"root":{"Leaf":{"value":1,"training_loss":2}}})",
       "missing field `sample_weight_sum` at line 1 column 45"},
      {R"({"root":{"Branch":{"split":{"Oblique":{}}}}})",
       "unknown variant `Oblique`, expected one of `Axis`, `SparseSetContainsAny`, `Fuzzy` at line 1 column 37"},
      {R"({"root":{"Branch":{"split":{"Axis":[0,0.5,true]},"left":{"Leaf":[1,1,0]},"right":{"Leaf":{"value":2,"sample_weight_sum":1,"training_loss":0}},"gain":1,"sample_weight_sum":2}}})",
       "ok"},
      {R"({"root":{"Branch":{"split":{"Fuzzy":{"base":{"Fuzzy":[{"Axis":[1,2,false]},0.5,"Gaussian"]},"bandwidth":0.25,"kernel":"Linear"}},"left":{"Leaf":[1,1,0]},"right":{"Leaf":[2,1,0]},"gain":1,"sample_weight_sum":2}}})",
       "ok"},
  });
  // Newtype variants and aliases.
  auto loss_of = [](const std::string& loss) {
    // Builds a Kinds text whose loss member is the given JSON, so each call tests one loss form.
    return text_error<Kinds>(R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"loss":)" + loss + "}");
  };
  EXPECT_EQ(loss_of("\"L2\""), "ok");
  EXPECT_EQ(loss_of("{\"LogL2\":[]}"), "ok");
  // LogL2 wraps a record, so the bare string is rejected. {"LogL2":[]} reads as an empty array
  // form with offset left at 1.0, whereas Huber's record needs its one element.
  EXPECT_EQ(loss_of("\"LogL2\""), "invalid type: unit variant, expected newtype variant at line 1 column 55");
  EXPECT_EQ(loss_of("{\"Huber\":[]}"),
            "invalid length 0, expected struct HuberLossConfig with 1 element at line 1 column 59");
  EXPECT_EQ(loss_of("null"), "expected value at line 1 column 49");
  auto k = json::from_text<Kinds>(R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"loss":{"LogL2":[]},"backend":"hip"})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(std::get<LogLoss>(k->loss).offset, 1.0);
  // hip is an alias of Rocm, so writing gives the name rocm.
  EXPECT_EQ(k->backend, Backend::Rocm);
  EXPECT_EQ(json::to_text(k->backend), "\"rocm\"");
  EXPECT_EQ(text_error<Backend>("\"cuda\""),
            "unknown variant `cuda`, expected one of `cpu`, `rocm`, `hip`, `metal` at line 1 column 6");
  EXPECT_EQ(value_error<Kinds>(R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"loss":{"LogL2":[]}})"), "ok");
  // The tree reader applies the same newtype rule, without a position.
  EXPECT_EQ(value_error<Kinds>(R"({"scale":1,"triple":[1,2,3],"pair":[1,2],"loss":"Huber"})"),
            "invalid type: unit variant, expected newtype variant");
}

// A model whose single tree is a left-leaning chain of `depth` branches.
Model chain_model(int depth) {
  // A depth of 0 gives a lone leaf. Each step makes the current node the left child of a new axis
  // branch whose right child is a leaf of value 2.0, so the left chain holds depth branches.
  Model m;
  m.artifact_version = 1;
  Node node;
  node.v = Leaf{1.0, 1.0, 0.0};
  for (int i = 0; i < depth; ++i) {
    Branch b;
    b.split.v = AxisSplit{0, 0.5, true};
    b.left = std::make_unique<Node>(std::move(node));
    b.right = std::make_unique<Node>();
    b.right->v = Leaf{2.0, 1.0, 0.0};
    // Puts the moved-from node back in a known empty state before it takes the new branch.
    node = Node{};
    node.v = std::move(b);
  }
  Tree t;
  t.root = std::move(node);
  m.trees.push_back(std::move(t));
  return m;
}

TEST(JsonRecord, NestingLimitCountsEveryLevel) {
  // The model object, its trees array and the tree object come first, so
  // a node at depth d opens its variant object at level 4 + 2d and its body
  // at 5 + 2d: a leaf at depth 61 reads, at depth 62 it does not.
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    // At depth 61 the deepest leaf body sits at level 5+122=127, just under the limit; depth 62
    // puts the leaf's variant object at 4+124=128.
    std::string ok = json::to_text(chain_model(61), layout);
    EXPECT_EQ(text_error<Model>(ok), "ok");
    EXPECT_EQ(file_error<Model>(ok), "ok");
    std::string deep = json::to_text(chain_model(62), layout);
    std::string err = text_error<Model>(deep);
    // Only the message prefix is checked, since the position differs between Compact and Pretty;
    // the file reader must still match the text reader exactly.
    EXPECT_EQ(err.substr(0, 24), "recursion limit exceeded") << err;
    EXPECT_EQ(file_error<Model>(deep), err);
  }
}

}  // namespace
}  // namespace jt
