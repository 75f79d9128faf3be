// Test-only records that exercise every declaration rule of the JSON engine:
// a small boosting-model-like family (records, optional and defaulted
// members, lists, unit and data enumerations, recursion) plus one record of
// the remaining member kinds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/json.hpp"

namespace jt {

namespace json = ostrel::common::json;

// Described as ModelMetadata. description is optional, and a none value is left out of written
// text.
struct Metadata {
  std::string library_name;
  std::string library_version;
  std::optional<std::string> description;
};
const json::RecordDesc& json_record(const Metadata*);

struct Metric {
  std::uint64_t iteration = 0;
  std::string name;
  double value = 0.0;
};
const json::RecordDesc& json_record(const Metric*);

enum class Transform { Identity, Expm1 };
const json::EnumDesc& json_enum(const Transform*);

enum class Kernel { Linear, Gaussian };
const json::EnumDesc& json_enum(const Kernel*);

struct Numeric {};
struct Categorical {};
struct Periodic {
  std::uint32_t period = 0;
};
const json::RecordDesc& json_record(const Periodic*);
using FeatureKind = std::variant<Numeric, Categorical, Periodic>;
const json::EnumDesc& json_enum(const FeatureKind*);

struct Schema {
  std::vector<std::string> names;
  std::vector<FeatureKind> kinds;
};
const json::RecordDesc& json_record(const Schema*);

// Declared ahead because FuzzySplit owns a Split through std::unique_ptr, which makes splits
// recursive.
struct Split;
struct AxisSplit {
  std::uint64_t feature = 0;
  double threshold = 0.0;
  bool missing_goes_left = false;
};
const json::RecordDesc& json_record(const AxisSplit*);
struct SetSplit {
  std::uint64_t feature = 0;
  std::vector<std::uint64_t> ids;
  bool missing_goes_left = false;
};
const json::RecordDesc& json_record(const SetSplit*);
struct FuzzySplit {
  // The owned inner split, written nested as its own variant object inside the Fuzzy object.
  std::unique_ptr<Split> base;
  double bandwidth = 0.0;
  Kernel kernel = Kernel::Linear;
};
const json::RecordDesc& json_record(const FuzzySplit*);
// The variant sits inside a named struct so that the type can be declared ahead; a using alias
// such as FeatureKind cannot be.
struct Split {
  std::variant<AxisSplit, SetSplit, FuzzySplit> v;
};
const json::EnumDesc& json_enum(const Split*);

struct Node;
struct Leaf {
  double value = 0.0;
  double sample_weight_sum = 0.0;
  double training_loss = 0.0;
};
const json::RecordDesc& json_record(const Leaf*);
struct Branch {
  Split split;
  // Owned children make Branch move-only, so it has to be moved into a Node rather than copied.
  std::unique_ptr<Node> left;
  std::unique_ptr<Node> right;
  double gain = 0.0;
  double sample_weight_sum = 0.0;
};
const json::RecordDesc& json_record(const Branch*);
// Wraps its variant for the same reason as Split, since Branch holds its children as
// std::unique_ptr<Node>.
struct Node {
  std::variant<Leaf, Branch> v;
};
const json::EnumDesc& json_enum(const Node*);

struct Tree {
  Node root;
};
const json::RecordDesc& json_record(const Tree*);

struct Model {
  std::uint32_t artifact_version = 0;
  std::optional<Metadata> metadata;
  double init_prediction = 0.0;
  double learning_rate = 0.0;
  std::uint64_t feature_count = 0;
  std::optional<Schema> feature_schema;
  // Defaulted but with no skip rule, so a none value is written as null.
  std::optional<std::string> target_name;
  // Left out of written text when empty.
  std::vector<Metric> training_history;
  Transform prediction_transform = Transform::Identity;
  std::vector<Tree> trees;
};
const json::RecordDesc& json_record(const Model*);

// Loss-like payloads: a defaulted-only record and a required one.
struct LogLoss {
  // The description passes 1.0 to defaulted(), not this initializer's 0.0.
  double offset = 0.0;
};
const json::RecordDesc& json_record(const LogLoss*);
struct HuberLoss {
  double delta = 0.0;
};
const json::RecordDesc& json_record(const HuberLoss*);
struct L2 {};
using Loss = std::variant<L2, LogLoss, HuberLoss>;  // LogLoss and HuberLoss wrap a record
const json::EnumDesc& json_enum(const Loss*);

// Backend names with an alias ("hip" selects Rocm).
enum class Backend { Cpu, Rocm, Metal };
const json::EnumDesc& json_enum(const Backend*);

// The remaining member kinds.
struct Kinds {
  // Together with the members below, covers small signed and unsigned integers, a float, a fixed
  // array, a pair, a string map, an optional record, a variant, an enumeration, std::vector<bool>
  // and a raw json::Value.
  std::vector<std::int8_t> constraints;
  float scale = 0.0f;
  std::array<double, 3> triple{};
  std::pair<std::uint64_t, std::uint64_t> pair{};
  std::map<std::string, double> covariates;
  std::optional<HuberLoss> huber;
  std::int64_t offset = 0;
  std::uint8_t small = 0;
  std::vector<bool> flags;
  // Default-constructs to its first alternative, L2, which is written as the bare string "L2".
  Loss loss;
  Backend backend = Backend::Cpu;
  // Holds any JSON value, and its description marks it defaulted.
  json::Value extra;
};
const json::RecordDesc& json_record(const Kinds*);

}  // namespace jt
