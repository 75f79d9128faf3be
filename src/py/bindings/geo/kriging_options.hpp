// The kriging options shared by every Python entry point that kriges (the
// kriging utility functions and the kriging forecasters): the variogram
// model and drift words and the ten options turned into one checked
// KrigingConfig. Runs with the interpreter lock held; keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "py/runtime/error.hpp"
#include "spatial/kriging/config.hpp"

namespace ostrel::py {

// Variogram words, after ASCII lower-casing and "-" read as "_" (nothing is
// trimmed): exponential/exp, gaussian/gauss, spherical/sphere, linear.
// Another word is a ValueError naming the normalised text.
PyResult<spatial::kriging::VariogramModel> parse_variogram_model(std::string_view text);

// Drift words, read as above: ordinary/constant/none, linear/universal/
// universal_linear.
PyResult<spatial::kriging::KrigingDrift> parse_kriging_drift(std::string_view text);

// The ten options in this order; the first failure is returned, ready to
// raise: the model word, the drift word, then the number checks ("invalid
// input: " and the kriging message). The drift is stored after the number
// checks, so its tie to max_neighbors is left to the kriging call itself.
PyResult<spatial::kriging::KrigingConfig> parse_kriging_options(
    std::string_view variogram_model, std::string_view drift, double range, double nugget, double sill,
    double anisotropy_angle_degrees, double anisotropy_scaling, std::optional<std::uint64_t> max_neighbors,
    std::uint64_t min_neighbors, std::optional<double> max_distance);

}  // namespace ostrel::py
