// Overlay feature readers, the ranking order and the JSON record builders
// of the Python runtime. They are generic over the JSON value type; a small
// stand-in with the same surface drives them here.
#include "py/runtime/json_records.hpp"
#include "py/runtime/overlay_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Tagged JSON value for the generic readers and builders. object() sorts its members by key, so
// keys() lists them in key order. number() turns a non-finite value into null, so NaN fields show
// up as null.
struct J {
  enum Kind { Null, Bool, UInt, Int, Float, Str, Arr, Obj } kind = Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<J> arr;
  std::vector<std::pair<std::string, J>> obj;

  static J null() { return {}; }
  static J boolean(bool v) { J j; j.kind = Bool; j.b = v; return j; }
  static J pos_int(std::uint64_t v) { J j; j.kind = UInt; j.u = v; return j; }
  static J integer(std::int64_t v) { J j; j.kind = Int; j.i = v; return j; }
  static J number(double v) {
    if (!std::isfinite(v)) return null();
    J j; j.kind = Float; j.f = v; return j;
  }
  static J string(std::string v) { J j; j.kind = Str; j.s = std::move(v); return j; }
  static J array(std::vector<J> v = {}) { J j; j.kind = Arr; j.arr = std::move(v); return j; }
  // The stable sort keeps repeated keys in insertion order, and find() then returns the first of
  // them.
  static J object(std::vector<std::pair<std::string, J>> m = {}) {
    std::stable_sort(m.begin(), m.end(), [](auto& a, auto& b) { return a.first < b.first; });
    J j; j.kind = Obj; j.obj = std::move(m); return j;
  }
  bool is_null() const { return kind == Null; }
  bool is_object() const { return kind == Obj; }
  bool is_array() const { return kind == Arr; }
  bool is_string() const { return kind == Str; }
  bool is_number() const { return kind == UInt || kind == Int || kind == Float; }
  // Converts from whichever numeric field the kind selects; for a non-numeric kind it returns f,
  // which defaults to 0.0.
  double as_f64() const { return kind == UInt ? static_cast<double>(u) : kind == Int ? static_cast<double>(i) : f; }
  const std::string& as_string() const { return s; }
  const std::vector<J>& as_array() const { return arr; }
  // A linear scan that returns nullptr when the key is absent, and also for any non-object,
  // because obj is then empty.
  const J* find(std::string_view key) const {
    for (auto& [k, v] : obj) if (k == key) return &v;
    return nullptr;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (auto& m : obj) out.push_back(m.first);
    return out;
  }
};

// A null id is left out of the object. The properties member is added only when with_properties is
// set, so an explicit null properties member can be told apart from a missing one.
J point(J id, J geometry, J properties = J::null(), bool with_properties = false) {
  std::vector<std::pair<std::string, J>> m{{"geometry", std::move(geometry)}};
  if (!id.is_null()) m.emplace_back("id", std::move(id));
  if (with_properties) m.emplace_back("properties", std::move(properties));
  return J::object(std::move(m));
}
J geom(J type, J coords) { return J::object({{"type", std::move(type)}, {"coordinates", std::move(coords)}}); }
J xy(std::vector<J> v) { return J::array(std::move(v)); }

using ostrel::py::read_point_feature;

}  // namespace

TEST(OverlayFeatures, PointFeatureChecksInOrder) {
  // Three coordinates are accepted: x and y come from the first two (1 and 2.5) and the third is
  // ignored.
  const J ok_geom = geom(J::string("Point"), xy({J::pos_int(1), J::number(2.5), J::pos_int(3)}));
  auto p = read_point_feature(point(J::string("p1"), ok_geom));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "p1");
  EXPECT_EQ(p->x, 1.0);
  EXPECT_EQ(p->y, 2.5);
  EXPECT_TRUE(p->properties.is_object());

  struct Case {
    J feature;
    const char* message;
  };
  // Each case passes every earlier check and fails exactly one. A numeric id is rejected like a
  // missing one, a null geometry fails on its type, the lowercase "point" is refused because the
  // match is case-sensitive, and a string where the array belongs reads as missing coordinates.
  const std::vector<Case> cases = {
      {J::array(), "point features must provide an id"},
      {point(J::pos_int(7), ok_geom), "point features must provide an id"},
      {J::object({{"id", J::string("a")}}), "point feature a is missing geometry"},
      {point(J::string("a"), J::null()), "point feature a geometry is missing type"},
      {point(J::string("a"), geom(J::string("point"), xy({J::pos_int(1), J::pos_int(2)}))),
       "point feature a must use Point geometry"},
      {point(J::string("a"), geom(J::string("Point"), J::string("1,2"))), "point feature a is missing coordinates"},
      {point(J::string("a"), geom(J::string("Point"), xy({J::pos_int(1)}))),
       "point feature a must provide [x, y] coordinates"},
      {point(J::string("a"), geom(J::string("Point"), xy({J::string("1"), J::pos_int(2)}))),
       "point feature a x coordinate must be numeric"},
      {point(J::string("a"), geom(J::string("Point"), xy({J::pos_int(1), J::null()}))),
       "point feature a y coordinate must be numeric"},
  };
  for (const auto& c : cases) {
    auto r = read_point_feature(c.feature);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Properties come from the feature; anything but an object reads as {}.
  auto props = read_point_feature(point(J::string("q"), ok_geom, J::object({{"w", J::pos_int(2)}}), true));
  ASSERT_TRUE(props);
  EXPECT_EQ(props->properties.find("w")->u, 2u);
  // A null or array properties member does not fail the read; it becomes an empty object.
  for (J bad : {J::null(), J::array({J::pos_int(1)})}) {
    auto r = read_point_feature(point(J::string("q"), ok_geom, bad, true));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->properties.is_object());
    EXPECT_TRUE(r->properties.obj.empty());
  }
}

