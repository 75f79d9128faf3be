/*
 * Tests the embedding-table artifact from construction to disk. build_embedding_table_artifact
 * stamps a checksum that does not depend on row order. read_embedding_table validates an artifact
 * and yields an EmbeddingTable sorted by id with a global mean vector. The lookup functions answer
 * unknown ids through the chosen fallback, and build_embedding_design_matrix puts dense columns
 * before embedding columns. The JSON reader and the file export/load round trip are checked
 * against exact error texts, and read_ok is the shared path for artifacts expected to read.
 */
#include "neural/embedding/table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "neural/embedding/records.hpp"
#include "neural/standalone/standalone.hpp"

namespace ostrel::neural {
namespace {

namespace json = common::json;

// Two width-2 rows with ids out of ascending order (7 then 3), so sorting on read and
// order-independence of the checksum both show up.
std::vector<EmbeddingRow> fixture_rows() { return {{7, {1.0f, -0.5f}}, {3, {0.25f, 2.0f}}}; }

// Shared helper for artifacts expected to read; a refusal fails the expectation with the error's
// display text attached.
EmbeddingTable read_ok(EmbeddingTableArtifact a) {
  auto t = read_embedding_table(std::move(a));
  EXPECT_TRUE(t.has_value()) << t.error().display();
  return std::move(*t);
}

// The digests are pinned literals, so any change to the bytes fed to the hash breaks these
// expectations; the cases vary row order, strategy, parent resolution and dimension one at a time.
TEST(EmbeddingTableChecksum, MatchesTheByteStreamDigestWhateverTheRowOrder) {
  // Digests of the documented byte stream computed with Python's hashlib.
  auto a = build_embedding_table_artifact(2, fixture_rows(), FallbackStrategy::GlobalMeanVector, 0);
  EXPECT_EQ(a.metadata.checksum, "9b1c9317344eb681fc7b6f5e7f7cec222e04175cc953183417b1ee3172d08121");
  auto rows = fixture_rows();
  std::swap(rows[0], rows[1]);
  EXPECT_EQ(build_embedding_table_artifact(2, rows, FallbackStrategy::GlobalMeanVector, 0).metadata.checksum,
            a.metadata.checksum);
  // Only the fallback strategy and resolution differ from the first artifact, yet the digest
  // changes, so the fallback settings enter the hashed stream.
  EXPECT_EQ(build_embedding_table_artifact(2, fixture_rows(), FallbackStrategy::ParentCell, 9).metadata.checksum,
            "2d4d69da92d9d938fdc0073b01923073798caad855cd996b2f153374446f2eb4");
  // An empty row list still yields a digest, since the metadata part of the stream is hashed even
  // with no rows.
  EXPECT_EQ(build_embedding_table_artifact(3, {}, FallbackStrategy::ZeroVector, 0).metadata.checksum,
            "a92217ba9ade05f027a779d8c8ab57514b11a50c45372d19c857f522be8e950c");
  // The rows keep the caller's order.
  EXPECT_EQ(a.rows[0].id, 7u);
  // 0.0f and -0.0f compare equal as floats but differ in the sign bit; the checksums differ, so
  // the hash covers each value's bit pattern rather than its numeric value.
  auto neg = fixture_rows();
  neg[0].values = {0.0f, -0.5f};
  auto pos = neg;
  neg[0].values[0] = -0.0f;
  EXPECT_NE(build_embedding_table_artifact(2, pos, FallbackStrategy::ZeroVector, 0).metadata.checksum,
            build_embedding_table_artifact(2, neg, FallbackStrategy::ZeroVector, 0).metadata.checksum);
}

// Each edit breaks more than one rule, so the reported message shows which check runs first: type
// before version, version before dimension, dimension before row count, row width before duplicate
// id. Apart from the not-finite case, no edit refreshes the checksum, yet the structural error is
// the one reported.
TEST(EmbeddingTableRead, RefusesInTheDocumentedOrder) {
  auto base = [] { return build_embedding_table_artifact(2, fixture_rows(), FallbackStrategy::ZeroVector, 0); };
  struct Case {
    const char* name;
    void (*edit)(EmbeddingTableArtifact&);
    std::string display;
  };
  const Case cases[] = {
      {"type", [](auto& a) { a.metadata.artifact_type = "x"; a.metadata.artifact_version = 2; },
       "invalid argument: unsupported artifact type x"},
      {"version", [](auto& a) { a.metadata.artifact_version = 2; a.metadata.dim = 0; },
       "invalid argument: unsupported artifact version 2"},
      {"dim", [](auto& a) { a.metadata.dim = 0; a.metadata.row_count = 5; },
       "invalid argument: embedding dimension must be greater than zero"},
      {"row count", [](auto& a) { a.metadata.row_count = 3; }, "row count mismatch: expected 3, got 2"},
      {"width before duplicate",
       [](auto& a) {
         // Row 7 becomes three values wide and row 3 becomes a second id 7; the width message
         // wins, so widths are checked before duplicates.
         a.rows[0].values.push_back(1.0f);
         a.rows[1].id = 7;
       },
       "invalid argument: row 7 has 3 values but embedding dimension is 2"},
      {"duplicate", [](auto& a) { a.rows[1].id = 7; }, "duplicate embedding id: 7"},
      {"uppercase checksum",
       [](auto& a) {
         // Uppercasing the hex digest is the only change, and the read still refuses with
         // ChecksumMismatch, so the stored text is not matched case-insensitively; this case's
         // display string is never compared.
         for (char& ch : a.metadata.checksum) ch = static_cast<char>(std::toupper(ch));
       },
       ""},
      {"not finite", [](auto& a) {
         // The checksum is recomputed after inserting infinity so the checksum comparison passes
         // and the finiteness check is the one that refuses; the message names row 3 because
         // rows[1] holds id 3.
         a.rows[1].values[0] = std::numeric_limits<float>::infinity();
         a.metadata.checksum = embedding_table_checksum(a.metadata, a.rows);
       },
       "invalid argument: row 3 has a value that is not finite"},
  };
  for (const Case& c : cases) {
    auto a = base();
    c.edit(a);
    // Copied before the read because a mismatch error must carry the stored text as expected and
    // the freshly computed digest as actual.
    const std::string stored = a.metadata.checksum;
    auto t = read_embedding_table(a);
    ASSERT_FALSE(t.has_value()) << c.name;
    if (std::string(c.name) == "uppercase checksum") {
      EXPECT_EQ(t.error().kind, NeuralError::Kind::ChecksumMismatch);
      EXPECT_EQ(t.error().expected_text, stored);
      // base() rebuilds the unedited artifact, whose checksum is the lowercase digest the reader
      // computes for the same rows.
      EXPECT_EQ(t.error().actual_text, base().metadata.checksum);
    } else {
      EXPECT_EQ(t.error().display(), c.display) << c.name;
    }
  }
}

// Ids are ordered as unsigned 64-bit values, so 0 sorts first and the maximum u64 sorts last
// rather than wrapping to a negative.
TEST(EmbeddingTableRead, SortsUnsignedIndexesAndMeans) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  auto t = read_ok(build_embedding_table_artifact(
      2, {{big, {1.0f, 2.0f}}, {0, {3.0f, 4.0f}}, {5, {0.5f, 0.25f}}}, FallbackStrategy::GlobalMeanVector, 0));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].id, 0u);
  EXPECT_EQ(t.rows[2].id, big);
  // Worked mean: first component (1 + 3 + 0.5) / 3 = 4.5 / 3, second (2 + 4 + 0.25) / 3 = 6.25 /
  // 3, each narrowed to float.
  EXPECT_EQ(t.global_mean_vector, (std::vector<float>{static_cast<float>(4.5 / 3.0), static_cast<float>(6.25 / 3.0)}));
  EXPECT_EQ(std::vector<float>(embedding_table_row(t, big)->begin(), embedding_table_row(t, big)->end()),
            (std::vector<float>{1.0f, 2.0f}));
  // Id 6 is absent, so the direct lookup is empty while the fallback lookup returns the global
  // mean under GlobalMeanVector.
  EXPECT_FALSE(embedding_table_row(t, 6).has_value());
  auto fb = embedding_row_with_fallback(t, 6);
  EXPECT_EQ(std::vector<float>(fb.begin(), fb.end()), t.global_mean_vector);
}

