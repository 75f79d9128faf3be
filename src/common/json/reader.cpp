/*
 * Turns JSON text into tokens and value trees, reading either one in-memory text or a file
 * descriptor through a fixed-size window that refill replaces, and throws ReadFailure carrying a
 * line and column at the first error. Callers look ahead with peek_ws and then call the matching
 * reader: read_number, read_string, seq_next and seq_end for arrays, and map_next, object_colon
 * and map_end for objects. skip_value checks the syntax of unwanted values without building
 * anything. Line and column are not tracked per byte: base_, lines_before_ and last_nl_before_
 * carry totals across refills, and position_of scans the current window only when an error is
 * built.
 */
#include "common/io_error.hpp"
#include "common/json/reader.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fast_float/fast_float.h>

#include "common/json/number_format.hpp"
#include "common/text/utf8.hpp"

namespace ostrel::common::json {
namespace {

// Takes an int so that the -1 that peek returns at end of input is never a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte; decode_hex4 turns that into "invalid escape".
int hex_val(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9. parse_escape
// passes no lone surrogate here, because it rejects both kinds before this call.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// A NegInt keeps its value as two's complement in u, so the cast restores the sign. `shortest`
// picks the JSON output form (1e20 shows as "1e20") over the plain display form
// ("100000000000000000000.0").
std::string NumberToken::describe(bool shortest) const {
  if (kind == PosInt) return "integer `" + std::to_string(u) + "`";
  if (kind == NegInt) return "integer `" + std::to_string(static_cast<std::int64_t>(u)) + "`";
  return "floating point `" + (shortest ? f64_text(f) : display_float(f)) + "`";
}

// The whole text is the only window and buf_ stays at its start, so positions are plain offsets
// into the text.
Reader::Reader(std::string_view text) : buf_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

// The window starts empty, so nothing is taken from the descriptor until the first refill.
Reader::Reader(int fd) : fd_(fd), stream_(kBufferSize) {
  buf_ = cur_ = end_ = stream_.data();
}

// Returns false at end of file, and always for a text reader. Before the window is overwritten,
// its newlines are counted and base_ moves by its length, so positions stay absolute across
// windows. An interrupted read is retried. Any other read error throws an error that carries the
// OS message but no position.
bool Reader::refill() {
  if (fd_ < 0) return false;
  // Everything in the window has been consumed: account for its lines.
  for (const char* p = buf_; p < end_; ++p) {
    if (*p == '\n') {
      ++lines_before_;
      last_nl_before_ = static_cast<std::int64_t>(base_ + static_cast<std::uint64_t>(p - buf_));
    }
  }
  // This runs after the newline scan, so last_nl_before_ is computed from the old base_.
  base_ += static_cast<std::uint64_t>(end_ - buf_);
  char* data = stream_.data();
  buf_ = cur_ = end_ = data;
  for (;;) {
    ssize_t n = ::read(fd_, data, kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReadFailure{JsonError::bare(common::IoError::from_errno(errno).display())};
    }
    end_ = data + n;
    return n > 0;
  }
}

std::pair<std::size_t, std::size_t> Reader::position_of(const char* p) const {
  std::uint64_t line = 1 + lines_before_;
  const char* last = nullptr;
  for (const char* q = buf_; q < p; ++q) {
    if (*q == '\n') {
      ++line;
      last = q;
    }
  }
  std::uint64_t abs = base_ + static_cast<std::uint64_t>(p - buf_);
  // With no newline in this window, the last newline seen in an earlier window is used.
  std::int64_t nl = last ? static_cast<std::int64_t>(base_ + static_cast<std::uint64_t>(last - buf_)) : last_nl_before_;
  return {static_cast<std::size_t>(line), static_cast<std::size_t>(static_cast<std::int64_t>(abs) - (nl + 1))};
}

JsonError Reader::error_here(std::string msg) {
  auto [l, c] = position_of(cur_);
  return JsonError::at(std::move(msg), l, c);
}

void Reader::fail(std::string msg) { throw ReadFailure{error_here(std::move(msg))}; }

// The error names the byte not yet consumed. Passing the position one past it makes the column
// land on that byte. At end of input there is no byte, so cur_ itself is used.
void Reader::fail_peek(std::string msg) {
  auto [l, c] = position_of(cur_ < end_ ? cur_ + 1 : cur_);
  throw ReadFailure{JsonError::at(std::move(msg), l, c)};
}

// Consumes a scalar so the message can name it, e.g. "invalid type: string \"x\", expected ...".
// An array or object is reported at its opening bracket without being read. Every path throws.
void Reader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek_ws();
  switch (c) {
    case 'n':
      advance();
      expect_ident("ull");
      found = "null";
      break;
    case 't':
      advance();
      expect_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      advance();
      expect_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      found = "string " + display_string(read_string());
      break;
    case '[':
      fail_peek("invalid type: sequence, expected " + std::string(expected));
    case '{':
      fail_peek("invalid type: map, expected " + std::string(expected));
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(c)) {
        // shortest_found_ selects which float form describe uses in the message.
        found = read_number().describe(shortest_found_);
      } else {
        fail_peek("expected value");
      }
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Each byte is consumed before it is compared, so a mismatch is reported just past the wrong byte.
// "nul" at end of input gives an EOF error instead.
void Reader::expect_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    int c = peek();
    if (c < 0) fail_peek("EOF while parsing a value");
    advance();
    if (c != static_cast<unsigned char>(*p)) fail("expected ident");
  }
}

void Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    advance();
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

// A number wholly inside an in-memory text, scanned with pointers. Anything
// irregular (bad grammar, 20 or more integer digits, the end of the text
// inside the number, a float out of range) is left to the general path,
// which reports it, so both give the same tokens and errors.
bool Reader::read_number_fast(NumberToken& t) {
  // The token text is a view into the caller's text, with no copy.
  const char* start = cur_;
  const char* p = start;
  const char* e = end_;
  const bool neg = p < e && *p == '-';
  if (neg) ++p;
  if (p == e || !is_digit(*p)) return false;
  std::uint64_t mag = 0;
  if (*p == '0') {
    ++p;
    if (p < e && is_digit(*p)) return false;
  } else {
    const char* first = p;
    while (p < e && is_digit(*p)) mag = mag * 10 + static_cast<unsigned>(*p++ - '0');
    // Nineteen digits always fit in 64 bits. A longer run may wrap mag, but the run is rejected
    // here, so the wrapped value is never used.
    if (p - first > 19) return false;
  }
  bool is_float = false;
  if (p < e && *p == '.') {
    is_float = true;
    ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p < e && is_digit(*p)) ++p;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p < e && is_digit(*p)) ++p;
  }
  if (p == e) return false;  // the general path reads to the end of the text
  constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
  t.text = std::string_view(start, static_cast<std::size_t>(p - start));
  // "-0" (mag 0) and magnitudes above 2^63 fall through to the float path. -9223372036854775808
  // has mag equal to kMinMag, stays NegInt, and ~mag+1 leaves the bit pattern that casts to
  // INT64_MIN.
  if (!is_float && !(neg && (mag == 0 || mag > kMinMag))) {
    t.kind = neg ? NumberToken::NegInt : NumberToken::PosInt;
    t.u = neg ? ~mag + 1 : mag;
    cur_ = p;
    return true;
  }
  double v = 0.0;
  fast_float::from_chars(start, p, v);
  // The general path rereads this number and reports "number out of range" with its position.
  if (std::isinf(v)) return false;
  t.kind = NumberToken::Float;
  t.f = v;
  cur_ = p;
  return true;
}

