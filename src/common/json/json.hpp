// Entry points of the JSON record engine.
//
//   auto m = json::from_text<Model>(text);     // Result<Model, JsonError>
//   auto m = json::from_file<Model>(path);     // streamed, 8192-byte buffer
//   auto m = json::from_value<Model>(tree);    // errors without position
//   std::string s = json::to_text(m, json::Layout::Pretty);
//   auto s = json::to_text_checked(m, layout);  // Result: finite-only families
//   json::TextPieces p = json::to_pieces(m);     // large outputs, uncopied blocks
//   json::Value v = json::to_value(m);         // keys sorted, NaN -> null
//   auto v = json::parse_text(text);           // Result<Value, JsonError>
//
// A document is one value followed by whitespace only ("trailing
// characters" otherwise). Text and file readers nest at most 127 arrays and
// objects; skipped members use no levels and are checked for syntax only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/json/describe.hpp"
#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/result.hpp"

namespace ostrel::common::json {

// Type-erased cores (json.cpp).
Result<void, JsonError> read_text_into(std::string_view text, const TypeOps& o, void* obj);
Result<void, JsonError> read_fd_into(int fd, const TypeOps& o, void* obj);
Result<void, JsonError> read_file_into(const std::string& path, const TypeOps& o, void* obj);
Result<void, JsonError> from_value_into(const Value& v, const TypeOps& o, void* obj);
// Appends the text through a checked writer; on failure `out` is as it was.
Result<void, JsonError> write_checked(std::string& out, const TypeOps& o, const void* obj, Layout layout);
// Runs a codec function on a reader, turning a ReadFailure into an error.
Result<void, JsonError> guarded(Reader& r, const TypeOps& o, void* obj);

template <class T>
Result<T, JsonError> from_text(std::string_view text) {
  T out{};
  OSTREL_TRY_VOID(read_text_into(text, ops<T>(), &out));
  return out;
}
template <class T>
Result<T, JsonError> from_fd(int fd) {
  T out{};
  OSTREL_TRY_VOID(read_fd_into(fd, ops<T>(), &out));
  return out;
}
// Opening failures come back with JsonError::io set (the OS message).
template <class T>
Result<T, JsonError> from_file(const std::string& path) {
  T out{};
  OSTREL_TRY_VOID(read_file_into(path, ops<T>(), &out));
  return out;
}
template <class T>
Result<T, JsonError> from_value(const Value& v) {
  T out{};
  OSTREL_TRY_VOID(from_value_into(v, ops<T>(), &out));
  return out;
}

template <class T>
void write(Writer& w, const T& x) {
  ops<T>().write(w, &x);
}
template <class T>
std::string to_text(const T& x, Layout layout) {
  std::string out;
  Writer w(out, layout);
  ops<T>().write(w, &x);
  return out;
}
// Through a checked writer: a finite-only family's NaN or infinity is an
// error naming its member path instead of a null in the text.
// `reserve`: the expected size, allocated once up front (pages never
// written are never touched, so a generous guess costs nothing).
template <class T>
Result<std::string, JsonError> to_text_checked(const T& x, Layout layout, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  OSTREL_TRY_VOID(write_checked(out, ops<T>(), &x, layout));
  return out;
}
template <class T>
void append_text(std::string& out, const T& x, Layout layout = Layout::Compact) {
  Writer w(out, layout);
  ops<T>().write(w, &x);
}
// The text as pieces (see TextPieces): for outputs too large to copy twice.
template <class T>
TextPieces to_pieces(const T& x, Layout layout = Layout::Compact) {
  TextPieces out;
  Writer w(out, layout);
  ops<T>().write(w, &x);
  w.finish();
  return out;
}
// Writes to an open file through 8192-byte chunks; reports write failures.
template <class T>
Result<void, JsonError> write_file(std::FILE* f, const T& x, Layout layout = Layout::Pretty) {
  Writer w(f, layout);
  ops<T>().write(w, &x);
  if (!w.finish()) return std::unexpected(JsonError::io_error(w.io_error()));
  return {};
}
template <class T>
Value to_value(const T& x) {
  return ops<T>().to_value(&x);
}

// Inside a hand-written codec: reads T from a value that was held
// (Reader::read_held); an error without position gets the reader's current
// position, just past the held value.
template <class T>
void read_from_held(Reader& r, const Value& held, T& out) {
  try {
    ops<T>().from_value(held, &out, nullptr);
  } catch (ReadFailure& f) {
    if (!f.error.has_position) r.fail(std::move(f.error.message));
    throw;
  }
}

// Value trees from text or a file (sorted keys, later repeats win).
Result<Value, JsonError> parse_text(std::string_view text);
Result<Value, JsonError> parse_fd(int fd);
Result<Value, JsonError> parse_file(const std::string& path);

}  // namespace ostrel::common::json
