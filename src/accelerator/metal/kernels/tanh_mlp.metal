// One-hidden-layer tanh network trained by per-sample gradient descent on
// squared error. The updates are sequential, so only thread 0 works.
// Parameters: w1 (hidden x input), b1 (hidden), w2 (hidden), b2 (1).
#include <metal_stdlib>
using namespace metal;

kernel void train_tanh_mlp_f32(device const float* inputs [[buffer(0)]],
                               device const float* targets [[buffer(1)]],
                               device float* parameters [[buffer(2)]],
                               constant uint& rows [[buffer(3)]],
                               constant uint& input_size [[buffer(4)]],
                               constant uint& hidden_size [[buffer(5)]],
                               constant uint& epochs [[buffer(6)]],
                               constant float& learning_rate [[buffer(7)]],
                               uint id [[thread_position_in_grid]]) {
    if (id != 0) {
        return;
    }
    uint b1 = hidden_size * input_size;
    uint w2 = b1 + hidden_size;
    uint b2 = w2 + hidden_size;
    for (uint epoch = 0; epoch < epochs; ++epoch) {
        for (uint row = 0; row < rows; ++row) {
            uint x = row * input_size;
            float prediction = parameters[b2];
            for (uint h = 0; h < hidden_size; ++h) {
                float z = parameters[b1 + h];
                for (uint i = 0; i < input_size; ++i) {
                    z += parameters[h * input_size + i] * inputs[x + i];
                }
                prediction += tanh(z) * parameters[w2 + h];
            }
            float e = 2.0f * (prediction - targets[row]);
            parameters[b2] -= learning_rate * e;
            // Each unit uses the error fixed above and its own old output
            // weight; its pre-activation is recomputed with the current
            // parameters.
            for (uint h = 0; h < hidden_size; ++h) {
                float z = parameters[b1 + h];
                for (uint i = 0; i < input_size; ++i) {
                    z += parameters[h * input_size + i] * inputs[x + i];
                }
                float a = tanh(z);
                float w2_old = parameters[w2 + h];
                parameters[w2 + h] -= learning_rate * e * a;
                float grad = e * w2_old * (1.0f - a * a);
                parameters[b1 + h] -= learning_rate * grad;
                for (uint i = 0; i < input_size; ++i) {
                    parameters[h * input_size + i] -= learning_rate * grad * inputs[x + i];
                }
            }
        }
    }
}
