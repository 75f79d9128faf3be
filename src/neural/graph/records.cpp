// JSON forms of the GraphSAGE-family encoder artifact.
//
// The "model" member is tagged by a "kind" that may stand anywhere among
// the body's members: the codec holds every other member as a value tree
// (document order, repeats kept), then reads the body the tag names from it.
// Errors found in the held body have no position of their own and are
// reported just past the "model" value.
//
// Reals read from a held number are narrowed to f32 (a value beyond the
// f32 range becomes an infinity, which the encoder checks then refuse);
// counts are "usize", the seed "u64". A held array longer than its record
// is refused with "invalid length L, expected N elements in sequence".
#include "neural/graph/records.hpp"

#include <limits>

#include "common/json/json.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// Shared by every record here: unsigned 64-bit members are named "usize" in type messages unless a
// field sets its own word, as seed does with "u64".
constexpr json::Family kSage{.u64_word = "usize"};

// Narrows any JSON number to float, so integer text such as 3 reads as 3.0f and large integers
// lose precision. Any other kind throws with no position, which leaves the placement to the
// caller.
float held_f32(const json::Value& v) {
  switch (v.kind()) {
    case json::ValueKind::PosInt: return static_cast<float>(v.as_u64());
    case json::ValueKind::NegInt: return static_cast<float>(v.as_i64());
    case json::ValueKind::Float: return static_cast<float>(v.as_f64());
    default: json::throw_bare("invalid type: " + v.unexpected() + ", expected f32");
  }
}

// Throws with "expected a sequence" when v is not an array.
const json::Value& held_array(const json::Value& v) { return json::expect_array(v, "a sequence"); }

// Reads a value held from the text, reporting errors at the reader.
template <class T, void (*FromValue)(const json::Value&, T&)>
void read_via_held(json::Reader& r, T& out) {
  const json::Value held = r.read_held();
  try {
    FromValue(held, out);
  } catch (json::ReadFailure& f) {
    if (!f.error.has_position) r.fail(std::move(f.error.message));
    throw;
  }
}

// ---- reals ----
void real_from_value(const json::Value& v, float& x) { x = held_f32(v); }
void real_write(json::Writer& w, const float& x) { w.f32(x); }
json::Value real_to_value(const float& x) { return json::Value::number(x); }

// x is cleared first, so when an element fails it holds the elements read so far, not its earlier
// contents.
void reals_from_value(const json::Value& v, std::vector<float>& x) {
  const auto& a = held_array(v).as_array();
  x.clear();
  x.reserve(a.size());
  for (const auto& e : a) x.push_back(held_f32(e));
}
// Each float is written in the writer's f32 form, matching the narrowing done on reading.
void reals_write(json::Writer& w, const std::vector<float>& x) {
  w.begin_array();
  for (float f : x) w.f32(f);
  w.end_array();
}
json::Value reals_to_value(const std::vector<float>& x) { return json::Value::array_of(x, [](float f) { return json::Value::number(f); }); }

// The outer size is fixed before any inner read, and each inner array is then filled by
// reals_from_value.
void matrices_from_value(const json::Value& v, std::vector<std::vector<float>>& x) {
  const auto& a = held_array(v).as_array();
  x.clear();
  x.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) reals_from_value(a[i], x[i]);
}
void matrices_write(json::Writer& w, const std::vector<std::vector<float>>& x) {
  w.begin_array();
  for (const auto& m : x) reals_write(w, m);
  w.end_array();
}
json::Value matrices_to_value(const std::vector<std::vector<float>>& x) { return json::Value::array_of(x, &reals_to_value); }

// Each ops bundle pairs a text reader, a tree reader, a text writer and a tree builder. The text
// reader routes through the held tree, so both read paths narrow numbers in the same way.
const json::TypeOps& real_ops() {
  return json::codec_ops<float, &read_via_held<float, &real_from_value>, &real_from_value, &real_write,
                         &real_to_value>();
}
const json::TypeOps& reals_ops() {
  return json::codec_ops<std::vector<float>, &read_via_held<std::vector<float>, &reals_from_value>,
                         &reals_from_value, &reals_write, &reals_to_value>();
}
const json::TypeOps& matrices_ops() {
  return json::codec_ops<std::vector<std::vector<float>>,
                         &read_via_held<std::vector<std::vector<float>>, &matrices_from_value>, &matrices_from_value,
                         &matrices_write, &matrices_to_value>();
}

