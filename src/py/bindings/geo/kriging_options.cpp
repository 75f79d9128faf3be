/*
 * Turns the kriging words and numbers into one checked KrigingConfig. Words are normalised by
 * kriging_word and matched against fixed aliases, and an unmatched word raises ValueError. The
 * numbers then go through a chain of kriging builder calls in which the first refusal stops the
 * chain. That refusal is converted into the core library's invalid-input error. Model and drift
 * are written into the config last.
 */
#include "py/bindings/geo/kriging_options.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "boosting/error.hpp"

namespace ostrel::py {
namespace {

namespace kr = ostrel::spatial::kriging;

// Only ASCII capitals change (multi-byte UTF-8 stays as it is); no trimming,
// so a word with a blank never matches.
std::string kriging_word(std::string_view text) {
  std::string word(text);
  for (char& c : word) {
    // For example, "Universal-Linear" becomes "universal_linear", which matches an alias. " Gauss"
    // becomes " gauss", which keeps its blank and matches none.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '-') c = '_';
  }
  return word;
}

// A kriging check's failure, shown as the core library's refused input.
PendingPyError kriging_input_error(const ostrel::spatial::SpatialError& error) {
  return to_py_error(boosting::CoreError::invalid_input(error.message));
}

}  // namespace

PyResult<kr::VariogramModel> parse_variogram_model(std::string_view text) {
  const std::string word = kriging_word(text);
  // Comparison is exact after normalisation, so "EXP" and "Exponential" both select Exponential,
  // while "expo" is refused.
  if (word == "exponential" || word == "exp") return kr::VariogramModel::Exponential;
  if (word == "gaussian" || word == "gauss") return kr::VariogramModel::Gaussian;
  if (word == "spherical" || word == "sphere") return kr::VariogramModel::Spherical;
  if (word == "linear") return kr::VariogramModel::Linear;
  // The message shows the normalised word, not the text the caller passed.
  return fail(value_error(fmt::format(
      "unsupported kriging variogram_model {}; expected exponential, gaussian, spherical, or linear", word)));
}

PyResult<kr::KrigingDrift> parse_kriging_drift(std::string_view text) {
  const std::string word = kriging_word(text);
  if (word == "ordinary" || word == "constant" || word == "none") return kr::KrigingDrift::Ordinary;
  if (word == "linear" || word == "universal" || word == "universal_linear") return kr::KrigingDrift::Linear;
  return fail(value_error(fmt::format("unsupported kriging drift {}; expected ordinary or linear", word)));
}

PyResult<kr::KrigingConfig> parse_kriging_options(std::string_view variogram_model, std::string_view drift,
                                                  double range, double nugget, double sill,
                                                  double anisotropy_angle_degrees, double anisotropy_scaling,
                                                  std::optional<std::uint64_t> max_neighbors,
                                                  std::uint64_t min_neighbors, std::optional<double> max_distance) {
  // Both words are parsed before any number check, so a bad model word is reported even when range
  // is also invalid.
  OSTREL_TRY(const kr::VariogramModel model, parse_variogram_model(variogram_model));
  OSTREL_TRY(const kr::KrigingDrift parsed_drift, parse_kriging_drift(drift));
  auto config = kr::kriging_config_with_defaults(range, nugget);
  // Each builder runs only if the previous step succeeded. The moved-from optional is reassigned
  // at once, so no moved-from config is read.
  if (config) config = kr::with_sill(*std::move(config), sill);
  if (config) config = kr::with_anisotropy(*std::move(config), anisotropy_angle_degrees, anisotropy_scaling);
  if (config) config = kr::with_neighborhood(*std::move(config), max_neighbors, min_neighbors, max_distance);
  if (!config) return fail(kriging_input_error(config.error()));
  config->variogram_model = model;
  config->drift = parsed_drift;
  return *std::move(config);
}

}  // namespace ostrel::py
