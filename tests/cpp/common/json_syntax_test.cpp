// Syntax layer: messages, lines and columns, nesting, trailing text; the
// text reader and the streamed file reader must agree on every case.
#include <gtest/gtest.h>

#include <cmath>

#include "json_test_util.hpp"

namespace jt {
namespace {

struct SyntaxCase {
  std::string text;
  std::string expected;  // display text, or "ok"
};

// Parses through the in-memory reader and gives "ok" or the error's display text.
std::string parse_error(const std::string& text) {
  auto v = json::parse_text(text);
  return v ? std::string("ok") : v.error().display();
}

TEST(JsonSyntax, MessagesAndPositions) {
  // Columns count the characters consumed so far, 0 before any. A token that could still be valid
  // fails with an EOF message ("nul", "1."), while one that cannot fails at the first wrong byte
  // ("nulx" at column 4). Leading zeros, +, NaN, comments, a byte-order mark and form feed are
  // rejected. 1e-400 reads, and duplicate keys are no syntax error.
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83D\\uDE00\"", "ok"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e-400", "ok"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1]\n", "ok"},
      {"[1]\f", "trailing characters at line 1 column 4"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.expected) << "text: " << c.text;
    // The file reader streams the same bytes and must report the same.
    std::string path = temp_file_with(c.text);
    auto v = json::parse_file(path);
    ::unlink(path.c_str());
    EXPECT_EQ(v ? std::string("ok") : v.error().display(), c.expected) << "file: " << c.text;
  }
}

TEST(JsonSyntax, NestingLimit) {
  // 127 nested arrays parse, and the 128th opener fails at its own column.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Each object level is five characters, {"a":, so the 128th brace is at column 127*5+1 = 636.
  EXPECT_EQ(parse_error(objects + "1" + std::string(128, '}')), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonSyntax, LongInputAcrossBufferRefills) {
  // Strings, numbers and escapes that straddle the 8192-byte buffer of the
  // file reader, and an error far into the file on a later line.
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    text += "\"s\\u00e9\\n" + std::to_string(i) + "\", 12345.678e-3,\n";
  }
  text += "true]";
  auto a = json::parse_text(text);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  std::string path = temp_file_with(text);
  auto b = json::parse_file(path);
  ::unlink(path.c_str());
  ASSERT_TRUE(b.has_value()) << b.error().display();
  // The text and file readers must build equal trees.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->as_array()[1].as_f64(), 12.345678);
  EXPECT_EQ(a->as_array()[2].as_string(), "s\xc3\xa9\n1");

  std::string bad = text.substr(0, text.size() - 5) + "tru x]";
  EXPECT_EQ(parse_error(bad), "expected ident at line 3001 column 4");
  path = temp_file_with(bad);
  auto c = json::parse_file(path);
  ::unlink(path.c_str());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "expected ident at line 3001 column 4");
}

TEST(JsonSyntax, ValueTreeForms) {
  // The overflowing integer sits inside the array that the later "b" replaces.
  auto v = json::parse_text(R"({"b":[1,-2,3.5,-0,18446744073709551616],"a":{"z":null,"y":true},"b":"last"})");
  ASSERT_TRUE(v.has_value());
  // Keys in ascending byte order; the later "b" wins.
  EXPECT_EQ(v->to_compact(), R"({"a":{"y":true,"z":null},"b":"last"})");
  auto n = json::parse_text("[1,-2,3.5,-0,18446744073709551616,-9223372036854775808,-9223372036854775809]");
  ASSERT_TRUE(n.has_value());
  const auto& a = n->as_array();
  // Non-negative integers are PosInt, and negative ones are NegInt down to -9223372036854775808;
  // -0, 2^64 and anything below that minimum are Float.
  EXPECT_EQ(a[0].kind(), json::ValueKind::PosInt);
  EXPECT_EQ(a[1].kind(), json::ValueKind::NegInt);
  EXPECT_EQ(a[2].kind(), json::ValueKind::Float);
  EXPECT_EQ(a[3].kind(), json::ValueKind::Float);  // -0 is a float
  EXPECT_TRUE(std::signbit(a[3].as_f64()));
  EXPECT_EQ(a[4].kind(), json::ValueKind::Float);
  EXPECT_EQ(a[5].kind(), json::ValueKind::NegInt);
  EXPECT_EQ(a[6].kind(), json::ValueKind::Float);
  // Floats print in shortest form, with .0 when whole and an exponent for large magnitudes, e.g.
  // 2^64 as 1.8446744073709552e19.
  EXPECT_EQ(n->to_compact(), "[1,-2,3.5,-0.0,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18]");
  // The pretty layout indents two spaces per level and puts a space after each colon; empty
  // containers stay on one line.
  EXPECT_EQ(v->to_pretty(), "{\n  \"a\": {\n    \"y\": true,\n    \"z\": null\n  },\n  \"b\": \"last\"\n}");
  EXPECT_EQ(json::parse_text("[[],{}]")->to_pretty(), "[\n  [],\n  {}\n]");
}

}  // namespace
}  // namespace jt

namespace jt {
namespace {

TEST(JsonSyntax, FileFailuresAreReported) {
  // A missing path is reported with io set and the OS message with its error number, and no
  // position.
  auto missing = json::from_file<Model>("/nonexistent/ostrel/model.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().io);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  // A stream that fails while being read: the OS error text, no position.
  auto dir = json::from_file<Model>("/tmp");
  ASSERT_FALSE(dir.has_value());
  // Opening a directory is not flagged as io, yet the message is still the OS text.
  EXPECT_FALSE(dir.error().io);
  EXPECT_EQ(dir.error().display(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace jt
