// Scalar-graph evaluation, one level of the schedule per dispatch: each
// thread computes one node whose operands lie in lower levels. The same
// kernel opens the training source.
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
