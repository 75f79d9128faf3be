// Embedding tables: u64 ids mapped to fixed-width f32 vectors, with a
// declared fallback for ids without a row.
//
// The stored form, EmbeddingTableArtifact, carries a SHA-256 checksum over
// its header and rows (in ascending id order, so the row order of a file
// does not matter). Every table in memory was read through
// read_embedding_table, which validates it, sorts its rows and builds the id
// index; trainers build the artifact and read it back, so training and
// loading verify the same checksum.
//
// Users: the table behind NeuralEmbeddingFeatures, the embedding-table
// trainer, and the standalone embedding regressor (its booster matrix from
// build_embedding_design_matrix). A table read from storage has no parent
// resolver, so the parent_cell fallback answers with the global mean until a
// caller attaches one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/fwd.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

inline constexpr std::string_view kEmbeddingTableArtifactType = "ostrel.neural.embedding_table";
inline constexpr std::uint32_t kEmbeddingTableArtifactVersion = 1;

enum class EmbeddingIdType : std::uint8_t { U64 = 0 };

enum class FallbackStrategy : std::uint8_t { ZeroVector = 0, GlobalMeanVector = 1, ParentCell = 2 };

// {"strategy": name} or, for parent_cell, {"strategy": "parent_cell",
// "params": {"parent_resolution": r}}; also [strategy, params].
struct ArtifactFallbackKind {
  FallbackStrategy strategy = FallbackStrategy::GlobalMeanVector;
  std::uint8_t parent_resolution = 0;  // parent_cell only
  friend bool operator==(const ArtifactFallbackKind&, const ArtifactFallbackKind&) = default;
};

struct EmbeddingTableMetadata {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  std::uint64_t dim = 0;
  EmbeddingIdType id_type = EmbeddingIdType::U64;
  std::uint64_t row_count = 0;
  std::string checksum;
  ArtifactFallbackKind fallback;  // absent: global_mean_vector
  friend bool operator==(const EmbeddingTableMetadata&, const EmbeddingTableMetadata&) = default;
};

struct EmbeddingRow {
  std::uint64_t id = 0;
  std::vector<float> values;
  friend bool operator==(const EmbeddingRow&, const EmbeddingRow&) = default;
};

struct EmbeddingTableArtifact {
  EmbeddingTableMetadata metadata;
  std::vector<EmbeddingRow> rows;
  friend bool operator==(const EmbeddingTableArtifact&, const EmbeddingTableArtifact&) = default;
};

// Maps an id to its parent cell's id at the table's parent resolution.
using ParentResolver = std::function<std::optional<std::uint64_t>(std::uint64_t)>;

struct EmbeddingTable {
  EmbeddingTableMetadata metadata;
  std::vector<EmbeddingRow> rows;  // ascending id, unique, each dim values
  std::unordered_map<std::uint64_t, std::size_t> index;
  std::vector<float> global_mean_vector;
  std::vector<float> zero_vector;
  ParentResolver parent_resolver;  // empty after read_embedding_table
  FallbackStrategy fallback = FallbackStrategy::GlobalMeanVector;
  std::uint8_t parent_resolution = 0;
  std::uint64_t dim() const { return metadata.dim; }
};

struct NamedEmbeddingMatrix {
  std::string name;
  std::vector<float> values;
  std::uint64_t width = 0;
};

// The artifact of these rows (kept in the caller's order) with its checksum;
// nothing is validated here.
EmbeddingTableArtifact build_embedding_table_artifact(std::uint64_t dim, std::vector<EmbeddingRow> rows,
                                                      FallbackStrategy fallback, std::uint8_t parent_resolution);

// 64 lowercase hex digits of the SHA-256 over the header (checksum excluded)
// and the rows in ascending id order.
std::string embedding_table_checksum(const EmbeddingTableMetadata& metadata, std::span<const EmbeddingRow> rows);

// Validates (type, version, dim, row count, row widths, duplicate ids,
// checksum, finite values), sorts and indexes. A value that is not finite
// (a stored number beyond f32 reads as infinity) is refused last.
NeuralResult<EmbeddingTable> read_embedding_table(EmbeddingTableArtifact artifact);

// The id's row, or nothing.
std::optional<std::span<const float>> embedding_table_row(const EmbeddingTable& table, std::uint64_t id);
// What an id without a row gets.
std::span<const float> embedding_table_fallback(const EmbeddingTable& table, std::uint64_t id);
// Row, else fallback: always dim values.
std::span<const float> embedding_row_with_fallback(const EmbeddingTable& table, std::uint64_t id);
// Every id's row (or fallback) one after another: ids.size() x dim values in
// id order, looked up in parallel.
std::vector<float> lookup_embedding_rows(const EmbeddingTable& table, std::span<const std::uint64_t> ids);

NeuralResult<NamedEmbeddingMatrix> build_named_embedding_matrix(std::string name, std::vector<float> values,
                                                                std::uint64_t dim);

// "cpu": the backend of a stored standalone booster configuration without one.
std::string default_cpu_backend_name();

// Whole-file load: read, parse (one artifact, then only white space), validate.
NeuralResult<EmbeddingTable> load_embedding_table_file(std::string_view path);
// The table's rows rebuilt into an artifact (checksum recomputed) as pretty JSON.
NeuralResult<std::string> embedding_table_to_json(const EmbeddingTable& table);
// Written atomically; a non-finite value is refused before anything is written.
NeuralResult<void> export_embedding_table(const EmbeddingTable& table, std::string_view path);

// JSON records (neural/embedding/records.cpp).
const common::json::EnumDesc& json_enum(const EmbeddingIdType*);
const common::json::TypeOps& json_codec(const ArtifactFallbackKind*);
const common::json::RecordDesc& json_record(const EmbeddingTableMetadata*);
const common::json::RecordDesc& json_record(const EmbeddingRow*);
const common::json::RecordDesc& json_record(const EmbeddingTableArtifact*);

}  // namespace ostrel::neural
