/*
 * Writes JSON text into one of three sinks: a caller's string, a FILE through a buffer in own_, or
 * a TextPieces list that receives own_ and joined blocks as separate strings. The flags depth_,
 * first_ and after_key_ decide where commas, newlines and indents go, and each value call begins
 * with before_value. Large copies and long float arrays are split across the pool with
 * parallel_for or parallel_blocks and joined in order, so the bytes match a single pass. For the
 * file and pieces sinks, finish() must run last to push or flush what is still held in own_.
 */
#include "common/io_error.hpp"
#include "common/json/writer.hpp"
#include "common/pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/json/number_format.hpp"
#include "common/json/value.hpp"

namespace ostrel::common::json {

namespace {
// 0: no escape; otherwise the escape letter ('u' for \u00XX).
constexpr auto kEscape = [] {
  // Every control byte below 0x20 first gets 'u', then the ones that have short escapes are
  // overwritten. Quote and backslash are added; every other byte, including bytes at or above
  // 0x80, stays 0 and is written unchanged.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // `run` marks the start of the bytes not yet written that need no escape. They are appended as
  // one block before each escape, so ordinary text is copied in large pieces.
  const char* run = p;
  for (; p < end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

namespace {

// Below this size one thread copies faster than the pool starts.
constexpr std::size_t kParallelCopy = std::size_t{4} << 20;
// Slices of a parallel copy: large enough to stream, small enough to stay in
// cache for the ASCII check that follows each one.
constexpr std::size_t kCopySlice = std::size_t{1} << 20;

// ORs the bytes together, eight at a time as 64-bit words and then one by one for the tail. A byte
// with its top bit set leaves a 0x80 bit in its lane, which the final mask detects; memcpy reads
// the words without any alignment requirement.
bool ascii(const char* p, std::size_t n) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    high |= w;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// copy_joined, with the ASCII check only when asked for: a joined string is
// copied again, and checked then, on its way to Python. True when checked
// and all ASCII.
bool copy_pieces(std::span<const std::string_view> pieces, char* dst, bool check_ascii) {
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Below 4 MiB the pieces are copied on this thread. Because the && chain short-circuits, ascii()
  // runs only while checking is on and every earlier piece has passed.
  if (total < kParallelCopy) {
    bool all_ascii = true;
    for (std::string_view p : pieces) {
      std::memcpy(dst, p.data(), p.size());
      all_ascii = all_ascii && check_ascii && ascii(dst, p.size());
      dst += p.size();
    }
    return check_ascii && all_ascii;
  }
  struct Slice {
    const char* from;
    std::size_t size;
    std::size_t at;
  };
  std::vector<Slice> slices;
  // Each piece yields at most 1 + size / kCopySlice slices, so this reserve covers every slice
  // pushed below.
  slices.reserve(pieces.size() + total / kCopySlice);
  std::size_t at = 0;
  for (std::string_view p : pieces) {
    // Each piece is cut into slices of up to 1 MiB, each with its destination offset. A 2.5 MiB
    // piece placed first becomes slices of 1, 1 and 0.5 MiB at offsets 0, 1 MiB and 2 MiB.
    for (std::size_t b = 0; b < p.size(); b += kCopySlice) {
      const std::size_t size = std::min(kCopySlice, p.size() - b);
      slices.push_back({p.data() + b, size, at});
      at += size;
    }
  }
  std::atomic<bool> all_ascii{true};
  // Each slice writes its own byte range of dst, and any slice that finds a non-ASCII byte clears
  // the shared flag.
  parallel_for(slices.size(), [&](std::size_t k) {
    const Slice& s = slices[k];
    std::memcpy(dst + s.at, s.from, s.size);
    if (check_ascii && !ascii(dst + s.at, s.size)) all_ascii.store(false, std::memory_order_relaxed);
  });
  return check_ascii && all_ascii.load();
}

}  // namespace

// copy_joined always asks for the ASCII check.
bool copy_joined(std::span<const std::string_view> pieces, char* dst) { return copy_pieces(pieces, dst, true); }

std::size_t TextPieces::size() const {
  std::size_t total = 0;
  for (const std::string& p : pieces_) total += p.size();
  return total;
}

std::vector<std::string_view> TextPieces::views() const { return {pieces_.begin(), pieces_.end()}; }

std::string TextPieces::join() const {
  // A single piece is returned as a copy, with no size pass and no join.
  if (pieces_.size() == 1) return pieces_.front();
  std::string out;
  const std::size_t total = size();
  const auto v = views();
  // resize_and_overwrite leaves the new bytes unfilled, and copy_pieces then writes exactly
  // `total` of them.
  out.resize_and_overwrite(total, [&](char* base, std::size_t) {
    copy_pieces(v, base, false);
    return total;
  });
  return out;
}

Writer::Writer(std::string& out, Layout layout) : out_(&out), layout_(layout) {}

// A file writer formats into own_ rather than straight into the FILE; flush_chunk and finish send
// that buffer to the file.
Writer::Writer(std::FILE* file, Layout layout) : out_(&own_), file_(file), layout_(layout) {
  own_.reserve(2 * kChunk);
}

// A pieces writer also formats into own_, which join_blocks and finish move into the piece list.
Writer::Writer(TextPieces& out, Layout layout) : out_(&own_), pieces_(&out.pieces_), layout_(layout) {}

// Starts a writer on another string with the parent's layout, depth and number options. The text
// it produces can be added to the parent with append_elements or append_element_blocks. `first`
// tells it whether its first element needs a leading comma.
Writer::Writer(std::string& out, const Writer& parent, bool first)
    : out_(&out),
      layout_(parent.layout_),
      depth_(parent.depth_),
      first_(first),
      signed_exponent_(parent.signed_exponent_),
      finite_only_(parent.finite_only_),
      checked_(parent.checked_) {}

// Empty text leaves first_ as it was, so the next element's comma decision is unchanged.
void Writer::append_elements(std::string_view text) {
  if (text.empty()) return;
  out_->append(text);
  first_ = false;
}

// Returns false when every block is empty, so the caller leaves first_ alone. In pieces mode own_
// is pushed before the blocks, which keeps the output in order, and the blocks are moved rather
// than copied.
bool Writer::join_blocks(std::span<std::string> blocks) {
  std::size_t total = 0;
  for (const std::string& b : blocks) total += b.size();
  if (total == 0) return false;
  if (pieces_ != nullptr) {
    if (!own_.empty()) pieces_->push_back(std::move(own_));
    own_.clear();
    for (std::string& b : blocks)
      if (!b.empty()) pieces_->push_back(std::move(b));
    return true;
  }
  std::string& out = *out_;
  // Below 4 MiB the blocks are appended on this thread; above that, copy_pieces fills the new
  // space in parallel slices.
  if (total < kParallelCopy) {
    out.reserve(out.size() + total);
    for (const std::string& b : blocks) out.append(b);
    return true;
  }
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + total, [&](char* base, std::size_t) {
    const std::vector<std::string_view> views(blocks.begin(), blocks.end());
    copy_pieces(views, base + start, false);
    return start + total;
  });
  return true;
}

void Writer::append_element_blocks(std::span<std::string> blocks) {
  // A file writer takes the blocks one by one into own_ instead of joining them.
  if (file_ != nullptr) {
    for (const std::string& b : blocks) append_elements(b);
    return;
  }
  if (join_blocks(blocks)) first_ = false;
}

Writer::~Writer() = default;

void Writer::newline_indent() {
  out_->push_back('\n');
  out_->append(2 * depth_, ' ');
}

// A value that follows a key comes straight after the colon. A top-level value has no separator.
// Any other value gets a comma unless it is the first in its container, then a newline and indent
// in pretty layout.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_->push_back(',');
  if (layout_ == Layout::Pretty) newline_indent();
  first_ = false;
}

void Writer::begin_object() {
  before_value();
  out_->push_back('{');
  ++depth_;
  first_ = true;
}
// The key handles its own comma and indent. It sets after_key_, so the value written next skips
// before_value's separator.
void Writer::key(std::string_view k) {
  if (!first_) out_->push_back(',');
  if (layout_ == Layout::Pretty) newline_indent();
  first_ = false;
  append_json_string(*out_, k);
  if (layout_ == Layout::Pretty) {
    out_->append(": ", 2);
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}
void Writer::end_object() {
  --depth_;
  // first_ still being true means the container is empty, so pretty layout closes it on the same
  // line as "{}" or "[]".
  if (layout_ == Layout::Pretty && !first_) newline_indent();
  out_->push_back('}');
  // Clearing first_ makes the next sibling of this container get a comma.
  first_ = false;
  maybe_flush();
}
void Writer::begin_array() {
  before_value();
  out_->push_back('[');
  ++depth_;
  first_ = true;
}
void Writer::end_array() {
  --depth_;
  if (layout_ == Layout::Pretty && !first_) newline_indent();
  out_->push_back(']');
  first_ = false;
  maybe_flush();
}

void Writer::null() {
  before_value();
  out_->append("null", 4);
}
void Writer::boolean(bool b) {
  before_value();
  if (b) {
    out_->append("true", 4);
  } else {
    out_->append("false", 5);
  }
}
void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void Writer::non_finite(double v) {
  // Throws only when finite_only_ and checked_ are both set; otherwise the non-finite number is
  // written as null.
  if (finite_only_ && checked_) throw WriteFailure{display_float(v), {}};
  out_->append("null", 4);
}
void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    non_finite(v);
    return;
  }
  char buf[40];
  out_->append(buf, signed_exponent_ ? format_f64_signed(buf, v) : format_f64(buf, v));
}
namespace {

// Formats v[0..n) as array elements at `p` (a comma before each but the
// first unless `leading_comma`), at most 34 + indent characters each.
// Returns the end, or nullptr with `failed` set at a non-finite value that
// `refuse_non_finite` forbids.
char* format_f64_elements(char* p, const double* v, std::size_t n, bool leading_comma, bool pretty,
                          std::size_t indent, bool signed_exponent, bool refuse_non_finite, std::size_t& failed) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 || leading_comma) *p++ = ',';
    if (pretty) {
      *p++ = '\n';
      std::memset(p, ' ', indent);
      p += indent;
    }
    const double x = v[i];
    if (std::isfinite(x)) {
      p += signed_exponent ? format_f64_signed(p, x) : format_f64(p, x);
    } else if (refuse_non_finite) {
      failed = i;
      return nullptr;
    } else {
      std::memcpy(p, "null", 4);
      p += 4;
    }
  }
  return p;
}