TEST(OverlayFeatures, RingStopsAtFirstBadPosition) {
  using ostrel::py::collect_ring_coordinates;
  // Signed integers are read as numbers (-1 becomes -1.0), and a position's third value (9) is
  // dropped.
  auto ring = collect_ring_coordinates<J>({xy({J::pos_int(0), J::integer(-1)}), xy({J::number(1.5), J::pos_int(2), J::pos_int(9)})}, "z");
  ASSERT_TRUE(ring);
  EXPECT_EQ(*ring, (std::vector<std::pair<double, double>>{{0.0, -1.0}, {1.5, 2.0}}));
  // An empty ring is valid and gives no coordinates.
  EXPECT_TRUE(collect_ring_coordinates<J>({}, "z")->empty());

  EXPECT_EQ(collect_ring_coordinates<J>({J::pos_int(5)}, "z").error(), "zone feature z ring coordinates must be arrays");
  EXPECT_EQ(collect_ring_coordinates<J>({xy({J::pos_int(5)})}, "z").error(),
            "zone feature z ring coordinates must have two values");
  EXPECT_EQ(collect_ring_coordinates<J>({xy({J::null(), J::pos_int(5)})}, "z").error(),
            "zone feature z x coordinate must be numeric");
  // The second position fails; the third (also bad) is never looked at.
  EXPECT_EQ(collect_ring_coordinates<J>(
                {xy({J::pos_int(1), J::pos_int(2)}), xy({J::pos_int(1), J::string("2")}), J::pos_int(5)}, "z")
                .error(),
            "zone feature z y coordinate must be numeric");
}

TEST(OverlayFeatures, RankingByScoreThenId) {
  auto rec = [](const char* id, J score, bool has_score = true) {
    std::vector<std::pair<std::string, J>> m{{"id", J::string(id)}};
    if (has_score) m.emplace_back("boost_score", std::move(score));
    return J::object(std::move(m));
  };
  // Expected order: scores descending (c=3, then a and e tied at 2). Equal scores are ordered by
  // id, and a float 2.0 ties with the integer 2. Null and absent scores sort after every number
  // and then by id, so b comes before d.
  std::vector<J> records = {rec("e", J::pos_int(2)), rec("d", J::null(), false), rec("c", J::pos_int(3)),
                            rec("b", J::null()),      rec("a", J::number(2.0)),  J::array()};
  // overlay_record_before is used as a strict ordering, so stable_sort needs it to be irreflexive
  // and consistent across records.
  std::stable_sort(records.begin(), records.end(), ostrel::py::overlay_record_before<J>);
  std::vector<std::string> order;
  for (auto& r : records) order.push_back(r.is_object() ? r.find("id")->s : "<array>");
  // Not-an-object ranks with -inf and an empty id, first among the unscored.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "e", "<array>", "b", "d"}));

  // Integer 1 and float 1.0 compare as equal scores, and "a" precedes "b", so b is not before a.
  EXPECT_FALSE(ostrel::py::overlay_record_before(rec("b", J::pos_int(1)), rec("a", J::number(1.0))));
  // A shorter id that is a prefix of the other ranks first.
  EXPECT_TRUE(ostrel::py::overlay_record_before(rec("a", J::pos_int(1)), rec("ab", J::pos_int(1))));
  // Ids compare by byte value, so uppercase 'B' ranks ahead of lowercase 'a'.
  EXPECT_TRUE(ostrel::py::overlay_record_before(rec("B", J::pos_int(1)), rec("a", J::pos_int(1))));
  // Bytes are compared as unsigned, so an id whose first byte is above 0x7f ranks after 'z'.
  EXPECT_TRUE(ostrel::py::overlay_record_before(rec("z", J::pos_int(1)), rec("\xc3\xa9", J::pos_int(1))));
}

