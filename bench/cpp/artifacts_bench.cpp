// Model file throughput: a 500-tree, depth-6 regressor (axis splits,
// constant leaves, 50 features) saved and loaded through the three reader
// kinds. Prints MB/s per direction (best of 5).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"

using namespace ostrel::boosting;

namespace {

// Builds a complete tree recursively, so depth 6 gives 64 leaves under 63 branches; splits draw a
// feature in 0..49 and a threshold in [-1, 1).
Node grow(std::mt19937_64& rng, int depth) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if (depth == 0) return Node{LeafNode{u(rng), 100.0 * (1.0 + u(rng)), 0.5 + 0.25 * u(rng)}};
  AxisSplit s{rng() % 50, u(rng), (rng() & 1) != 0};
  return Node{BranchNode{s, Box<Node>(grow(rng, depth - 1)), Box<Node>(grow(rng, depth - 1)), 10.0 + u(rng), 500.0 + u(rng)}};
}

// Fastest of five runs, in seconds.
double best_seconds(const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  // A fixed seed makes every run build the same 500 trees, so sizes and rates stay comparable.
  std::mt19937_64 rng(7);
  Model m;
  m.init_prediction = 0.25;
  m.learning_rate = 0.05;
  m.feature_count = 50;
  m.training_config = TrainingConfigMetadata{};
  for (int t = 0; t < 500; ++t) m.trees.push_back(Tree{grow(rng, 6)});
  const std::string path = (std::filesystem::temp_directory_path() / "ostrel_artifacts_bench.json").string();

  // The first save creates the file whose pretty size, mb, is the numerator for the save, load and
  // weights rates.
  if (!save_model_file(m, path)) return 1;
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  // The compact text is measured separately; both text rates divide by its size, cmb.
  const std::string compact = serialize_model_json(m).value();
  const double cmb = static_cast<double>(compact.size()) / 1e6;

  const double save = best_seconds([&] { (void)save_model_file(m, path); });
  const double load = best_seconds([&] { (void)load_regressor_file(path).value(); });
  const double weights = best_seconds([&] { (void)load_weights_file(path).value(); });
  const double text_write = best_seconds([&] { (void)serialize_model_json(m).value(); });
  const double text_read = best_seconds([&] { (void)load_model_text(compact).value(); });
  std::printf("pretty model file %.1f MB, compact text %.1f MB\n", mb, cmb);
  std::printf("save (pretty, atomic, fsync)   %7.1f MB/s\n", mb / save);
  std::printf("load (streamed file reader)    %7.1f MB/s\n", mb / load);
  std::printf("load (weights: value tree)     %7.1f MB/s\n", mb / weights);
  std::printf("compact text write             %7.1f MB/s\n", cmb / text_write);
  std::printf("compact text read + checks     %7.1f MB/s\n", cmb / text_read);
  // Removes the temporary model file before exiting.
  std::filesystem::remove(path);
  return 0;
}