// Appends the elements of v[0..n) to `out` (see format_f64_elements); the
// index of a refused value in `failed` (n when none).
void append_f64_elements(std::string& out, const double* v, std::size_t n, bool leading_comma, bool pretty,
                         std::size_t indent, bool signed_exponent, bool refuse_non_finite, std::size_t& failed) {
  // Reserves the worst case of indent + 34 bytes per element. Capacity at least doubles, so
  // repeated calls on the same string grow it geometrically.
  const std::size_t most = n * (indent + 34);
  const std::size_t start = out.size();
  if (out.capacity() < start + most) out.reserve(std::max(start + most, 2 * out.capacity()));
  failed = n;
  out.resize_and_overwrite(start + most, [&](char* base, std::size_t) {
    char* end = format_f64_elements(base + start, v, n, leading_comma, pretty, indent, signed_exponent,
                                    refuse_non_finite, failed);
    // When a value is refused the string is cut back to `start`, dropping every element this call
    // wrote.
    return end == nullptr ? start : static_cast<std::size_t>(end - base);
  });
}

}  // namespace

void Writer::f64_array(const double* v, std::size_t n) {
  begin_array();
  if (n == 0) {
    end_array();
    return;
  }
  const bool pretty = layout_ == Layout::Pretty;
  const std::size_t indent = pretty ? 2 * depth_ : 0;
  const bool refuse = finite_only_ && checked_;
  std::size_t failed = n;
  // A long array is formatted in fixed blocks on the pool and the blocks
  // joined in order: the same bytes as one pass. On one thread the join
  // would only add a copy.
  constexpr std::size_t kBlock = std::size_t{1} << 15;
  // Runs in parallel only for at least 131072 elements (4 blocks of 32768), no FILE sink, and more
  // than one thread.
  if (n >= 4 * kBlock && file_ == nullptr && current_concurrency() > 1) {
    std::vector<std::string> parts(block_count(n, kBlock));
    std::vector<std::size_t> block_failed(parts.size(), kBlock);
    parallel_blocks(n, kBlock, [&](std::size_t k, std::size_t begin, std::size_t end) {
      // Every block but the first starts with a comma and all use the same indent, so the joined
      // blocks read as one array body.
      append_f64_elements(parts[k], v + begin, end - begin, k > 0, pretty, indent, signed_exponent_, refuse,
                          block_failed[k]);
      // Turns a block's local failure index into an index in the whole array, or n when the block
      // had none. Block 2 begins at 65536, so a failure at local index 5 becomes 65541.
      block_failed[k] = block_failed[k] < end - begin ? begin + block_failed[k] : n;
    });
    // Blocks are scanned in order, so the lowest failing index is the one reported; on failure no
    // element text is joined.
    for (std::size_t k = 0; k < parts.size() && failed == n; ++k) failed = block_failed[k];
    if (failed == n) join_blocks(parts);
  } else {
    append_f64_elements(*out_, v, n, false, pretty, indent, signed_exponent_, refuse, failed);
  }
  // The failure names the refused value and its path, such as "[65541]".
  if (failed < n) throw WriteFailure{display_float(v[failed]), "[" + std::to_string(failed) + "]"};
  // Marks the array as non-empty, so in pretty layout end_array puts the closing bracket on its
  // own line.
  first_ = false;
  end_array();
}
void Writer::f32(float v) {
  before_value();
  if (!std::isfinite(v)) {
    non_finite(v);
    return;
  }
  char buf[40];
  out_->append(buf, signed_exponent_ ? format_f32_signed(buf, v) : format_f32(buf, v));
}
void Writer::string(std::string_view s) {
  before_value();
  append_json_string(*out_, s);
  maybe_flush();
}

