// Record declarations of the embedding table and the node2vec encoder.
#include "neural/embedding/records.hpp"

#include <array>

#include "common/json/json.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// Family shared by every record here. Individual fields override its u64 word with `.word("u64")`,
// namely the row id and the config seed.
constexpr json::Family kEmbedding{.u64_word = "usize"};
// Type name used in the shape and length errors of the fallback codec.
constexpr const char* kFallbackType = "adjacently tagged enum ArtifactFallbackKind";
// A name's index is its FallbackStrategy value, both when matching and when writing, so this order
// must follow the enum's.
constexpr std::array<std::string_view, 3> kStrategyNames{"zero_vector", "global_mean_vector", "parent_cell"};

// Helper record, used only to decode a parent_cell params object; its one field is then copied
// into ArtifactFallbackKind.
struct ParentCellParams {
  std::uint8_t parent_resolution = 0;
};

const json::RecordDesc& json_record(const ParentCellParams*) {
  using R = ParentCellParams;
  static const auto d = json::record<R>("ParentCellParams", {json::field(&R::parent_resolution, "parent_resolution")});
  return d;
}

// Shared by the stream and the Value decoders so both report an unknown name with the same text.
std::string unknown_strategy(std::string_view name) {
  return "unknown variant `" + std::string(name) +
         "`, expected one of `zero_vector`, `global_mean_vector`, `parent_cell`";
}

// Linear search over the three names; the matching position is cast straight to the enum.
std::optional<FallbackStrategy> match_strategy(std::string_view name) {
  for (std::size_t i = 0; i < kStrategyNames.size(); ++i)
    if (kStrategyNames[i] == name) return static_cast<FallbackStrategy>(i);
  return std::nullopt;
}

// Value-tree counterpart of read_fallback_strategy_name: a non-string gives a type error and an
// unrecognised string gives the unknown-variant error.
FallbackStrategy strategy_from_value(const json::Value& v) {
  if (!v.is_string()) json::throw_bare("invalid type: " + v.unexpected() + ", expected variant identifier");
  auto s = match_strategy(v.as_string());
  if (!s) json::throw_bare(unknown_strategy(v.as_string()));
  return *s;
}

// The params of a strategy: null (or absent) for the two without any, an
// object with "parent_resolution" for parent_cell.
void params_from_value(const json::Value& v, ArtifactFallbackKind& out) {
  // Strategies without params accept only null here. Whether params may be absent is decided by
  // the callers.
  if (out.strategy != FallbackStrategy::ParentCell) {
    if (!v.is_null()) json::throw_bare("invalid type: " + v.unexpected() + ", expected unit");
    return;
  }
  // Decoded through ParentCellParams' own record ops, so errors about its fields come from that
  // record's rules.
  if (!v.is_object()) json::throw_bare("invalid type: " + v.unexpected() + ", expected struct ParentCellParams");
  ParentCellParams p;
  json::ops<ParentCellParams>().from_value(v, &p, nullptr);
  out.parent_resolution = p.parent_resolution;
}

// Streaming counterpart of params_from_value; a negative peek means end of input. For unit
// strategies it consumes the 'n', then requires the rest of the literal null.
void read_params(json::Reader& r, ArtifactFallbackKind& out) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing a value");
  if (out.strategy != FallbackStrategy::ParentCell) {
    if (c != 'n') r.invalid_type("unit");
    r.advance();
    r.expect_ident("ull");
    return;
  }
  if (c != '{') r.invalid_type("struct ParentCellParams");
  ParentCellParams p;
  json::ops<ParentCellParams>().read(r, &p, nullptr);
  out.parent_resolution = p.parent_resolution;
}

