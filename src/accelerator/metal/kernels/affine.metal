// Affine scores: one thread per row; the sum starts at the row's intercept
// and adds the centred, weighted columns in increasing column order.
#include <metal_stdlib>
using namespace metal;

kernel void affine_scores_f32(device const float* features [[buffer(0)]],
                              device const float* means [[buffer(1)]],
                              device const float* weights [[buffer(2)]],
                              device const float* intercepts [[buffer(3)]],
                              device float* output [[buffer(4)]],
                              constant uint& cols [[buffer(5)]],
                              uint row [[thread_position_in_grid]]) {
    float score = intercepts[row];
    uint base = row * cols;
    for (uint col = 0; col < cols; ++col) {
        score += (features[base + col] - means[col]) * weights[col];
    }
    output[row] = score;
}
