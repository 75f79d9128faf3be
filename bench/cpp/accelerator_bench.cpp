// Times the CPU dense layer and CSR diffusion on data written by
// bench/accelerator_bench.py, and writes the results back for checking.
//
//   bench_accelerator_bench <dir> <repeats>
//
// <dir> holds dense_x.f32 (rows x in), dense_w.f32 (in x out), dense_b.f32,
// dense_shape.u64 (rows, in, out), csr_indptr.u32, csr_indices.u32,
// csr_weights.f32, csr_values.f32, csr_shape.u64 (nodes, channels).
// Prints "dense_ms=<best>" and "diffusion_ms=<best>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"

namespace acc = ostrel::accelerator;

// Opening with std::ios::ate puts the read position at the end, so tellg() yields the file size in
// bytes; an unopenable file ends the process with status 2.
template <class T>
static std::vector<T> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(2);
  }
  // The element count rounds down: a 13-byte .u32 file gives 3 elements, and its last byte is
  // never read.
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<T> data(bytes / sizeof(T));
  // Return to the start; the ate open left the position at the end of the file.
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
  return data;
}

// Writes count elements as raw bytes in native order, the same layout read_all expects.
template <class T>
static void write_all(const std::string& path, const T* data, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
}

// Runs f `repeats` times and keeps the fastest run in milliseconds on the steady clock; with zero
// repeats it would return 1e300.
template <class F>
static double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <repeats>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // atoi gives 0 for non-numeric text, and the clamp to 1 ensures each timed lambda runs at least
  // once, so y and diffused are always assigned.
  const int repeats = std::max(1, std::atoi(argv[2]));
  const acc::BackendSelection cpu{"cpu", "cpu", {"cpu"}};

  const auto shape = read_all<std::uint64_t>(dir + "/dense_shape.u64");
  // dense_shape.u64 holds three values in the order rows, in, out.
  const std::size_t rows = shape[0], in = shape[1], out = shape[2];
  const auto flat_x = read_all<float>(dir + "/dense_x.f32");
  const auto w = read_all<float>(dir + "/dense_w.f32");
  const auto b = read_all<float>(dir + "/dense_b.f32");

  acc::Matrix<float> y;
  const double dense_ms = best_ms(repeats, [&] {
    // Each repeat recomputes the whole layer and replaces y, so only the last run's output is
    // written.
    auto result = acc::dense_layer(cpu, acc::MatrixView<const float>(flat_x.data(), rows, in), w, b);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      std::exit(1);
    }
    y = std::move(*result);
  });
  // The output must be rows x out, so the write below reads exactly rows*out floats from y.
  if (y.rows() != rows || y.columns() != out) {
    std::fprintf(stderr, "dense layer returned another shape\n");
    std::exit(1);
  }
  write_all(dir + "/dense_y.f32", y.data(), rows * out);

  const auto cshape = read_all<std::uint64_t>(dir + "/csr_shape.u64");
  const auto indptr = read_all<std::uint32_t>(dir + "/csr_indptr.u32");
  const auto indices = read_all<std::uint32_t>(dir + "/csr_indices.u32");
  const auto weights = read_all<float>(dir + "/csr_weights.f32");
  const auto values = read_all<float>(dir + "/csr_values.f32");
  std::vector<float> diffused;
  const double diffusion_ms = best_ms(repeats, [&] {
    // Only the channel count (cshape[1]) is passed; the node count in cshape[0] is not used here.
    auto result = acc::csr_diffusion(cpu, indptr, indices, weights, cshape[1], values);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      std::exit(1);
    }
    diffused = std::move(*result);
  });
  // Writes however many floats the last diffusion run returned.
  write_all(dir + "/csr_out.f32", diffused.data(), diffused.size());

  std::printf("dense_ms=%.4f\ndiffusion_ms=%.4f\n", dense_ms, diffusion_ms);
  return 0;
}
