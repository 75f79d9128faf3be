// Scalar-graph training step: forward levels (the evaluation kernel, as in
// the evaluation source), backward levels with relaxed atomic additions into
// the node gradients, the gather of parameter gradients and the AdamW update.
#include <metal_stdlib>
using namespace metal;

kernel void evaluate_scalar_graph_f32(device float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      uint id [[thread_position_in_grid]]) {
    uint node = schedule[schedule_offset + id];
    uchar op = opcodes[node];
    if (op < 2) {
        return;
    }
    float a = values[left[node]];
    // Only the two-operand opcodes read the right operand: a unary node's
    // right index may hold anything.
    float b = 0.0f;
    if (op == 2 || op == 3 || op == 4 || op == 10) {
        b = values[right[node]];
    }
    float out = a;
    switch (op) {
        case 2: out = a + b; break;
        case 3: out = a * b; break;
        case 4: out = a / max(b, 1.0e-12f); break;
        case 5: out = tanh(a); break;
        case 6: out = exp(a); break;
        case 7: out = sqrt(max(a, 1.0e-12f)); break;
        case 8: out = sin(a); break;
        case 9: out = 1.0f / (1.0f + exp(-a)); break;
        case 10: out = max(a, b); break;
        default: out = a; break;
    }
    values[node] = out;
}

kernel void backward_scalar_graph_f32(device const float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      device atomic_float* gradients [[buffer(6)]],
                                      uint id [[thread_position_in_grid]]) {
    uint node = schedule[schedule_offset + id];
    uchar op = opcodes[node];
    if (op < 2) {
        return;
    }
    // Every node that adds to this one lies in a higher level, already run.
    float g = atomic_load_explicit(&gradients[node], memory_order_relaxed);
    uint l = left[node];
    uint r = right[node];
    float v = values[node];
    switch (op) {
        case 2:
            atomic_fetch_add_explicit(&gradients[l], g, memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[r], g, memory_order_relaxed);
            break;
        case 3:
            atomic_fetch_add_explicit(&gradients[l], g * values[r], memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[r], g * values[l], memory_order_relaxed);
            break;
        case 4: {
            float d = max(values[r], 1.0e-12f);
            atomic_fetch_add_explicit(&gradients[l], g / d, memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[r], -g * values[l] / (d * d), memory_order_relaxed);
            break;
        }
        case 5:
            atomic_fetch_add_explicit(&gradients[l], g * (1.0f - v * v), memory_order_relaxed);
            break;
        case 6:
            atomic_fetch_add_explicit(&gradients[l], g * v, memory_order_relaxed);
            break;
        case 7:
            atomic_fetch_add_explicit(&gradients[l], g / (2.0f * max(v, 1.0e-12f)), memory_order_relaxed);
            break;
        case 8:
            atomic_fetch_add_explicit(&gradients[l], g * cos(values[l]), memory_order_relaxed);
            break;
        case 9:
            atomic_fetch_add_explicit(&gradients[l], g * v * (1.0f - v), memory_order_relaxed);
            break;
        case 10:
            // Ties go to the left operand.
            if (values[l] >= values[r]) {
                atomic_fetch_add_explicit(&gradients[l], g, memory_order_relaxed);
            } else {
                atomic_fetch_add_explicit(&gradients[r], g, memory_order_relaxed);
            }
            break;
        default:
            atomic_fetch_add_explicit(&gradients[l], g, memory_order_relaxed);
            break;
    }
}

kernel void gather_parameter_gradients_f32(device const uchar* opcodes [[buffer(0)]],
                                           device const uint* parameter_ids [[buffer(1)]],
                                           device atomic_float* gradients [[buffer(2)]],
                                           device atomic_float* parameter_gradients [[buffer(3)]],
                                           uint node [[thread_position_in_grid]]) {
    if (opcodes[node] != 1) {
        return;
    }
    float g = atomic_load_explicit(&gradients[node], memory_order_relaxed);
    atomic_fetch_add_explicit(&parameter_gradients[parameter_ids[node]], g, memory_order_relaxed);
}

// The weight decay is decoupled from the gradient: it is added to the
// normalised step, and the sum is scaled by the learning rate.
kernel void adamw_scalar_graph_f32(device float* parameters [[buffer(0)]],
                                   device float* first [[buffer(1)]],
                                   device float* second [[buffer(2)]],
                                   device atomic_float* gradients [[buffer(3)]],
                                   constant float& learning_rate [[buffer(4)]],
                                   constant float& weight_decay [[buffer(5)]],
                                   constant float& first_correction [[buffer(6)]],
                                   constant float& second_correction [[buffer(7)]],
                                   uint parameter [[thread_position_in_grid]]) {
    float grad = atomic_load_explicit(&gradients[parameter], memory_order_relaxed);
    float p = parameters[parameter];
    float m = 0.1f * grad + 0.9f * first[parameter];
    float v = (grad * grad) * 0.001f + 0.999f * second[parameter];
    first[parameter] = m;
    second[parameter] = v;
    float normalised = (m / first_correction) / (sqrt(v / second_correction) + 1.0e-8f);
    parameters[parameter] = p - (weight_decay * p + normalised) * learning_rate;
}
