// Gradient of the row softmax: one invocation per edge.
struct Params {
  rows: u32,
  len: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> grad: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

// The row of `edge`: the first row whose end lies beyond it (empty rows are
// passed over), found by bisection.
fn row_of(edge: u32) -> u32 {
  var lo = 0u;
  var hi = params.rows - 1u;
  while (lo < hi) {
    let mid = (lo + hi) / 2u;
    if (indptr[mid + 1u] > edge) {
      hi = mid;
    } else {
      lo = mid + 1u;
    }
  }
  return lo;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let edge = id.x;
  if (edge >= params.len) {
    return;
  }
  let row = row_of(edge);
  var total = 0.0;
  for (var i = indptr[row]; i < indptr[row + 1u]; i = i + 1u) {
    total = total + weights[i] * grad[i];
  }
  output[edge] = weights[edge] * (grad[edge] - total);
}
