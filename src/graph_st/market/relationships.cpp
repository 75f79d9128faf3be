/*
 * Finds, for each lane, the lanes related to it and ranks them. learn_lane_relationships builds
 * Tables once from the frame and its expert priors, then scores lanes in parallel. Each
 * lane_relationships call only reads those tables and fills its own output slot. A lane's
 * candidates are the lanes sharing its origin or destination, its reverse lanes and the targets of
 * its priors. Each candidate sums a fixed score per matching kind; the best top_k are kept,
 * rescaled to sum to 1, and given seven weekday weights.
 */
#include "graph_st/market/relationships.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include "common/pool.hpp"

namespace ostrel::graph_st {

namespace {

using K = MarketRelationshipKind;
using Pair = std::pair<std::string_view, std::string_view>;

// Built once per call and read by every worker; the prior pointers point into the frame's
// expert_priors, and a later prior on the same lane pair replaces an earlier one.
struct Tables {
  std::map<std::string_view, std::size_t> lane_index;  // an id shared by lanes names the last
  std::map<std::string_view, std::vector<std::size_t>> by_origin, by_destination;
  std::map<Pair, std::vector<std::size_t>> by_pair;
  std::map<std::pair<std::size_t, std::size_t>, const ExpertRelationshipPrior*> priors;
};

struct Candidate {
  std::size_t target = 0;
  double score = 0.0;
  std::vector<K> kinds;
};

// Adds the lanes stored under key to out; a missing key adds nothing, and the caller removes
// duplicates.
void append(std::vector<std::size_t>& out, const auto& map, const auto& key) {
  if (auto it = map.find(key); it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}

// Cosine over the shared prefix of the two embeddings; a near-zero norm on either side gives 0.
// Example: (1,0) and (1,1) give 1/sqrt(2), about 0.71.
double embedding_cosine(const std::vector<float>& x, const std::vector<float>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = x[i], b = y[i];
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  if (xx <= 1e-12 || yy <= 1e-12) return 0.0;
  return xy / std::sqrt(xx * yy);
}

// One weight per weekday class 0..6, at least 0.5 because negative correlations count as 0, capped
// at 1 by the clamp. A class with two or fewer joint observations uses the overall correlation o
// alone; otherwise o and that class's own correlation q blend 0.7 to 0.3. Example: o = 0.6, q =
// 0.2 give 0.5 * (0.42 + 0.06) + 0.5 = 0.74.
std::vector<double> periodic_weights(const MarketPanelFrame& f, const LaneRows& r, const LaneMasks& m, std::size_t a,
                                     std::size_t c) {
  const double o = std::max(0.0, residual_correlation(r, m, a, c));
  const std::size_t steps = std::min({r.size(), m.size(), f.timestamps.size()});
  std::vector<double> out(7);
  std::vector<double> xs, ys;
  for (std::size_t p = 0; p < 7; ++p) {
    xs.clear();
    ys.clear();
    for (std::size_t t = 0; t < steps; ++t)
      if (m[t][a] && m[t][c] && weekday_class(f.timestamps[t]) == p) {
        xs.push_back(r[t][a]);
        ys.push_back(r[t][c]);
      }
    double w;
    if (xs.size() <= 2) {
      w = 0.5 * o + 0.5;
    } else {
      const double n = static_cast<double>(xs.size());
      double sx = 0.0, sy = 0.0;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        sx += xs[i];
        sy += ys[i];
      }
      const double mx = sx / n, my = sy / n;
      double sxx = 0.0, syy = 0.0, sxy = 0.0;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        sxx += (xs[i] - mx) * (xs[i] - mx);
        syy += (ys[i] - my) * (ys[i] - my);
        sxy += (xs[i] - mx) * (ys[i] - my);
      }
      const double corr = sxx <= 1e-12 || syy <= 1e-12 ? 0.0 : sxy / std::sqrt(sxx * syy);
      const double q = std::max(corr, 0.0);
      w = 0.5 * (0.7 * o + 0.3 * q) + 0.5;
    }
    out[p] = std::clamp(w, 0.25, 1.0);
  }
  return out;
}

std::vector<MarketRelationship> lane_relationships(const MarketPanelFrame& f, const Tables& tb, const LaneRows& r,
                                                   const LaneMasks& m, double floor, std::size_t top_k,
                                                   const LaneEmbeddings* emb, std::size_t a) {
  std::vector<std::size_t> ids;
  append(ids, tb.by_origin, std::string_view(f.origin_ids[a]));
  append(ids, tb.by_destination, std::string_view(f.destination_ids[a]));
  append(ids, tb.by_pair, Pair(f.destination_ids[a], f.origin_ids[a]));
  // priors is ordered by (source, target), so this walks exactly the priors whose source is lane
  // a.
  for (auto it = tb.priors.lower_bound({a, 0}); it != tb.priors.end() && it->first.first == a; ++it)
    ids.push_back(it->first.second);
  // A lane can sit in several groups; sorting and dedup score each candidate once, in index order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<Candidate> kept;
  for (std::size_t c : ids) {
    if (c == a) continue;
    const auto prior_it = tb.priors.find({a, c});
    const ExpertRelationshipPrior* prior = prior_it == tb.priors.end() ? nullptr : prior_it->second;
    // A disallowed prior drops the pair whatever other kinds would match.
    if (prior != nullptr && !prior->allowed) continue;
    Candidate cand{c, 0.0, {}};
    auto add = [&cand](K k, double v) {
      cand.kinds.push_back(k);
      cand.score += v;
    };
    // Example: a reverse lane scores 0.45 from its pairing alone; a lane sharing both origin and
    // destination scores 0.7.
    if (f.origin_ids[a] == f.origin_ids[c]) add(K::shared_origin, 0.35);
    if (f.destination_ids[a] == f.destination_ids[c]) add(K::shared_destination, 0.35);
    if (f.destination_ids[a] == f.origin_ids[c] && f.origin_ids[a] == f.destination_ids[c]) add(K::reverse_lane, 0.45);
    double sq = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      const double d = f.coordinates[a][k] - f.coordinates[c][k];
      sq += d * d;
    }
    // Root of half the summed squared endpoint offsets; this adds 0.2 at d = 0, 0.1 at d = 1 and
    // nothing from d = 2 on.
    const double d = std::sqrt(0.5 * sq);
    if (d < 2.0) add(K::geographic, 0.2 / (d + 1.0));
    const double rc = residual_correlation(r, m, a, c);
    if (rc >= floor) add(K::residual_correlation, 0.5 * rc);
    if (emb != nullptr) {
      const double s = embedding_cosine((*emb)[a], (*emb)[c]);
      if (s > 0.0) add(K::neural_kernel, 0.2 * s);
    }
    if (prior != nullptr) add(K::expert, std::max(prior->weight, 0.01));
    if (!cand.kinds.empty() && cand.score > 0.0) kept.push_back(std::move(cand));
  }
  // Highest score first, equal scores by lane id, so the order does not depend on lane indices.
  std::stable_sort(kept.begin(), kept.end(), [&f](const Candidate& x, const Candidate& y) {
    if (x.score > y.score) return true;
    if (y.score > x.score) return false;
    return f.lane_ids[x.target] < f.lane_ids[y.target];
  });
  if (kept.size() > top_k) kept.resize(top_k);
  double total = 0.0;
  for (const auto& c : kept) total += c.score;
  // The kept weights sum to 1. Example: scores 0.7 and 0.35 become 0.667 and 0.333.
  const double divisor = std::max(total, 1e-12);
  std::vector<MarketRelationship> out;
  out.reserve(kept.size());
  for (auto& c : kept)
    out.push_back({f.lane_ids[a], f.lane_ids[c.target], c.score / divisor, periodic_weights(f, r, m, a, c.target),
                   std::move(c.kinds)});
  return out;
}

}  // namespace

