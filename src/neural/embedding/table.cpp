/*
 * Builds, checksums, checks and serves embedding tables that map u64 ids to rows of `dim` floats.
 * `build_embedding_table_artifact` fills the metadata and seals it with a SHA-256 checksum over a
 * little-endian byte stream. `read_embedding_table` checks an artifact, sorts its rows by id,
 * indexes them and precomputes the zero and mean fallback vectors. Lookups go through that index
 * and fall back by the table's strategy. Serialisation rebuilds the artifact, which recomputes its
 * checksum.
 */
#include "neural/embedding/table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "neural/embedding/records.hpp"
#include "neural/graph/features.hpp"

namespace ostrel::neural {

namespace {

// Appends the low `bytes` bytes of `v`, least significant first; higher bytes are dropped. For
// example, v = 0x0102 with bytes = 4 appends 02 01 00 00.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Positions of `rows` in ascending id order (ties keep stored order).
std::vector<std::size_t> id_order(std::span<const EmbeddingRow> rows) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting is skipped when the rows are already in id order. The stable sort keeps duplicate ids
  // in stored order, so the stream stays deterministic.
  if (!std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; }))
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a].id < rows[b].id; });
  return order;
}

// Scans in stored order and returns the id of the first row that holds a NaN or an infinity.
std::optional<std::uint64_t> first_non_finite_row(std::span<const EmbeddingRow> rows) {
  for (const EmbeddingRow& r : rows)
    for (const float v : r.values)
      if (!std::isfinite(v)) return r.id;
  return std::nullopt;
}

}  // namespace

// Hashes, in order: the type text, the version (4 bytes), a zero id-type byte, dim and row_count
// (8 bytes each), a strategy byte, a parent_resolution byte only for ParentCell, then each row's
// id and raw float bits in id order. Row order therefore never changes the checksum, and the
// checksum field itself is not hashed.
std::string embedding_table_checksum(const EmbeddingTableMetadata& metadata, std::span<const EmbeddingRow> rows) {
  std::size_t bytes = metadata.artifact_type.size() + 4 + 1 + 8 + 8 + 2;
  for (const EmbeddingRow& r : rows) bytes += 8 + 4 * r.values.size();
  std::string stream;
  stream.reserve(bytes);
  stream += metadata.artifact_type;
  put_le(stream, metadata.artifact_version, 4);
  stream.push_back('\0');  // id type u64
  put_le(stream, metadata.dim, 8);
  put_le(stream, metadata.row_count, 8);
  stream.push_back(static_cast<char>(metadata.fallback.strategy));
  if (metadata.fallback.strategy == FallbackStrategy::ParentCell)
    stream.push_back(static_cast<char>(metadata.fallback.parent_resolution));
  for (const std::size_t i : id_order(rows)) {
    put_le(stream, rows[i].id, 8);
    for (const float v : rows[i].values) put_le(stream, std::bit_cast<std::uint32_t>(v), 4);
  }
  return common::sha256_hex(stream);
}

EmbeddingTableArtifact build_embedding_table_artifact(std::uint64_t dim, std::vector<EmbeddingRow> rows,
                                                      FallbackStrategy fallback, std::uint8_t parent_resolution) {
  EmbeddingTableArtifact a;
  a.metadata.artifact_type = std::string(kEmbeddingTableArtifactType);
  a.metadata.artifact_version = kEmbeddingTableArtifactVersion;
  a.metadata.dim = dim;
  a.metadata.id_type = EmbeddingIdType::U64;
  a.metadata.row_count = rows.size();
  // parent_resolution is zeroed for the other strategies, so a stray value reaches neither the
  // checksum nor the JSON.
  a.metadata.fallback = {fallback, fallback == FallbackStrategy::ParentCell ? parent_resolution : std::uint8_t{0}};
  a.rows = std::move(rows);
  // Computed last, because the hash covers every metadata field set above.
  a.metadata.checksum = embedding_table_checksum(a.metadata, a.rows);
  return a;
}

