// A hand-written codec over the held-value reader: an internally tagged
// body ({"kind": "...", ...members}) as later families need.
#include <gtest/gtest.h>

#include "common/pool.hpp"
#include "json_test_util.hpp"

namespace jt {
namespace {

// Filled from the `dim` member of a body whose `kind` is "mean".
struct MeanEncoder {
  std::uint64_t dim = 0;
};
struct MlpEncoder {
  std::uint64_t dim = 0;
  std::vector<double> weights;
};
// Holds one of the two encoder shapes. In JSON the alternative is chosen by the string in `kind`,
// "mean" or "mlp". encoder_write treats anything that is not MeanEncoder as MlpEncoder.
struct Encoder {
  std::variant<MeanEncoder, MlpEncoder> v;
};

// The descriptor is found by overload on the pointer type and is built once, on the first call.
const json::RecordDesc& json_record(const MeanEncoder*) {
  static const auto d = json::record<MeanEncoder>("MeanEncoder", {json::field(&MeanEncoder::dim, "dim")});
  return d;
}
const json::RecordDesc& json_record(const MlpEncoder*) {
  static const auto d = json::record<MlpEncoder>(
      "MlpEncoder", {json::field(&MlpEncoder::dim, "dim"), json::field(&MlpEncoder::weights, "weights")});
  return d;
}

// Checks run in order: the value is an object, it has `kind`, and `kind` is a string; then the
// code dispatches on that text. Errors are thrown without a position. For example, {"kind":"gru"}
// gives "unknown variant `gru`, expected `mean` or `mlp`", and the text reader adds where the held
// value ended.
void encoder_from_value(const json::Value& v, Encoder& e) {
  if (!v.is_object()) json::throw_bare("invalid type: " + v.unexpected() + ", expected internally tagged enum Encoder");
  const json::Value* kind = v.find("kind");
  if (kind == nullptr) json::throw_bare("missing field `kind`");
  if (!kind->is_string()) json::throw_bare("invalid type: " + kind->unexpected() + ", expected variant identifier");
  if (kind->as_string() == "mean") {
    auto r = json::from_value<MeanEncoder>(v);
    // Re-raises the record error's message unchanged, so a body lacking dim reports "missing field
    // `dim`".
    if (!r) json::throw_bare(r.error().message);
    e.v = *r;
  } else if (kind->as_string() == "mlp") {
    // The whole object, `kind` included, goes to the record reader. The test's mlp body reads fine
    // with `kind` present, so the extra member is not an error.
    auto r = json::from_value<MlpEncoder>(v);
    if (!r) json::throw_bare(r.error().message);
    e.v = std::move(*r);
  } else {
    json::throw_bare("unknown variant `" + kind->as_string() + "`, expected `mean` or `mlp`");
  }
}
void encoder_read(json::Reader& r, Encoder& e) {
  // The whole body is read into a value first, because `kind` may come after the other members, as
  // in the test where it is last; read_from_held then converts it.
  json::Value held = r.read_held();
  json::read_from_held(r, held, e);
}
void encoder_write(json::Writer& w, const Encoder& e) {
  w.begin_object();
  w.key("kind");
  // Writes `kind` first, then the members in a fixed order, whatever order they were read in.
  // Weights go through the generic vector writer, which prints whole doubles as 1.0.
  if (const auto* m = std::get_if<MeanEncoder>(&e.v)) {
    w.string("mean");
    w.key("dim");
    w.u64(m->dim);
  } else {
    const auto& p = std::get<MlpEncoder>(e.v);
    w.string("mlp");
    w.key("dim");
    w.u64(p.dim);
    w.key("weights");
    json::write(w, p.weights);
  }
  w.end_object();
}
json::Value encoder_to_value(const Encoder& e) {
  std::string text;
  // Builds the value by writing compact text and parsing it back, so the tree matches the written
  // form exactly.
  json::Writer w(text, json::Layout::Compact);
  encoder_write(w, e);
  return *json::parse_text(text);
}

const json::TypeOps& json_codec(const Encoder*) {
  // Bundles the reader, value reader, writer and value builder into the ops that Holder's encoder
  // field uses.
  return json::codec_ops<Encoder, &encoder_read, &encoder_from_value, &encoder_write, &encoder_to_value>();
}

struct Holder {
  std::string name;
  Encoder encoder;
};

const json::RecordDesc& json_record(const Holder*) {
  static const auto d = json::record<Holder>(
      "Holder", {json::field(&Holder::name, "name"), json::field(&Holder::encoder, "encoder")});
  return d;
}

TEST(JsonCodec, InternallyTaggedBodyThroughHeldValue) {
  auto h = json::from_text<Holder>(R"({"name":"n","encoder":{"weights":[1,2],"dim":4,"kind":"mlp"}})");
  ASSERT_TRUE(h.has_value()) << h.error().display();
  EXPECT_EQ(std::get<MlpEncoder>(h->encoder.v).dim, 4u);
  // The body is written back as kind, dim, weights, not in input order.
  EXPECT_EQ(json::to_text(*h), R"({"name":"n","encoder":{"kind":"mlp","dim":4,"weights":[1.0,2.0]}})");
  // Errors from the held value carry the position just past it.
  EXPECT_EQ(text_error<Holder>(R"({"name":"n","encoder":{"kind":"gru"}})"),
            "unknown variant `gru`, expected `mean` or `mlp` at line 1 column 36");
  // Column 37 is the encoder object's closing brace, just past the held value; in the "gru" case
  // above, that brace falls at column 36.
  EXPECT_EQ(text_error<Holder>(R"({"name":"n","encoder":{"kind":"mean"}})"),
            "missing field `dim` at line 1 column 37");
  // Syntax errors inside keep their own position.
  EXPECT_EQ(text_error<Holder>(R"({"name":"n","encoder":{"kind":"mean",}})"),
            "trailing comma at line 1 column 38");
  // to_value yields a tree whose keys print in ascending byte order, so encoder comes before name,
  // and dim, kind, weights are sorted too.
  EXPECT_EQ(json::to_value(*h).to_compact(), R"({"encoder":{"dim":4,"kind":"mlp","weights":[1.0,2.0]},"name":"n"})");
  // The value reader gives the same message with no position.
  EXPECT_EQ(value_error<Holder>(R"({"name":"n","encoder":{"kind":"mean"}})"), "missing field `dim`");
}

TEST(JsonCodec, LargeMatricesWrittenInBlocksGiveTheTextOfOnePass) {
  // Many short rows, a few long rows, rows of mixed lengths with empty ones:
  // each side of the block size, run on a pool of several threads.
  auto shaped = [](std::size_t rows, auto length) {
    std::vector<std::vector<double>> m(rows);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < length(i); ++j) m[i].push_back(static_cast<double>(i * 131 + j) / 7.0 - 3.5);
    return m;
  };
  // In the third case a row has length 0 when i is a multiple of 3 or of 5, else 9000*(i%5); for
  // example, i=1 gives 9000 and i=4 gives 36000.
  const std::vector<std::vector<std::vector<double>>> cases = {
      shaped(5000, [](std::size_t) { return std::size_t{30}; }),
      shaped(3, [](std::size_t) { return std::size_t{120000}; }),
      shaped(40, [](std::size_t i) { return i % 3 == 0 ? std::size_t{0} : std::size_t{9000} * (i % 5); }),
      shaped(2, [](std::size_t) { return std::size_t{10}; }),
  };
  ostrel::common::ThreadPool pool(4);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // The expected text joins each row's own to_text with commas inside brackets, which is what a
    // single pass over the rows writes.
    std::string expected = "[";
    for (std::size_t i = 0; i < cases[k].size(); ++i) {
      if (i > 0) expected += ',';
      expected += json::to_text(cases[k][i]);
    }
    expected += ']';
    const std::string text = pool.run([&] { return json::to_text(cases[k]); });
    // Compared with == so that a failure prints only the case index, not the long texts.
    EXPECT_TRUE(text == expected) << k;
    std::string after = "prefix";
    // append_text must keep what is already in the string and add the same text after it.
    pool.run([&] { json::append_text(after, cases[k]); });
    EXPECT_TRUE(after == "prefix" + expected) << k;
  }
}

}  // namespace
}  // namespace jt