namespace {
// Plain records whose fields the builders read by name; each builder emits its members in key
// order.
struct ForecastStep { std::uint64_t step; double mean, variance, lower, upper; };
struct LocalLevelStep {
  std::uint64_t step;
  double observed, prior_level, prior_variance, level, variance, innovation, innovation_variance, gain, log_likelihood;
};
struct LagBin { double lag_min, lag_max, lag_center, mean_distance, semivariance; std::uint64_t pair_count; };
struct Decision { std::string series_id; double weight, actual_return, predicted_return; };
}  // namespace

TEST(JsonRecords, MembersInKeyOrderNonFiniteAsNullCountsAsIntegers) {
  using namespace ostrel::py;
  // The NaN variance becomes null, while the step count stays an unsigned integer rather than a
  // float.
  J step = forecast_step_to_json_value<J>(ForecastStep{3, 1.5, std::nan(""), 0.5, 2.5});
  EXPECT_EQ(step.keys(), (std::vector<std::string>{"lower", "mean", "step", "upper", "variance"}));
  EXPECT_TRUE(step.find("variance")->is_null());
  EXPECT_EQ(step.find("step")->kind, J::UInt);
  EXPECT_EQ(step.find("mean")->f, 1.5);

  LocalLevelStep s{4, 10.0, 9.0, 3.0, 9.5, 1.0, 2.0, 4.0, 0.75, -1.25};
  J est = local_level_estimate_to_json_value<J>(s);
  EXPECT_EQ(est.keys(), (std::vector<std::string>{"fitted", "gain", "innovation", "innovation_variance", "level",
                                                  "log_likelihood", "observed", "prior_level", "prior_variance",
                                                  "residual", "standardized_innovation", "step", "variance"}));
  // The expected values match innovation / sqrt(innovation_variance) = 2 / 2 = 1, residual equal
  // to the innovation 2.0, and fitted equal to the prior level 9.0.
  EXPECT_EQ(est.find("standardized_innovation")->f, 1.0);
  EXPECT_EQ(est.find("residual")->f, 2.0);
  EXPECT_EQ(est.find("fitted")->f, 9.0);
  // With zero innovation variance, standardized_innovation is null instead of a division result.
  s.innovation_variance = 0.0;
  EXPECT_TRUE(local_level_estimate_to_json_value<J>(s).find("standardized_innovation")->is_null());

  // pair_count stays an integer even when 0, and lag_center stays a float even though 1.0 is
  // integral.
  J bin = variogram_lag_bin_to_json_value<J>(LagBin{0.0, 2.0, 1.0, 0.9, 0.3, 0});
  EXPECT_EQ(bin.keys(), (std::vector<std::string>{"lag_center", "lag_max", "lag_min", "mean_distance", "pair_count",
                                                  "semivariance"}));
  EXPECT_EQ(bin.find("pair_count")->kind, J::UInt);
  EXPECT_EQ(bin.find("lag_center")->kind, J::Float);

  // A negative weight (-0.5) gives the side "short"; actual_return is the first key in sorted
  // order.
  J d = portfolio_decision_to_json_value<J>(Decision{"A", -0.5, 0.1, 0.2}, true);
  EXPECT_EQ(d.find("side")->s, "short");
  EXPECT_EQ(d.keys().front(), "actual_return");

  const std::vector<std::string> ops = {"vector_dispatch", "tanh_mlp_training"};
  // The "cpu" backend flagged available lists both operations. The "CPU" one flagged unavailable
  // reports available false and no operations.
  J cpu = backend_capability_to_json_value<J>("cpu", std::vector<std::string>{"cpu"}, true, ops);
  EXPECT_TRUE(cpu.find("available")->b);
  EXPECT_EQ(cpu.find("operations")->arr.size(), 2u);
  J other = backend_capability_to_json_value<J>("CPU", std::vector<std::string>{"cpu"}, false, ops);
  EXPECT_FALSE(other.find("available")->b);
  EXPECT_TRUE(other.find("operations")->arr.empty());

  // Both callbacks succeed, giving an object with three members; the failing case shows the first
  // callback's error is returned unchanged.
  auto ok = sequence_series_check_to_json_value<J>(
      "s1", [] { return std::expected<std::size_t, std::string>(2); },
      [] { return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"r1"}); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->keys(), (std::vector<std::string>{"known_prefix_rows", "prediction_row_ids", "series_id"}));
  auto bad = sequence_series_check_to_json_value<J>(
      "s1", [] { return std::expected<std::size_t, std::string>(std::unexpected("no rows")); },
      [] { return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{}); });
  EXPECT_EQ(bad.error(), "no rows");
}
