// Ordinary kriging (and, with the linear drift, universal kriging with a mean
// linear in the coordinates): the kriging system, the turning of a solution
// into a prediction with its checks, the k-nearest neighbourhood, the
// all-neighbour system factored once for many targets, and the parallel
// entry point.
//
// Main road: configuration check -> semivariance matrix (rows in parallel)
// -> LU once -> per block of targets the right-hand sides and one block
// solve -> the prediction checks -> predictions in target order. Distances
// go to the compute service only when a backend other than "cpu" is selected
// and the pair count reaches 16384.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix.hpp"
#include "spatial/kriging/anisotropy.hpp"
#include "spatial/kriging/config.hpp"
#include "spatial/kriging/lu.hpp"

namespace ostrel::spatial::kriging {

struct KrigingPrediction {
  double x = 0.0;
  double y = 0.0;
  double mean = 0.0;
  double variance = 0.0;
  std::vector<double> weights;
  std::vector<std::size_t> neighbor_indices;
};

inline constexpr std::string_view kSingularSystemMessage =
    "kriging system is singular or numerically ill-conditioned; adjust coordinates, variogram scale, or nugget";
inline constexpr std::string_view kNonFiniteSolveMessage = "kriging solve produced a non-finite result";

SpatialResult<void> check_kriging_observations(std::span<const KrigingObservation> observations);

// The one min_neighbors rule of every path: a target whose neighbourhood
// holds k observations.
SpatialResult<void> check_neighbor_count(std::size_t k, const KrigingConfig& config);

// The (m + p) system over the given observations: semivariances off the
// diagonal, 0 on it, the drift basis in the last p columns and rows. Rows are
// filled in parallel. Fails only when the matrix cannot be allocated.
SpatialResult<KrigingMatrix> kriging_system_matrix(std::span<const KrigingObservation> observations,
                                                   const KrigingConfig& config);

// Target semivariances (the nugget included at distance 0) then the target's
// drift basis.
void kriging_right_hand_side(std::span<const KrigingObservation> observations, const KrigingConfig& config,
                             KrigingPoint target, std::span<double> out);

SpatialResult<KrigingPrediction> kriging_prediction(std::span<const KrigingObservation> neighbors,
                                                    const KrigingConfig& config, std::span<const double> rhs,
                                                    KrigingPoint target, std::span<const double> solution,
                                                    std::vector<std::size_t> neighbor_indices);

// The neighbourhood of one target (nearest first, ties by index) and its own
// local system.
SpatialResult<KrigingPrediction> predict_with_neighborhood(std::span<const KrigingObservation> observations,
                                                           const KrigingConfig& config, KrigingPoint target);

// ---- the compute-service path ------------------------------------------------

// Squared anisotropic distances between two point sets through the
// selection's pairwise kernel, on rows centred on their joint bounding box
// (see centred_kernel_rows). Targets absent: the observations among
// themselves.
SpatialResult<common::Matrix<float>> kernel_squared_distances(const accelerator::BackendSelection& selection,
                                                              std::span<const KrigingObservation> observations,
                                                              std::optional<std::span<const KrigingPoint>> targets,
                                                              const KrigingConfig& config);

// The system matrix with off-diagonal semivariances from the kernel's
// squared distances.
SpatialResult<KrigingMatrix> kriging_system_matrix_from_squared(std::span<const KrigingObservation> observations,
                                                                const KrigingConfig& config,
                                                                const common::Matrix<float>& squared);

// ---- all-neighbour system ------------------------------------------------------

class OrdinaryKrigingSystem {
 public:
  static SpatialResult<OrdinaryKrigingSystem> build(std::span<const KrigingObservation> observations,
                                                    const KrigingConfig& config, std::string_view backend);

  SpatialResult<std::vector<KrigingPrediction>> predict_many(std::span<const KrigingPoint> targets) const;

  const KrigingConfig& config() const { return config_; }
  const std::vector<KrigingObservation>& observations() const { return observations_; }
  const LuFactors& factors() const { return factors_; }
  const accelerator::BackendSelection& backend() const { return backend_; }
  std::size_t drift_terms() const { return drift_terms_; }

 private:
  KrigingConfig config_;
  std::vector<KrigingObservation> observations_;
  LuFactors factors_;
  accelerator::BackendSelection backend_;
  std::size_t drift_terms_ = 1;
};

// One prediction per target, in target order.
SpatialResult<std::vector<KrigingPrediction>> ordinary_kriging_predict_many(
    std::span<const KrigingObservation> observations, std::span<const KrigingPoint> targets,
    const KrigingConfig& config, std::string_view backend);

// Selection for pairwise_distance, its error as the message text.
SpatialResult<accelerator::BackendSelection> kriging_backend(std::string_view backend);

}  // namespace ostrel::spatial::kriging
