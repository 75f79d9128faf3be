// weighted_overlay: the three documents go through Python's json.dumps, are
// parsed and scored by the geo overlay engine without the interpreter lock,
// and the result text comes back through json.loads.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "geo/overlay/overlay.hpp"
#include "py/bindings/geo/common.hpp"

namespace ostrel::py::geo_bindings {

namespace {

// points, zones and weights are positions 0 to 2. They are read as raw objects rather than
// converted, because any JSON-serialisable value is accepted.
constexpr Signature kOverlay =
    "weighted_overlay(points, zones, weights, origin=None, zone_priority_multiplier=True, kernel=\"none\", "
    "bandwidth_meters=None, distance_alpha=0.0, precision=6, include_debug=False)\n--\n\n"
    "Scores GeoJSON-like point features against polygon zones: each point takes the first zone that holds it,\n"
    "its numeric properties are weighted and summed, multiplied by the zone's priority and by one plus a\n"
    "distance-decay term from origin (longitude, latitude), and rounded half-even to precision places.\n"
    "Returns a dict with config, the ranked features, scenario and schema_version.";

// json.<function>(argument), the exception of the import or the call unchanged.
PyResult<Ref> call_json(const char* function, PyObject* argument) {
  // After the first import, PyImport_ImportModule returns the module already held in sys.modules.
  Ref module = Ref::steal(PyImport_ImportModule("json"));
  if (!module) return fail(PendingPyError::fetch());
  Ref callable = Ref::steal(PyObject_GetAttrString(module.get(), function));
  if (!callable) return fail(PendingPyError::fetch());
  Ref result = Ref::steal(PyObject_CallOneArg(callable.get(), argument));
  if (!result) return fail(PendingPyError::fetch());
  return result;
}

// json.dumps returns a str, and that text is what the overlay engine parses.
PyResult<std::string> dumps(PyObject* value) {
  OSTREL_TRY(auto text, call_json("dumps", value));
  return FromPy<std::string>::convert(text.get());
}

PyResult<Ref> weighted_overlay(Args& a) {
  const auto& s = kOverlay;
  geo::OverlayOptions o;
  // origin is an optional (longitude, latitude) pair. None leaves o.origin at its default.
  OSTREL_TRY(auto origin, (a.get<std::optional<std::tuple<double, double>>>(s["origin"])));
  if (origin) o.origin = geo::Point{std::get<0>(*origin), std::get<1>(*origin)};
  OSTREL_TRY(o.zone_priority_multiplier, a.get<bool>(s["zone_priority_multiplier"]));
  OSTREL_TRY(o.kernel, a.get<std::string>(s["kernel"]));
  OSTREL_TRY(o.bandwidth_meters, a.get<std::optional<double>>(s["bandwidth_meters"]));
  OSTREL_TRY(o.distance_alpha, a.get<double>(s["distance_alpha"]));
  OSTREL_TRY(o.precision, a.get<std::uint64_t>(s["precision"]));
  OSTREL_TRY(o.include_debug, a.get<bool>(s["include_debug"]));
  // Refused before any document is read: a scale of 10^309 is infinite.
  OSTREL_TRY_VOID(geo::overlay_scale(o.precision));
  // Serialising needs the lock, so it happens here. A TypeError from json.dumps for a
  // non-serialisable document propagates unchanged.
  OSTREL_TRY(auto points, dumps(a.raw(s["points"])));
  OSTREL_TRY(auto zones, dumps(a.raw(s["zones"])));
  OSTREL_TRY(auto weights, dumps(a.raw(s["weights"])));
  // Only the three strings and the options are captured, so the engine sees no Python object while
  // the lock is released.
  OSTREL_TRY(auto text, release_gil([&] { return geo::weighted_overlay_text(points, zones, weights, o); }));
  OSTREL_TRY(auto py_text, to_py(text));
  // The result text is parsed back with json.loads, so the caller receives a dict, not a string.
  return call_json("loads", py_text.get());
}

}  // namespace

}  // namespace ostrel::py::geo_bindings

OSTREL_PY_EXPORT_FUNCTION(weighted_overlay, ::ostrel::py::function<&::ostrel::py::geo_bindings::weighted_overlay>(
                                                "weighted_overlay", ::ostrel::py::geo_bindings::kOverlay.doc))
