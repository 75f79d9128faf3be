// Row-wise layer normalisation of rows too long for one invocation (more
// than 16,384 values; layer_norm.wgsl takes the others): one workgroup per
// row. The threads take the row's columns in strides of 64 and combine their
// partial sums (for the mean, then for the population variance) in a fixed
// tree, so the result does not depend on scheduling. Rows past 65,535
// workgroups continue in y: row = y * row_stride + x.
struct Params {
  rows: u32,
  width: u32,
  len: u32,
  row_stride: u32,
}

@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read> gamma: array<f32>;
@group(0) @binding(2) var<storage, read> beta: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

var<workgroup> partial: array<f32, 64>;

// The sum of every thread's `value`, the same in every thread.
fn workgroup_sum(t: u32, value: f32) -> f32 {
  partial[t] = value;
  workgroupBarrier();
  for (var half = 32u; half > 0u; half = half >> 1u) {
    if (t < half) {
      partial[t] = partial[t] + partial[t + half];
    }
    workgroupBarrier();
  }
  let total = partial[0];
  workgroupBarrier();
  return total;
}

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_index) t: u32) {
  let row = group.y * params.row_stride + group.x;
  if (row >= params.rows) {
    return;
  }
  let width = params.width;
  let start = row * width;
  let w = f32(width);
  var sum = 0.0;
  for (var j = t; j < width; j = j + 64u) {
    sum = sum + x[start + j];
  }
  let mean = workgroup_sum(t, sum) / w;
  var squares = 0.0;
  for (var j = t; j < width; j = j + 64u) {
    let d = x[start + j] - mean;
    squares = squares + d * d;
  }
  let deviation = sqrt(workgroup_sum(t, squares) / w + 1e-5);
  for (var j = t; j < width; j = j + 64u) {
    output[start + j] = (x[start + j] - mean) / deviation * gamma[j] + beta[j];
  }
}