// Marks a record whose surplus is reported with the member-count message; every record in this
// file takes it except the top-level artifact.
json::RecordDesc counted(json::RecordDesc d) {
  d.surplus_counts_members = true;
  return d;
}

// The backend selection as these records read it: required members, the
// counted surplus message; absent from a configuration it is the automatic
// selection of the reading process.
const json::RecordDesc& backend_record() {
  using R = accelerator::BackendSelection;
  // Built once on first call and reused afterwards; initialising a function-local static is
  // thread-safe in C++.
  static const auto d = counted(json::record<R>("BackendSelection", {
                                                                        json::field(&R::requested, "requested"),
                                                                        json::field(&R::selected, "selected"),
                                                                        json::field(&R::available, "available"),
                                                                    }));
  return d;
}
void backend_read(json::Reader& r, accelerator::BackendSelection& x) { json::read_record(r, backend_record(), &x); }
void backend_from_value(const json::Value& v, accelerator::BackendSelection& x) {
  json::record_from_value(v, backend_record(), &x);
}
void backend_write(json::Writer& w, const accelerator::BackendSelection& x) {
  json::write_record(w, backend_record(), &x);
}
json::Value backend_to_value(const accelerator::BackendSelection& x) { return json::record_to_value(backend_record(), &x); }

// Reuses the backend codec under the key "backend" for any record R. The default is a function
// rather than a stored value, so a missing member takes auto_backend_selection when the record is
// read, not when the descriptor was built.
template <class R>
json::FieldDesc backend_field(accelerator::BackendSelection R::*member) {
  json::FieldDesc f = json::field(member, "backend")
                          .via(json::codec_ops<accelerator::BackendSelection, &backend_read, &backend_from_value,
                                               &backend_write, &backend_to_value>());
  f.has_default = true;
  f.set_default = [](void* dst, const json::FieldDesc&) {
    *static_cast<accelerator::BackendSelection*>(dst) = accelerator::auto_backend_selection();
  };
  return f;
}

// ---- the tagged body ----
constexpr std::string_view kKinds[] = {"homogeneous", "hetero", "hin_sage"};

// Reads the tag straight from the text, so its errors carry the tag's own position: end of input,
// a non-string, or a name that exactly matches none of kKinds.
std::size_t read_kind(json::Reader& r) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing a value");
  if (c != '"') r.invalid_type("variant identifier");
  const std::string_view name = r.read_string();
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (name == kKinds[i]) return i;
  r.fail("unknown variant `" + std::string(name) + "`, expected one of `homogeneous`, `hetero`, `hin_sage`");
}

// Tree counterpart of read_kind, with the same messages but no position.
std::size_t kind_of_value(const json::Value& v) {
  if (!v.is_string()) json::throw_bare("invalid type: " + v.unexpected() + ", expected variant identifier");
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (v.as_string() == kKinds[i]) return i;
  json::throw_bare("unknown variant `" + v.as_string() + "`, expected one of `homogeneous`, `hetero`, `hin_sage`");
}

// kind comes only from read_kind or kind_of_value, which both return 0 to 2, so the default branch
// handles 2. The alternative is emplaced before its record is read, so on failure out holds a
// partly filled body of that kind.
void body_from_value(std::size_t kind, const json::Value& held, GraphSageModelArtifact& out) {
  switch (kind) {
    case 0: json::record_from_value(held, json_record(static_cast<const HomogeneousGraphSageEncoderArtifact*>(nullptr)),
                                    &out.body.emplace<0>()); break;
    case 1: json::record_from_value(held, json_record(static_cast<const HeteroGraphSageEncoderArtifact*>(nullptr)),
                                    &out.body.emplace<1>()); break;
    default: json::record_from_value(held, json_record(static_cast<const HinSageEncoderArtifact*>(nullptr)),
                                     &out.body.emplace<2>());
  }
}

