// The geo classes that other geo bindings take or return: the index and
// coordinate classes the splitters borrow, and SplitManifest, which every
// splitter returns. Errors of the geo library (GeoCoreError, every kind)
// raise ValueError with their display text through the runtime's default
// mapping.
#pragma once

#include "geo/index/indexes.hpp"
#include "geo/split/manifest.hpp"
#include "geo/weights/weights.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::py::geo_bindings {

// Pauses the cyclic garbage collector while a large result is built (a list
// of a million tuples, thousands of weight lists): its containers hold only
// numbers and texts, so they form no cycle, yet every one of them would
// count toward collections that traverse the growing result again and again.
// The collector's previous state comes back at the end of the scope.
class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

struct TimeIndexClass : PyClass<TimeIndexClass, geo::TimeIndex> {
  static constexpr const char* name = "TimeIndex";
  static constexpr const char* doc = "TimeIndex(timestamps, frequency=None, timezone=None)\n--\n\n";
  static PyResult<geo::TimeIndex> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct PanelIndexClass : PyClass<PanelIndexClass, geo::PanelIndex> {
  static constexpr const char* name = "PanelIndex";
  static constexpr const char* doc = "PanelIndex(entity_ids, time=None)\n--\n\n";
  static PyResult<geo::PanelIndex> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Made by the splitters and from_json only: no Python constructor.
struct SplitManifestClass : PyClass<SplitManifestClass, geo::SplitManifest> {
  static constexpr const char* name = "SplitManifest";
  static constexpr const char* doc = "";
  static std::span<const MemberDef> members();
};

struct CoordinateMatrixClass : PyClass<CoordinateMatrixClass, geo::CoordinateMatrix> {
  static constexpr const char* name = "CoordinateMatrix";
  static constexpr const char* doc = "CoordinateMatrix(x, y, crs=None, id_col=None)\n--\n\n";
  static PyResult<geo::CoordinateMatrix> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct GeoSpatialWeightsClass : PyClass<GeoSpatialWeightsClass, geo::GeoSpatialWeights> {
  static constexpr const char* name = "GeoSpatialWeights";
  static constexpr const char* doc =
      "GeoSpatialWeights(n_nodes, indptr, indices, data, node_ids=None, row_normalized=False)\n--\n\n";
  static PyResult<geo::GeoSpatialWeights> construct(Args& a);
  static std::span<const MemberDef> members();
};

}  // namespace ostrel::py::geo_bindings
