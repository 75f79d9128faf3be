// Reads and writes a ~50 MB JSON document of nested records (boosting-model
// shaped: trees of branches and leaves, splits, histories) and reports MB/s
// for each direction, for the text reader, the streamed file reader, the
// value tree parse, and the compact and pretty writers. One core.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/json.hpp"
#include "common/rng.hpp"

namespace bench {

namespace json = ostrel::common::json;

// A split on one numeric threshold. grow fills feature with a value below 100 and threshold with
// next_f64 times 100.
struct AxisSplit {
  std::uint64_t feature = 0;
  double threshold = 0.0;
  bool missing_goes_left = false;
};
// A split on a feature and a list of ids. grow fills in four ids, each below 100000.
struct SetSplit {
  std::uint64_t feature = 0;
  std::vector<std::uint64_t> ids;
  bool missing_goes_left = false;
};
// Wraps the two split kinds so that Split gets its own enum descriptor through json_enum(const
// Split*).
struct Split {
  std::variant<AxisSplit, SetSplit> v;
};
struct Node;
struct Leaf {
  double value = 0.0;
  double sample_weight_sum = 0.0;
  double training_loss = 0.0;
};
struct Branch {
  Split split;
  // The children sit behind unique_ptr because Node is still incomplete at this point. The root
  // owns the whole subtree through these pointers.
  std::unique_ptr<Node> left, right;
  double gain = 0.0;
  double sample_weight_sum = 0.0;
};
struct Node {
  std::variant<Leaf, Branch> v;
};
struct Tree {
  Node root;
};
struct Metric {
  std::uint64_t iteration = 0;
  std::string name;
  double value = 0.0;
};
struct Model {
  std::uint32_t artifact_version = 0;
  double init_prediction = 0.0;
  double learning_rate = 0.0;
  std::uint64_t feature_count = 0;
  // main leaves target_name empty; its field below is marked defaulted.
  std::optional<std::string> target_name;
  std::vector<Metric> training_history;
  std::vector<Tree> trees;
};

using json::field;
// Each descriptor overload is chosen by the pointer type of its tag argument, which is never
// dereferenced. The descriptor is a function-local static, so it is built once on first use and
// the same reference is returned afterwards.
const json::RecordDesc& json_record(const AxisSplit*) {
  static const auto d = json::record<AxisSplit>("AxisSplit", {field(&AxisSplit::feature, "feature").word("usize"),
                                                              field(&AxisSplit::threshold, "threshold"),
                                                              field(&AxisSplit::missing_goes_left, "missing_goes_left")});
  return d;
}
const json::RecordDesc& json_record(const SetSplit*) {
  static const auto d = json::record<SetSplit>("SetSplit", {field(&SetSplit::feature, "feature").word("usize"),
                                                           field(&SetSplit::ids, "ids"),
                                                           field(&SetSplit::missing_goes_left, "missing_goes_left")});
  return d;
}
const json::EnumDesc& json_enum(const Split*) {
  // The variant names are listed in the same order as the alternatives of Split::v: AxisSplit
  // first, then SetSplit.
  static const auto d = json::variant_enum(
      "Split", &Split::v, {json::struct_variant("Axis"), json::struct_variant("SparseSetContainsAny")});
  return d;
}
const json::RecordDesc& json_record(const Leaf*) {
  static const auto d = json::record<Leaf>("Leaf", {field(&Leaf::value, "value"),
                                                    field(&Leaf::sample_weight_sum, "sample_weight_sum"),
                                                    field(&Leaf::training_loss, "training_loss")});
  return d;
}
const json::RecordDesc& json_record(const Branch*) {
  static const auto d = json::record<Branch>(
      "Branch", {field(&Branch::split, "split"), field(&Branch::left, "left"), field(&Branch::right, "right"),
                 field(&Branch::gain, "gain"), field(&Branch::sample_weight_sum, "sample_weight_sum")});
  return d;
}
const json::EnumDesc& json_enum(const Node*) {
  // Leaf and Branch are listed in the order of the alternatives of Node::v.
  static const auto d =
      json::variant_enum("Node", &Node::v, {json::struct_variant("Leaf"), json::struct_variant("Branch")});
  return d;
}
const json::RecordDesc& json_record(const Tree*) {
  static const auto d = json::record<Tree>("Tree", {field(&Tree::root, "root")});
  return d;
}
const json::RecordDesc& json_record(const Metric*) {
  static const auto d = json::record<Metric>(
      "TrainingMetric", {field(&Metric::iteration, "iteration"), field(&Metric::name, "name"), field(&Metric::value, "value")});
  return d;
}
const json::RecordDesc& json_record(const Model*) {
  static const auto d = json::record<Model>(
      "Model", {field(&Model::artifact_version, "artifact_version"), field(&Model::init_prediction, "init_prediction"),
                field(&Model::learning_rate, "learning_rate"), field(&Model::feature_count, "feature_count").word("usize"),
                field(&Model::target_name, "target_name").defaulted(),
                field(&Model::training_history, "training_history").defaulted().skip_if_empty(),
                field(&Model::trees, "trees")});
  return d;
}

// Builds a complete binary tree, since each branch recurses twice with depth-1. Depth 8 yields 255
// branches and 256 leaves.
Node grow(ostrel::common::SplitMix64& rng, int depth) {
  Node n;
  if (depth == 0) {
    n.v = Leaf{rng.next_f64() * 2 - 1, std::floor(rng.next_f64() * 1000), rng.next_f64() * 1e-3};
    return n;
  }
  Branch b;
  // A branch gets a set split when the draw is divisible by 8, about one branch in eight; all
  // other branches get axis splits.
  if (rng.next_u64() % 8 == 0) {
    SetSplit s{rng.next_u64() % 100, {}, rng.next_u64() % 2 == 0};
    for (int i = 0; i < 4; ++i) s.ids.push_back(rng.next_u64() % 100000);
    b.split.v = std::move(s);
  } else {
    b.split.v = AxisSplit{rng.next_u64() % 100, rng.next_f64() * 100, rng.next_u64() % 2 == 0};
  }
  // The left child is grown before the right in separate statements, so the random draws happen in
  // a fixed order and the same seed always gives the same tree.
  b.left = std::make_unique<Node>(grow(rng, depth - 1));
  b.right = std::make_unique<Node>(grow(rng, depth - 1));
  b.gain = rng.next_f64() * 10;
  b.sample_weight_sum = std::floor(rng.next_f64() * 10000);
  n.v = std::move(b);
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench

int main() {
  using namespace bench;
  // A fixed seed keeps the generated document the same on every run.
  ostrel::common::SplitMix64 rng(42);
  Model m;
  m.artifact_version = 1;
  m.init_prediction = 0.5;
  m.learning_rate = 0.1;
  m.feature_count = 100;
  for (int i = 0; i < 1000; ++i) m.training_history.push_back({static_cast<std::uint64_t>(i), "train/rmse", rng.next_f64()});
  std::string text;
  // Each round adds 100 depth-8 trees and reserializes the whole model, until the compact text
  // reaches 50,000,000 bytes. text keeps the last serialization, which is the input for every read
  // benchmark.
  while (text.size() < 50u * 1000 * 1000) {
    for (int i = 0; i < 100; ++i) m.trees.push_back(Tree{grow(rng, 8)});
    text = json::to_text(m);
  }
  // Sizes are in decimal megabytes, so the MB/s figures count 1e6 bytes per MB.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document: %.1f MB compact, %zu trees\n", mb, m.trees.size());

  // Runs the callable three times and returns the shortest wall time in seconds.
  auto best = [](auto&& fn) {
    double b = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      fn();
      b = std::min(b, seconds_since(t0));
    }
    return b;
  };

  std::string out;
  // Reserving up front keeps buffer growth out of the first compact write. clear keeps the
  // capacity, so later repeats also write without reallocating.
  out.reserve(text.size() + 1024);
  double tw = best([&] {
    out.clear();
    json::append_text(out, m);
  });
  std::printf("write compact:        %7.1f MB/s\n", mb / tw);
  std::string pretty;
  // pretty is not reserved, so its first repeat includes buffer growth. Later repeats reuse the
  // capacity, and the minimum comes from those.
  double tp = best([&] {
    pretty.clear();
    json::append_text(pretty, m, json::Layout::Pretty);
  });
  std::printf("write pretty:         %7.1f MB/s (%.1f MB)\n", pretty.size() / 1e6 / tp, pretty.size() / 1e6);

  double tr = best([&] {
    // A failed parse is reported but still timed, so its figure would cover only the work done up
    // to the error.
    auto r = json::from_text<Model>(text);
    if (!r) std::printf("error: %s\n", r.error().display().c_str());
  });
  std::printf("read text reader:     %7.1f MB/s\n", mb / tr);
  double trp = best([&] {
    auto r = json::from_text<Model>(pretty);
    if (!r) std::printf("error: %s\n", r.error().display().c_str());
  });
  std::printf("read pretty text:     %7.1f MB/s\n", pretty.size() / 1e6 / trp);

  char path[] = "/tmp/ostrel_json_bench_XXXXXX";
  // mkstemp replaces XXXXXX with a unique name and opens the file. If it fails, both file
  // benchmarks are skipped.
  int fd = mkstemp(path);
  if (fd >= 0) {
    std::FILE* f = fdopen(fd, "wb");
    double tf = best([&] {
      // Rewinding before each write makes every repeat write from offset zero instead of appending
      // after the previous copy.
      std::rewind(f);
      (void)json::write_file(f, m, json::Layout::Compact);
    });
    // Closing the file flushes the buffered output before the file is reopened by path for
    // reading.
    std::fclose(f);
    std::printf("write file (compact): %7.1f MB/s\n", mb / tf);
    double tfr = best([&] {
      auto r = json::from_file<Model>(path);
      if (!r) std::printf("error: %s\n", r.error().display().c_str());
    });
    // The read rate uses the compact text size as its numerator.
    std::printf("read file reader:     %7.1f MB/s\n", mb / tfr);
    unlink(path);
  }
  double tv = best([&] {
    // Parses into a generic value tree without mapping the result onto Model.
    auto v = json::parse_text(text);
    if (!v) std::printf("error: %s\n", v.error().display().c_str());
  });
  std::printf("parse to value tree:  %7.1f MB/s\n", mb / tv);
  return 0;
}
