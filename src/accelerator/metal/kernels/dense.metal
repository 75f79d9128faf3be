// Dense layer: one thread per (row, output unit); x is the row, y the unit.
// Weights are row-major by input column: (col, out) at col * out_dim + out.
#include <metal_stdlib>
using namespace metal;

kernel void dense_layer_f32(device const float* features [[buffer(0)]],
                            device const float* weights [[buffer(1)]],
                            device const float* biases [[buffer(2)]],
                            device float* output [[buffer(3)]],
                            constant uint& cols [[buffer(4)]],
                            constant uint& out_dim [[buffer(5)]],
                            uint2 pos [[thread_position_in_grid]]) {
    uint row = pos.x;
    uint out = pos.y;
    float value = biases[out];
    uint base = row * cols;
    for (uint col = 0; col < cols; ++col) {
        value += features[base + col] * weights[col * out_dim + out];
    }
    output[row * out_dim + out] = value;
}