TEST(EmbeddingTableLookup, FallbackStrategies) {
  // With no rows the global mean is a zero vector of the table's width, and the fallback still
  // returns that width.
  auto empty = read_ok(build_embedding_table_artifact(3, {}, FallbackStrategy::ZeroVector, 0));
  EXPECT_EQ(empty.global_mean_vector, std::vector<float>(3, 0.0f));
  EXPECT_EQ(embedding_row_with_fallback(empty, 1).size(), 3u);

  auto zero = read_ok(build_embedding_table_artifact(2, fixture_rows(), FallbackStrategy::ZeroVector, 0));
  auto z = embedding_row_with_fallback(zero, 99);
  EXPECT_EQ(std::vector<float>(z.begin(), z.end()), std::vector<float>(2, 0.0f));

  auto parent = read_ok(build_embedding_table_artifact(2, fixture_rows(), FallbackStrategy::ParentCell, 4));
  EXPECT_EQ(parent.parent_resolution, 4);
  // Read from storage: no resolver, so the global mean answers.
  auto g = embedding_table_fallback(parent, 99);
  EXPECT_EQ(std::vector<float>(g.begin(), g.end()), parent.global_mean_vector);
  // The resolver maps 99 to parent 3, which is in the table, and 98 to 1234, which is not; every
  // other id has no parent.
  parent.parent_resolver = [](std::uint64_t id) -> std::optional<std::uint64_t> {
    if (id == 99) return 3;
    if (id == 98) return 1234;
    return std::nullopt;
  };
  auto p = embedding_table_fallback(parent, 99);
  // Parent 3's stored row is {0.25, 2.0}, so id 99 receives its parent's vector.
  EXPECT_EQ(std::vector<float>(p.begin(), p.end()), (std::vector<float>{0.25f, 2.0f}));
  // A parent id missing from the table drops through to the global mean instead of failing.
  auto missing_parent = embedding_table_fallback(parent, 98);
  EXPECT_EQ(std::vector<float>(missing_parent.begin(), missing_parent.end()), parent.global_mean_vector);
}

