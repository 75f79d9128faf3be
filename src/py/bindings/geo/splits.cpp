// The five spatial splitters. Each converts its own leading arguments and
// the shared provenance tail, has the provenance checked into a
// SplitMetadata, runs its splitter and returns a new SplitManifest. Only the
// buffered split (quadratic in the points) releases the interpreter lock, on
// its own copy of the coordinates.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "geo/split/splits.hpp"
#include "py/bindings/geo/common.hpp"

namespace ostrel::py::geo_bindings {

namespace {

// The same text is both the exported docstring (kBlockCv.doc at the export below) and the source
// of the parameter keys the function looks up with s["..."].
constexpr Signature kBlockCv =
    "geo_spatial_block_cv(coords, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, "
    "dependency_versions, random_seed=None, split_id=\"spatial_block_cv\")\n--\n\n"
    "Spatial block folds: points ordered by x, then y, cut into n_folds contiguous blocks.";
// backend defaults to "cpu" and is handed to the splitter as a plain string; this binding does not
// check its value.
constexpr Signature kBufferedCv =
    "geo_buffered_spatial_cv(coords, n_folds, buffer_distance, dataset_fingerprint, coordinate_crs_note, "
    "model_version, dependency_versions, random_seed=None, split_id=\"buffered_spatial_cv\", backend=\"cpu\")\n--\n\n"
    "Spatial block folds whose training rows within buffer_distance of a test row are dropped.";
// groups is a list of strings, one label per row; duplicate labels each count as a row.
constexpr Signature kGroupCv =
    "geo_group_spatial_cv(groups, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, "
    "dependency_versions, random_seed=None, split_id=\"group_spatial_cv\")\n--\n\n"
    "Folds over the sorted distinct group labels, label rank modulo n_folds.";
// min_train_size, horizon and step are each read as unsigned 64-bit counts.
constexpr Signature kRollingPanel =
    "geo_rolling_origin_panel_split(panel, min_train_size, horizon, step, dataset_fingerprint, "
    "coordinate_crs_note, model_version, dependency_versions, random_seed=None, "
    "split_id=\"rolling_origin_panel_split\")\n--\n\n"
    "Rolling-origin folds over the rows of every entity of a panel index.";
// n_spatial_folds, min_train_time and horizon are each read as unsigned 64-bit counts.
constexpr Signature kSpatialTemporal =
    "geo_spatial_temporal_blocked_split(coords, time, n_spatial_folds, min_train_time, horizon, "
    "dataset_fingerprint, coordinate_crs_note, model_version, dependency_versions, random_seed=None, "
    "split_id=\"spatial_temporal_blocked_split\")\n--\n\n"
    "Spatial block folds crossed with one cut in time.";

// The provenance tail every splitter ends with, converted in signature order.
struct Provenance {
  // Each field is read by name in read_provenance and handed unchanged to validate_split_metadata.
  std::string dataset_fingerprint;
  std::string coordinate_crs_note;
  std::string model_version;
  geo::DependencyVersions dependency_versions;
  // Python None leaves this empty; it is passed through to the metadata check as an optional.
  std::optional<std::uint64_t> random_seed;
  // Used twice: once inside the checked metadata and once as the splitter's own split_id argument.
  std::string split_id;
};

// Looked up by name: the tail sits at a different position in each signature.
PyResult<Provenance> read_provenance(Args& a) {
  // Fields are read one at a time, and the first argument that fails to convert returns its error
  // and leaves the later ones unread.
  Provenance p;
  OSTREL_TRY(p.dataset_fingerprint, a.get<std::string>(std::string_view("dataset_fingerprint")));
  OSTREL_TRY(p.coordinate_crs_note, a.get<std::string>(std::string_view("coordinate_crs_note")));
  OSTREL_TRY(p.model_version, a.get<std::string>(std::string_view("model_version")));
  // The dict is first converted to a std::map, so its entries reach DependencyVersions in
  // ascending key order.
  OSTREL_TRY(auto versions, (a.get<std::map<std::string, std::string>>(std::string_view("dependency_versions"))));
  p.dependency_versions = geo::DependencyVersions(versions.begin(), versions.end());
  OSTREL_TRY(p.random_seed, a.get<std::optional<std::uint64_t>>(std::string_view("random_seed")));
  OSTREL_TRY(p.split_id, a.get<std::string>(std::string_view("split_id")));
  return p;
}

// row_count is the length of each caller's primary input: the coords size, the group count or the
// panel size.
geo::GeoResult<geo::SplitMetadata> metadata_of(const Provenance& p, std::uint64_t row_count) {
  return geo::validate_split_metadata(p.dataset_fingerprint, p.coordinate_crs_note, p.model_version,
                                      p.dependency_versions, p.random_seed, row_count, p.split_id);
}

// A failed split becomes the runtime's Python error through to_py_error; a successful manifest is
// moved into a new SplitManifest object.
PyResult<Ref> manifest_object(geo::GeoResult<geo::SplitManifest> manifest) {
  if (!manifest) return fail(to_py_error(manifest.error()));
  return SplitManifestClass::create_instance(std::move(*manifest));
}

// The block split runs with the interpreter lock held.
PyResult<Ref> geo_spatial_block_cv(Args& a) {
  const auto& s = kBlockCv;
  // Fetches coords as the bound CoordinateMatrix object; a.name supplies the parameter name shown
  // in its conversion error.
  OSTREL_TRY(auto coords, CoordinateMatrixClass::borrow_argument(a.raw(s["coords"]), a.name(s["coords"])));
  OSTREL_TRY(auto n_folds, a.get<std::uint64_t>(s["n_folds"]));
  OSTREL_TRY(auto p, read_provenance(a));
  // Provenance is checked before any split work, so bad metadata fails without running the
  // splitter.
  OSTREL_TRY(auto metadata, metadata_of(p, coords->size()));
  return manifest_object(geo::spatial_block_cv(*coords, n_folds, std::move(metadata), p.split_id));
}

// Arguments are converted in this order: coords, n_folds, buffer_distance, provenance, backend. A
// bad backend type is therefore reported only after the provenance converts.
PyResult<Ref> geo_buffered_spatial_cv(Args& a) {
  const auto& s = kBufferedCv;
  OSTREL_TRY(auto coords, CoordinateMatrixClass::borrow_argument(a.raw(s["coords"]), a.name(s["coords"])));
  OSTREL_TRY(auto n_folds, a.get<std::uint64_t>(s["n_folds"]));
  OSTREL_TRY(auto buffer_distance, a.get<double>(s["buffer_distance"]));
  OSTREL_TRY(auto p, read_provenance(a));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  // Metadata is validated before the coordinates are copied, so a provenance error costs no copy.
  OSTREL_TRY(auto metadata, metadata_of(p, coords->size()));
  // The job works on its own copy, so other threads may use the matrix meanwhile.
  geo::CoordinateMatrix copy = *coords;
  // The lambda captures copy, metadata, p, backend and buffer_distance by reference; all are
  // locals of this frame that outlive release_gil's call.
  auto manifest = release_gil([&] {
    return geo::buffered_spatial_cv(copy, n_folds, std::move(metadata), p.split_id, backend, buffer_distance);
  });
  // Runs after release_gil returns, so the result object or Python error is built with the lock
  // held again.
  return manifest_object(std::move(manifest));
}

// The labels are moved into the splitter after their count has been taken for the metadata.
PyResult<Ref> geo_group_spatial_cv(Args& a) {
  const auto& s = kGroupCv;
  OSTREL_TRY(auto groups, a.get<std::vector<std::string>>(s["groups"]));
  OSTREL_TRY(auto n_folds, a.get<std::uint64_t>(s["n_folds"]));
  OSTREL_TRY(auto p, read_provenance(a));
  OSTREL_TRY(auto metadata, metadata_of(p, groups.size()));
  return manifest_object(geo::group_spatial_cv(std::move(groups), n_folds, std::move(metadata), p.split_id));
}

// The panel is borrowed like the coordinate matrix, and its size() gives the metadata row count.
PyResult<Ref> geo_rolling_origin_panel_split(Args& a) {
  const auto& s = kRollingPanel;
  OSTREL_TRY(auto panel, PanelIndexClass::borrow_argument(a.raw(s["panel"]), a.name(s["panel"])));
  OSTREL_TRY(auto min_train_size, a.get<std::uint64_t>(s["min_train_size"]));
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(s["horizon"]));
  OSTREL_TRY(auto step, a.get<std::uint64_t>(s["step"]));
  OSTREL_TRY(auto p, read_provenance(a));
  OSTREL_TRY(auto metadata, metadata_of(p, panel->size()));
  return manifest_object(
      geo::rolling_origin_panel_split(*panel, min_train_size, horizon, step, std::move(metadata), p.split_id));
}

// This function never compares the lengths of coords and time; the metadata row count comes from
// coords alone.
PyResult<Ref> geo_spatial_temporal_blocked_split(Args& a) {
  const auto& s = kSpatialTemporal;
  OSTREL_TRY(auto coords, CoordinateMatrixClass::borrow_argument(a.raw(s["coords"]), a.name(s["coords"])));
  OSTREL_TRY(auto time, TimeIndexClass::borrow_argument(a.raw(s["time"]), a.name(s["time"])));
  OSTREL_TRY(auto n_spatial_folds, a.get<std::uint64_t>(s["n_spatial_folds"]));
  OSTREL_TRY(auto min_train_time, a.get<std::uint64_t>(s["min_train_time"]));
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(s["horizon"]));
  OSTREL_TRY(auto p, read_provenance(a));
  OSTREL_TRY(auto metadata, metadata_of(p, coords->size()));
  return manifest_object(geo::spatial_temporal_blocked_split(*coords, *time, n_spatial_folds, min_train_time, horizon,
                                                             std::move(metadata), p.split_id));
}

}  // namespace

}  // namespace ostrel::py::geo_bindings

namespace gb = ::ostrel::py::geo_bindings;
// Each macro registers one function under its Python name, with the docstring of its Signature.
OSTREL_PY_EXPORT_FUNCTION(geo_spatial_block_cv,
                          ostrel::py::function<&gb::geo_spatial_block_cv>("geo_spatial_block_cv", gb::kBlockCv.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_buffered_spatial_cv, ostrel::py::function<&gb::geo_buffered_spatial_cv>(
                                                       "geo_buffered_spatial_cv", gb::kBufferedCv.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_group_spatial_cv,
                          ostrel::py::function<&gb::geo_group_spatial_cv>("geo_group_spatial_cv", gb::kGroupCv.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_rolling_origin_panel_split, ostrel::py::function<&gb::geo_rolling_origin_panel_split>(
                                                              "geo_rolling_origin_panel_split", gb::kRollingPanel.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_spatial_temporal_blocked_split,
                          ostrel::py::function<&gb::geo_spatial_temporal_blocked_split>(
                              "geo_spatial_temporal_blocked_split", gb::kSpatialTemporal.doc))
