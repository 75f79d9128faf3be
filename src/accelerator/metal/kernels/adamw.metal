// One AdamW update of a parameter tensor, one thread per parameter; the
// weight decay enters the gradient. bc1 and bc2 are the bias corrections.
#include <metal_stdlib>
using namespace metal;

kernel void adamw(device float* p [[buffer(0)]],
                  device float* m [[buffer(1)]],
                  device float* v [[buffer(2)]],
                  device const float* g [[buffer(3)]],
                  constant float& lr [[buffer(4)]],
                  constant float& decay [[buffer(5)]],
                  constant float& bc1 [[buffer(6)]],
                  constant float& bc2 [[buffer(7)]],
                  uint i [[thread_position_in_grid]]) {
    float gradient = g[i] + decay * p[i];
    float mi = 0.9f * m[i] + 0.1f * gradient;
    float vi = 0.999f * v[i] + 0.001f * gradient * gradient;
    m[i] = mi;
    v[i] = vi;
    p[i] -= lr * (mi / bc1) / (sqrt(vi / bc2) + 1.0e-8f);
}
