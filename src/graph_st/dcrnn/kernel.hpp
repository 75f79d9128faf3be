// The DCRNN cell on flat buffers, shared by the fit, the prediction and the
// public building blocks. A kernel holds the matrices in the input-major
// layout of dense_rows and, when the diffusion products go to the compute
// service, the 32-bit copies of both graphs, built once per call instead of
// once per product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph_st/dcrnn/dcrnn.hpp"

namespace ostrel::graph_st::dcrnn_detail {

// Samples advanced together by the lane form of the cell: every value is a
// vector of one entry per sample, so the loops run on whole vectors while
// each lane does exactly the operations, in the same order, as the one-sample
// cell (identical bits).
inline constexpr std::size_t kLanes = 8;
// Views of lane buffers (std::vector<double>, so only 8-byte aligned).
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double)), aligned(8)));

class DcrnnKernel {
 public:
  // The matrices are H rows of D and H rows of H.
  DcrnnKernel(const DcrnnConfig& config, std::size_t node_count,
              const std::vector<std::vector<double>>& encoder_weights,
              const std::vector<std::vector<double>>& recurrent_weights, const CsrAdjacency& adjacency,
              const CsrAdjacency& reverse_adjacency);

  std::size_t nodes() const { return n_; }
  std::size_t diffusion_width() const { return d_; }
  std::size_t hidden_width() const { return h_; }
  std::size_t readout_width() const { return d_ + h_; }

  // Per-thread buffers, sized by the kernel.
  struct Scratch {
    std::vector<double> term;       // N: the current diffusion term
    std::vector<double> next;       // N
    std::vector<double> features;   // N x D
    std::vector<double> encoded;    // N x H
    std::vector<double> recurrent;  // N x H
  };
  Scratch scratch() const;

  // N x D features of x into scratch.features.
  GraphResult<void> diffusion(std::span<const double> x, Scratch& s) const;
  // hidden (N x H) <- tanh(E + 0.35 R) for input x; scratch.features is
  // left holding the diffusion features of x.
  GraphResult<void> cell(std::span<double> hidden, std::span<const double> x, Scratch& s) const;
  // N readout rows of W values from scratch.features and hidden, row i at
  // out[i * stride] (stride 0: W).
  void readout(std::span<const double> hidden, const Scratch& s, std::span<double> out,
               std::size_t stride = 0) const;

  // True when no operation of a cell goes to the compute service, so the
  // lane form (CPU only) computes what the one-sample cell would.
  bool lanes_supported() const { return lanes_supported_; }

  // Lane buffers hold kLanes doubles per value: entry (i, lane) at
  // i * kLanes + lane.
  struct LaneScratch {
    std::vector<double> term, next;  // N
    std::vector<double> features;    // N x D
    std::vector<double> encoded;     // N x H
    std::vector<double> recurrent;   // N x H
  };
  LaneScratch lane_scratch() const;
  // The lane forms of diffusion (x: N values) and cell (hidden: N x H values).
  void diffusion_lanes(const double* x, LaneScratch& s) const;
  void cell_lanes(double* hidden, const double* x, LaneScratch& s) const;
  // The readout rows of one lane, row i at out[i * stride].
  void readout_lane(const double* hidden, const LaneScratch& s, std::size_t lane, std::span<double> out,
                    std::size_t stride) const;

 private:
  GraphResult<void> diffuse(const CsrAdjacency& graph, const NarrowGraph& narrow, std::span<const double> in,
                            std::span<double> out) const;

  std::size_t n_, k_, h_, d_;
  const CsrAdjacency& forward_;
  const CsrAdjacency& reverse_;
  const ComputeBackendSelection& backend_;
  bool accelerated_diffusion_;
  bool lanes_supported_;
  NarrowGraph forward_narrow_, reverse_narrow_;
  std::vector<double> encoder_t_;    // D x H
  std::vector<double> recurrent_t_;  // H x H
  std::vector<double> zero_bias_;    // H
};

}  // namespace ostrel::graph_st::dcrnn_detail