// Each matrix row is the dense features followed by the id's embedding; id 2 has no row, so
// ZeroVector fills its four embedding columns with 0.
TEST(EmbeddingTableDesign, DenseColumnsFirstThenEmbedding) {
  auto t = read_ok(build_embedding_table_artifact(4, {{1, {1.0f, 2.0f, 3.0f, 4.0f}}}, FallbackStrategy::ZeroVector, 0));
  const std::vector<std::uint64_t> ids{1, 2};
  const std::vector<std::vector<double>> dense{{10.0, 11.0}, {20.0, 21.0}};
  auto m = build_embedding_design_matrix(t, ids, &dense);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->rows(), 2u);
  ASSERT_EQ(m->cols(), 6u);
  const auto row = [&](std::size_t r) { return std::vector<double>(m->row(r).begin(), m->row(r).end()); };
  EXPECT_EQ(row(0), (std::vector<double>{10.0, 11.0, 1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(row(1), (std::vector<double>{20.0, 21.0, 0.0, 0.0, 0.0, 0.0}));
  // With no dense input the matrix holds only the four embedding columns, and value(0, 3) is the
  // last component of id 1's vector.
  auto plain = build_embedding_design_matrix(t, ids, nullptr);
  EXPECT_EQ(plain->cols(), 4u);
  EXPECT_EQ(plain->value(0, 3), 4.0);
  // The length check first, then the booster matrix's own refusals.
  const std::vector<std::vector<double>> short_dense{{1.0}};
  const std::vector<std::vector<double>> uneven{{1.0}, {1.0, 2.0}};
  const std::vector<std::vector<double>> not_finite{{1.0}, {std::nan("")}};
  const std::vector<std::uint64_t> none;
  // Four refused inputs in order: one dense row against two ids, dense rows of unequal width, a
  // NaN dense value, and an empty id list; the last three carry the matrix's own text under the
  // invalid argument prefix.
  const std::pair<std::vector<std::uint64_t>, const std::vector<std::vector<double>>*> refused[] = {
      {ids, &short_dense}, {ids, &uneven}, {ids, &not_finite}, {none, nullptr}};
  const char* messages[] = {"invalid argument: dense length 1 does not match ids length 2",
                            "invalid argument: invalid input: all rows must have the same number of columns",
                            "invalid argument: invalid input: dataset values must be finite",
                            "invalid argument: invalid input: dataset must contain at least one row"};
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(build_embedding_design_matrix(t, refused[i].first, refused[i].second).error().display(), messages[i]);

  // A zero dimension is refused before the value count is examined.
  EXPECT_EQ(build_named_embedding_matrix("m", {1, 2, 3}, 0).error().display(),
            "invalid argument: embedding dimension must be greater than zero");
  // Five values of width 2 do not split into whole rows; the error reports 4 (two rows of two)
  // expected against the 5 given.
  auto bad = build_named_embedding_matrix("m", {1, 2, 3, 4, 5}, 2);
  EXPECT_EQ(bad.error().kind, NeuralError::Kind::InvalidRowCount);
  EXPECT_EQ(bad.error().expected_count, 4u);
  EXPECT_EQ(bad.error().actual_count, 5u);
  EXPECT_EQ(default_cpu_backend_name(), "cpu");
}

// Builds object-form artifact text whose second row uses the array form [id, values], splicing the
// fallback member in after checksum; the checksum text is not a digest, which is enough because
// these tests only parse.
std::string metadata_json(const std::string& fallback) {
  auto a = build_embedding_table_artifact(2, fixture_rows(), FallbackStrategy::GlobalMeanVector, 0);
  std::string text = R"({"metadata": {"artifact_type": "ostrel.neural.embedding_table", "artifact_version": 1, "dim": 2,
      "id_type": "u64", "row_count": 2, "checksum": "CHK")" + fallback + R"(},
      "rows": [{"id": 7, "values": [1, -0.5]}, [3, [0.25, 2.0]]]})";
  return text;
}