// Accepts either an object with "strategy" and "params" keys in any order, or a two-element array
// [strategy, params]. `out` is reset first so a reused target keeps no old parent_resolution.
void read_fallback(json::Reader& r, ArtifactFallbackKind& out) {
  out = ArtifactFallbackKind{};
  const int c = r.peek_ws();
  if (c == '{') {
    r.enter();
    r.advance();
    bool first = true;
    std::string_view key;
    bool have_strategy = false;
    bool have_params = false;
    // Holds a params value that arrives before "strategy", because how to decode it depends on the
    // strategy.
    std::optional<json::Value> held;
    while (r.map_next(first, key)) {
      if (key == "strategy") {
        // A repeated key is an error, not a silent overwrite.
        if (have_strategy) r.fail("duplicate field `strategy`");
        r.object_colon();
        out.strategy = read_fallback_strategy_name(r);
        have_strategy = true;
      } else if (key == "params") {
        if (have_params) r.fail("duplicate field `params`");
        have_params = true;
        r.object_colon();
        // Params met before the strategy wait until it is known.
        if (have_strategy) {
          read_params(r, out);
        } else {
          held = r.read_held();
        }
      } else {
        // Unknown keys are skipped without being checked.
        r.object_colon();
        r.skip_value();
      }
    }
    r.map_end();
    if (!have_strategy) r.fail("missing field `strategy`");
    // Held params are decoded through the Value path, whose errors may carry no position. Those
    // are re-reported through r.fail, like the other errors here; positioned ones propagate
    // unchanged.
    if (held) {
      try {
        params_from_value(*held, out);
      } catch (json::ReadFailure& f) {
        if (!f.error.has_position) r.fail(std::move(f.error.message));
        throw;
      }
    }
    // Params are required only for parent_cell; the other strategies may omit the key.
    if (out.strategy == FallbackStrategy::ParentCell && !have_params) r.fail("missing field `params`");
    r.leave();
  } else if (c == '[') {
    r.enter();
    r.advance();
    bool first = true;
    if (!r.seq_next(first)) {
      r.advance();
      r.fail(std::string("invalid length 0, expected ") + kFallbackType);
    }
    out.strategy = read_fallback_strategy_name(r);
    if (!r.seq_next(first)) {
      r.advance();
      r.fail(std::string("invalid length 1, expected ") + kFallbackType);
    }
    read_params(r, out);
    r.seq_end();
    r.leave();
  } else if (c < 0) {
    // End of input and a wrong leading character are reported separately.
    r.fail_peek("EOF while parsing a value");
  } else {
    r.invalid_type(kFallbackType);
  }
}

// Value-tree twin of read_fallback with the same rules: the strategy is looked at only after all
// keys are scanned, so key order does not matter, and other keys are ignored. Arrays shorter than
// 2 give the enum-type message, and longer ones give the "2 elements" message; for example
// ["zero_vector"] gives "invalid length 1, expected adjacently tagged enum ArtifactFallbackKind".
void fallback_from_value(const json::Value& v, ArtifactFallbackKind& out) {
  out = ArtifactFallbackKind{};
  if (v.is_object()) {
    const json::Value* strategy = nullptr;
    const json::Value* params = nullptr;
    for (const auto& [k, m] : v.as_object()) {
      if (k == "strategy") {
        if (strategy != nullptr) json::throw_bare("duplicate field `strategy`");
        strategy = &m;
      } else if (k == "params") {
        if (params != nullptr) json::throw_bare("duplicate field `params`");
        params = &m;
      }
    }
    if (strategy == nullptr) json::throw_bare("missing field `strategy`");
    out.strategy = strategy_from_value(*strategy);
    if (params != nullptr) {
      params_from_value(*params, out);
    } else if (out.strategy == FallbackStrategy::ParentCell) {
      json::throw_bare("missing field `params`");
    }
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 2)
      json::throw_bare("invalid length " + std::to_string(a.size()) + ", expected " + kFallbackType);
    if (a.size() > 2) json::throw_bare("invalid length " + std::to_string(a.size()) + ", expected 2 elements in sequence");
    out.strategy = strategy_from_value(a[0]);
    params_from_value(a[1], out);
  } else {
    json::throw_bare("invalid type: " + v.unexpected() + ", expected " + kFallbackType);
  }
}

// Always writes the object form. "params" appears only for parent_cell, which the readers accept
// because params are optional for the other strategies.
void write_fallback(json::Writer& w, const ArtifactFallbackKind& f) {
  w.begin_object();
  w.key("strategy");
  w.string(kStrategyNames[static_cast<std::size_t>(f.strategy)]);
  if (f.strategy == FallbackStrategy::ParentCell) {
    w.key("params");
    w.begin_object();
    w.key("parent_resolution");
    w.u64(f.parent_resolution);
    w.end_object();
  }
  w.end_object();
}

// Value-tree twin of write_fallback; an unsorted object keeps "strategy" before "params", as the
// stream writer does.
json::Value fallback_to_value(const ArtifactFallbackKind& f) {
  std::vector<json::Value::Member> m;
  m.emplace_back("strategy", json::Value::string(std::string(kStrategyNames[static_cast<std::size_t>(f.strategy)])));
  if (f.strategy == FallbackStrategy::ParentCell) {
    std::vector<json::Value::Member> p;
    p.emplace_back("parent_resolution", json::Value::pos_int(f.parent_resolution));
    m.emplace_back("params", json::Value::object_unsorted(std::move(p)));
  }
  return json::Value::object_unsorted(std::move(m));
}

}  // namespace