// The general path uses peek and advance, so a number may span a refill. In stream mode, each
// consumed byte is also copied into numtext_, because the window holding the first digits may
// already be gone when the token is finished.
NumberToken Reader::read_number() {
  NumberToken t;
  if (fd_ < 0 && read_number_fast(t)) return t;
  const bool stream = fd_ >= 0;
  if (stream) numtext_.clear();
  const char* start = cur_;
  auto take = [&](int c) {
    if (stream) numtext_ += static_cast<char>(c);
    advance();
  };
  bool neg = false;
  int c = peek();
  if (c == '-') {
    neg = true;
    take(c);
    c = peek();
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  bool is_float = false;
  if (c == '0') {
    take(c);
    // A leading zero may not be followed by another digit, e.g. "01".
    if (is_digit(peek())) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(c = peek())) {
      unsigned d = static_cast<unsigned>(c - '0');
      if (!overflow) {
        // Tests whether mag*10+d would pass 2^64-1 before computing it. "18446744073709551615"
        // still fits, while "18446744073709551616" sets overflow. The token then becomes the Float
        // 1.8446744073709552e19, parsed from the full text.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          mag = mag * 10 + d;
        }
      }
      take(c);
    }
  } else {
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_peek("invalid number");
  }
  c = peek();
  if (c == '.') {
    is_float = true;
    take(c);
    c = peek();
    if (!is_digit(c)) {
      if (c < 0) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(c = peek())) take(c);
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    take(c);
    c = peek();
    if (c == '+' || c == '-') {
      take(c);
      c = peek();
    }
    if (!is_digit(c)) {
      if (c < 0) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(c = peek())) take(c);
  }
  t.text = stream ? std::string_view(numtext_) : std::string_view(start, static_cast<std::size_t>(cur_ - start));
  constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
  // Applies the same integer rules as the fast path, so both paths give the same token kinds.
  if (!is_float && !overflow && !(neg && (mag == 0 || mag > kMinMag))) {
    if (neg) {
      t.kind = NumberToken::NegInt;
      t.u = ~mag + 1;  // two's complement of the magnitude
    } else {
      t.kind = NumberToken::PosInt;
      t.u = mag;
    }
    return t;
  }
  t.kind = NumberToken::Float;
  double v = 0.0;
  fast_float::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  // Only an infinite result is out of range. Values that round down to zero or to a subnormal are
  // kept.
  if (std::isinf(v)) fail("number out of range");
  t.f = v;
  return t;
}

