// Gradient of the CSR row softmax with respect to the logits, given the
// forward output w and the output gradient g: one thread per row.
#include <metal_stdlib>
using namespace metal;

kernel void csr_softmax_backward(device const uint* p [[buffer(0)]],
                                 device const float* w [[buffer(1)]],
                                 device const float* g [[buffer(2)]],
                                 device float* y [[buffer(3)]],
                                 uint row [[thread_position_in_grid]]) {
    uint begin = p[row];
    uint end = p[row + 1];
    float dot = 0.0f;
    for (uint e = begin; e < end; ++e) {
        dot += w[e] * g[e];
    }
    for (uint e = begin; e < end; ++e) {
        y[e] = w[e] * (g[e] - dot);
    }
}
