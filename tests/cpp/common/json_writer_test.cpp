// Writing: float forms, layouts, escapes, value trees, and write-read-write
// identity over the text and file readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/json/number_format.hpp"
#include "common/pool.hpp"
#include "common/json/writer.hpp"
#include "json_test_util.hpp"

namespace jt {
namespace {

TEST(JsonWriter, DoubleForms) {
  // The cases pin where f64_text changes form. Values from 0.00001 up to 1234567890123456.0 are
  // positional, with .0 added to whole numbers. 1e16, 12345678901234568.0, 0.000001 and smaller
  // take an exponent with no plus sign and no leading zeros. The digits are the shortest that read
  // back, e.g. 0.30000000000000004.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.05, "0.05"},
      {1e-8, "1e-8"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234568.0, "1.2345678901234568e16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0001234, "0.0001234"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {24.0, "24.0"},
      {123.456, "123.456"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(json::f64_text(v), text);
    // Reads back bit for bit.
    auto back = json::from_text<double>(text);
    ASSERT_TRUE(back.has_value()) << text;
    // -0.0 compares equal to 0.0 under ==, so the sign bit is checked on its own to prove that
    // -0.0 survives.
    EXPECT_EQ(std::signbit(*back), std::signbit(v));
    EXPECT_EQ(*back, v) << text;
  }
}

TEST(JsonWriter, SingleForms) {
  // f32_text switches at other bounds than f64_text: 1e12f is still positional but 1e13f takes an
  // exponent, and 1e-6f stays positional where the double 1e-6 does not. 1.17549435e-38f prints as
  // 1.1754944e-38, the shortest digits that give the same float.
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "1.0"},     {0.1f, "0.1"},         {1e13f, "1e13"},       {1e12f, "1000000000000.0"},
      {1e-5f, "0.00001"}, {1e-6f, "0.000001"},   {1e-7f, "1e-7"},       {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},   {16777216.0f, "16777216.0"}, {1.17549435e-38f, "1.1754944e-38"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(json::f32_text(v), text);
    auto back = json::from_text<float>(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, v) << text;
  }
}

TEST(JsonWriter, NonFiniteIsNull) {
  EXPECT_EQ(json::to_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json::to_text(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json::to_text(std::numeric_limits<float>::infinity()), "null");
  // Every other member is left at its default, so the output shows the skip rules. metadata,
  // feature_schema and training_history are absent, target_name appears as null and
  // prediction_transform as Identity.
  Model m;
  m.artifact_version = 1;
  m.init_prediction = std::nan("");
  EXPECT_EQ(json::to_text(m),
            R"({"artifact_version":1,"init_prediction":null,"learning_rate":0.0,"feature_count":0,"target_name":null,"prediction_transform":"Identity","trees":[]})");
  // And null does not read back into a float member.
  EXPECT_EQ(text_error<Model>(json::to_text(m)), "invalid type: null, expected f64 at line 1 column 44");
  // The value tree keeps the NaN member as a null node instead of dropping it.
  EXPECT_TRUE(json::to_value(m).find("init_prediction")->is_null());
}

TEST(JsonWriter, FloatsInMessagesShowAllDigits) {
  // display_float writes every digit positionally, so 1e20 becomes 21 digits plus .0. The uint32
  // refusal of 1e300 uses the same form, which is why only its first 40 characters are compared.
  EXPECT_EQ(json::display_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(json::display_float(1e-7), "0.0000001");
  EXPECT_EQ(json::display_float(1.5), "1.5");
  EXPECT_EQ(json::display_float(-0.0), "-0.0");
  EXPECT_EQ(text_error<std::uint32_t>("1e300").substr(0, 40), "invalid type: floating point `1000000000");
}

TEST(JsonWriter, PlainDecimal) {
  // Unlike display_float, plain_decimal writes no .0 on whole numbers. The largest double has 309
  // integer digits, hence the size check.
  EXPECT_EQ(json::plain_decimal(1.0), "1");
  EXPECT_EQ(json::plain_decimal(0.25), "0.25");
  EXPECT_EQ(json::plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(json::plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(json::plain_decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(json::plain_decimal(1.7976931348623157e308).size(), 309u);
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(json::to_text(std::string("a\"b\\c\n\t\x01\x1f/\x7f\xc3\xa9")), "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/\x7f\xc3\xa9\"");
  EXPECT_EQ(json::to_text(std::string("\b\f\r")), "\"\\b\\f\\r\"");
  // The second string is built with an explicit length of 6 so that its leading NUL is kept. It
  // and the four-byte UTF-8 sequence must both read back identically.
  for (std::string s : {std::string("plain"), std::string("\x00\x01 q\"\\", 6), std::string("\xf0\x9f\x98\x80")}) {
    auto back = json::from_text<std::string>(json::to_text(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  // Skipped members are checked too.
  EXPECT_EQ(text_error<Model>("{\"a\":[1,\"\x01\"]}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10");
}

// Uses every description in json_test_records. It sets metadata without a description, all three
// feature kinds and a 1e-8 history value that needs an exponent. The first tree's root is a Fuzzy
// split over an Axis split, with a leaf on the left. On the right is a branch with an empty-id set
// split and leaves holding 1e16 and 1e-300. The second tree is a lone leaf.
Model sample_model() {
  Model m;
  m.artifact_version = 1;
  m.metadata = Metadata{"ostrel-core", "0.3.11", std::nullopt};
  m.init_prediction = 0.5;
  m.learning_rate = 0.1;
  m.feature_count = 3;
  Schema s;
  s.names = {"a", "b", "c"};
  s.kinds = {Numeric{}, Periodic{7}, Categorical{}};
  m.feature_schema = s;
  m.training_history = {{0, "train/rmse", 1.25}, {1, "train/rmse", 1e-8}};
  m.prediction_transform = Transform::Expm1;
  // Branch is move-only because of its unique_ptr children, so fz, b2, b and the trees are each
  // moved into place.
  Branch b;
  FuzzySplit fz;
  fz.base = std::make_unique<Split>();
  fz.base->v = AxisSplit{2, 0.5, true};
  fz.bandwidth = 0.25;
  fz.kernel = Kernel::Gaussian;
  b.split.v = std::move(fz);
  b.left = std::make_unique<Node>();
  b.left->v = Leaf{1.5, 10.0, 0.0};
  b.right = std::make_unique<Node>();
  Branch b2;
  b2.split.v = SetSplit{1, {}, false};
  b2.left = std::make_unique<Node>();
  b2.left->v = Leaf{-1.0, 2.0, 0.5};
  b2.right = std::make_unique<Node>();
  b2.right->v = Leaf{1e16, 3.0, 1e-300};
  b2.gain = 0.125;
  b2.sample_weight_sum = 5.0;
  b.right->v = std::move(b2);
  b.gain = 2.0;
  b.sample_weight_sum = 15.0;
  Tree t;
  t.root.v = std::move(b);
  m.trees.push_back(std::move(t));
  Tree t2;
  t2.root.v = Leaf{1.5, 10.0, 0.0};
  m.trees.push_back(std::move(t2));
  return m;
}

TEST(JsonWriter, LongFloatArraysFormattedInBlocksGiveTheSameBytes) {
  // ldexp shifts the exponents from -30 to +29 (i % 60 - 30), mixing positional and exponent
  // forms. The NaN at index 7 and the -infinity at 200,000 make nulls appear in the output.
  std::vector<double> v(300'001);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = std::ldexp(static_cast<double>(i) * 0.37 - 1000.0, static_cast<int>(i % 60) - 30);
  v[7] = std::numeric_limits<double>::quiet_NaN();
  v[200'000] = -std::numeric_limits<double>::infinity();
  // For each layout and signed-exponent setting, the same object is written once through f64_array
  // and once with one f64 call per value, and the two outputs must match byte for byte.
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty})
    for (bool sign : {false, true}) {
      std::string blocks, single;
      for (std::string* out : {&blocks, &single}) {
        json::Writer w(*out, layout);
        w.set_signed_exponent(sign);
        w.begin_object();
        w.key("a");
        if (out == &blocks) {
          w.f64_array(v.data(), v.size());
        } else {
          w.begin_array();
          for (double x : v) w.f64(x);
          w.end_array();
        }
        w.end_object();
      }
      EXPECT_EQ(blocks, single);
    }
  // A checked finite-only writer names the first refused value in array order.
  for (std::size_t first : {std::size_t{7}, std::size_t{200'000}}) {
    std::vector<double> w_values = v;
    // When first is 200,000, the NaN at 7 is replaced by 1.0, so the -infinity becomes the
    // earliest non-finite value and must be the one named.
    if (first > 7) w_values[7] = 1.0;
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    // With finite_only and checked set, the refusal arrives as a thrown WriteFailure whose path
    // gives the index in brackets.
    w.set_finite_only(true);
    w.set_checked(true);
    try {
      w.f64_array(w_values.data(), w_values.size());
      ADD_FAILURE() << "not refused";
    } catch (const json::WriteFailure& failure) {
      EXPECT_EQ(failure.path, "[" + std::to_string(first) + "]");
    }
  }
}

// Matrices, short and wide or long and ragged (written in blocks of rows on
// the pool), give the bytes of one sequential pass, and a checked writer
// names the first non-finite value by row and column.
TEST(JsonWriter, LargeMatricesFormattedInBlocksGiveTheSameBytes) {
  // wide is 300 rows of 1000 values. ragged has 6000 rows of r % 97 values, so every 97th row is
  // empty and row lengths run from 0 to 96.
  std::vector<std::vector<double>> wide(300, std::vector<double>(1000));
  for (std::size_t r = 0; r < wide.size(); ++r)
    for (std::size_t c = 0; c < wide[r].size(); ++c) wide[r][c] = std::ldexp(1.0 + 0.37 * c, int(r % 50) - 25);
  std::vector<std::vector<double>> ragged;
  for (std::size_t r = 0; r < 6000; ++r) ragged.push_back(std::vector<double>(r % 97, 0.5 * r));
  for (const auto* m : {&wide, &ragged})
    for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
      std::string single;
      json::Writer w(single, layout);
      w.begin_array();
      for (const auto& row : *m) {
        w.begin_array();
        for (double x : row) w.f64(x);
        w.end_array();
      }
      w.end_array();
      // to_text on the matrix must reproduce the bytes of the hand-driven Writer pass above, for
      // both shapes and both layouts.
      EXPECT_EQ(json::to_text(*m, layout), single);
    }
  // Row 211 comes before row 250, so the infinity at [211][5] must be the refusal named, not the
  // NaN at [250][0].
  wide[211][5] = std::numeric_limits<double>::infinity();
  wide[250][0] = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  json::Writer w(out, json::Layout::Compact);
  w.set_finite_only(true);
  w.set_checked(true);
  try {
    json::write(w, wide);
    ADD_FAILURE() << "not refused";
  } catch (const json::WriteFailure& failure) {
    EXPECT_EQ(failure.path, "[211][5]");
  }
}

// Arrays of matrices are split into blocks of whole matrices; a TextPieces
// sink keeps the blocks apart. Both give the bytes of one sequential pass.
TEST(JsonWriter, ArraysOfMatricesAndTextPiecesGiveTheSameBytes) {
  using Matrix = std::vector<std::vector<double>>;
  // 40 matrices of 30 rows by 150 values. The NaN at [3][4][5] is written in the unchecked passes,
  // and scenario 17 is emptied so that a zero-row matrix sits among full ones.
  std::vector<Matrix> scenarios(40, Matrix(30, std::vector<double>(150)));
  for (std::size_t s = 0; s < scenarios.size(); ++s)
    for (std::size_t h = 0; h < 30; ++h)
      for (std::size_t j = 0; j < 150; ++j) scenarios[s][h][j] = std::ldexp(1.0 + 0.37 * j - 0.01 * s, int(h) - 15);
  scenarios[3][4][5] = std::numeric_limits<double>::quiet_NaN();
  scenarios[17].clear();
  Model small = sample_model();
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    std::string single;
    json::Writer w(single, layout);
    w.begin_array();
    for (const auto& m : scenarios) {
      w.begin_array();
      for (const auto& row : m) {
        w.begin_array();
        for (double x : row) w.f64(x);
        w.end_array();
      }
      w.end_array();
    }
    w.end_array();
    EXPECT_EQ(json::to_text(scenarios, layout), single);
    const json::TextPieces pieces = json::to_pieces(scenarios, layout);
    // More than one piece shows that the array was split. The pieces' total size and their join
    // must still equal the single pass.
    EXPECT_GT(pieces.pieces().size(), 1u);
    EXPECT_EQ(pieces.size(), single.size());
    EXPECT_EQ(pieces.join(), single);
    // A text with no block is one piece.
    EXPECT_EQ(json::to_pieces(small, layout).join(), json::to_text(small, layout));
  }
  // The first refused value is named the same way.
  scenarios[3][4][5] = 1.0;
  // With [3][4][5] set back to 1.0, the infinity in scenario 30 is the first non-finite value, and
  // it is named by all three indices.
  scenarios[30][2][7] = std::numeric_limits<double>::infinity();
  std::string out;
  json::Writer w(out, json::Layout::Compact);
  w.set_finite_only(true);
  w.set_checked(true);
  try {
    json::write(w, scenarios);
    ADD_FAILURE() << "not refused";
  } catch (const json::WriteFailure& failure) {
    EXPECT_EQ(failure.path, "[30][2][7]");
  }
}

// The joined copy, small or sliced over the pool, reports whether every
// byte was ASCII, wherever a high byte sits.
TEST(JsonWriter, CopyJoinedChecksAscii) {
  // 9 MiB of 'x'. A high byte is placed at the first, sixth, just-past-1-MiB and last positions.
  // The 1000-byte string only reaches the first two, so the continue skips the other two for it.
  const std::string big(9u << 20, 'x');
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, (std::size_t{1} << 20) + 3, big.size() - 1}) {
    for (bool large : {false, true}) {
      std::string a = large ? big : std::string(1000, 'y'), b = "{\"k\":1}";
      const std::string plain = a + b;
      std::string dst(plain.size(), '\0');
      const std::vector<std::string_view> views{a, b};
      // An all-ASCII join returns true and fills dst with the concatenation.
      EXPECT_TRUE(json::copy_joined(views, dst.data()));
      EXPECT_EQ(dst, plain);
      if (at >= a.size()) continue;
      a[at] = '\xc3';
      const std::vector<std::string_view> marked{a, b};
      // After one byte is set to 0xc3, the call returns false, but dst still receives every byte,
      // as the next check shows.
      EXPECT_FALSE(json::copy_joined(marked, dst.data()));
      EXPECT_EQ(dst, a + b);
    }
  }
}

// Long arrays of records are formatted in blocks on the pool: the bytes and
// the first refused value are those of a one-thread pass.
TEST(JsonWriter, LongRecordArraysFormattedInBlocksGiveTheSameBytes) {
  // Every third name holds a non-ASCII character and an escaped quote, and the values spread over
  // exponents -20 to 19. The NaN at index 9 exercises the unchecked passes.
  std::vector<Metric> metrics(20'000);
  for (std::size_t i = 0; i < metrics.size(); ++i)
    metrics[i] = {i, i % 3 == 0 ? "l\u00e9\"" + std::to_string(i) : "rmse", std::ldexp(0.1 * i, int(i % 40) - 20)};
  metrics[9] = {9, "n", std::numeric_limits<double>::quiet_NaN()};
  // The one-thread pool gives the reference output. to_text run inside one.run must match both
  // to_text and to_pieces called from the test thread.
  ostrel::common::ThreadPool one(1);
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    const std::string single = one.run([&] { return json::to_text(metrics, layout); });
    EXPECT_EQ(json::to_text(metrics, layout), single);
    EXPECT_EQ(json::to_pieces(metrics, layout).join(), single);
  }
  // The NaN at 9 is cleared, so the infinity at 15,000 comes before the NaN at 17,000. Direct and
  // one-thread runs must name the same element. The path continues past the index into the member,
  // hence the 8-character prefix.
  metrics[9].value = 1.0;
  metrics[15'000].value = std::numeric_limits<double>::infinity();
  metrics[17'000].value = std::numeric_limits<double>::quiet_NaN();
  auto refused = [&] {
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    w.set_finite_only(true);
    w.set_checked(true);
    try {
      json::write(w, metrics);
    } catch (const json::WriteFailure& failure) {
      return failure.path;
    }
    return std::string("not refused");
  };
  EXPECT_EQ(refused(), one.run(refused));
  EXPECT_EQ(refused().substr(0, 8), "[15000].");
}

TEST(JsonWriter, CompactForms) {
  Model m = sample_model();
  const std::string text = json::to_text(m);
  // Unit variants are bare strings, and struct variants are a single-key object wrapping the
  // record. The Fuzzy split nests its Axis base the same way.
  EXPECT_NE(text.find(R"("kinds":["Numeric",{"Periodic":{"period":7}},"Categorical"])"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"({"Fuzzy":{"base":{"Axis":{"feature":2,"threshold":0.5,"missing_goes_left":true}},"bandwidth":0.25,"kernel":"Gaussian"}})"),
      std::string::npos);
  EXPECT_NE(text.find(R"("ids":[])"), std::string::npos);
  EXPECT_NE(text.find(R"({"root":{"Leaf":{"value":1.5,"sample_weight_sum":10.0,"training_loss":0.0}}})"),
            std::string::npos);
  // description is none and skip_if_none drops it. target_name has no skip rule, so it appears as
  // null.
  EXPECT_NE(text.find(R"("metadata":{"library_name":"ostrel-core","library_version":"0.3.11"},)"), std::string::npos);
  EXPECT_NE(text.find(R"("target_name":null)"), std::string::npos);
}

TEST(JsonWriter, PrettyLayout) {
  Metadata md{"x", "1", std::nullopt};
  // Pretty layout indents two spaces per level, writes ": " after each key, and keeps empty arrays
  // as [].
  EXPECT_EQ(json::to_text(md, json::Layout::Pretty), "{\n  \"library_name\": \"x\",\n  \"library_version\": \"1\"\n}");
  Schema s;
  EXPECT_EQ(json::to_text(s, json::Layout::Pretty), "{\n  \"names\": [],\n  \"kinds\": []\n}");
  s.names = {"a"};
  s.kinds = {Periodic{24}};
  EXPECT_EQ(json::to_text(s, json::Layout::Pretty),
            "{\n  \"names\": [\n    \"a\"\n  ],\n  \"kinds\": [\n    {\n      \"Periodic\": {\n        \"period\": 24\n"
            "      }\n    }\n  ]\n}");
}

TEST(JsonWriter, WriteReadWriteIsByteIdentical) {
  Model m = sample_model();
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    const std::string first = json::to_text(m, layout);
    auto a = json::from_text<Model>(first);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(json::to_text(*a, layout), first);
    // Through a file: written in 8192-byte chunks, read through the buffer.
    std::string path = temp_file_with("");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(json::write_file(f, *a, layout).has_value());
    std::fclose(f);
    auto b = json::from_file<Model>(path);
    ::unlink(path.c_str());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    EXPECT_EQ(json::to_text(*b, layout), first);
    // Through a value tree.
    auto c = json::from_value<Model>(json::to_value(*a));
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(json::to_text(*c, layout), first);
  }
  // Pretty and compact hold the same members and parse to equal trees.
  EXPECT_EQ(*json::parse_text(json::to_text(m)), *json::parse_text(json::to_text(m, json::Layout::Pretty)));
  EXPECT_EQ(json::to_value(m), *json::parse_text(json::to_text(m)));
}

TEST(JsonWriter, ValueTreeOfRecord) {
  Metric metric{3, "train/rmse", 0.25};
  json::Value v = json::to_value(metric);
  // Keys in ascending byte order.
  EXPECT_EQ(v.to_compact(), R"({"iteration":3,"name":"train/rmse","value":0.25})");
  // offset -5 becomes a NegInt node. scale holds the float 0.1f widened to double, not 0.1. loss,
  // default-constructed to its first alternative L2, appears as the string "L2".
  Kinds k;
  k.scale = 0.1f;
  k.offset = -5;
  json::Value kv = json::to_value(k);
  EXPECT_EQ(kv.find("offset")->kind(), json::ValueKind::NegInt);
  EXPECT_EQ(kv.find("scale")->as_f64(), static_cast<double>(0.1f));
  EXPECT_EQ(kv.find("loss")->as_string(), "L2");
  // Sorted keys put backend before constraints, and the Backend value is written in lowercase.
  EXPECT_EQ(kv.to_compact().substr(0, 30), R"({"backend":"cpu","constraints")");
}

}  // namespace
}  // namespace jt
