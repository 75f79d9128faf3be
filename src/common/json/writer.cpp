#include "common/io_error.hpp"
#include "common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json/number_format.hpp"
#include "common/json/value.hpp"

namespace ostrel::common::json {

namespace {
// 0: no escape; otherwise the escape letter ('u' for \u00XX).
constexpr auto kEscape = [] {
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

Writer::Writer(std::string& out, Layout layout) : out_(&out), layout_(layout) {}

Writer::Writer(std::FILE* file, Layout layout) : out_(&own_), file_(file), layout_(layout) {
  own_.reserve(2 * kChunk);
}

Writer::Writer(std::string& out, const Writer& parent, bool first)
    : out_(&out),
      layout_(parent.layout_),
      depth_(parent.depth_),
      first_(first),
      signed_exponent_(parent.signed_exponent_),
      finite_only_(parent.finite_only_),
      checked_(parent.checked_) {}

void Writer::append_elements(std::string_view text) {
  if (text.empty()) return;
  out_->append(text);
  first_ = false;
}

Writer::~Writer() = default;

void Writer::newline_indent() {
  out_->push_back('\n');
  out_->append(2 * depth_, ' ');
}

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
  if (layout_ == Layout::Pretty && !first_) newline_indent();
  out_->push_back('}');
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
void Writer::f64_array(const double* v, std::size_t n) {
  begin_array();
  if (n == 0) {
    end_array();
    return;
  }
  const bool pretty = layout_ == Layout::Pretty;
  const std::size_t indent = pretty ? 2 * depth_ : 0;
  // Per element at most a comma, a line feed, the indent and 32 characters.
  const std::size_t most = n * (indent + 34);
  std::string& out = *out_;
  const std::size_t start = out.size();
  if (out.capacity() < start + most) out.reserve(std::max(start + most, 2 * out.capacity()));
  std::size_t failed = n;
  out.resize_and_overwrite(start + most, [&](char* base, std::size_t) {
    char* p = base + start;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) *p++ = ',';
      if (pretty) {
        *p++ = '\n';
        std::memset(p, ' ', indent);
        p += indent;
      }
      const double x = v[i];
      if (std::isfinite(x)) {
        p += signed_exponent_ ? format_f64_signed(p, x) : format_f64(p, x);
      } else if (finite_only_ && checked_) {
        failed = i;
        break;
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
    }
    return static_cast<std::size_t>(p - base);
  });
  if (failed < n) throw WriteFailure{display_float(v[failed]), "[" + std::to_string(failed) + "]"};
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

void Writer::flush_chunk() {
  if (io_error_.empty() && !out_->empty()) {
    if (std::fwrite(out_->data(), 1, out_->size(), file_) != out_->size()) {
      io_error_ = common::IoError::from_errno(errno ? errno : EIO).display();
    }
  }
  out_->clear();
}

bool Writer::finish() {
  if (file_ == nullptr) return true;
  flush_chunk();
  if (io_error_.empty() && std::fflush(file_) != 0) io_error_ = common::IoError::from_errno(errno ? errno : EIO).display();
  return io_error_.empty();
}

}  // namespace ostrel::common::json
