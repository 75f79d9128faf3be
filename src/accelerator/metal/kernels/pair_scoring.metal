// Pair sigmoid scores: one thread per (source, target) pair of embedding
// rows; the dot product is summed in 32-bit floats in column order.
#include <metal_stdlib>
using namespace metal;

kernel void pair_sigmoid_scores_f32(device const float* embeddings [[buffer(0)]],
                                    device const uint* pairs [[buffer(1)]],
                                    device float* output [[buffer(2)]],
                                    constant uint& dim [[buffer(3)]],
                                    uint id [[thread_position_in_grid]]) {
    uint source = pairs[2 * id] * dim;
    uint target = pairs[2 * id + 1] * dim;
    float score = 0.0f;
    for (uint col = 0; col < dim; ++col) {
        score += embeddings[source + col] * embeddings[target + col];
    }
    output[id] = 1.0f / (1.0f + exp(-score));
}
