// Driver of bench/time_bench.py: runs the date-time readers, writers and
// forecast stepping over lines of standard input, for the cross-checks, and
// times parsing and formatting.
//
//   bench_time_driver forecast   texts -> unix seconds and nanos, or "ERR <message>"
//   bench_time_driver rfc3339    texts -> the same through the RFC 3339 reader
//   bench_time_driver key        texts -> the same through the strict key-text reader
//   bench_time_driver write      "seconds nanos" -> key text
//   bench_time_driver advance    "seconds freq steps" -> unix seconds, or "ERR <message>"
//   bench_time_driver time N     times parse and format of N key texts; prints
//                                "parse_key <ns/item>", "parse_forecast <ns/item>", "format <ns/item>"
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/time/text.hpp"
#include "forecast/time/frequency.hpp"
#include "forecast/time/timestamp.hpp"

namespace {

using ostrel::common::DateTime;
namespace ct = ostrel::common;
namespace fc = ostrel::forecast;

void print_instant(const DateTime& t) { std::cout << t.unix_seconds() << ' ' << t.nanos() << '\n'; }

int run_readers(const std::string& mode) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "forecast") {
      auto r = fc::parse_forecast_timestamp(line);
      if (r) print_instant(*r);
      else std::cout << "ERR " << r.error().message << '\n';
    } else if (mode == "rfc3339") {
      auto r = ct::parse_rfc3339(line);
      if (r) print_instant(*r);
      else std::cout << "ERR\n";
    } else {
      auto r = ct::parse_key_text(line);
      if (r) print_instant(*r);
      else std::cout << "ERR " << ct::time_text_error_message(r.error()) << '\n';
    }
  }
  return 0;
}

int run_write() {
  long long s = 0;
  unsigned long n = 0;
  while (std::cin >> s >> n) {
    auto t = DateTime::from_unix(s, static_cast<std::uint32_t>(n));
    std::cout << (t ? ct::key_text(*t) : std::string("ERR")) << '\n';
  }
  return 0;
}

int run_advance() {
  long long s = 0;
  std::string freq;
  unsigned long long steps = 0;
  while (std::cin >> s >> freq >> steps) {
    auto f = fc::parse_forecast_frequency(freq);
    auto t = DateTime::from_unix(s);
    if (!f || !t) {
      std::cout << "ERR bad input\n";
      continue;
    }
    auto r = fc::advance_timestamp(*f, *t, steps);
    if (r) std::cout << r->unix_seconds() << '\n';
    else std::cout << "ERR " << r.error().message << '\n';
  }
  return 0;
}

template <class F>
double ns_per_item(std::size_t n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(n);
}

int run_time(std::size_t n) {
  // The same instants as the Python side: seconds spread over 1970..2100,
  // with millisecond fractions.
  std::vector<DateTime> instants(n);
  std::uint64_t state = 42;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto s = static_cast<std::int64_t>((state >> 20) % 4102444800ULL);
    instants[i] = *DateTime::from_unix(s, static_cast<std::uint32_t>((state >> 8) % 1000) * 1'000'000u);
  }
  std::vector<std::string> texts(n);
  const double format = ns_per_item(n, [&] {
    for (std::size_t i = 0; i < n; ++i) texts[i] = ct::key_text(instants[i]);
  });
  std::vector<DateTime> back(n);
  const double parse_key = ns_per_item(n, [&] {
    for (std::size_t i = 0; i < n; ++i) back[i] = *ct::parse_key_text(texts[i]);
  });
  for (std::size_t i = 0; i < n; ++i)
    if (back[i] != instants[i]) {
      std::cerr << "round trip failed at " << texts[i] << '\n';
      return 1;
    }
  // The lenient parser over whole-second texts (its forms have no fraction).
  for (auto& t : texts) t.resize(19);
  const double parse_forecast = ns_per_item(n, [&] {
    for (std::size_t i = 0; i < n; ++i) back[i] = *fc::parse_forecast_timestamp(texts[i]);
  });
  std::printf("format %.2f\nparse_key %.2f\nparse_forecast %.2f\n", format, parse_key, parse_forecast);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_time_driver forecast|rfc3339|key|write|advance|time N\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::ios::sync_with_stdio(false);
  if (mode == "forecast" || mode == "rfc3339" || mode == "key") return run_readers(mode);
  if (mode == "write") return run_write();
  if (mode == "advance") return run_advance();
  if (mode == "time" && argc > 2) return run_time(std::stoul(argv[2]));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
