// The standalone mutation driver the g++ fuzz builds share: replays one input
// file, or mutates seed texts for a number of seconds (bytes changed, cut,
// repeated, tokens inserted or put over a number or word) and feeds each to
// LLVMFuzzerTestOneInput. On a sanitizer fault the input being read is kept
// in `fault_file`. Usage of a driver: <name> [seconds | input-file] [seed].
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ostrel::fuzz {

struct FaultKeeper {
  inline static const char* file = nullptr;
  inline static const std::string* const* input = nullptr;
};

inline int run_mutation_driver(const char* name, const char* fault_file, const std::string* const& current_input,
                               int argc, char** argv, const std::vector<std::string>& seeds,
                               std::span<const char* const> tokens) {
  if (std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : nullptr) {
    std::string input;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) input.append(buf, n);
    std::fclose(in);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    std::printf("%s: replayed %s, no faults\n", name, argv[1]);
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  FaultKeeper::file = fault_file;
  FaultKeeper::input = &current_input;
  __sanitizer_set_death_callback([] {
    if (std::FILE* f = std::fopen(FaultKeeper::file, "wb")) {
      if (const std::string* s = *FaultKeeper::input) std::fwrite(s->data(), 1, s->size(), f);
      std::fclose(f);
    }
  });
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    std::string s = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = pick(s.size());
      switch (pick(5)) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + pick(64)); break;
        case 2: s.insert(at, s.substr(pick(s.size()), 1 + pick(256))); break;
        case 3: s.insert(at, tokens[pick(tokens.size())]); break;
        default: {
          std::size_t end = at;
          while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == '-'))
            ++end;
          s.replace(at, end - at, tokens[pick(tokens.size())]);
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    ++runs;
  }
  std::printf("%s: %llu inputs, no faults\n", name, static_cast<unsigned long long>(runs));
  return 0;
}

}  // namespace ostrel::fuzz
