// Edge-weight gradient of CSR diffusion: one thread per edge, summing over
// batches and, inside each, channels.
#include <metal_stdlib>
using namespace metal;

kernel void csr_edge_grad_f32(device const uint* edge_rows [[buffer(0)]],
                              device const uint* indices [[buffer(1)]],
                              device const float* values [[buffer(2)]],
                              device const float* grad [[buffer(3)]],
                              device float* edge_grad [[buffer(4)]],
                              constant uint& nodes [[buffer(5)]],
                              constant uint& channels [[buffer(6)]],
                              constant uint& batches [[buffer(7)]],
                              uint edge [[thread_position_in_grid]]) {
    uint row = edge_rows[edge];
    uint source = indices[edge];
    float sum = 0.0f;
    for (uint batch = 0; batch < batches; ++batch) {
        uint grad_base = (batch * nodes + row) * channels;
        uint value_base = (batch * nodes + source) * channels;
        for (uint channel = 0; channel < channels; ++channel) {
            sum += grad[grad_base + channel] * values[value_base + channel];
        }
    }
    edge_grad[edge] = sum;
}