// Nested containers are written by recursion, and object members go out in the order stored,
// sorted or held.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: null(); break;
    case ValueKind::Bool: boolean(v.as_bool()); break;
    case ValueKind::PosInt: u64(v.as_u64()); break;
    case ValueKind::NegInt: i64(v.as_i64()); break;
    case ValueKind::Float: f64(v.as_f64()); break;
    case ValueKind::String: string(v.as_string()); break;
    case ValueKind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case ValueKind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

// After the first failed write later chunks are discarded, but the buffer is still cleared. EIO
// stands in when fwrite left errno at zero.
void Writer::flush_chunk() {
  if (io_error_.empty() && !out_->empty()) {
    if (std::fwrite(out_->data(), 1, out_->size(), file_) != out_->size()) {
      io_error_ = common::IoError::from_errno(errno ? errno : EIO).display();
    }
  }
  out_->clear();
}

// A pieces writer pushes its remaining own_ and a string writer has nothing left to do. A file
// writer writes its last chunk and then fflushes; false means a write error was recorded at some
// point.
bool Writer::finish() {
  if (pieces_ != nullptr) {
    if (!own_.empty()) pieces_->push_back(std::move(own_));
    own_.clear();
    return true;
  }
  if (file_ == nullptr) return true;
  flush_chunk();
  if (io_error_.empty() && std::fflush(file_) != 0) io_error_ = common::IoError::from_errno(errno ? errno : EIO).display();
  return io_error_.empty();
}

}  // namespace ostrel::common::json