// Accepts the body as an object or as an array. In an object, "kind" is read in place wherever it
// stands and every other member is held with its name, so {"input_dim": 4, "kind": "homogeneous",
// ...} is read. In an array, the first element is the tag and the remaining elements become the
// held body.
void model_read(json::Reader& r, GraphSageModelArtifact& out) {
  const int c = r.peek_ws();
  std::size_t kind = 0;
  json::Value held;
  if (c == '{') {
    r.enter();
    r.advance();
    bool first = true;
    bool tagged = false;
    std::string_view key;
    std::vector<json::Value::Member> members;
    while (r.map_next(first, key)) {
      if (key == "kind") {
        // A second "kind" fails as soon as its key is seen, before its value is read.
        if (tagged) r.fail("duplicate field `kind`");
        r.object_colon();
        kind = read_kind(r);
        tagged = true;
      } else {
        std::string name(key);
        r.object_colon();
        members.emplace_back(std::move(name), r.read_held());
      }
    }
    r.map_end();
    // Checked only after the closing brace, since the tag may be the last member.
    if (!tagged) r.fail("missing field `kind`");
    r.leave();
    held = json::Value::object_unsorted(std::move(members));
  } else if (c == '[') {
    r.enter();
    r.advance();
    bool first = true;
    // An empty array has no tag; the reader advances once more before failing, which moves the
    // position the error reports.
    if (!r.seq_next(first)) {
      r.advance();
      r.fail("missing field `kind`");
    }
    kind = read_kind(r);
    std::vector<json::Value> items;
    while (r.seq_next(first)) items.push_back(r.read_held());
    r.seq_end();
    r.leave();
    held = json::Value::array(std::move(items));
  } else if (c < 0) {
    r.fail_peek("EOF while parsing a value");
  } else {
    r.invalid_type("internally tagged enum GraphSageModelArtifact");
  }
  try {
    body_from_value(kind, held, out);
  } catch (json::ReadFailure& f) {
    if (!f.error.has_position) r.fail(std::move(f.error.message));
    throw;
  }
}

// Tree form of model_read with the same rules, except that its errors are bare and carry no
// position.
void model_from_value(const json::Value& v, GraphSageModelArtifact& out) {
  if (v.is_object()) {
    std::optional<std::size_t> kind;
    std::vector<json::Value::Member> members;
    for (const auto& [name, value] : v.as_object()) {
      if (name == "kind") {
        if (kind) json::throw_bare("duplicate field `kind`");
        kind = kind_of_value(value);
      } else {
        // Members are copied in their original order, so the held body keeps every member except
        // the tag.
        members.emplace_back(name, value);
      }
    }
    if (!kind) json::throw_bare("missing field `kind`");
    body_from_value(*kind, json::Value::object_unsorted(std::move(members)), out);
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) json::throw_bare("missing field `kind`");
    const std::size_t kind = kind_of_value(a[0]);
    // The body array is a copy of everything after the tag; ["hetero"] gives an empty body array.
    body_from_value(kind, json::Value::array(std::vector<json::Value>(a.begin() + 1, a.end())), out);
  } else {
    json::throw_bare("invalid type: " + v.unexpected() + ", expected internally tagged enum GraphSageModelArtifact");
  }
}

// The same index-to-record mapping as body_from_value, used on the writing side.
const json::RecordDesc& body_record(std::size_t kind) {
  switch (kind) {
    case 0: return json_record(static_cast<const HomogeneousGraphSageEncoderArtifact*>(nullptr));
    case 1: return json_record(static_cast<const HeteroGraphSageEncoderArtifact*>(nullptr));
    default: return json_record(static_cast<const HinSageEncoderArtifact*>(nullptr));
  }
}

// Address of whichever alternative is active, so the field offsets of the matching record can be
// applied to it.
const void* body_ptr(const GraphSageModelArtifact& m) {
  return std::visit([](const auto& b) -> const void* { return &b; }, m.body);
}

// Writes "kind" first, then every field of the active body's record in record order, each through
// its own ops at the base plus that field's offset; no field is skipped.
void model_write(json::Writer& w, const GraphSageModelArtifact& m) {
  const json::RecordDesc& d = body_record(m.body.index());
  const auto* base = static_cast<const unsigned char*>(body_ptr(m));
  w.begin_object();
  w.key("kind");
  w.string(kKinds[m.body.index()]);
  for (const json::FieldDesc& f : d.fields) {
    w.key(f.key);
    f.ops->write(w, base + f.offset);
  }
  w.end_object();
}

json::Value model_to_value(const GraphSageModelArtifact& m) {
  // The body's members are moved out of the built object and "kind" is appended after them, unlike
  // model_write, which puts it first.
  json::Value v = json::record_to_value(body_record(m.body.index()), body_ptr(m));
  auto members = std::move(v.as_object());
  members.emplace_back("kind", json::Value::string(std::string(kKinds[m.body.index()])));
  return json::Value::object(std::move(members));
}

