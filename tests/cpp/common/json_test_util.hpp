// Helpers shared by the JSON tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "json_test_records.hpp"

namespace jt {

// Writes `text` to a fresh temporary file and returns its path.
inline std::string temp_file_with(const std::string& text) {
  char path[] = "/tmp/ostrel_json_test_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

// The display text of reading T from `text` with the text reader, or "ok".
template <class T>
std::string text_error(const std::string& text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().display();
}

// The same through the streamed file reader.
template <class T>
std::string file_error(const std::string& text) {
  std::string path = temp_file_with(text);
  auto r = json::from_file<T>(path);
  ::unlink(path.c_str());
  return r ? std::string("ok") : r.error().display();
}

// Parse to a value tree, then read T from the tree.
template <class T>
std::string value_error(const std::string& text) {
  auto v = json::parse_text(text);
  if (!v) return "parse: " + v.error().display();
  auto r = json::from_value<T>(*v);
  return r ? std::string("ok") : r.error().display();
}

}  // namespace jt
