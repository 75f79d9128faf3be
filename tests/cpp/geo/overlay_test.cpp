/*
 * Checks the weighted overlay. It places each point feature in the first polygon zone that
 * contains it, scores the point from weighted numeric properties, zone priority and an optional
 * distance term, and writes a ranked JSON document. Small builders produce feature texts.
 * overlay() runs the text entry and turns a failure into an "error: " string, so success and
 * failure compare as one string. Fixed cases trace scores, ranks, rounding and error messages.
 * Seeded random cases compare against independent computations: a plain scan of zones, direct
 * haversine distances, and the value-tree road through parse_text and compute_weighted_overlay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/number_format.hpp"
#include "geo/features/route.hpp"
#include "geo/overlay/overlay.hpp"

namespace geo = ostrel::geo;
namespace json = ostrel::common::json;

namespace {

// Builds a zone from a ring and fills its bounding box by scanning every vertex, starting from the
// first one. The ring must therefore hold at least one vertex, and a one-vertex ring gives a box
// of zero size. The ring is kept as given, so tests can pass open or closed rings.
geo::OverlayZone zone_of(std::vector<geo::Point> ring) {
  geo::OverlayZone z;
  z.ring = std::move(ring);
  z.min_x = z.max_x = z.ring[0].first;
  z.min_y = z.max_y = z.ring[0].second;
  for (auto [x, y] : z.ring) {
    z.min_x = std::min(z.min_x, x), z.max_x = std::max(z.max_x, x);
    z.min_y = std::min(z.min_y, y), z.max_y = std::max(z.max_y, y);
  }
  return z;
}

// Runs weighted_overlay_text with default options unless others are given. On failure it returns
// "error: " followed by the error's display text, which the failure tests match by prefix.
std::string overlay(const std::string& points, const std::string& zones, const std::string& weights,
                    const geo::OverlayOptions& o = {}) {
  auto r = geo::weighted_overlay_text(points, zones, weights, o);
  return r ? *r : "error: " + r.error().display();
}

// Writes a Polygon feature whose outer ring visits (x0, y0), (x0 + side, y0), the opposite corner
// and (x0, y0 + side), then repeats the first corner to close it: five positions in all.
// Coordinates go through json::f64_text; props is pasted in as raw JSON and must be an object
// text.
std::string square(const std::string& id, double x0, double y0, double side, const std::string& props = "{}") {
  auto n = [](double v) { return json::f64_text(v); };
  return R"({"id":")" + id + R"(","geometry":{"type":"Polygon","coordinates":[[[)" + n(x0) + "," + n(y0) + "],[" +
         n(x0 + side) + "," + n(y0) + "],[" + n(x0 + side) + "," + n(y0 + side) + "],[" + n(x0) + "," +
         n(y0 + side) + "],[" + n(x0) + "," + n(y0) + R"(]]]},"properties":)" + props + "}";
}

// Writes a Point feature with coordinates [x, y]. The distance checks below pass y as latitude and
// x as longitude to the haversine function.
std::string point(const std::string& id, double x, double y, const std::string& props = "{}") {
  return R"({"id":")" + id + R"(","geometry":{"type":"Point","coordinates":[)" + json::f64_text(x) + "," +
         json::f64_text(y) + R"(]},"properties":)" + props + "}";
}

// Wraps features in an object with a "features" array, putting a comma before every feature but
// the first. extra is pasted right after the opening brace, so a non-empty extra must end with a
// comma, as in R"("name":"regions",)".
std::string collection(const std::vector<std::string>& features, const std::string& extra = "") {
  std::string s = "{" + extra + R"("features":[)";
  for (std::size_t i = 0; i < features.size(); ++i) s += (i ? "," : "") + features[i];
  return s + "]}";
}

// Point (0.5, 3) is outside because the left edge from (0, 0) to (2, 4) sits at x = 1.5 when y =
// 3. Both windings of the same triangle give the same answer for (1, 1).
TEST(GeoOverlay, ContainmentRules) {
  const auto tri = zone_of({{0, 0}, {4, 0}, {2, 4}, {0, 0}});
  const auto rev = zone_of({{0, 0}, {2, 4}, {4, 0}, {0, 0}});
  EXPECT_TRUE(geo::overlay_zone_contains(tri, 1, 1));
  EXPECT_TRUE(geo::overlay_zone_contains(rev, 1, 1));
  EXPECT_FALSE(geo::overlay_zone_contains(tri, 0.5, 3));
  // Edges and vertices belong to the zone, within 1e-9.
  EXPECT_TRUE(geo::overlay_zone_contains(tri, 2, 0));
  EXPECT_TRUE(geo::overlay_zone_contains(tri, 2, 4));
  EXPECT_TRUE(geo::overlay_zone_contains(tri, 2, 5e-10));
  // The bounding box has no tolerance.
  EXPECT_FALSE(geo::overlay_zone_contains(tri, 2, -5e-10));
  // Without the repeated first vertex the closing edge is missing, so a
  // point left of it (outside the triangle) counts one crossing only.
  EXPECT_FALSE(geo::overlay_zone_contains(tri, 0.25, 1));
  // The single crossing is the edge from (4, 0) to (2, 4), which sits at x = 3.5 for y = 1; an odd
  // count reports inside.
  EXPECT_TRUE(geo::overlay_zone_contains(zone_of({{0, 0}, {4, 0}, {2, 4}}), 0.25, 1));
  // A one-vertex ring contains nothing, not even its own vertex.
  EXPECT_FALSE(geo::overlay_zone_contains(zone_of({{1, 1}}), 1, 1));
}

// Ties go to the even neighbour: 2.5 → 2, 3.5 → 4, -1.5 → -2, 0.5 → 0. The two-place cases agree
// with rounding the double product v × 100. 2.675 × 100 evaluates to exactly 267.5 and goes to
// 268, while 1.005 × 100 evaluates just below 100.5 and goes to 100.
TEST(GeoOverlay, HalfEvenRoundingAndScale) {
  const struct {
    double v;
    std::uint64_t places;
    double want;
  } cases[] = {{2.5, 0, 2.0},       {3.5, 0, 4.0},      {-2.5, 0, -2.0},       {0.125, 2, 0.12},
               {1.005, 2, 1.0},     {2.675, 2, 2.68},   {-0.0000004, 6, -0.0}, {123.456789, 3, 123.457},
               {0.5, 0, 0.0},       {-1.5, 0, -2.0}};
  for (const auto& c : cases) {
    const double got = geo::round_half_even(c.v, *geo::overlay_scale(c.places));
    EXPECT_EQ(got, c.want) << c.v << " at " << c.places;
    // -0.0000004 rounds to zero at six places yet keeps its minus sign. EXPECT_EQ alone cannot see
    // this, since -0.0 == 0.0.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.v;
  }
  // 10^308 is still finite while 10^309 overflows a double, so 308 is the largest precision
  // accepted. 2^31 gets the same message.
  EXPECT_TRUE(std::isfinite(*geo::overlay_scale(308)));
  EXPECT_EQ(geo::overlay_scale(309).error().display(), "precision must be at most 308");
  EXPECT_EQ(geo::overlay_scale(std::uint64_t{1} << 31).error().display(), "precision must be at most 308");
}

// Weights are a = 1 and b = 0.5. Point b at (1, 1) lies only in z1, priority 2. Its string b adds
// nothing, so it scores 1 × 2 = 2.0, the same as a at (2, 2). ab scores 0.25 × 2 = 0.5. Ranks
// follow descending score with ties by ascending id, so a ranks above b. The config lists weights
// sorted by key, and scenario joins the points' type with the zones' name.
TEST(GeoOverlay, ScoresRanksAndDocument) {
  const std::string zones =
      collection({square("z1", 0, 0, 10, R"({"priority":2})"), square("z2", 5, 0, 10, R"({"priority":3})")},
                 R"("name":"regions",)");
  const std::string points = collection({point("b", 1, 1, R"({"a":1,"b":"x"})"), point("a", 2, 2, R"({"a":1})"),
                                         point("c", 12, 1, R"({"a":0.5,"b":4})"), point("ab", 6, 6, R"({"a":0.25})")},
                                        R"("type":"FeatureCollection",)");
  // c: 0.5*1 + 4*0.5 = 2.5 times priority 3; z1 wins the overlap for ab.
  EXPECT_EQ(overlay(points, zones, R"({"b":0.5,"a":1})"),
            R"({"config":{"algorithm":"weighted_overlay","rounding":{"mode":"half_even","places":6},)"
            R"("weights":{"a":1,"b":0.5},"zone_priority_multiplier":true},"features":[)"
            R"({"boost_score":7.5,"id":"c","rank":1,"zone_id":"z2"},)"
            R"({"boost_score":2.0,"id":"a","rank":2,"zone_id":"z1"},)"
            R"({"boost_score":2.0,"id":"b","rank":3,"zone_id":"z1"},)"
            R"({"boost_score":0.5,"id":"ab","rank":4,"zone_id":"z1"}],)"
            R"("scenario":"FeatureCollection_x_regions","schema_version":1})");

  // With the multiplier off and zero places, 2.5 rounds half-even to 2.0 in both boost_score and
  // debug linear. Without type or name members in the payloads, the scenario becomes
  // points_x_zones.
  geo::OverlayOptions o;
  o.zone_priority_multiplier = false;
  o.include_debug = true;
  o.precision = 0;
  EXPECT_EQ(overlay(collection({point("p", 1, 1, R"({"a":2.5})")}), collection({square("z", 0, 0, 2)}), R"({"a":1})", o),
            R"({"config":{"algorithm":"weighted_overlay","rounding":{"mode":"half_even","places":0},)"
            R"("weights":{"a":1},"zone_priority_multiplier":false},"features":[)"
            R"({"boost_score":2.0,"debug":{"linear":2.0,"priority":1.0,"spatial_term":0.0},"id":"p","rank":1,)"
            R"("zone_id":"z"}],"scenario":"points_x_zones","schema_version":1})");
}

// The zone square covers every point, so only the distance term varies between them. d is the
// distance from the origin to p (longitude 1, latitude 0, about 111 km) over the 100 km bandwidth,
// about 1.11. The spatial term is the kernel value times alpha 0.5: exp(-d) or exp(-d²/2), and the
// bisquare expectation is 0.
TEST(GeoOverlay, SpatialTermKernelsAndBandwidth) {
  const std::string zones = collection({square("z", -10, -10, 20)});
  const std::string points = collection({point("p", 1, 0, R"({"a":1})"), point("q", 0, 1, R"({"a":1})"),
                                         point("r", 3, 0, R"({"a":1})"), point("s", 3, 0, R"({"a":1})")});
  geo::OverlayOptions o;
  o.origin = geo::Point{0.0, 0.0};
  o.distance_alpha = 0.5;
  o.bandwidth_meters = 100000.0;
  o.include_debug = true;
  o.precision = 12;
  const double d = geo::haversine_distance_meters(0, 0, 0, 1) / 100000.0;
  const struct {
    const char* kernel;
    double k;
  } kernels[] = {{"exponential", std::exp(-d)}, {"gaussian", std::exp(d * -0.5 * d)}, {"bisquare", 0.0}};
  for (const auto& c : kernels) {
    o.kernel = c.kernel;
    auto doc = json::parse_text(overlay(points, zones, "{\"a\":1}", o));
    ASSERT_TRUE(doc) << c.kernel;
    const json::Value* features = doc->find("features");
    const json::Value& first = features->as_array()[0];
    // Precision 12 applies the same rounding to the expectation, so exact equality holds.
    const double want = geo::round_half_even(c.k * 0.5, *geo::overlay_scale(12));
    // p and q are equally far from the origin; p sorts first by id.
    EXPECT_EQ(first.find("id")->as_string(), "p") << c.kernel;
    EXPECT_EQ(first.find("debug")->find("spatial_term")->as_f64(), want) << c.kernel;
    // The config echoes the options: the term is enabled, uses the chosen kernel and measures from
    // the origin.
    const json::Value* term = doc->find("config")->find("distance_term");
    EXPECT_EQ(term->to_compact(), std::string(R"({"bandwidth_meters":100000.0,"distance_alpha":0.5,"enabled":true,)") +
                                      R"("kernel":")" + c.kernel + R"(","source":"origin"})");
  }
  // Automatic bandwidth of p: the third smallest distance to another
  // location (q, r, s; s shares r's location but is a separate point).
  o.kernel = "exponential";
  o.bandwidth_meters.reset();
  auto doc = json::parse_text(overlay(points, zones, "{\"a\":1}", o));
  ASSERT_TRUE(doc);
  std::vector<double> dist = {geo::haversine_distance_meters(0, 1, 1, 0), geo::haversine_distance_meters(0, 1, 0, 3),
                              geo::haversine_distance_meters(0, 1, 0, 3)};
  std::sort(dist.begin(), dist.end());
  // p is about 111 km from the origin, and the chosen bandwidth is r's distance, about 222 km. So
  // u is near 0.5 and the term is exp(-0.5) × 0.5 ≈ 0.303.
  const double want = geo::round_half_even(std::exp(-(geo::haversine_distance_meters(0, 0, 0, 1) / dist[2])) * 0.5,
                                           *geo::overlay_scale(12));
  for (const auto& f : doc->find("features")->as_array())
    if (f.find("id")->as_string() == "p") {
      EXPECT_EQ(f.find("debug")->find("spatial_term")->as_f64(), want);
    }

  // Bandwidth and kernel are checked only when a point is scored with the term on.
  o.bandwidth_meters = 0.0;
  // Zero bandwidth fails here only because points exist; the empty collection on the next line
  // passes with the same options.
  EXPECT_EQ(overlay(points, zones, "{}", o), "error: bandwidth_meters must be positive and finite");
  EXPECT_EQ(overlay(collection({}), zones, "{}", o).substr(0, 10), R"({"config":)");
  o.bandwidth_meters = 1.0;
  // Kernel names are matched case-sensitively: gaussian works, Gaussian is refused.
  o.kernel = "Gaussian";
  EXPECT_EQ(overlay(points, zones, "{}", o), "error: unknown kernel Gaussian");
  o.kernel = "none";
  auto off = json::parse_text(overlay(points, zones, "{}", o));
  // Kernel none turns the term off, yet the config still carries distance_term with enabled false.
  EXPECT_EQ(off->find("config")->find("distance_term")->find("enabled")->as_bool(), false);
  o.origin.reset();
  o.distance_alpha = 0.0;
  auto none = json::parse_text(overlay(points, zones, "{}", o));
  // With no origin and alpha 0, the config leaves distance_term out entirely.
  EXPECT_EQ(none->find("config")->find("distance_term"), nullptr);
}

// Each case breaks one thing in an otherwise valid input, so the message shows which check comes
// first. Matching is by the prefix "error: " plus the expected text. A case ending in "payload: "
// therefore pins only that prefix and leaves the reader's message free. 1e-7 is printed as
// 0.0000001, not in exponent form.
TEST(GeoOverlay, FailuresInOrder) {
  const std::string zone = square("z", 0, 0, 1);
  const std::string zones = collection({zone});
  const std::string pt = point("p", 0.5, 0.5);
  const struct {
    std::string points, zones, weights, message;
  } cases[] = {
      // The payloads are texts the caller never wrote: no line and column.
      {"{", zones, "{}", "invalid points payload: EOF while parsing an object"},
      {R"({"features":[NaN]})", zones, "{}", "invalid points payload: NaN and infinite floats are not allowed"},
      {collection({pt}), R"({"features":[-Infinity]})", "{}",
       "invalid zones payload: NaN and infinite floats are not allowed"},
      {collection({pt}), "[NaN]", "{}", "invalid zones payload: "},
      {collection({pt}), zones, "", "invalid weights payload: "},
      {"[]", zones, "{}", "points must contain a features array"},
      {R"({"features":[{"id":1}]})", zones, "{}", "point features must provide an id"},
      {R"({"features":[{"id":"p"}]})", zones, "{}", "point feature p is missing geometry"},
      {R"({"features":[{"id":"p","geometry":null}]})", zones, "{}", "point feature p geometry is missing type"},
      {R"({"features":[{"id":"p","geometry":{"type":"Polygon"}}]})", zones, "{}", "point feature p must use Point geometry"},
      {R"({"features":[{"id":"p","geometry":{"type":"Point"}}]})", zones, "{}", "point feature p is missing coordinates"},
      {R"({"features":[{"id":"p","geometry":{"type":"Point","coordinates":[1]}}]})", zones, "{}",
       "point feature p must provide [x, y] coordinates"},
      {R"({"features":[{"id":"p","geometry":{"type":"Point","coordinates":["1",2]}}]})", zones, "{}",
       "point feature p x coordinate must be numeric"},
      {R"({"features":[{"id":"p","geometry":{"type":"Point","coordinates":[1,null]}}]})", zones, "{}",
       "point feature p y coordinate must be numeric"},
      {collection({pt}), R"({"features":{}})", "{}", "zones must contain a features array"},
      {collection({pt}), R"({"features":[{"id":"z","geometry":{"type":"Polygon","coordinates":[]}}]})", "{}",
       "zone feature z is missing an outer ring"},
      {collection({pt}), R"({"features":[{"id":"z","geometry":{"type":"Polygon","coordinates":[[1]]}}]})", "{}",
       "zone feature z ring coordinates must be arrays"},
      {collection({pt}), R"({"features":[{"id":"z","geometry":{"type":"Polygon","coordinates":[[[1]]]}}]})", "{}",
       "zone feature z ring coordinates must have two values"},
      {collection({pt}), R"({"features":[{"id":"z","geometry":{"type":"Polygon","coordinates":[[]]}}]})", "{}",
       "polygon ring must not be empty"},
      {collection({pt}), zones, "[]", "weights must be a JSON object"},
      {collection({point("far", 10, 20.5)}), zones, "{}", "point (10, 20.5) does not belong to any zone"},
      {collection({point("far", 1e-7, -3)}), zones, "{}", "point (0.0000001, -3) does not belong to any zone"},
      {collection({pt}), collection({}), "{}", "point (0.5, 0.5) does not belong to any zone"},
      {collection({pt}), zones, R"({"a":"1"})", "weight a must be numeric"},
      // No point: no weight is examined.
      {collection({}), zones, R"({"a":"1"})", ""},
  };
  for (const auto& c : cases) {
    const std::string got = overlay(c.points, c.zones, c.weights);
    // An empty expected message means success: the output must not start with "error: ".
    if (c.message.empty()) EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << got;
    else EXPECT_EQ(got.substr(0, 7 + c.message.size()), "error: " + c.message) << c.points;
  }
}

// The automatic bandwidth ranks the haversine terms and converts only the
// chosen one: on random points it equals the third smallest distance from
// haversine_distance_meters, so every spatial term matches exactly.
TEST(GeoOverlay, AutomaticBandwidthMatchesPlainDistances) {
  // Seed 11 makes the 150 points repeatable. Precision 300 rounds away almost nothing, and the
  // reference is rounded the same way, so it must equal the output bit for bit.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> lon(-20.0, 20.0), lat(30.0, 60.0);
  std::vector<geo::Point> pts(150);
  for (auto& p : pts) p = {lon(rng), lat(rng)};
  pts[5] = pts[4];  // a shared location is skipped
  std::vector<std::string> features;
  for (std::size_t i = 0; i < pts.size(); ++i) features.push_back(point("p" + std::to_string(i), pts[i].first, pts[i].second));
  geo::OverlayOptions o;
  o.origin = geo::Point{2.0, 45.0};
  o.kernel = "gaussian";
  o.distance_alpha = 0.75;
  o.include_debug = true;
  o.precision = 300;
  auto doc = json::parse_text(overlay(collection(features), collection({square("z", -30, 20, 60)}), "{}", o));
  ASSERT_TRUE(doc);
  const double scale = *geo::overlay_scale(300);
  for (const auto& f : doc->find("features")->as_array()) {
    // Ids are "p" followed by the index, so the index is read back from the id.
    const std::size_t i = std::stoul(f.find("id")->as_string().substr(1));
    std::vector<double> d;
    // The reference skips every point at the query's location, the query itself included, then
    // takes the third smallest distance with a floor of 1 m. The haversine function takes latitude
    // before longitude, hence second before first.
    for (const auto& q : pts)
      if (q != pts[i]) d.push_back(geo::haversine_distance_meters(pts[i].second, pts[i].first, q.second, q.first));
    std::sort(d.begin(), d.end());
    const double bandwidth = std::max(d[2], 1.0);
    const double u = geo::haversine_distance_meters(45.0, 2.0, pts[i].second, pts[i].first) / bandwidth;
    EXPECT_EQ(f.find("debug")->find("spatial_term")->as_f64(), geo::round_half_even(std::exp(u * -0.5 * u) * 0.75, scale))
        << i;
  }
}

// The grid only narrows the search: on random overlapping zones every point
// gets the first zone of a plain scan in input order.
TEST(GeoOverlay, GridMatchesLinearScan) {
  // Sixty random squares of side 1 to 30 placed from [0, 100] overlap heavily. The last zone,
  // "all", spans -1 to 199, so every point has a zone and no error path is taken.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 100.0), side(1.0, 30.0);
  std::vector<std::string> zone_features;
  std::vector<geo::OverlayZone> zones;
  for (int k = 0; k < 60; ++k) {
    const double x = u(rng), y = u(rng), s = side(rng);
    zone_features.push_back(square("z" + std::to_string(k), x, y, s));
    zones.push_back(zone_of({{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}}));
  }
  zone_features.push_back(square("all", -1, -1, 200));
  zones.push_back(zone_of({{-1, -1}, {199, -1}, {199, 199}, {-1, 199}, {-1, -1}}));
  std::vector<std::string> point_features;
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    // Some points sit exactly on zone corners.
    const auto& corner = zones[static_cast<std::size_t>(i) % 60].ring[static_cast<std::size_t>(i) % 4];
    // Every fifth point takes the corner; only the others draw fresh coordinates from rng.
    const double x = i % 5 == 0 ? corner.first : u(rng), y = i % 5 == 0 ? corner.second : u(rng);
    point_features.push_back(point("p" + std::to_string(i), x, y));
    // The expectation is the first containing zone in input order; index 60 is "all".
    for (std::size_t k = 0; k < zones.size(); ++k)
      if (geo::overlay_zone_contains(zones[k], x, y)) {
        want.push_back(k == 60 ? "all" : "z" + std::to_string(k));
        break;
      }
  }
  // Empty weights make every score 0.
  auto doc = json::parse_text(overlay(collection(point_features), collection(zone_features), "{}"));
  ASSERT_TRUE(doc);
  // All scores are 0, so the records come in id order; map back by id.
  std::map<std::string, std::string> got;
  for (const auto& f : doc->find("features")->as_array()) got[f.find("id")->as_string()] = f.find("zone_id")->as_string();
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got["p" + std::to_string(i)], want[static_cast<std::size_t>(i)]) << i;
}


// The text entry reads the points straight into its tables and writes the
// document as it goes; it must answer exactly as the value-tree road does
// (parse all three, compute_weighted_overlay, compact text): the same bytes,
// or the same first error. Checked on documents with repeated members,
// escaped keys, odd member values, deep nesting and random byte edits.
std::string tree_road(const std::string& points, const std::string& zones, const std::string& weights,
                      const geo::OverlayOptions& o) {
  // The edits below never write NaN or Infinity, so a payload error is the
  // reader's message alone.
  auto p = json::parse_text(points);
  // Payload errors put the reader's message after a fixed prefix. Payloads are tried in the order
  // points, zones, weights, so the first failing one decides.
  if (!p) return "error: invalid points payload: " + p.error().message;
  auto z = json::parse_text(zones);
  if (!z) return "error: invalid zones payload: " + z.error().message;
  auto w = json::parse_text(weights);
  if (!w) return "error: invalid weights payload: " + w.error().message;
  // The overlay runs only when all three texts parse, and its document is written compact for a
  // byte-for-byte comparison.
  auto doc = geo::compute_weighted_overlay(*p, *z, *w, o);
  return doc ? doc->to_compact() : "error: " + doc.error().display();
}

// Ten point documents, five weights texts and two option sets give 100 comparisons. The zones stay
// fixed: z1 with priority 2 and z2 without one, overlapping on x from 5 to 10.
TEST(GeoOverlay, TextRoadMatchesValueTree) {
  const std::string zones = collection({square("z1", 0, 0, 10, R"({"priority":2})"), square("z2", 5, 0, 10)},
                                       R"("name":"regions",)");
  // deep and fine differ only in depth, 130 against 100 levels, inside an extra member x. This
  // compares how each road handles nesting.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  const std::vector<std::string> docs = {
      collection({point("b", 1, 1, R"({"a":1,"b":"x"})"), point("a", 12, 2, R"({"a":1e300,"a":-2})")},
                 R"("type":"FeatureCollection",)"),
      // Repeated members: the last one counts.
      R"({"name":1,"name":"n","features":[{"id":"p","id":"q","geometry":{"type":"Point","coordinates":[1,1]},)"
      R"("geometry":{"coordinates":[2,3,[4]],"type":"Point"},"properties":{"a":2},"properties":{"b":3,"b":"x"}}]})",
      R"({"features":[],"features":[{"\u0069d":"\u00e9\n","geometry":{"type":"Point","coordinates":[18446744073709551616,-0]},)"
      R"("properties":{"\u0061":18446744073709551615,"c":-9223372036854775808}}],"type":"T","name":null})",
      R"({"features":[{"id":"p","geometry":{"type":"Point","coordinates":[1,1]},"properties":[1]},)"
      R"({"id":"q","geometry":{"type":"Point","coordinates":[1,2]},"properties":null,"x":)" + fine + "}]}",
      R"({"features":[{"id":"p","geometry":{"type":"Point","coordinates":[1,1]},"x":)" + deep + "}]}",
      R"({"features":[{"id":1,"id":"p","geometry":{"type":"Point","coordinates":[1,1]}}]})",
      R"({"features":[{"id":"p","geometry":{"type":"Line","type":"Point","coordinates":[1,1]}}]})",
      R"({"features":[{"id":"p","geometry":{"type":"Point","coordinates":[1,1]}},{"id":"q"}]})",
      R"( { "features" : [ { "id" : "p" , "geometry" : { "type" : "Point" , "coordinates" : [ 1 , 1 ] } } ] } x)",
      R"([{"features":[]}])",
  };
  // Weights range from valid ones with a negative and an unused key, through empty, to a
  // non-numeric value, an array and a truncated text.
  const std::vector<std::string> weights = {R"({"a":1,"b":-0.5,"c":2.5})", "{}", R"({"a":"x"})", "[]", "{"};
  geo::OverlayOptions spatial;
  spatial.origin = geo::Point{1.0, 1.0};
  spatial.kernel = "exponential";
  spatial.distance_alpha = 0.5;
  spatial.include_debug = true;
  // options[0] is the default with no distance term. options[1] turns the term on around (1, 1)
  // with an automatic bandwidth, since none is set.
  std::vector<geo::OverlayOptions> options(2);
  options[1] = spatial;
  for (const auto& d : docs)
    for (const auto& w : weights)
      for (const auto& o : options) EXPECT_EQ(overlay(d, zones, w, o), tree_road(d, zones, w, o)) << d << " " << w;

  // Random byte edits of a valid document reach the reader's error paths.
  const std::string base = docs[1];
  // Edits start from the repeated-members document. The alphabet mixes JSON punctuation, digits,
  // escapes and letters, so edited texts often still look like JSON.
  const std::string alphabet = "{}[]\":,0123456789.-eE \\uabcdeifgnprtyx";
  std::mt19937_64 rng(5);
  for (int t = 0; t < 3000; ++t) {
    std::string d = base;
    // Each trial makes 1 to 3 edits, cycling with t. Each edit erases, inserts or replaces the
    // byte at a random position.
    for (int e = 0; e < 1 + t % 3; ++e) {
      const std::size_t at = rng() % d.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: d.erase(at, 1); break;
        case 1: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: d[at] = c; break;
      }
    }
    // Option sets alternate by trial, so both the default and the spatial path see edited input.
    EXPECT_EQ(overlay(d, zones, weights[0], options[t % 2]), tree_road(d, zones, weights[0], options[t % 2])) << d;
  }
}

}  // namespace