// ---- edge type triples ----
void triple_from_value(const json::Value& v, EdgeTypeTriple& t) {
  if (!v.is_array()) json::throw_bare("invalid type: " + v.unexpected() + ", expected a tuple of size 3");
  const auto& a = v.as_array();
  std::uint64_t* slots[] = {&t.source_type, &t.relation, &t.target_type};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= a.size()) json::throw_bare("invalid length " + std::to_string(a.size()) + ", expected a tuple of size 3");
    *slots[i] = json::unsigned_from_value(a[i], std::numeric_limits<std::uint64_t>::max(), "usize");
  }
  if (a.size() > 3) json::throw_bare("invalid length " + std::to_string(a.size()) + ", expected 3 elements in sequence");
}
// Writes in the same source, relation, target order that the reader expects.
void triple_write(json::Writer& w, const EdgeTypeTriple& t) {
  w.begin_array();
  w.u64(t.source_type);
  w.u64(t.relation);
  w.u64(t.target_type);
  w.end_array();
}
json::Value triple_to_value(const EdgeTypeTriple& t) {
  return json::Value::array({json::Value::pos_int(t.source_type), json::Value::pos_int(t.relation),
                             json::Value::pos_int(t.target_type)});
}

}  // namespace

// The text reader goes through the held tree, so an unplaced error inside a triple is reported
// just past the triple.
const json::TypeOps& json_codec(const EdgeTypeTriple*) {
  return json::codec_ops<EdgeTypeTriple, &read_via_held<EdgeTypeTriple, &triple_from_value>, &triple_from_value,
                         &triple_write, &triple_to_value>();
}

// Unlike the other codecs, the text reader here is model_read itself, which reads the tag from the
// text so that tag errors keep their own position.
const json::TypeOps& json_codec(const GraphSageModelArtifact*) {
  return json::codec_ops<GraphSageModelArtifact, &model_read, &model_from_value, &model_write, &model_to_value>();
}

// Learning rate and L2 go through real_ops, so integer text is accepted and narrowed to float, and
// seed names itself "u64" in messages instead of "usize". add_self_loop appears here but not in
// the two configuration records below.
const json::RecordDesc& json_record(const GraphSageConfig*) {
  using R = GraphSageConfig;
  static const auto d = counted(json::record<R>("GraphSageConfig",
                                                {
                                                    json::field(&R::hidden_dims, "hidden_dims"),
                                                    json::field(&R::epochs, "epochs"),
                                                    json::field(&R::learning_rate, "learning_rate").via(real_ops()),
                                                    json::field(&R::negative_samples, "negative_samples"),
                                                    json::field(&R::seed, "seed").word("u64"),
                                                    json::field(&R::add_self_loop, "add_self_loop"),
                                                    json::field(&R::l2_regularization, "l2_regularization")
                                                        .via(real_ops()),
                                                    backend_field(&R::backend),
                                                },
                                                kSage));
  return d;
}

// The same members as GraphSageConfig, without add_self_loop.
const json::RecordDesc& json_record(const HeteroGraphSageConfig*) {
  using R = HeteroGraphSageConfig;
  static const auto d = counted(json::record<R>("HeteroGraphSageConfig",
                                                {
                                                    json::field(&R::hidden_dims, "hidden_dims"),
                                                    json::field(&R::epochs, "epochs"),
                                                    json::field(&R::learning_rate, "learning_rate").via(real_ops()),
                                                    json::field(&R::negative_samples, "negative_samples"),
                                                    json::field(&R::seed, "seed").word("u64"),
                                                    json::field(&R::l2_regularization, "l2_regularization")
                                                        .via(real_ops()),
                                                    backend_field(&R::backend),
                                                },
                                                kSage));
  return d;
}

// The HeteroGraphSageConfig members plus neighbor_samples, placed before backend.
const json::RecordDesc& json_record(const HinSageConfig*) {
  using R = HinSageConfig;
  static const auto d = counted(json::record<R>("HinSageConfig",
                                                {
                                                    json::field(&R::hidden_dims, "hidden_dims"),
                                                    json::field(&R::epochs, "epochs"),
                                                    json::field(&R::learning_rate, "learning_rate").via(real_ops()),
                                                    json::field(&R::negative_samples, "negative_samples"),
                                                    json::field(&R::seed, "seed").word("u64"),
                                                    json::field(&R::l2_regularization, "l2_regularization")
                                                        .via(real_ops()),
                                                    json::field(&R::neighbor_samples, "neighbor_samples"),
                                                    backend_field(&R::backend),
                                                },
                                                kSage));
  return d;
}

