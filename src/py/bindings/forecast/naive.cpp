// NaiveForecaster and SeasonalNaiveForecaster: the shared forecaster shape
// plus save and load of their files. A save goes through the atomic writer,
// so a failed save leaves the file saved before in place; a load checks the
// stored forecaster as a fit would have left it.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "forecast/io/local_artifacts.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/runtime/float_list.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

constexpr Signature kNaiveInit = NaiveForecasterClass::doc;
constexpr Signature kSeasonalInit = SeasonalNaiveForecasterClass::doc;
constexpr Signature kSaveDoc = "save($self, path)\n--\n\n";
constexpr Signature kLoadDoc = "load(path)\n--\n\n";

// The levels are only checked: a naive forecast has no intervals.
PyResult<void> check_levels(const Args& a, std::size_t at) {
  OSTREL_TRY(auto levels, a.get<std::optional<FloatList>>(at));
  if (!levels) return {};
  if (auto ok = fc::check_prediction_interval_levels(levels->values()); !ok)
    return fail(value_error(ok.error().message));  // raised without the "invalid input: " prefix
  return {};
}

// What save and load need of each class.
struct NaiveTraits {
  using Class = NaiveForecasterClass;
  static constexpr const char* name = "NaiveForecaster";
  static std::string serialize(const fc::NaiveForecaster& m) { return fc::serialize_naive_forecaster(m); }
  static auto deserialize(std::string_view text) { return fc::deserialize_naive_forecaster(text); }
};
struct SeasonalTraits {
  using Class = SeasonalNaiveForecasterClass;
  static constexpr const char* name = "SeasonalNaiveForecaster";
  static std::string serialize(const fc::SeasonalNaiveForecaster& m) {
    return fc::serialize_seasonal_naive_forecaster(m);
  }
  static auto deserialize(std::string_view text) { return fc::deserialize_seasonal_naive_forecaster(text); }
};

// The whole text is built before the file is touched; the writer replaces
// the file only once every byte is on disk.
template <class T>
PyResult<Ref> save(const typename T::Class::state_type& s, Args& a) {
  OSTREL_TRY(auto path, a.get<FsBytesPath>(kSaveDoc["path"]));
  const std::string text = T::serialize(s);
  if (auto ok = common::write_file_atomic(path.text, text); !ok)
    return fail(runtime_error(fmt::format("failed to write {} artifact: {}", T::name, ok.error().display())));
  return none();
}

// Reading checks the bytes are UTF-8 (a read failure, as for a file that
// cannot be opened) before the JSON reader sees them.
template <class T>
PyResult<Ref> load(Args& a) {
  OSTREL_TRY(auto path, a.get<FsBytesPath>(kLoadDoc["path"]));
  // Read without the lock, so Ctrl-C ends a read from a pipe that never closes.
  auto text = release_gil([&] { return common::read_file(path.text); });
  if (!text && text.error().code == EINTR) {
    // The signal's handler runs now, so its exception is the one raised.
    if (PyErr_CheckSignals() != 0) return fail(PendingPyError::fetch());
    return fail(interrupted_error());
  }
  if (!text) return fail(runtime_error(fmt::format("failed to read {} artifact: {}", T::name, text.error().display())));
  // The decoded copy is only a check, dropped at once.
  if (!Ref::steal(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict"))) {
    PyErr_Clear();
    return fail(runtime_error(fmt::format("failed to read {} artifact: stream did not contain valid UTF-8", T::name)));
  }
  auto model = T::deserialize(*text);
  if (!model) return fail(value_error(fmt::format("failed to parse {} artifact: {}", T::name, model.error().message)));
  return T::Class::create_instance(std::move(*model));
}

template <class T>
std::array<MemberDef, 2> file_methods() {
  using C = typename T::Class;
  return {method<C, &save<T>>("save", kSaveDoc.doc), staticmethod<&load<T>>("load", kLoadDoc.doc)};
}

}  // namespace

PyResult<fc::NaiveForecaster> NaiveForecasterClass::construct(Args& a) {
  OSTREL_TRY_VOID(check_levels(a, kNaiveInit["prediction_interval_levels"]));
  return fc::NaiveForecaster();
}

PyResult<fc::SeasonalNaiveForecaster> SeasonalNaiveForecasterClass::construct(Args& a) {
  OSTREL_TRY(std::uint64_t season_length, a.get<std::uint64_t>(kSeasonalInit["season_length"]));
  OSTREL_TRY_VOID(check_levels(a, kSeasonalInit["prediction_interval_levels"]));
  OSTREL_TRY(auto model, fc::new_seasonal_naive_forecaster(season_length));
  return model;
}

std::span<const MemberDef> NaiveForecasterClass::members() {
  static const auto m = member_list(forecaster_methods<NaiveForecasterClass>(), file_methods<NaiveTraits>());
  return m;
}

std::span<const MemberDef> SeasonalNaiveForecasterClass::members() {
  static const auto m =
      member_list(forecaster_methods<SeasonalNaiveForecasterClass>(), file_methods<SeasonalTraits>());
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(NaiveForecaster, ::ostrel::py::forecast_bindings::NaiveForecasterClass)
OSTREL_PY_EXPORT_CLASS(SeasonalNaiveForecaster, ::ostrel::py::forecast_bindings::SeasonalNaiveForecasterClass)
