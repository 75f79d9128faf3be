// The strict JSON tokenizer and reader state shared by the text reader (a
// text in memory) and the file reader (a file descriptor streamed through an
// 8192-byte buffer, never held whole).
//
// Reading functions throw ReadFailure on the first error; the entry points
// in json.hpp catch it and return it as a JsonError. Hand-written codecs use
// the same functions and let ReadFailure pass through.
//
// Positions: line from 1; column = bytes of the line up to and including the
// byte at which the reader stopped. Syntax errors point at the offending byte
// (fail_peek); errors about a value that was read point just past it (fail).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace ostrel::common::json {

struct ReadFailure {
  JsonError error;
};

// A number as the tokenizer classified it: an integer literal that fits is
// PosInt (0..2^64-1) or NegInt (-2^63..-1); everything else, "-0" included,
// is a Float (already checked to be finite: "number out of range" otherwise).
struct NumberToken {
  enum Kind : std::uint8_t { PosInt, NegInt, Float } kind = PosInt;
  std::uint64_t u = 0;  // PosInt value, or NegInt as int64 bits
  double f = 0.0;       // Float value
  std::string_view text;  // the literal; valid until the next read
  double as_f64() const {
    return kind == PosInt ? static_cast<double>(u)
           : kind == NegInt ? static_cast<double>(static_cast<std::int64_t>(u))
                            : f;
  }
  // "integer `5`" / "floating point `1.0`"; `shortest`: a float in the
  // writer's shortest form ("1e300") rather than all its digits.
  std::string describe(bool shortest = false) const;
};

class Reader {
 public:
  static constexpr int kMaxDepth = 128;  // opening level 128 fails
  static constexpr std::size_t kBufferSize = 8192;

  explicit Reader(std::string_view text);
  // Streams from an open descriptor (not closed here).
  explicit Reader(int fd);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- bytes ----
  // Next byte without consuming it, or -1 at the end of input.
  int peek() {
    if (cur_ < end_) return static_cast<unsigned char>(*cur_);
    return refill() ? static_cast<unsigned char>(*cur_) : -1;
  }
  void advance() { ++cur_; }
  // Skips space, tab, line feed, carriage return; then peek().
  int peek_ws() {
    for (;;) {
      while (cur_ < end_) {
        char c = *cur_;
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
          ++cur_;
        } else {
          return static_cast<unsigned char>(c);
        }
      }
      if (!refill()) return -1;
    }
  }

  // ---- errors ----
  [[noreturn]] void fail(std::string msg);       // just past what was consumed
  [[noreturn]] void fail_peek(std::string msg);  // including the next byte
  JsonError error_here(std::string msg);
  // "invalid type: <found>, expected <expected>": reads the scalar that
  // stands next (with its own syntax errors) to name it.
  [[noreturn]] void invalid_type(std::string_view expected);

  // ---- how found floats are named (a record family's number style) ----
  bool shortest_found() const { return shortest_found_; }
  void set_shortest_found(bool on) { shortest_found_ = on; }

  // ---- nesting ----
  // Call with '[' or '{' peeked, before consuming it.
  void enter() {
    if (--depth_ == 0) fail_peek("recursion limit exceeded");
  }
  void leave() { ++depth_; }

  // ---- tokens ----
  // With '"' peeked: the decoded string (valid until the next read call).
  std::string_view read_string();
  // Consumes "rest" after the first letter of true/false/null was consumed.
  void expect_ident(const char* rest);
  // With '-' or a digit peeked.
  NumberToken read_number();
  // ':' between key and value.
  void object_colon();

  // Sequence walk: call after consuming '['. Returns true when an element
  // follows (positioned at it), false at ']' (not consumed).
  bool seq_next(bool& first);
  // After the last wanted element: consumes ']' or fails with "trailing
  // characters" / "trailing comma" / "EOF while parsing a list".
  void seq_end();
  // Object walk: call after consuming '{'. Returns true with the key read
  // (valid until the next read) and the colon not yet consumed; false at
  // '}' (not consumed).
  bool map_next(bool& first, std::string_view& key);
  // Consumes '}' or fails.
  void map_end();

  // ---- whole values ----
  void skip_value();     // syntax-checked, iterative, uses no levels
  Value read_value();    // value tree: sorted keys, last repeat wins
  Value read_held();     // value tree in document order, repeats kept

  // After the document: only whitespace may follow.
  void finish();

  // Absolute byte offset of the read position (for tests and benchmarks).
  std::uint64_t offset() const { return base_ + static_cast<std::uint64_t>(cur_ - buf_); }

 private:
  bool refill();
  bool read_number_fast(NumberToken& t);
  std::pair<std::size_t, std::size_t> position_of(const char* p) const;
  Value read_value_impl(bool sorted);
  std::string_view read_string_slow(const char* start);
  void skip_string();
  void skip_number();
  void parse_escape(std::string& out);
  unsigned decode_hex4();
  int next_or_eof_string();

  const char* buf_ = nullptr;  // start of the window (text or stream buffer)
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  int fd_ = -1;
  std::vector<char> stream_;   // stream buffer
  std::uint64_t base_ = 0;     // absolute offset of buf_
  std::uint64_t lines_before_ = 0;      // line feeds before buf_
  std::int64_t last_nl_before_ = -1;    // absolute offset of the last one
  int depth_ = kMaxDepth;
  bool shortest_found_ = false;
  std::string scratch_;
  std::string numtext_;
};

}  // namespace ostrel::common::json
