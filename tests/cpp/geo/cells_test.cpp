/*
 * Checks the geo cell-id helpers: how H3 and S2 id texts are read, the range checks on
 * resolutions, levels, coordinates, parent lists and row counts, the scaffold parent key built
 * from an H3 id, and the builders of sparse cell sets, whose output is sorted and free of
 * duplicates. The two large tests compare the radix sort and the parent expansion with std::set or
 * std::sort plus std::unique. They run both on a one-thread pool and on a four-thread pool, so the
 * single-read and per-block counting paths are both covered.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "common/pool.hpp"

#include "geo/cells/cell_ids.hpp"

namespace geo = ostrel::geo;
using geo::CellSet;

namespace {

// The id as decimal text, or the error display, so one table column holds both outcomes.
std::string id_result(geo::GeoResult<geo::CellId> r) {
  return r ? std::to_string(*r) : r.error().display();
}

TEST(GeoCellIds, H3AndS2TextRules) {
  const struct {
    const char* text;
    std::string h3;
    std::string s2;
  } cases[] = {
      {"1234", "1234", "1234"},
      {"8a", "138", "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings"},
      {"0x8a", "138", "138"},
      {"0X1f", "31", "31"},
      {"1f", "31", "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings"},
      {"+123", "291", "123"},
      {"  42\t\xe2\x80\x83", "42", "42"},
      {"0x", "invalid input: H3 IDs must be decimal or hexadecimal integer strings",
       "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings"},
      {"+", "invalid input: H3 IDs must be decimal or hexadecimal integer strings",
       "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings"},
      {"-5", "invalid input: H3 IDs must be non-negative", "invalid input: S2 IDs must be non-negative"},
      {" \t", "invalid input: H3 IDs must not be empty", "invalid input: S2 IDs must not be empty"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "invalid input: H3 IDs must be decimal or hexadecimal integer strings",
       "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings"},
      {"0xffffffffffffffff", "18446744073709551615", "18446744073709551615"},
      {"0x10000000000000000", "invalid input: H3 IDs must be decimal or hexadecimal integer strings",
       "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings"},
      {"12 34", "invalid input: H3 IDs must be decimal or hexadecimal integer strings",
       "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_result(geo::normalize_h3_id(c.text)), c.h3) << c.text;
    EXPECT_EQ(id_result(geo::normalize_s2_id(c.text)), c.s2) << c.text;
  }
}

TEST(GeoCellIds, RangesAndParents) {
  EXPECT_EQ(*geo::normalize_h3_resolution(15, "resolution"), 15);
  // The message uses the name passed in, as "lvl" shows for S2.
  EXPECT_EQ(geo::normalize_h3_resolution(16, "resolution").error().display(),
            "invalid input: resolution must be between 0 and 15");
  EXPECT_EQ(*geo::normalize_s2_level(30, "level"), 30);
  EXPECT_EQ(geo::normalize_s2_level(31, "lvl").error().display(), "invalid input: lvl must be between 0 and 30");
  EXPECT_EQ(*geo::normalize_coordinate(-73.5, "lat"), -73.5);
  EXPECT_EQ(geo::normalize_coordinate(std::nan(""), "lat").error().display(),
            "invalid input: lat must be a finite coordinate");
  const std::uint8_t ok[] = {1, 8}, bad[] = {1, 9, 20};
  // Every parent must be strictly below the child level, and an empty parent list is accepted. The
  // refusal message names the field for the grid: parent_resolutions for H3, parent_levels for S2.
  EXPECT_TRUE(geo::validate_parent_levels(9, ok, geo::CellGrid::H3));
  EXPECT_TRUE(geo::validate_parent_levels(0, {}, geo::CellGrid::S2));
  EXPECT_EQ(geo::validate_parent_levels(9, bad, geo::CellGrid::H3).error().display(),
            "invalid input: parent_resolutions must be less than resolution");
  EXPECT_EQ(geo::validate_parent_levels(9, bad, geo::CellGrid::S2).error().display(),
            "invalid input: parent_levels must be less than level");
  EXPECT_TRUE(geo::validate_equal_row_count("lat", 3, 3));
  EXPECT_EQ(geo::validate_equal_row_count("lat", 2, 3).error().display(),
            "invalid input: coordinate feature 'lat' has 2 rows, expected 3");
}

TEST(GeoCellIds, ScaffoldKeys) {
  // The key sets bit 63, puts the parent resolution at bits 56 and up, and shifts the id right 3
  // bits per resolution step: 0xFFFF >> 3 = 0x1FFF.
  EXPECT_EQ(*geo::h3_scaffold_parent_id(0xFFFF, 9, 8), (1ull << 63) | (8ull << 56) | 0x1FFF);
  EXPECT_EQ(geo::h3_scaffold_parent_id(1, 8, 8).error().display(),
            "invalid input: parent_resolutions must be less than resolution");
  // Every pair of H3 resolutions: shifts of 3 to 45 bits.
  const geo::CellId cell = 0x8928308280fffffull;
  for (unsigned r = 1; r <= 15; ++r)
    for (unsigned p = 0; p < r; ++p) {
      const geo::CellId expected = (1ull << 63) | (static_cast<geo::CellId>(p) << 56) | (cell >> (3 * (r - p)));
      ASSERT_EQ(*geo::h3_scaffold_parent_id(cell, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(p)),
                expected)
          << r << " " << p;
    }
  // 64 >> 3 = 8, so the key is 2^63 + 2^56 + 8.
  EXPECT_EQ(*geo::h3_scaffold_parent_id(64, 2, 1), (1ull << 63) + (1ull << 56) + 8);
  // Beyond 15 the shift would wrap (25 over 0: 75 bits, taken as 11) and
  // name the wrong parent: refused before the parent check.
  for (std::uint8_t r : {16, 25, 255})
    EXPECT_EQ(geo::h3_scaffold_parent_id(0xFFFF, r, 0).error().display(),
              "invalid input: resolution must be between 0 and 15")
        << int{r};
  const std::uint8_t none[] = {0};
  // The resolution check comes first, with or without parents.
  EXPECT_EQ(geo::expand_h3_sparse_set({}, 16, none).error().display(),
            "invalid input: resolution must be between 0 and 15");
  EXPECT_EQ(geo::expand_h3_sparse_set({}, 16, {}).error().display(),
            "invalid input: resolution must be between 0 and 15");
}

TEST(GeoCellSets, ExpandAndAssemble) {
  const geo::CellId five[] = {5, 5};
  // Duplicates are removed; an empty input gives an empty set.
  EXPECT_EQ(*geo::expand_h3_sparse_set(five, 9, {}), (CellSet{5}));
  EXPECT_TRUE(geo::expand_h3_sparse_set({}, 9, {})->empty());
  const std::uint8_t equal[] = {9};
  EXPECT_EQ(geo::expand_h3_sparse_set(five, 9, equal).error().display(),
            "invalid input: parent_resolutions must be less than resolution");
  const geo::CellId parents[] = {3, 7, 1};
  // The child and its parents come out sorted: {1, 3, 7}.
  EXPECT_EQ(geo::assemble_sparse_row(7, parents), (CellSet{1, 3, 7}));

  const geo::CellId children[] = {1, 2};
  std::vector<std::vector<geo::CellId>> wrong{{1, 2, 3}};
  EXPECT_EQ(geo::assemble_sparse_column(children, wrong).error().display(),
            "invalid input: parent cell column has 3 rows, expected 2");
  std::vector<std::vector<geo::CellId>> cols{{9, 2}, {1, 0}};
  // Each inner vector is a parent column across rows. Row 0 gets child 1 with 9 and 1, giving {1,
  // 9}; row 1 gets child 2 with 2 and 0, giving {0, 2}. With no columns each row holds only its
  // child.
  EXPECT_EQ(*geo::assemble_sparse_column(children, cols), (std::vector<CellSet>{{1, 9}, {0, 2}}));
  EXPECT_EQ(*geo::assemble_sparse_column(children, {}), (std::vector<CellSet>{{1}, {2}}));

  std::vector<std::vector<geo::CellId>> routes{{3, 1, 3}, {2}};
  // Each route row is sorted and de-duplicated on its own. The refusal of an empty row uses its
  // 0-based index, 2.
  EXPECT_EQ(*geo::assemble_route_sparse_rows(routes), (std::vector<CellSet>{{1, 3}, {2}}));
  routes.push_back({});
  EXPECT_EQ(geo::assemble_route_sparse_rows(routes).error().display(),
            "invalid input: route cell row 2 must contain at least one cell");
}

// The large-input sort (radix, in parallel blocks) against an ordered set.
TEST(GeoCellSets, LargeExpansionMatchesOrderedSet) {
  std::mt19937_64 rng(9);
  std::vector<geo::CellId> cells(60000);  // 180,000 ids: several radix blocks
  // Fixed seed. The ids share a high byte, with random middle bits and small low values, so
  // collisions and shared parents occur.
  for (auto& c : cells) c = 0x8900000000000000ull | (rng() & 0x000fffffff000000ull) | (rng() % 50);
  const std::uint8_t parents[] = {3, 7};
  auto set = geo::expand_h3_sparse_set(cells, 9, parents);
  ASSERT_TRUE(set);
  std::set<geo::CellId> ref;
  for (auto c : cells) {
    ref.insert(c);
    for (auto p : parents) ref.insert(*geo::h3_scaffold_parent_id(c, 9, p));
  }
  EXPECT_EQ(*set, CellSet(ref.begin(), ref.end()));
}

// The radix sort against std::sort + unique on bit patterns that change which
// digits it skips (a constant high part, constant low bits, one varying bit,
// all equal, full 64-bit values), on one thread (counts from one read) and on
// four (counts per block), and the expansion against an ordered set for key
// shifts of 8 bits or more (keys merged in as formed) and below 8.
TEST(GeoCellSets, RadixSortAndExpansionMatchPlainForms) {
  std::mt19937_64 rng(21);
  // A function per bit pattern, drawing from the shared generator.
  const std::function<geo::CellId()> patterns[] = {
      [&] { return rng(); },
      [&] { return 0x8900000000000000ull | ((rng() & ((1ull << 40) - 1)) << 12) | 0xfffull; },
      [&] { return 0x8900000000000000ull | (rng() % 3) << 60 | (rng() & 0xff); },
      [&] { return 42ull | (rng() & 1ull) << 33; },
      [&] { return 7ull; },
  };
  ostrel::common::ThreadPool one(1), four(4);
  // One power-of-two size and one three past a power of two, so the blocks do not divide evenly.
  for (std::size_t size : {std::size_t{1} << 15, (std::size_t{1} << 17) + 3}) {
    for (std::size_t k = 0; k < std::size(patterns); ++k) {
      std::vector<geo::CellId> cells(size);
      for (auto& c : cells) c = patterns[k]();
      CellSet plain = cells;
      std::sort(plain.begin(), plain.end());
      plain.erase(std::unique(plain.begin(), plain.end()), plain.end());
      for (auto* pool : {&one, &four}) {
        CellSet sorted = cells;
        // The sort runs inside the pool, so the pool's thread count decides whether counts are
        // taken in one read or per block.
        pool->run([&] { geo::sort_unique_cells(sorted); });
        EXPECT_EQ(sorted, plain) << size << " pattern " << k << " threads " << pool->threads();
      }
    }
  }
  std::vector<geo::CellId> cells(50000);
  // 5,000 distinct high parts with random low 20 bits, so many ids share parents.
  for (auto& c : cells) c = 0x8900000000000000ull | ((rng() % 5000) << 20) | (rng() & 0xfffff);
  // Resolution 15 with parents 14 and 13 (shifts 3 and 6: keys sorted on
  // their own), 0 (45), 10 (15) and 5 twice (merged in as formed).
  const std::uint8_t parents[] = {14, 0, 13, 10, 5, 5};
  std::set<geo::CellId> ref(cells.begin(), cells.end());
  for (auto c : cells)
    for (auto p : parents) ref.insert(*geo::h3_scaffold_parent_id(c, 15, p));
  for (auto* pool : {&one, &four}) {
    // The expansion runs on each pool and must equal the ordered-set reference, including the
    // duplicated parent 5.
    auto set = pool->run([&] { return geo::expand_h3_sparse_set(cells, 15, parents); });
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, CellSet(ref.begin(), ref.end())) << pool->threads();
  }
}

}  // namespace
