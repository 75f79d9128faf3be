// Softmax of the edge logits of each CSR row: one thread per row.
#include <metal_stdlib>
using namespace metal;

kernel void csr_softmax(device const uint* p [[buffer(0)]],
                        device const float* x [[buffer(1)]],
                        device float* y [[buffer(2)]],
                        uint row [[thread_position_in_grid]]) {
    uint begin = p[row];
    uint end = p[row + 1];
    if (begin == end) {
        return;
    }
    float m = x[begin];
    for (uint e = begin + 1; e < end; ++e) {
        m = max(m, x[e]);
    }
    float s = 0.0f;
    for (uint e = begin; e < end; ++e) {
        s += exp(x[e] - m);
    }
    for (uint e = begin; e < end; ++e) {
        y[e] = exp(x[e] - m) / s;
    }
}