// An absent fallback defaults to GlobalMeanVector; the member reads from an object with strategy
// and params in either order or from a two-element array. params may be null or absent except for
// parent_cell, unknown params keys are ignored, and the resolution must fit in a u8 (255 reads,
// 256 is refused).
TEST(EmbeddingTableJson, FallbackForms) {
  struct Case {
    std::string fallback;
    std::string error;  // empty: reads
    FallbackStrategy strategy;
    std::uint8_t resolution;
  };
  const Case cases[] = {
      {"", "", FallbackStrategy::GlobalMeanVector, 0},
      {R"(, "fallback": {"strategy": "zero_vector"})", "", FallbackStrategy::ZeroVector, 0},
      {R"(, "fallback": {"strategy": "zero_vector", "params": null})", "", FallbackStrategy::ZeroVector, 0},
      {R"(, "fallback": {"params": {"parent_resolution": 9, "x": 1}, "strategy": "parent_cell"})", "",
       FallbackStrategy::ParentCell, 9},
      {R"(, "fallback": ["parent_cell", {"parent_resolution": 255}])", "", FallbackStrategy::ParentCell, 255},
      {R"(, "fallback": ["zero_vector", null])", "", FallbackStrategy::ZeroVector, 0},
      {R"(, "fallback": null)", "expected adjacently tagged enum ArtifactFallbackKind", {}, 0},
      {R"(, "fallback": {"strategy": "parent_cell"})", "missing field `params`", {}, 0},
      {R"(, "fallback": {"params": {}})", "missing field `strategy`", {}, 0},
      {R"(, "fallback": {"strategy": "zero_vector", "strategy": "zero_vector"})", "duplicate field `strategy`", {}, 0},
      {R"(, "fallback": {"strategy": "Zero_vector"})",
       "unknown variant `Zero_vector`, expected one of `zero_vector`, `global_mean_vector`, `parent_cell`", {}, 0},
      {R"(, "fallback": {"strategy": 0})", "expected variant identifier", {}, 0},
      {R"(, "fallback": {"strategy": "parent_cell", "params": [3]})", "invalid type", {}, 0},
      {R"(, "fallback": {"params": [3], "strategy": "parent_cell"})", "invalid type", {}, 0},
      {R"(, "fallback": {"strategy": "parent_cell", "params": {"parent_resolution": 256}})", "invalid value", {}, 0},
      {R"(, "fallback": {"strategy": "parent_cell", "params": {}})", "missing field `parent_resolution`", {}, 0},
      {R"(, "fallback": {"strategy": "zero_vector", "params": 1})", "invalid type", {}, 0},
      {R"(, "fallback": ["zero_vector"])", "invalid length 1", {}, 0},
  };
  for (const Case& c : cases) {
    auto a = json::from_text<EmbeddingTableArtifact>(metadata_json(c.fallback));
    if (c.error.empty()) {
      ASSERT_TRUE(a.has_value()) << c.fallback << ": " << a.error().message;
      EXPECT_EQ(a->metadata.fallback.strategy, c.strategy) << c.fallback;
      EXPECT_EQ(a->metadata.fallback.parent_resolution, c.resolution) << c.fallback;
      EXPECT_EQ(a->rows[0].values, (std::vector<float>{1.0f, -0.5f}));
      EXPECT_EQ(a->rows[1].id, 3u);
    } else {
      ASSERT_FALSE(a.has_value()) << c.fallback;
      // Errors are matched by substring, so extra context the parser adds around the message does
      // not fail a case.
      EXPECT_NE(a.error().message.find(c.error), std::string::npos) << c.fallback << " -> " << a.error().message;
    }
  }
}

