// Gradient of the row softmax, for graphs with a row of more than 16,384
// edges (row_softmax_backward.wgsl takes the others): one workgroup per row,
// the row's dot product
// combined from strided partial sums in a fixed tree. Rows past 65,535
// workgroups continue in y: row = y * row_stride + x.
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

var<workgroup> partial: array<f32, 64>;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_index) t: u32) {
  let row = group.y * params.row_stride + group.x;
  if (row >= params.rows) {
    return;
  }
  let begin = indptr[row];
  let end = indptr[row + 1u];
  var total = 0.0;
  for (var i = begin + t; i < end; i = i + 64u) {
    total = total + weights[i] * grad[i];
  }
  partial[t] = total;
  workgroupBarrier();
  for (var half = 32u; half > 0u; half = half >> 1u) {
    if (t < half) {
      partial[t] = partial[t] + partial[t + half];
    }
    workgroupBarrier();
  }
  total = partial[0];
  for (var i = begin + t; i < end; i = i + 64u) {
    output[i] = weights[i] * (grad[i] - total);
  }
}