// The weights and bias are flat float arrays read through reals_ops, with in_dim and out_dim as
// separate members.
const json::RecordDesc& json_record(const GraphSageLayer*) {
  using R = GraphSageLayer;
  static const auto d = counted(json::record<R>("GraphSageLayer",
                                                {
                                                    json::field(&R::in_dim, "in_dim"),
                                                    json::field(&R::out_dim, "out_dim"),
                                                    json::field(&R::self_weight, "self_weight").via(reals_ops()),
                                                    json::field(&R::neigh_weight, "neigh_weight").via(reals_ops()),
                                                    json::field(&R::bias, "bias").via(reals_ops()),
                                                },
                                                kSage));
  return d;
}

// Relation weights are one flat array per relation, read as a nested sequence through
// matrices_ops.
const json::RecordDesc& json_record(const HeteroGraphSageLayer*) {
  using R = HeteroGraphSageLayer;
  static const auto d = counted(json::record<R>(
      "HeteroGraphSageLayer",
      {
          json::field(&R::in_dim, "in_dim"),
          json::field(&R::out_dim, "out_dim"),
          json::field(&R::self_weight, "self_weight").via(reals_ops()),
          json::field(&R::relation_weights, "relation_weights").via(matrices_ops()),
          json::field(&R::bias, "bias").via(reals_ops()),
      },
      kSage));
  return d;
}

// This member order is the order in which model_write emits the body after "kind".
const json::RecordDesc& json_record(const HomogeneousGraphSageEncoderArtifact*) {
  using R = HomogeneousGraphSageEncoderArtifact;
  static const auto d = counted(json::record<R>("HomogeneousGraphSageEncoderArtifact",
                                                {
                                                    json::field(&R::input_dim, "input_dim"),
                                                    json::field(&R::output_dim, "output_dim"),
                                                    json::field(&R::config, "config"),
                                                    json::field(&R::layers, "layers"),
                                                    json::field(&R::loss_curve, "loss_curve").via(reals_ops()),
                                                },
                                                kSage));
  return d;
}

const json::RecordDesc& json_record(const HeteroGraphSageEncoderArtifact*) {
  using R = HeteroGraphSageEncoderArtifact;
  static const auto d = counted(json::record<R>("HeteroGraphSageEncoderArtifact",
                                                {
                                                    json::field(&R::input_dim, "input_dim"),
                                                    json::field(&R::output_dim, "output_dim"),
                                                    json::field(&R::relation_count, "relation_count"),
                                                    json::field(&R::config, "config"),
                                                    json::field(&R::layers, "layers"),
                                                    json::field(&R::loss_curve, "loss_curve").via(reals_ops()),
                                                },
                                                kSage));
  return d;
}

const json::RecordDesc& json_record(const HinSageEncoderArtifact*) {
  using R = HinSageEncoderArtifact;
  static const auto d = counted(json::record<R>("HinSageEncoderArtifact",
                                                {
                                                    json::field(&R::input_dim, "input_dim"),
                                                    json::field(&R::output_dim, "output_dim"),
                                                    json::field(&R::node_type_count, "node_type_count"),
                                                    json::field(&R::relation_count, "relation_count"),
                                                    json::field(&R::edge_type_triples, "edge_type_triples"),
                                                    json::field(&R::neighbor_samples, "neighbor_samples"),
                                                    json::field(&R::config, "config"),
                                                    json::field(&R::inner, "inner"),
                                                },
                                                kSage));
  return d;
}

// Not passed through counted, unlike every other record in this file.
const json::RecordDesc& json_record(const GraphSageEncoderArtifact*) {
  using R = GraphSageEncoderArtifact;
  static const auto d = json::record<R>("GraphSageEncoderArtifact", {
                                                                        json::field(&R::artifact_type, "artifact_type"),
                                                                        json::field(&R::artifact_version,
                                                                                    "artifact_version"),
                                                                        json::field(&R::model, "model"),
                                                                    });
  return d;
}

}  // namespace ostrel::neural

OSTREL_JSON_INSTANTIATE(ostrel::neural::GraphSageEncoderArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::GraphSageConfig);
OSTREL_JSON_INSTANTIATE(ostrel::neural::HeteroGraphSageConfig);
OSTREL_JSON_INSTANTIATE(ostrel::neural::HinSageConfig);
