// CSR diffusion: one thread per element (batch, row, channel) of the node
// tensor, summing the row's edges in order.
#include <metal_stdlib>
using namespace metal;

kernel void csr_diffusion_f32(device const uint* indptr [[buffer(0)]],
                              device const uint* indices [[buffer(1)]],
                              device const float* weights [[buffer(2)]],
                              device const float* values [[buffer(3)]],
                              device float* output [[buffer(4)]],
                              constant uint& nodes [[buffer(5)]],
                              constant uint& channels [[buffer(6)]],
                              uint id [[thread_position_in_grid]]) {
    uint channel = id % channels;
    uint row = (id / channels) % nodes;
    uint batch = id / (nodes * channels);
    float sum = 0.0f;
    for (uint e = indptr[row]; e < indptr[row + 1]; ++e) {
        sum += weights[e] * values[(batch * nodes + indices[e]) * channels + channel];
    }
    output[id] = sum;
}
