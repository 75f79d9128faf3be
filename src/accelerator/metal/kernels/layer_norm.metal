// Row-wise layer normalisation with gain g and bias b: one thread per row.
#include <metal_stdlib>
using namespace metal;

kernel void layer_norm(device const float* x [[buffer(0)]],
                       device const float* g [[buffer(1)]],
                       device const float* b [[buffer(2)]],
                       device float* y [[buffer(3)]],
                       constant uint& w [[buffer(4)]],
                       uint row [[thread_position_in_grid]]) {
    uint o = row * w;
    float sum = 0.0f;
    for (uint i = 0; i < w; ++i) {
        sum += x[o + i];
    }
    float mean = sum / float(w);
    float sq = 0.0f;
    for (uint i = 0; i < w; ++i) {
        float d = x[o + i] - mean;
        sq += d * d;
    }
    float var = sq / float(w);
    float inv = rsqrt(var + 1.0e-5f);
    for (uint i = 0; i < w; ++i) {
        y[o + i] = (x[o + i] - mean) * inv * g[i] + b[i];
    }
}