// Requires a JSON string naming one of the three strategies; anything else fails at the reader's
// position.
FallbackStrategy read_fallback_strategy_name(json::Reader& r) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing a value");
  if (c != '"') r.invalid_type("variant identifier");
  const std::string_view name = r.read_string();
  auto s = match_strategy(name);
  if (!s) r.fail(unknown_strategy(name));
  return *s;
}

// One variant only, so any id_type other than "u64" is refused.
const json::EnumDesc& json_enum(const EmbeddingIdType*) {
  static const auto d = json::unit_enum<EmbeddingIdType>("EmbeddingIdType", {{EmbeddingIdType::U64, "u64"}});
  return d;
}

// Binds the four hand-written functions in this order: stream read, Value read, stream write,
// Value write.
const json::TypeOps& json_codec(const ArtifactFallbackKind*) {
  return json::codec_ops<ArtifactFallbackKind, &read_fallback, &fallback_from_value, &write_fallback,
                         &fallback_to_value>();
}

const json::RecordDesc& json_record(const EmbeddingTableMetadata*) {
  using R = EmbeddingTableMetadata;
  // "fallback" is defaulted, so metadata without that key reads as a default-constructed
  // ArtifactFallbackKind.
  static const auto d = json::record<R>("EmbeddingTableMetadata",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::dim, "dim"),
                                            json::field(&R::id_type, "id_type"),
                                            json::field(&R::row_count, "row_count"),
                                            json::field(&R::checksum, "checksum"),
                                            json::field(&R::fallback, "fallback").defaulted(),
                                        },
                                        kEmbedding);
  return d;
}

const json::RecordDesc& json_record(const EmbeddingRow*) {
  using R = EmbeddingRow;
  static const auto d = json::record<R>("EmbeddingRow",
                                        {
                                            json::field(&R::id, "id").word("u64"),
                                            json::field(&R::values, "values"),
                                        },
                                        kEmbedding);
  return d;
}

const json::RecordDesc& json_record(const EmbeddingTableArtifact*) {
  using R = EmbeddingTableArtifact;
  static const auto d = json::record<R>("EmbeddingTableArtifact",
                                        {
                                            json::field(&R::metadata, "metadata"),
                                            json::field(&R::rows, "rows"),
                                        },
                                        kEmbedding);
  return d;
}

const json::RecordDesc& json_record(const Node2VecConfig*) {
  using R = Node2VecConfig;
  // Fields are listed in struct declaration order, which the header fixes as the JSON key order.
  static const auto d = json::record<R>("Node2VecConfig",
                                        {
                                            json::field(&R::dim, "dim"),
                                            json::field(&R::walk_length, "walk_length"),
                                            json::field(&R::walks_per_node, "walks_per_node"),
                                            json::field(&R::window_size, "window_size"),
                                            json::field(&R::epochs, "epochs"),
                                            json::field(&R::learning_rate, "learning_rate"),
                                            json::field(&R::min_learning_rate, "min_learning_rate"),
                                            json::field(&R::negative_samples, "negative_samples"),
                                            json::field(&R::p, "p"),
                                            json::field(&R::q, "q"),
                                            json::field(&R::seed, "seed").word("u64"),
                                            json::field(&R::l2_regularization, "l2_regularization"),
                                            json::field(&R::normalize, "normalize"),
                                        },
                                        kEmbedding);
  return d;
}

const json::RecordDesc& json_record(const Node2VecEncoderArtifact*) {
  using R = Node2VecEncoderArtifact;
  // "backend" is defaulted and skipped when empty: an absent key reads as none, and none is not
  // written.
  static const auto d = json::record<R>("Node2VecEncoderArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::node_count, "node_count"),
                                            json::field(&R::output_dim, "output_dim"),
                                            json::field(&R::config, "config"),
                                            json::field(&R::embeddings, "embeddings"),
                                            json::field(&R::loss_curve, "loss_curve"),
                                            json::field(&R::backend, "backend").defaulted().skip_if_none(),
                                        },
                                        kEmbedding);
  return d;
}

}  // namespace ostrel::neural

// The single instantiation matching the extern declarations in records.hpp.
OSTREL_JSON_INSTANTIATE(ostrel::neural::EmbeddingTableArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::Node2VecEncoderArtifact);