// Single-pass sums; vx and vy are n times the variances, so the final ratio is the Pearson
// coefficient.
double residual_correlation(const LaneRows& r, const LaneMasks& m, std::size_t a, std::size_t b) {
  const std::size_t steps = std::min(r.size(), m.size());
  std::size_t n = 0;
  double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (std::size_t t = 0; t < steps; ++t) {
    if (!m[t][a] || !m[t][b]) continue;
    const double x = r[t][a], y = r[t][b];
    ++n;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  if (n <= 2) return 0.0;
  const double nd = static_cast<double>(n);
  const double vx = sxx - sx * sx / nd, vy = syy - sy * sy / nd;
  if (vx <= 1e-12 || vy <= 1e-12) return 0.0;
  return (sxy - sx * sy / nd) / std::sqrt(vx * vy);
}

GraphResult<std::vector<std::vector<MarketRelationship>>> learn_lane_relationships(
    const MarketPanelFrame& f, const LaneRows& r, const LaneMasks& m, double floor, std::size_t top_k,
    const LaneEmbeddings* embeddings) {
  // An empty embedding table counts as none, so the neural_kernel kind is never added.
  if (embeddings != nullptr && embeddings->empty()) embeddings = nullptr;
  const std::size_t lanes = f.lane_ids.size();
  Tables tb;
  for (std::size_t l = 0; l < lanes; ++l) {
    // Lanes sharing an id all join the groups, but lane_index, and so every prior lookup, resolves
    // to the last of them.
    tb.lane_index[f.lane_ids[l]] = l;
    tb.by_origin[f.origin_ids[l]].push_back(l);
    tb.by_destination[f.destination_ids[l]].push_back(l);
    tb.by_pair[Pair(f.origin_ids[l], f.destination_ids[l])].push_back(l);
  }
  for (const auto& p : f.expert_priors) {
    const auto s = tb.lane_index.find(p.source_lane_id);
    // An unknown lane in any prior fails the whole call before any scoring starts.
    if (s == tb.lane_index.end()) return graph_invalid("unknown expert source");
    const auto t = tb.lane_index.find(p.target_lane_id);
    if (t == tb.lane_index.end()) return graph_invalid("unknown expert target");
    tb.priors[{s->second, t->second}] = &p;
  }
  std::vector<std::vector<MarketRelationship>> out(lanes);
  // Blocks of one lane; each writes only its own out[a], so the workers need no locking.
  const bool complete = common::for_blocks_unless_interrupted(lanes, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t a = b; a < e; ++a) out[a] = lane_relationships(f, tb, r, m, floor, top_k, embeddings, a);
  });
  if (!complete) return std::unexpected(GraphForecastError::interrupted());
  return out;
}

}  // namespace ostrel::graph_st
