// CoordinateMatrix and GeoSpatialWeights: immutable wrappers of the geo
// library's planar point table and sparse weights. Every method reads its
// object under a shared borrow, with the interpreter lock held; the methods
// that give weights give a new object.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bindings/geo/common.hpp"

namespace ostrel::py::geo_bindings {

namespace {

// The constructor signatures reuse the class doc texts, so the names looked up in construct are
// the ones Python shows.
constexpr Signature kCoordinatesInit = CoordinateMatrixClass::doc;
constexpr Signature kWeightsInit = GeoSpatialWeightsClass::doc;
// Shared by both from_json static methods, which take one JSON text each.
constexpr Signature kRecordFromJson = "from_json(value)\n--\n\n";
constexpr Signature kFromEdges = "from_edges(n_nodes, edges, symmetric=False)\n--\n\n";
constexpr Signature kIsSymmetric = "is_symmetric($self, tolerance)\n--\n\n";

// Exposed under the plain method name "len", not as __len__, so Python's len() does not apply to
// these objects.
PyResult<Ref> coordinates_len(const geo::CoordinateMatrix& c) { return to_py(c.size()); }
// Serialization can fail in the core; that error reaches Python through OSTREL_TRY instead of a
// partial text.
PyResult<Ref> coordinates_to_json(const geo::CoordinateMatrix& c) {
  OSTREL_TRY(auto text, geo::coordinate_matrix_to_json(c));
  return to_py(text);
}
// Static method: the parsed matrix is moved into a new Python object, so no existing
// CoordinateMatrix is involved.
PyResult<Ref> coordinates_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kRecordFromJson["value"]));
  OSTREL_TRY(auto matrix, geo::coordinate_matrix_from_json(text));
  return CoordinateMatrixClass::create_instance(std::move(matrix));
}

// The edge list is fully converted to WeightedEdge values before the core builds the weights;
// symmetric defaults to False per the signature text.
PyResult<Ref> weights_from_edges(Args& a) {
  const auto& s = kFromEdges;
  OSTREL_TRY(auto n_nodes, a.get<std::uint64_t>(s["n_nodes"]));
  OSTREL_TRY(auto edges, a.get<std::vector<geo::WeightedEdge>>(s["edges"]));
  OSTREL_TRY(auto symmetric, a.get<bool>(s["symmetric"]));
  OSTREL_TRY(auto weights, geo::geo_spatial_weights_from_edges(n_nodes, edges, symmetric));
  return GeoSpatialWeightsClass::create_instance(std::move(weights));
}
// tolerance has no default in the signature, so it must always be given; the result is a Python
// bool.
PyResult<Ref> weights_is_symmetric(const geo::GeoSpatialWeights& w, Args& a) {
  OSTREL_TRY(auto tolerance, a.get<double>(kIsSymmetric["tolerance"]));
  return to_py(geo::geo_spatial_weights_is_symmetric(w, tolerance));
}
// w comes in by const reference and stays unchanged; the normalized weights go into a fresh
// GeoSpatialWeights object.
PyResult<Ref> weights_row_normalize(const geo::GeoSpatialWeights& w) {
  return GeoSpatialWeightsClass::create_instance(geo::geo_spatial_weights_row_normalize(w));
}
PyResult<Ref> weights_isolated_nodes(const geo::GeoSpatialWeights& w) {
  return to_py(geo::geo_spatial_weights_isolated_nodes(w));
}
PyResult<Ref> weights_to_json(const geo::GeoSpatialWeights& w) {
  OSTREL_TRY(auto text, geo::geo_spatial_weights_to_json(w));
  return to_py(text);
}
PyResult<Ref> weights_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kRecordFromJson["value"]));
  OSTREL_TRY(auto weights, geo::geo_spatial_weights_from_json(text));
  return GeoSpatialWeightsClass::create_instance(std::move(weights));
}

}  // namespace

// All four arguments convert before any core work, so a bad id_col raises before the coordinates
// are checked; x and y are then moved, not copied, into the core constructor.
PyResult<geo::CoordinateMatrix> CoordinateMatrixClass::construct(Args& a) {
  const auto& s = kCoordinatesInit;
  OSTREL_TRY(auto x, a.get<std::vector<double>>(s["x"]));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(s["y"]));
  OSTREL_TRY(auto crs, a.get<std::optional<std::string>>(s["crs"]));
  OSTREL_TRY(auto id_col, a.get<std::optional<std::string>>(s["id_col"]));
  OSTREL_TRY(auto matrix, geo::new_coordinate_matrix(std::move(x), std::move(y), std::move(crs), std::move(id_col)));
  return matrix;
}

std::span<const MemberDef> CoordinateMatrixClass::members() {
  using C = CoordinateMatrixClass;
  // Built once, on the first call, in static storage, so the returned span stays valid for the
  // life of the module.
  static const MemberDef m[] = {
      noargs_method<C, &coordinates_len>("len", "len($self)\n--\n\n"),
      noargs_method<C, &coordinates_to_json>("to_json", "to_json($self)\n--\n\n"),
      staticmethod<&coordinates_from_json>("from_json", kRecordFromJson.doc),
  };
  return m;
}

PyResult<geo::GeoSpatialWeights> GeoSpatialWeightsClass::construct(Args& a) {
  const auto& s = kWeightsInit;
  // indptr, indices and data convert in signature order; the core constructor receives them by
  // move together with n_nodes, and any mismatch between them surfaces as its error.
  OSTREL_TRY(auto n_nodes, a.get<std::uint64_t>(s["n_nodes"]));
  OSTREL_TRY(auto indptr, a.get<std::vector<std::uint64_t>>(s["indptr"]));
  OSTREL_TRY(auto indices, a.get<std::vector<std::uint64_t>>(s["indices"]));
  OSTREL_TRY(auto data, a.get<std::vector<double>>(s["data"]));
  // None converts to an empty optional, so node_ids may be omitted entirely.
  OSTREL_TRY(auto node_ids, a.get<std::optional<std::vector<std::string>>>(s["node_ids"]));
  OSTREL_TRY(auto row_normalized, a.get<bool>(s["row_normalized"]));
  OSTREL_TRY(auto weights, geo::new_geo_spatial_weights(n_nodes, std::move(indptr), std::move(indices), std::move(data),
                                                        std::move(node_ids), row_normalized));
  return weights;
}

std::span<const MemberDef> GeoSpatialWeightsClass::members() {
  using C = GeoSpatialWeightsClass;
  // from_edges and from_json are static, so they can make weights without an existing object; the
  // other four read self.
  static const MemberDef m[] = {
      staticmethod<&weights_from_edges>("from_edges", kFromEdges.doc),
      method<C, &weights_is_symmetric>("is_symmetric", kIsSymmetric.doc),
      noargs_method<C, &weights_row_normalize>("row_normalize", "row_normalize($self)\n--\n\n"),
      noargs_method<C, &weights_isolated_nodes>("isolated_nodes", "isolated_nodes($self)\n--\n\n"),
      noargs_method<C, &weights_to_json>("to_json", "to_json($self)\n--\n\n"),
      staticmethod<&weights_from_json>("from_json", kRecordFromJson.doc),
  };
  return m;
}

}  // namespace ostrel::py::geo_bindings

OSTREL_PY_EXPORT_CLASS(CoordinateMatrix, ::ostrel::py::geo_bindings::CoordinateMatrixClass)
OSTREL_PY_EXPORT_CLASS(GeoSpatialWeights, ::ostrel::py::geo_bindings::GeoSpatialWeightsClass)
