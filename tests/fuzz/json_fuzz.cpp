// libFuzzer target for the JSON tokenizer and readers (the engine's test
// records, the six geo records and the deep model records). Checks, per input:
// no crash, hang or unbounded recursion; the text and streamed file readers
// agree exactly (value or error text); anything that reads writes back and
// reads again to the same text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "../cpp/common/json_test_records.hpp"
#include "../cpp/geo/geo_reader_checks.hpp"
#include "../cpp/neural/deep_reader_checks.hpp"

namespace {

namespace json = ostrel::common::json;

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fuzz check failed: %s\n", what);
  std::abort();
}

int memfd_with(const std::string& s) {
  int fd = memfd_create("json_fuzz", 0);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

template <class T>
void check_record(const std::string& text) {
  auto a = json::from_text<T>(text);
  int fd = memfd_with(text);
  if (fd >= 0) {
    auto b = json::from_fd<T>(fd);
    close(fd);
    if (a.has_value() != b.has_value()) fault("text and file readers disagree");
    if (a && json::to_text(*a) != json::to_text(*b)) fault("text and file readers read different records");
    if (!a && a.error().display() != b.error().display()) fault("text and file readers report different errors");
  }
  if (!a) return;
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    std::string first = json::to_text(*a, layout);
    auto again = json::from_text<T>(first);
    if (!again) fault("written record does not read back");
    if (json::to_text(*again, layout) != first) fault("write-read-write differs");
  }
  auto v = json::from_value<T>(json::to_value(*a));
  if (!v) fault("record does not read back from its value tree");
  if (json::to_text(*v) != json::to_text(*a)) fault("value tree round trip differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto v = json::parse_text(text);
  int fd = memfd_with(text);
  if (fd >= 0) {
    auto w = json::parse_fd(fd);
    close(fd);
    if (v.has_value() != w.has_value()) fault("value parse: text and file disagree");
    if (v && !(*v == *w)) fault("value parse: different trees");
    if (!v && v.error().display() != w.error().display()) fault("value parse: different errors");
  }
  if (v) {
    for (const std::string& t : {v->to_compact(), v->to_pretty()}) {
      auto again = json::parse_text(t);
      if (!again || !(*again == *v)) fault("value tree text does not read back");
    }
    // The value-tree readers on whatever was parsed.
    (void)json::from_value<jt::Model>(*v);
    (void)json::from_value<jt::Kinds>(*v);
    (void)json::from_value<jt::Tree>(*v);
  }
  {
    json::Reader r(text);
    try {
      (void)r.read_held();
      r.finish();
    } catch (const json::ReadFailure&) {
    }
  }
  check_record<jt::Model>(text);
  check_record<jt::Kinds>(text);
  check_record<jt::Tree>(text);
  // The six geo record readers with their from_json checks.
  if (const char* what = geo_checks::check_geo_readers(text)) fault(what);
  // The deep model artifacts, options and rows.
  if (const char* what = deep_checks::check_deep_readers(text)) fault(what);
  return 0;
}
