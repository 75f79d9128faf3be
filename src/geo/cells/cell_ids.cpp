// Cell-id rules and sparse cell sets.
#include "geo/cells/cell_ids.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "common/text/white_space.hpp"

namespace ostrel::geo {

namespace {

std::unexpected<GeoCoreError> cell_refusal(std::string message) {
  return std::unexpected(GeoCoreError::invalid_cell(std::move(message)));
}

int digit_value(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// An optional '+', then at least one digit of the base, nothing else, the
// value within 64 unsigned bits.
std::optional<CellId> parse_cell_id(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  CellId value = 0;
  for (char c : text) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    if (__builtin_mul_overflow(value, CellId{base}, &value) ||
        __builtin_add_overflow(value, static_cast<CellId>(d), &value))
      return std::nullopt;
  }
  return value;
}

bool is_hex_prefixed(std::string_view t) { return t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'); }

bool all_decimal(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

GeoResult<CellId> normalize_id(std::string_view text, CellGrid grid) {
  const bool h3 = grid == CellGrid::H3;
  const std::string_view t = common::trim_white_space(text);
  if (t.empty()) return cell_refusal(h3 ? "H3 IDs must not be empty" : "S2 IDs must not be empty");
  if (t.front() == '-') return cell_refusal(h3 ? "H3 IDs must be non-negative" : "S2 IDs must be non-negative");
  std::optional<CellId> id;
  if (is_hex_prefixed(t)) id = parse_cell_id(t.substr(2), 16);
  else if (!h3 || all_decimal(t)) id = parse_cell_id(t, 10);
  else id = parse_cell_id(t, 16);
  if (!id)
    return cell_refusal(h3 ? "H3 IDs must be decimal or hexadecimal integer strings"
                           : "S2 IDs must be decimal or 0x-prefixed integer strings");
  return *id;
}

GeoResult<std::uint8_t> normalize_range(std::uint64_t value, std::string_view field, std::uint64_t max) {
  if (value > max) return cell_refusal(fmt::format("{} must be between 0 and {}", field, max));
  return static_cast<std::uint8_t>(value);
}

// A small set: sorted in place, repeats dropped.
void sort_unique_small(CellSet& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

// The values in ascending order, repeats kept: a stable LSD radix sort over
// the bits that vary across the values (cell ids share their high bits, and
// their low bits are often constant too), in as few passes of at most 11
// bits as cover them. With several threads each pass counts per fixed block
// and scatters the blocks in order; with one, every pass's counts come from
// a single read of the input. Either way the sorted result is the same.
CellSet radix_sorted_cells(std::span<const CellId> in) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  constexpr unsigned kMaxDigitBits = 11;
  const std::size_t n = in.size();
  if (n == 0) return {};
  const std::size_t blocks = common::block_count(n, kBlock);
  const CellId first = in[0];
  const auto diffs = common::map_blocks<CellId>(n, kBlock, [&](std::size_t, std::size_t b, std::size_t e) {
    CellId d = 0;
    for (std::size_t i = b; i < e; ++i) d |= in[i] ^ first;
    return d;
  });
  CellId varying = 0;
  for (CellId d : diffs) varying |= d;
  if (varying == 0) return CellSet(in.begin(), in.end());
  const unsigned low = static_cast<unsigned>(std::countr_zero(varying));
  const unsigned bits = 64u - static_cast<unsigned>(std::countl_zero(varying)) - low;
  const unsigned passes = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
  const unsigned width = (bits + passes - 1) / passes;
  const std::size_t radix = std::size_t{1} << width;
  const CellId digit_mask = radix - 1;
  auto digit = [&](CellId x, unsigned pass) { return static_cast<std::size_t>((x >> (low + pass * width)) & digit_mask); };

  CellSet buffers[2] = {CellSet(n), CellSet(n)};
  const CellId* source = in.data();
  const bool sequential = blocks == 1 || common::current_concurrency() == 1;
  std::vector<std::size_t> offsets(sequential ? passes * radix : blocks * radix);
  if (sequential) {
    for (std::size_t i = 0; i < n; ++i)
      for (unsigned p = 0; p < passes; ++p) ++offsets[p * radix + digit(in[i], p)];
    for (unsigned p = 0; p < passes; ++p) {
      std::size_t sum = 0;
      for (std::size_t d = 0; d < radix; ++d) sum += std::exchange(offsets[p * radix + d], sum);
    }
  }
  for (unsigned p = 0; p < passes; ++p) {
    CellId* target = buffers[p % 2].data();
    if (sequential) {
      std::size_t* at = &offsets[p * radix];
      for (std::size_t i = 0; i < n; ++i) target[at[digit(source[i], p)]++] = source[i];
    } else {
      std::fill(offsets.begin(), offsets.end(), 0);
      common::parallel_blocks(n, kBlock, [&](std::size_t k, std::size_t b, std::size_t e) {
        std::size_t* count = &offsets[k * radix];
        for (std::size_t i = b; i < e; ++i) ++count[digit(source[i], p)];
      });
      // Exclusive prefix in (digit, block) order.
      std::size_t sum = 0;
      for (std::size_t d = 0; d < radix; ++d)
        for (std::size_t k = 0; k < blocks; ++k) sum += std::exchange(offsets[k * radix + d], sum);
      common::parallel_blocks(n, kBlock, [&](std::size_t k, std::size_t b, std::size_t e) {
        std::size_t* at = &offsets[k * radix];
        for (std::size_t i = b; i < e; ++i) target[at[digit(source[i], p)]++] = source[i];
      });
    }
    source = target;
  }
  return std::move(buffers[(passes - 1) % 2]);
}

}  // namespace

namespace {

// Below this size std::sort beats the radix passes.
constexpr std::size_t kRadixMinimum = std::size_t{1} << 15;

CellSet sorted_unique_copy(std::span<const CellId> cells) {
  CellSet out;
  if (cells.size() < kRadixMinimum) {
    out.assign(cells.begin(), cells.end());
    sort_unique_small(out);
    return out;
  }
  out = radix_sorted_cells(cells);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void sort_unique_cells(CellSet& cells) {
  if (cells.size() < kRadixMinimum) {
    sort_unique_small(cells);
    return;
  }
  cells = sorted_unique_copy(cells);
}

GeoResult<CellId> normalize_h3_id(std::string_view text) { return normalize_id(text, CellGrid::H3); }
GeoResult<CellId> normalize_s2_id(std::string_view text) { return normalize_id(text, CellGrid::S2); }

GeoResult<std::uint8_t> normalize_h3_resolution(std::uint64_t value, std::string_view field_name) {
  return normalize_range(value, field_name, 15);
}
GeoResult<std::uint8_t> normalize_s2_level(std::uint64_t value, std::string_view field_name) {
  return normalize_range(value, field_name, 30);
}

GeoResult<double> normalize_coordinate(double value, std::string_view field_name) {
  if (!std::isfinite(value)) return cell_refusal(fmt::format("{} must be a finite coordinate", field_name));
  return value;
}

GeoResult<void> validate_parent_levels(std::uint8_t child, std::span<const std::uint8_t> parents, CellGrid grid) {
  for (std::uint8_t p : parents)
    if (p >= child)
      return cell_refusal(grid == CellGrid::H3 ? "parent_resolutions must be less than resolution"
                                               : "parent_levels must be less than level");
  return {};
}

namespace {

// The key for p < r <= 15, so the shift is at most 45 bits. The count is
// still masked: a shift by 64 or more is undefined behaviour, and the mask
// keeps any future caller that skips the range check from reaching it.
inline CellId scaffold_key(CellId cell, unsigned resolution, unsigned parent) {
  const unsigned shift = (3u * (resolution - parent)) & 63u;
  return (CellId{1} << 63) | (static_cast<CellId>(parent) << 56) | (cell >> shift);
}

// Above 15 (the finest H3 resolution) the shift would wrap and give a key
// that silently stands for the wrong parent, so such resolutions are refused.
GeoResult<void> check_scaffold_resolution(std::uint8_t resolution) {
  if (resolution > 15) return cell_refusal("resolution must be between 0 and 15");
  return {};
}

}  // namespace

GeoResult<CellId> h3_scaffold_parent_id(CellId cell, std::uint8_t resolution, std::uint8_t parent_resolution) {
  OSTREL_TRY_VOID(check_scaffold_resolution(resolution));
  if (parent_resolution >= resolution) return cell_refusal("parent_resolutions must be less than resolution");
  return scaffold_key(cell, resolution, parent_resolution);
}

GeoResult<CellSet> expand_h3_sparse_set(std::span<const CellId> cells, std::uint8_t resolution,
                                         std::span<const std::uint8_t> parent_resolutions) {
  OSTREL_TRY_VOID(check_scaffold_resolution(resolution));
  OSTREL_TRY_VOID(validate_parent_levels(resolution, parent_resolutions, CellGrid::H3));
  // Only the cells are sorted. For a shift of 8 bits or more a key is a fixed
  // prefix OR'ed onto a value below 2^56, so keys follow the cells' order:
  // they are formed while being merged in, repeats skipped. (A smaller shift
  // can overlap the prefix bits; those keys are sorted on their own.)
  const CellSet sorted_cells = sorted_unique_copy(cells);
  const std::size_t n = sorted_cells.size();
  if (parent_resolutions.empty()) return sorted_cells;
  CellSet set;
  CellSet merged;
  for (std::uint8_t p : parent_resolutions) {
    const CellSet& so_far = set.empty() ? sorted_cells : set;
    merged.clear();
    merged.reserve(so_far.size() + n);
    const unsigned shift = (3u * (resolution - p)) & 63u;
    if (shift >= 8) {
      auto out = std::back_inserter(merged);
      std::size_t i = 0, j = 0;
      bool have_last = false;
      CellId last = 0;
      while (j < n) {
        const CellId key = scaffold_key(sorted_cells[j], resolution, p);
        ++j;
        if (have_last && key == last) continue;
        have_last = true;
        last = key;
        while (i < so_far.size() && so_far[i] < key) *out++ = so_far[i++];
        if (i < so_far.size() && so_far[i] == key) ++i;
        *out++ = key;
      }
      merged.insert(merged.end(), so_far.begin() + static_cast<std::ptrdiff_t>(i), so_far.end());
    } else {
      CellSet keys(n);
      common::for_blocks(n, std::size_t{1} << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) keys[i] = scaffold_key(sorted_cells[i], resolution, p);
      });
      sort_unique_cells(keys);
      std::set_union(so_far.begin(), so_far.end(), keys.begin(), keys.end(), std::back_inserter(merged));
    }
    set.swap(merged);
  }
  return set;
}

CellSet assemble_sparse_row(CellId child, std::span<const CellId> parents) {
  CellSet out;
  out.reserve(parents.size() + 1);
  out.push_back(child);
  out.insert(out.end(), parents.begin(), parents.end());
  sort_unique_small(out);
  return out;
}

GeoResult<std::vector<CellSet>> assemble_sparse_column(std::span<const CellId> children,
                                                        std::span<const std::vector<CellId>> parent_columns) {
  for (const auto& column : parent_columns)
    if (column.size() != children.size())
      return cell_refusal(
          fmt::format("parent cell column has {} rows, expected {}", column.size(), children.size()));
  std::vector<CellSet> rows(children.size());
  common::for_blocks(children.size(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      CellSet& row = rows[i];
      row.reserve(parent_columns.size() + 1);
      row.push_back(children[i]);
      for (const auto& column : parent_columns) row.push_back(column[i]);
      sort_unique_small(row);
    }
  });
  return rows;
}

GeoResult<std::vector<CellSet>> assemble_route_sparse_rows(std::span<const std::vector<CellId>> route_cells) {
  // Refused before any work, naming the first empty route (any one of them
  // would do; the first keeps the message the same on every run).
  for (std::size_t i = 0; i < route_cells.size(); ++i)
    if (route_cells[i].empty()) return cell_refusal(fmt::format("route cell row {} must contain at least one cell", i));
  std::vector<CellSet> rows(route_cells.size());
  common::for_blocks(route_cells.size(), 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      rows[i] = route_cells[i];
      sort_unique_small(rows[i]);
    }
  });
  return rows;
}

GeoResult<void> validate_equal_row_count(std::string_view name, std::uint64_t actual, std::uint64_t expected) {
  if (actual != expected)
    return cell_refusal(fmt::format("coordinate feature '{}' has {} rows, expected {}", name, actual, expected));
  return {};
}

}  // namespace ostrel::geo
