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

struct NarrowGraph {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> weights;
};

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
  // hidden (N x H) <- tanh(E + 0.35 R) for input x.
  GraphResult<void> cell(std::span<double> hidden, std::span<const double> x, Scratch& s) const;
  // N x W readout rows from scratch.features and hidden.
  void readout(std::span<const double> hidden, const Scratch& s, std::span<double> out) const;

 private:
  GraphResult<void> diffuse(const CsrAdjacency& graph, const NarrowGraph& narrow, std::span<const double> in,
                            std::span<double> out) const;

  std::size_t n_, k_, h_, d_;
  const CsrAdjacency& forward_;
  const CsrAdjacency& reverse_;
  const ComputeBackendSelection& backend_;
  bool accelerated_diffusion_;
  NarrowGraph forward_narrow_, reverse_narrow_;
  std::vector<double> encoder_t_;    // D x H
  std::vector<double> recurrent_t_;  // H x H
  std::vector<double> zero_bias_;    // H
};

}  // namespace ostrel::graph_st::dcrnn_detail
