// Scalar expression graph evaluated one level at a time: a dispatch computes
// the nodes schedule[begin..end), one invocation each, whose operands all lie
// in earlier levels (final before this dispatch). Each node's value is the
// one the in-order walk gives. The right index of a one-operand node is
// never read.
struct Params {
  begin: u32,
  end: u32,
}

@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> opcodes: array<u32>;
@group(0) @binding(2) var<storage, read> left: array<u32>;
@group(0) @binding(3) var<storage, read> right: array<u32>;
@group(0) @binding(4) var<storage, read> schedule: array<u32>;
@group(0) @binding(5) var<storage, read> params: Params;

fn node_value(op: u32, a: f32, i: u32) -> f32 {
  switch op {
    case 2u: { return a + values[right[i]]; }
    case 3u: { return a * values[right[i]]; }
    case 4u: { return a / max_ignoring_nan(values[right[i]], 1e-12); }
    case 5u: { return tanh_f32(a); }
    case 6u: { return exp(a); }
    case 7u: { return sqrt(max_ignoring_nan(a, 1e-12)); }
    case 8u: { return sin(a); }
    case 9u: { return 1.0 / (exp(-a) + 1.0); }
    case 10u: { return max_ignoring_nan(a, values[right[i]]); }
    default: { return a; }
  }
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let k = params.begin + id.x;
  if (k >= params.end) {
    return;
  }
  let i = schedule[k];
  values[i] = node_value(opcodes[i], values[left[i]], i);
}