// Each bad text breaks one rule: too few metadata elements, an id_type other than u64, a negative
// or fractional id, a one-element row, an artifact array without rows, a repeated rows key, and a
// field name with the wrong case.
TEST(EmbeddingTableJson, RecordForms) {
  // A metadata array of six values leaves the fallback at global_mean_vector.
  auto six = json::from_text<EmbeddingTableArtifact>(
      R"([["ostrel.neural.embedding_table", 1, 2, "u64", 0, "c"], []])");
  ASSERT_TRUE(six.has_value()) << six.error().message;
  EXPECT_EQ(six->metadata.fallback.strategy, FallbackStrategy::GlobalMeanVector);
  const std::pair<const char*, const char*> bad[] = {
      {R"([["ostrel.neural.embedding_table", 1, 2, "u64", 0], []])",
       "invalid length 5, expected struct EmbeddingTableMetadata with 7 elements"},
      {R"([["t", 1, 2, "u32", 0, "c"], []])", "unknown variant `u32`, expected `u64`"},
      {R"([["t", 1, 2, "u64", 0, "c"], [{"id": -1, "values": []}]])", "invalid value"},
      {R"([["t", 1, 2, "u64", 0, "c"], [{"id": 1.5, "values": []}]])", "invalid type"},
      {R"([["t", 1, 2, "u64", 0, "c"], [[1]]])", "invalid length 1, expected struct EmbeddingRow with 2 elements"},
      {R"([["t", 1, 2, "u64", 0, "c"]])", "invalid length 1, expected struct EmbeddingTableArtifact with 2 elements"},
      {R"({"metadata": ["t", 1, 2, "u64", 0, "c"], "rows": [], "rows": []})", "duplicate field `rows`"},
      {R"({"metadata": {"artifact_type": "t", "artifact_version": 1, "Dim": 2, "id_type": "u64", "row_count": 0, "checksum": "c"}, "rows": []})",
       "missing field `dim`"},
  };
  for (const auto& [text, message] : bad) {
    auto a = json::from_text<EmbeddingTableArtifact>(text);
    ASSERT_FALSE(a.has_value()) << text;
    EXPECT_NE(a.error().message.find(message), std::string::npos) << a.error().message;
  }
}

// Exports a ParentCell table holding the largest finite float, the smallest subnormal and -0.0,
// then compares the reloaded values bit for bit, so the writer must print enough digits and keep
// the sign of zero.
TEST(EmbeddingTableFile, ExportLoadRoundTripIsBitIdentical) {
  // The process id keeps concurrent test runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel_table_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.json").string();
  auto t = read_ok(build_embedding_table_artifact(
      3, {{9, {1.0f, 0.1f, -0.0f}}, {2, {3.4028235e38f, 1e-45f, 0.3f}}}, FallbackStrategy::ParentCell, 7));
  ASSERT_TRUE(export_embedding_table(t, path).has_value());
  const std::string text = *common::read_file(path);
  // The file is pretty-printed: two-space indentation under the top level, and whole-number floats
  // are written with a trailing .0.
  EXPECT_NE(text.find("\n  \"metadata\": {"), std::string::npos);
  EXPECT_NE(text.find("      1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"params\": {"), std::string::npos);
  auto back = load_embedding_table_file(path);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back->rows[i].values[k]), std::bit_cast<std::uint32_t>(t.rows[i].values[k]));
  EXPECT_EQ(back->metadata, t.metadata);

  // A non-finite value is refused at export and the file stays as it was.
  auto broken = t;
  // After sorting, rows[0] holds id 2, which is why the message names row 2.
  broken.rows[0].values[1] = std::nanf("");
  EXPECT_EQ(export_embedding_table(broken, path).error().display(),
            "invalid argument: embedding row 2 has a value that is not finite");
  // The file bytes are unchanged, so the refusal happens before anything is written.
  EXPECT_EQ(*common::read_file(path), text);
  EXPECT_EQ(load_embedding_table_file((dir / "missing.json").string()).error().kind, NeuralError::Kind::Io);
  // Trailing text after the JSON makes the load fail with a Json error rather than an Io one.
  ASSERT_TRUE(common::write_file_atomic(path, text + " x").has_value());
  EXPECT_EQ(load_embedding_table_file(path).error().kind, NeuralError::Kind::Json);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::neural