// There is no range check here, so a skipped "1e400" is accepted although read_number would reject
// it.
void Reader::skip_number() {
  // Grammar only, like read_number but without conversion.
  int c = peek();
  if (c == '-') {
    advance();
    c = peek();
  }
  if (c == '0') {
    advance();
    if (is_digit(peek())) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) advance();
  } else {
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_peek("invalid number");
  }
  c = peek();
  if (c == '.') {
    advance();
    c = peek();
    if (!is_digit(c)) {
      if (c < 0) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(c = peek())) advance();
  }
  if (c == 'e' || c == 'E') {
    advance();
    c = peek();
    if (c == '+' || c == '-') {
      advance();
      c = peek();
    }
    if (!is_digit(c)) {
      if (c < 0) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(peek())) advance();
  }
}

// Each byte is consumed before it is checked, so "invalid escape" points just past the bad hex
// digit.
unsigned Reader::decode_hex4() {
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int c = peek();
    if (c < 0) fail_peek("EOF while parsing a string");
    advance();
    int h = hex_val(c);
    if (h < 0) fail("invalid escape");
    n = (n << 4) | static_cast<unsigned>(h);
  }
  return n;
}

void Reader::parse_escape(std::string& out) {
  int c = peek();
  if (c < 0) fail_peek("EOF while parsing a string");
  advance();
  switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      unsigned n = decode_hex4();
      // A trailing surrogate with no leading one before it is rejected.
      if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        int d = peek();
        if (d < 0) fail_peek("EOF while parsing a string");
        advance();
        if (d != '\\') fail("unexpected end of hex escape");
        d = peek();
        if (d < 0) fail_peek("EOF while parsing a string");
        advance();
        if (d != 'u') fail("unexpected end of hex escape");
        unsigned n2 = decode_hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      append_utf8(out, n);
      break;
    }
    default:
      fail("invalid escape");
  }
}

// Expects cur_ on the opening quote. When the closing quote comes within the window with no escape
// or control byte before it, the result is a view straight into the buffer. Otherwise the scanned
// bytes move to scratch_ and the slow path goes on. Either view holds only until the next string
// read or refill.
std::string_view Reader::read_string() {
  advance();  // opening quote
  const char* start = cur_;
  const char* p = cur_;
  while (p < end_) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      cur_ = p + 1;
      // cur_ is already past the closing quote, so a UTF-8 error is reported after the string.
      if (!text::is_valid_utf8(std::string_view(start, static_cast<std::size_t>(p - start))))
        fail("invalid unicode code point");
      return std::string_view(start, static_cast<std::size_t>(p - start));
    }
    if (c == '\\' || c < 0x20) break;
    ++p;
  }
  cur_ = p;
  return read_string_slow(start);
}

