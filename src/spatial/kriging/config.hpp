// The kriging configuration every kriging routine and kriging forecaster is
// driven by: variogram model, nugget, sill and range, the drift of the mean,
// a geometric anisotropy and the neighbourhood limits.
//
// Kriging failures are KrigingError: a message shown to the user as it
// stands, with a kind callers react to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace ostrel::spatial::kriging {

// The one error of the kriging routines: its message is the whole display,
// and its kind lets callers react to a kind of failure without reading the
// text.
struct KrigingError {
  enum class Kind : std::uint8_t {
    // Data or options the routine refuses (every check's message).
    InvalidInput,
    // The neighbourhood of a target holds fewer observations than
    // min_neighbors or the drift needs.
    TooFewNeighbors,
    // A long run stopped for a pending Ctrl-C (the Python layer raises the
    // KeyboardInterrupt). Test with is_interrupted(), never by the text.
    Interrupted,
  };

  Kind kind = Kind::InvalidInput;
  std::string message;

  KrigingError() = default;
  // A check returns its message as the error (an InvalidInput).
  KrigingError(std::string text, Kind k = Kind::InvalidInput) : kind(k), message(std::move(text)) {}  // NOLINT
  KrigingError(const char* text) : message(text) {}                                                 // NOLINT
  explicit KrigingError(std::string_view text) : message(text) {}

  const std::string& display() const { return message; }
  bool operator==(const KrigingError&) const = default;
};

template <class T>
using KrigingResult = common::Result<T, KrigingError>;

inline KrigingError kriging_interrupted() { return KrigingError("interrupted", KrigingError::Kind::Interrupted); }
inline bool is_interrupted(const KrigingError& e) { return e.kind == KrigingError::Kind::Interrupted; }

enum class VariogramModel : std::uint8_t { Exponential, Gaussian, Spherical, Linear };
// Ordinary: a constant mean (drift basis [1]); Linear: a mean linear in the
// coordinates ([1, x, y]).
enum class KrigingDrift : std::uint8_t { Ordinary, Linear };

std::string_view variogram_model_name(VariogramModel model);
std::string_view drift_name(KrigingDrift drift);
// 1 for Ordinary, 3 for Linear.
std::size_t drift_term_count(KrigingDrift drift);

struct KrigingConfig {
  double range = 1.0;
  double nugget = 1.0e-6;
  double sill = 1.0;
  VariogramModel variogram_model = VariogramModel::Exponential;
  KrigingDrift drift = KrigingDrift::Ordinary;
  double anisotropy_angle_degrees = 0.0;
  double anisotropy_scaling = 1.0;
  std::optional<std::uint64_t> max_neighbors;
  std::uint64_t min_neighbors = 1;
  std::optional<double> max_distance;

  bool all_neighbors() const { return !max_neighbors && !max_distance; }
  friend bool operator==(const KrigingConfig&, const KrigingConfig&) = default;
};

struct KrigingPoint {
  double x = 0.0;
  double y = 0.0;
};

// The first failing rule's message; the configuration is returned unchanged.
KrigingResult<KrigingConfig> validate_kriging_config(const KrigingConfig& config);
// The defaults with this range and nugget, validated.
KrigingResult<KrigingConfig> kriging_config_with_defaults(double range, double nugget);
// Setters: change a validated configuration and validate it again.
KrigingResult<KrigingConfig> with_sill(KrigingConfig config, double sill);
KrigingResult<KrigingConfig> with_neighborhood(KrigingConfig config, std::optional<std::uint64_t> max_neighbors,
                                               std::uint64_t min_neighbors, std::optional<double> max_distance);
KrigingResult<KrigingConfig> with_anisotropy(KrigingConfig config, double angle_degrees, double scaling);

// Anisotropic lag distance between a and b.
double anisotropic_distance(const KrigingConfig& config, KrigingPoint a, KrigingPoint b);

// The model shape at `distance` (without the nugget).
double variogram_partial(const KrigingConfig& config, double distance);

struct Semivariance {
  double total = 0.0;    // nugget + partial
  double partial = 0.0;
};
Semivariance variogram_semivariance(const KrigingConfig& config, KrigingPoint a, KrigingPoint b);

}  // namespace ostrel::spatial::kriging
