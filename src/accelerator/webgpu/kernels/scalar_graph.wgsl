// Scalar expression graph, evaluated by one invocation in node order, so
// every operand is final when it is read. Opcodes 0 and 1 keep the uploaded
// value; the right index of a one-operand node is never read. A dispatch
// evaluates the nodes [begin, end); the values of earlier nodes are final.
struct Params {
  len: u32,
  begin: u32,
  end: u32,
}

@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> opcodes: array<u32>;
@group(0) @binding(2) var<storage, read> left: array<u32>;
@group(0) @binding(3) var<storage, read> right: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;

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

@compute @workgroup_size(1)
fn main() {
  for (var i = params.begin; i < params.end; i = i + 1u) {
    let op = opcodes[i];
    if (op > 1u) {
      values[i] = node_value(op, values[left[i]], i);
    }
  }
}
