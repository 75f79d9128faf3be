// Gradient of the row softmax, one invocation per row when no row has more
// than 16,384 edges (row_softmax_backward_wide.wgsl takes the other graphs):
// the row's dot product in edge order, then its outputs. Invocations past
// 65,535 workgroups of 64 continue in y: row = y * row_stride + x.
struct Params {
  rows: u32,
  len: u32,
  row_stride: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> grad: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let row = id.y * params.row_stride + id.x;
  if (row >= params.rows) {
    return;
  }
  let begin = indptr[row];
  let end = indptr[row + 1u];
  var total = 0.0;
  for (var i = begin; i < end; i = i + 1u) {
    total = total + weights[i] * grad[i];
  }
  for (var i = begin; i < end; i = i + 1u) {
    output[i] = weights[i] * (grad[i] - total);
  }
}