// Checks run in this order: type, version, nonzero dim, row_count against the actual rows, each
// row's width, duplicate ids, checksum, then finiteness.
NeuralResult<EmbeddingTable> read_embedding_table(EmbeddingTableArtifact artifact) {
  const EmbeddingTableMetadata& m = artifact.metadata;
  if (m.artifact_type != kEmbeddingTableArtifactType)
    return neural_invalid(fmt::format("unsupported artifact type {}", m.artifact_type));
  if (m.artifact_version != kEmbeddingTableArtifactVersion)
    return neural_invalid(fmt::format("unsupported artifact version {}", m.artifact_version));
  if (m.dim == 0) return neural_invalid("embedding dimension must be greater than zero");
  if (m.row_count != artifact.rows.size())
    return std::unexpected(NeuralError::invalid_row_count(m.row_count, artifact.rows.size()));
  EmbeddingTable t;
  t.index.reserve(artifact.rows.size());
  for (std::size_t i = 0; i < artifact.rows.size(); ++i) {
    const EmbeddingRow& r = artifact.rows[i];
    if (r.values.size() != m.dim)
      return neural_invalid(
          fmt::format("row {} has {} values but embedding dimension is {}", r.id, r.values.size(), m.dim));
    // The index maps each id to its stored position; a second row with the same id fails the
    // insert.
    if (!t.index.emplace(r.id, i).second) return std::unexpected(NeuralError::duplicate_id(r.id));
  }
  // Unsorted rows are sorted and re-indexed to their new positions. The checksum does not depend
  // on order, so sorting before checking it is harmless.
  if (!std::is_sorted(artifact.rows.begin(), artifact.rows.end(),
                      [](const auto& a, const auto& b) { return a.id < b.id; })) {
    std::stable_sort(artifact.rows.begin(), artifact.rows.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    for (std::size_t i = 0; i < artifact.rows.size(); ++i) t.index[artifact.rows[i].id] = i;
  }
  std::string actual = embedding_table_checksum(m, artifact.rows);
  if (actual != m.checksum) return std::unexpected(NeuralError::checksum_mismatch(m.checksum, std::move(actual)));
  if (auto bad = first_non_finite_row(artifact.rows))
    return neural_invalid(fmt::format("row {} has a value that is not finite", *bad));
  const std::size_t dim = static_cast<std::size_t>(m.dim);
  t.zero_vector.assign(dim, 0.0f);
  t.global_mean_vector.assign(dim, 0.0f);
  // Sums in double per column. An empty table keeps the all-zero mean; rows [1, 3] and [3, 5] give
  // [2, 4].
  if (!artifact.rows.empty()) {
    std::vector<double> sums(dim, 0.0);
    for (const EmbeddingRow& r : artifact.rows)
      for (std::size_t k = 0; k < dim; ++k) sums[k] += static_cast<double>(r.values[k]);
    const double count = static_cast<double>(artifact.rows.size());
    for (std::size_t k = 0; k < dim; ++k) t.global_mean_vector[k] = static_cast<float>(sums[k] / count);
  }
  t.fallback = m.fallback.strategy;
  t.parent_resolution = m.fallback.parent_resolution;
  t.metadata = std::move(artifact.metadata);
  t.rows = std::move(artifact.rows);
  return t;
}

std::optional<std::span<const float>> embedding_table_row(const EmbeddingTable& table, std::uint64_t id) {
  const auto it = table.index.find(id);
  if (it == table.index.end()) return std::nullopt;
  return std::span<const float>(table.rows[it->second].values);
}

std::span<const float> embedding_table_fallback(const EmbeddingTable& table, std::uint64_t id) {
  switch (table.fallback) {
    case FallbackStrategy::ZeroVector:
      return table.zero_vector;
    case FallbackStrategy::GlobalMeanVector:
      return table.global_mean_vector;
    // Only one level is tried: if the resolver is unset, returns no parent, or names a missing
    // parent, the global mean is used.
    case FallbackStrategy::ParentCell:
      if (table.parent_resolver) {
        if (auto parent = table.parent_resolver(id)) {
          if (auto row = embedding_table_row(table, *parent)) return *row;
        }
      }
      return table.global_mean_vector;
  }
  return table.global_mean_vector;
}

std::span<const float> embedding_row_with_fallback(const EmbeddingTable& table, std::uint64_t id) {
  if (auto row = embedding_table_row(table, id)) return *row;
  return embedding_table_fallback(table, id);
}

std::vector<float> lookup_embedding_rows(const EmbeddingTable& table, std::span<const std::uint64_t> ids) {
  const std::size_t dim = static_cast<std::size_t>(table.dim());
  std::vector<float> flat(ids.size() * dim);
  // Each index writes only its own dim-wide slice of `flat`, so iterations share no output;
  // unknown ids get their fallback row.
  common::for_each_index(ids.size(), [&](std::size_t a) {
    const auto row = embedding_row_with_fallback(table, ids[a]);
    std::copy(row.begin(), row.end(), flat.begin() + static_cast<std::ptrdiff_t>(a * dim));
  }, 1024);
  return flat;
}

NeuralResult<NamedEmbeddingMatrix> build_named_embedding_matrix(std::string name, std::vector<float> values,
                                                                std::uint64_t dim) {
  if (dim == 0) return neural_invalid("embedding dimension must be greater than zero");
  // The error reports the whole-row part as expected: 10 values with dim 4 give an expected 8
  // against 10.
  if (values.size() % dim != 0) {
    const std::uint64_t n = values.size();
    return std::unexpected(NeuralError::invalid_row_count(n - n % dim, n));
  }
  return NamedEmbeddingMatrix{std::move(name), std::move(values), dim};
}

std::string default_cpu_backend_name() { return "cpu"; }

NeuralResult<EmbeddingTable> load_embedding_table_file(std::string_view path) {
  OSTREL_TRY(std::string text, common::read_file(path));
  OSTREL_TRY(EmbeddingTableArtifact artifact, common::json::from_text<EmbeddingTableArtifact>(text));
  return read_embedding_table(std::move(artifact));
}

// Non-finite rows are refused before writing. The artifact is rebuilt from the table's fields, so
// the written checksum matches the current rows.
NeuralResult<std::string> embedding_table_to_json(const EmbeddingTable& table) {
  if (auto bad = first_non_finite_row(table.rows))
    return neural_invalid(fmt::format("embedding row {} has a value that is not finite", *bad));
  const EmbeddingTableArtifact a =
      build_embedding_table_artifact(table.dim(), table.rows, table.fallback, table.parent_resolution);
  return common::json::to_text(a, common::json::Layout::Pretty);
}

NeuralResult<void> export_embedding_table(const EmbeddingTable& table, std::string_view path) {
  OSTREL_TRY(std::string text, embedding_table_to_json(table));
  // The text is fully built before the write begins, so a failure while building leaves the file
  // untouched.
  OSTREL_TRY_VOID(common::write_file_atomic(path, text));
  return {};
}

}  // namespace ostrel::neural
