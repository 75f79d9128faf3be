// The dispatch self-check: one thread per element.
#include <metal_stdlib>
using namespace metal;

kernel void vector_add_f32(device const float* left [[buffer(0)]],
                           device const float* right [[buffer(1)]],
                           device float* output [[buffer(2)]],
                           uint id [[thread_position_in_grid]]) {
    output[id] = left[id] + right[id];
}
