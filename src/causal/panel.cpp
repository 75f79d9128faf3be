/*
 * Validates raw rows and spatial edges into a panel, then derives sorted distinct unit ids and
 * times from the rows on every query. Times are ordered and cut as plain strings, not parsed.
 * seeded_unit_order picks a repeatable subset of ids by ranking them on a key hashed from each id
 * and a seed.
 */
#include "causal/panel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include <fmt/format.h>

namespace ostrel::causal {

GeoCausalResult<GeoCausalPanel> validate_geo_causal_panel(std::vector<GeoCausalRow> rows,
                                                          std::vector<SpatialWeightEdge> spatial_weights) {
  // Validation stops at the first failing check, and the message names that row's index.
  if (rows.empty()) return geo_causal_fail("GeoCausalPanel requires at least one row");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const GeoCausalRow& row = rows[i];
    if (row.unit_id.empty()) return geo_causal_fail(fmt::format("row {} has an empty unit_id", i));
    if (row.time.empty()) return geo_causal_fail(fmt::format("row {} has an empty time", i));
    if (!std::isfinite(row.outcome)) return geo_causal_fail(fmt::format("row {} outcome must be finite", i));
    // Coordinates must be given as a pair: either both present or both absent.
    if (row.latitude.has_value() != row.longitude.has_value()) {
      return geo_causal_fail(fmt::format("row {} must provide both latitude and longitude or neither", i));
    }
  }
  // Views into `rows`; the set is used only before `rows` is moved into the panel.
  std::set<std::string_view> units;
  for (const GeoCausalRow& row : rows) units.insert(row.unit_id);
  // Both endpoints must name units present in the rows; a weight of zero, self-links and repeated
  // edges are all accepted.
  for (const SpatialWeightEdge& e : spatial_weights) {
    if (!units.contains(e.from) || !units.contains(e.to)) {
      return geo_causal_fail(fmt::format("spatial weight references unknown units {} -> {}", e.from, e.to));
    }
    if (!std::isfinite(e.weight) || e.weight < 0.0) {
      return geo_causal_fail("spatial weights must be finite and non-negative");
    }
  }
  return GeoCausalPanel(std::move(rows), std::move(spatial_weights));
}

namespace {

// `pick` returns a pointer to the field, or null to skip the row. The set removes duplicates and
// orders byte-wise, so times "10" and "9" come out as "10", "9".
template <class Pick>
std::vector<std::string> distinct_sorted(const std::vector<GeoCausalRow>& rows, Pick pick) {
  std::set<std::string_view> seen;
  for (const GeoCausalRow& row : rows) {
    if (const std::string* s = pick(row)) seen.insert(*s);
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

}  // namespace

// Recomputed from the rows on every call.
std::vector<std::string> GeoCausalPanel::units() const {
  return distinct_sorted(rows_, [](const GeoCausalRow& r) { return &r.unit_id; });
}

std::vector<std::string> GeoCausalPanel::treated_units() const {
  return distinct_sorted(rows_, [](const GeoCausalRow& r) { return r.treated ? &r.unit_id : nullptr; });
}

// Names in `treated` that are not units of the panel are ignored; the result keeps the sorted unit
// order.
std::vector<std::string> GeoCausalPanel::controls(std::span<const std::string> treated) const {
  const std::set<std::string_view> t(treated.begin(), treated.end());
  std::vector<std::string> out;
  // The elements belong to the temporary returned by units(), which lives through the loop, so
  // moving them out is allowed.
  for (std::string& u : units()) {
    if (!t.contains(u)) out.push_back(std::move(u));
  }
  return out;
}

std::vector<std::string> GeoCausalPanel::times() const {
  return distinct_sorted(rows_, [](const GeoCausalRow& r) { return &r.time; });
}

// Keeps the times strictly below intervention_time, which need not itself be a panel time. For
// times t1, t2, t3 cut at t2, this gives t1, and post_period gives t2, t3.
std::vector<std::string> GeoCausalPanel::pre_period(std::string_view intervention_time) const {
  std::vector<std::string> all = times();
  all.erase(std::lower_bound(all.begin(), all.end(), intervention_time), all.end());
  return all;
}

std::vector<std::string> GeoCausalPanel::post_period(std::string_view intervention_time) const {
  std::vector<std::string> all = times();
  all.erase(all.begin(), std::lower_bound(all.begin(), all.end(), intervention_time));
  return all;
}

// Each byte multiplies the key and adds constants with 64-bit wraparound, so the same id and seed
// always give the same key.
std::uint64_t seeded_unit_key(std::string_view id, std::uint64_t seed) {
  std::uint64_t key = seed ^ 0x9e3779b97f4a7c15ULL;
  for (unsigned char b : id) key = key * 6364136223846793005ULL + b + 1442695040888963407ULL;
  return key;
}

// Returns the first k ids in key order. A k of 0 gives an empty result, and a k above the size
// returns every id reordered. Duplicate ids share a key and fall back to their position.
std::vector<std::string> seeded_unit_order(std::span<const std::string> ids, std::uint64_t k, std::uint64_t seed) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) keyed[i] = {seeded_unit_key(ids[i], seed), i};
  // (key, position) pairs are distinct, so a plain sort is the stable order.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, ids.size()));
  // Only the first `take` entries are put in order; the rest are left unspecified.
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(take), keyed.end());
  std::vector<std::string> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(ids[keyed[i].second]);
  return out;
}

}  // namespace ostrel::causal
