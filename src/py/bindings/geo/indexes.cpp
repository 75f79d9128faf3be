// TimeIndex, PanelIndex and SplitManifest: immutable wrappers of the geo
// library's row indexes and split manifest. Every member runs with the
// interpreter lock held (each is short) and borrows its object shared.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bindings/geo/common.hpp"

namespace ostrel::py::geo_bindings {

namespace {

// kTimeIndexInit and kPanelIndexInit use the class doc strings as signatures, so construct finds
// each argument's position by the name written in that doc. kIndexFromJson is shared by all three
// from_json static methods, whose one argument is "value".
constexpr Signature kTimeIndexInit = TimeIndexClass::doc;
constexpr Signature kPanelIndexInit = PanelIndexClass::doc;
constexpr Signature kIndexFromJson = "from_json(value)\n--\n\n";

// The size is passed through to_py, so len returns a Python int rather than going through the
// Python __len__ protocol.
PyResult<Ref> time_index_len(const geo::TimeIndex& t) { return to_py(t.size()); }
PyResult<Ref> time_index_timestamps(const geo::TimeIndex& t) { return to_py(geo::time_index_timestamps(t)); }
// The geo serialiser can fail, and OSTREL_TRY returns that failure before any Python string is
// built.
PyResult<Ref> time_index_to_json(const geo::TimeIndex& t) {
  OSTREL_TRY(auto text, geo::time_index_to_json(t));
  return to_py(text);
}
// The argument is bound as a static method, so Args holds only "value". The parsed index is moved
// into a new TimeIndex object, and a parse failure raises instead of producing an object.
PyResult<Ref> time_index_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kIndexFromJson["value"]));
  OSTREL_TRY(auto index, geo::time_index_from_json(text));
  return TimeIndexClass::create_instance(std::move(index));
}

PyResult<Ref> panel_index_len(const geo::PanelIndex& p) { return to_py(p.size()); }
PyResult<Ref> panel_index_to_json(const geo::PanelIndex& p) {
  OSTREL_TRY(auto text, geo::panel_index_to_json(p));
  return to_py(text);
}
PyResult<Ref> panel_index_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kIndexFromJson["value"]));
  OSTREL_TRY(auto index, geo::panel_index_from_json(text));
  return PanelIndexClass::create_instance(std::move(index));
}

// The hash text comes from geo::split_manifest_hash, and its failure is raised unchanged.
PyResult<Ref> manifest_hash(const geo::SplitManifest& m) {
  OSTREL_TRY(auto text, geo::split_manifest_hash(m));
  return to_py(text);
}
PyResult<Ref> manifest_to_json(const geo::SplitManifest& m) {
  OSTREL_TRY(auto text, geo::split_manifest_to_json(m));
  return to_py(text);
}
// Returns one (fold_id, train_indices, test_indices) tuple per fold, in the manifest's fold order.
// The list is created at full length and its slots are filled in place. If a tuple fails part way,
// the early return drops the list with its later slots still NULL, and CPython's list deallocation
// accepts that.
PyResult<Ref> manifest_folds(const geo::SplitManifest& m) {
  GcPause pause;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.folds.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < m.folds.size(); ++i) {
    const geo::SplitFold& f = m.folds[i];
    OSTREL_TRY(auto item, tuple_of(to_py(f.fold_id), to_py(f.train_indices), to_py(f.test_indices)));
    // PyList_SET_ITEM steals the reference, so the item is released from its Ref rather than
    // copied.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}
PyResult<Ref> manifest_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kIndexFromJson["value"]));
  OSTREL_TRY(auto manifest, geo::split_manifest_from_json(text));
  return SplitManifestClass::create_instance(std::move(manifest));
}

}  // namespace

// Timestamps must be a sequence of strings, and frequency and timezone may be None.
// geo::new_time_index checks them together, and its error becomes the raised exception.
PyResult<geo::TimeIndex> TimeIndexClass::construct(Args& a) {
  const auto& s = kTimeIndexInit;
  OSTREL_TRY(auto timestamps, a.get<std::vector<std::string>>(s["timestamps"]));
  OSTREL_TRY(auto frequency, a.get<std::optional<std::string>>(s["frequency"]));
  OSTREL_TRY(auto timezone, a.get<std::optional<std::string>>(s["timezone"]));
  OSTREL_TRY(auto index, geo::new_time_index(timestamps, std::move(frequency), std::move(timezone)));
  return index;
}

// The table is a function-local static built on the first call, so the returned span stays valid
// for the life of the program.
std::span<const MemberDef> TimeIndexClass::members() {
  using C = TimeIndexClass;
  static const MemberDef m[] = {
      noargs_method<C, &time_index_len>("len", "len($self)\n--\n\n"),
      noargs_method<C, &time_index_timestamps>("timestamps", "timestamps($self)\n--\n\n"),
      noargs_method<C, &time_index_to_json>("to_json", "to_json($self)\n--\n\n"),
      staticmethod<&time_index_from_json>("from_json", kIndexFromJson.doc),
  };
  return m;
}

// When "time" is absent, the optional stays empty, and new_panel_index receives nullopt.
PyResult<geo::PanelIndex> PanelIndexClass::construct(Args& a) {
  const auto& s = kPanelIndexInit;
  OSTREL_TRY(auto entity_ids, a.get<std::vector<std::string>>(s["entity_ids"]));
  std::optional<geo::TimeIndex> time;
  if (a.present(s["time"])) {
    // The panel keeps its own copy; the TimeIndex object stays independent.
    OSTREL_TRY(auto borrowed, TimeIndexClass::borrow_argument(a.raw(s["time"]), a.name(s["time"])));
    time = *borrowed;
  }
  OSTREL_TRY(auto index, geo::new_panel_index(std::move(entity_ids), std::move(time)));
  return index;
}

std::span<const MemberDef> PanelIndexClass::members() {
  using C = PanelIndexClass;
  static const MemberDef m[] = {
      noargs_method<C, &panel_index_len>("len", "len($self)\n--\n\n"),
      noargs_method<C, &panel_index_to_json>("to_json", "to_json($self)\n--\n\n"),
      staticmethod<&panel_index_from_json>("from_json", kIndexFromJson.doc),
  };
  return m;
}

// All four members only read the held manifest; none of them changes it.
std::span<const MemberDef> SplitManifestClass::members() {
  using C = SplitManifestClass;
  static const MemberDef m[] = {
      noargs_method<C, &manifest_hash>("hash", "hash($self)\n--\n\n"),
      noargs_method<C, &manifest_to_json>("to_json", "to_json($self)\n--\n\n"),
      noargs_method<C, &manifest_folds>("folds", "folds($self)\n--\n\n"),
      staticmethod<&manifest_from_json>("from_json", kIndexFromJson.doc),
  };
  return m;
}

}  // namespace ostrel::py::geo_bindings

// Registers the three wrappers under the Python names TimeIndex, PanelIndex and SplitManifest.
OSTREL_PY_EXPORT_CLASS(TimeIndex, ::ostrel::py::geo_bindings::TimeIndexClass)
OSTREL_PY_EXPORT_CLASS(PanelIndex, ::ostrel::py::geo_bindings::PanelIndexClass)
OSTREL_PY_EXPORT_CLASS(SplitManifest, ::ostrel::py::geo_bindings::SplitManifestClass)