// Appends runs of plain bytes and decoded escapes into scratch_, so the string may cross any
// number of refills.
std::string_view Reader::read_string_slow(const char* start) {
  scratch_.assign(start, static_cast<std::size_t>(cur_ - start));
  for (;;) {
    // Copy a run of plain bytes.
    const char* p = cur_;
    while (p < end_) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    scratch_.append(cur_, static_cast<std::size_t>(p - cur_));
    cur_ = p;
    int c = peek();
    if (c < 0) fail_peek("EOF while parsing a string");
    if (c != '"' && c != '\\' && c >= 0x20) continue;  // a refill: copy the next run
    advance();
    if (c == '"') break;
    if (c == '\\') {
      parse_escape(scratch_);
    } else if (c < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
  // UTF-8 is validated over the whole assembled text, which includes bytes produced by escapes.
  if (!text::is_valid_utf8(scratch_))
    fail("invalid unicode code point");
  return scratch_;
}

void Reader::skip_string() {
  advance();  // opening quote
  for (;;) {
    const char* p = cur_;
    while (p < end_) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    cur_ = p;
    int c = peek();
    if (c < 0) fail_peek("EOF while parsing a string");
    advance();
    if (c == '"') return;
    if (c == '\\') {
      int e = peek();
      if (e < 0) fail_peek("EOF while parsing a string");
      advance();
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          decode_hex4();
          break;
        default:
          fail("invalid escape");
      }
    } else if (c < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// `first` records whether an element has been read yet. Returns true when the caller should read
// one element, consuming the separating comma. "[1,]" gives "trailing comma". A ']' is left for
// seq_end to consume.
bool Reader::seq_next(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    advance();
    if (peek_ws() == ']') fail_peek("trailing comma");
    return true;
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  if (first) {
    first = false;
    return true;
  }
  fail_peek("expected `,` or `]`");
}

// Consumes the closing ']'. If the caller stopped early after a fixed number of elements, any
// further element is reported as trailing characters.
void Reader::seq_end() {
  int c = peek_ws();
  if (c == ']') {
    advance();
    return;
  }
  if (c == ',') {
    advance();
    if (peek_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

// Returns the key as a read_string view. The caller must copy it before reading the value, because
// the next string read may reuse scratch_ or the window. "{\"a\":1,}" gives "trailing comma".
bool Reader::map_next(bool& first, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    advance();
    c = peek_ws();
  } else if (c < 0) {
    fail_peek("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    key = read_string();
    return true;
  }
  if (c == '}') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

void Reader::map_end() {
  int c = peek_ws();
  if (c == '}') {
    advance();
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

// A scalar, or a container closing, pops the enclosing frame, after which a ',' or that frame's
// closer is expected. Only an opened container accepts its closer at once, which is how "[]" and
// "{}" pass. In an object, the key and the colon are consumed before each value. For example,
// "[1]" pushes '[', skips 1, pops '[', sees ']', and returns once the stack is empty.
void Reader::skip_value() {
  // Iterative: the stack holds the open containers, so any depth is fine.
  std::vector<char> stack;
  for (;;) {
    int c = peek_ws();
    bool opened = false;
    char frame = 0;
    switch (c) {
      case 'n': advance(); expect_ident("ull"); break;
      case 't': advance(); expect_ident("rue"); break;
      case 'f': advance(); expect_ident("alse"); break;
      case '"': skip_string(); break;
      case '[': advance(); opened = true; frame = '['; break;
      case '{': advance(); opened = true; frame = '{'; break;
      case -1: fail_peek("EOF while parsing a value");
      default:
        if (c == '-' || is_digit(c)) {
          skip_number();
        } else {
          fail_peek("expected value");
        }
    }
    bool accept_comma = false;
    if (!opened) {
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    for (;;) {
      c = peek_ws();
      if (c == ',' && accept_comma) {
        advance();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        advance();
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    stack.push_back(frame);
    if (frame == '{') {
      c = peek_ws();
      if (c == '"') {
        skip_string();
      } else if (c < 0) {
        fail_peek("EOF while parsing an object");
      } else {
        fail_peek("key must be a string");
      }
      object_colon();
    }
  }
}

// read_value builds objects through Value::object and read_held through Value::object_unsorted.
// The two differ in nothing else.
Value Reader::read_value() { return read_value_impl(true); }
Value Reader::read_held() { return read_value_impl(false); }

// Recursive. Each array and object is wrapped in enter() and leave().
Value Reader::read_value_impl(bool sorted) {
  int c = peek_ws();
  switch (c) {
    case 'n': advance(); expect_ident("ull"); return Value::null();
    case 't': advance(); expect_ident("rue"); return Value::boolean(true);
    case 'f': advance(); expect_ident("alse"); return Value::boolean(false);
    case '"': return Value::string(std::string(read_string()));
    case '[': {
      enter();
      advance();
      std::vector<Value> items;
      bool first = true;
      while (seq_next(first)) items.push_back(read_value_impl(sorted));
      seq_end();
      leave();
      return Value::array(std::move(items));
    }
    case '{': {
      enter();
      advance();
      std::vector<Value::Member> members;
      bool first = true;
      std::string_view key;
      while (map_next(first, key)) {
        // Copied before the value is read, because reading the value may overwrite the memory the
        // key view points into.
        std::string k(key);
        object_colon();
        members.emplace_back(std::move(k), read_value_impl(sorted));
      }
      map_end();
      leave();
      return sorted ? Value::object(std::move(members)) : Value::object_unsorted(std::move(members));
    }
    case -1: fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(c)) {
        NumberToken t = read_number();
        if (t.kind == NumberToken::PosInt) return Value::pos_int(t.u);
        // The stored two's complement cast back to the signed value.
        if (t.kind == NumberToken::NegInt) return Value::integer(static_cast<std::int64_t>(t.u));
        return Value::number(t.f);
      }
      fail_peek("expected value");
  }
}

// Called after the top-level value: anything but whitespace after it is an error.
void Reader::finish() {
  if (peek_ws() >= 0) fail_peek("trailing characters");
}

}  // namespace ostrel::common::json
