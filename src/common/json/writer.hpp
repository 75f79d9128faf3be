// The JSON writer: compact (no whitespace) or pretty (two-space indent, every
// member and element on its own line, ": " after keys, empty containers as
// [] and {}). Appends to a std::string; with a file sink the text is written
// out in 8192-byte chunks as it grows; with a TextPieces sink the blocks
// formatted on the pool are kept as they are, uncopied, until the text
// reaches its final home.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::common::json {

class Value;

// A text held as pieces whose concatenation is the text. Large outputs (a
// flow prediction's draws run to hundreds of megabytes) are formatted in
// blocks on the pool; keeping the blocks saves joining them into one string
// only to copy that string again into a Python str or a file.
class TextPieces {
 public:
  std::size_t size() const;
  const std::vector<std::string>& pieces() const { return pieces_; }
  std::vector<std::string_view> views() const;
  // The whole text in one string, large texts copied on the pool.
  std::string join() const;

 private:
  friend class Writer;
  std::vector<std::string> pieces_;
};

// Copies the concatenation of `pieces` to `dst` (their total size), large
// texts in slices on the pool. True when every byte is ASCII, checked on each
// slice right after its copy, while it is still in cache.
bool copy_joined(std::span<const std::string_view> pieces, char* dst);

// Thrown by a checked writer at a NaN or infinity of a finite-only record
// family and caught by the checked entry points, which name the member path
// the record writers add on the way out ("history[2][0]", "config.ridge").
struct WriteFailure {
  std::string value;  // "NaN", "inf", "-inf"
  std::string path;
};

class Writer {
 public:
  // Writes into `out` (appended to).
  Writer(std::string& out, Layout layout);
  // Writes to an open file in 8192-byte chunks; check ok()/finish().
  Writer(std::FILE* file, Layout layout);
  // Writes into `out`; call finish() once the value is written.
  Writer(TextPieces& out, Layout layout);
  // Writes elements of the array `parent` has open (its depth, layout and
  // number style) into `out`, for a block of them formatted apart; `first`:
  // no element of the array precedes them.
  Writer(std::string& out, const Writer& parent, bool first);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // null when not finite
  void f32(float v);   // null when not finite
  // A whole array of doubles, the same bytes as begin_array, f64 per
  // element and end_array, written straight into the buffer.
  void f64_array(const double* v, std::size_t n);
  void string(std::string_view s);
  // A value tree in the writer's layout.
  void value(const Value& v);

  // Number style of the record being written (see NumberStyle); restored by
  // the record writer when the record ends.
  void set_signed_exponent(bool on) { signed_exponent_ = on; }
  bool signed_exponent() const { return signed_exponent_; }
  void set_finite_only(bool on) { finite_only_ = on; }
  bool finite_only() const { return finite_only_; }
  // A checked writer throws WriteFailure where a finite-only family meets a
  // non-finite number; any other writer writes null there.
  void set_checked(bool on) { checked_ = on; }
  bool checked() const { return checked_; }

  // Appends elements that such block writers wrote, in array order.
  void append_elements(std::string_view text);
  // The same for every block in order; large texts are copied on the pool,
  // and a TextPieces sink takes the blocks over (they are left empty).
  void append_element_blocks(std::span<std::string> blocks);
  bool string_sink() const { return file_ == nullptr; }

  // File sink: writes out what is buffered; false (with error()) on failure.
  // TextPieces sink: hands over the text written since the last block.
  bool finish();
  bool ok() const { return io_error_.empty(); }
  const std::string& io_error() const { return io_error_; }

 private:
  void before_value();
  void newline_indent();
  void maybe_flush() {
    if (file_ != nullptr && out_->size() >= kChunk) flush_chunk();
  }
  void flush_chunk();
  void non_finite(double v);
  // Appends the blocks (or hands them to the pieces); false when all empty.
  bool join_blocks(std::span<std::string> blocks);

  static constexpr std::size_t kChunk = 8192;
  std::string own_;
  std::string* out_;
  std::FILE* file_ = nullptr;
  std::vector<std::string>* pieces_ = nullptr;
  Layout layout_;
  std::size_t depth_ = 0;
  bool first_ = true;        // no element yet in the innermost container
  bool after_key_ = false;
  bool signed_exponent_ = false;
  bool finite_only_ = false;
  bool checked_ = false;
  std::string io_error_;
};

// Appends s as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view s);

}  // namespace ostrel::common::json
