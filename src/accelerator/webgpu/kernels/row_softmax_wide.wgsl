// Row softmax over CSR edge logits, for graphs with a row too long for one
// invocation (more than 16,384 edges; row_softmax.wgsl takes the others):
// one workgroup per row. The threads take
// the row's edges in strides of 64, and combine their maxima and partial
// denominators in a fixed tree, so the result does not depend on scheduling.
// Rows past 65,535 workgroups continue in y: row = y * row_stride + x.
struct Params {
  rows: u32,
  len: u32,
  row_stride: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> logits: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

var<workgroup> partial: array<f32, 64>;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_index) t: u32) {
  let row = group.y * params.row_stride + group.x;
  if (row >= params.rows) {
    return;
  }
  let begin = indptr[row];
  let end = indptr[row + 1u];
  var maximum = -3.402823e38;
  for (var i = begin + t; i < end; i = i + 64u) {
    maximum = max(maximum, logits[i]);
  }
  partial[t] = maximum;
  workgroupBarrier();
  for (var half = 32u; half > 0u; half = half >> 1u) {
    if (t < half) {
      partial[t] = max(partial[t], partial[t + half]);
    }
    workgroupBarrier();
  }
  maximum = partial[0];
  workgroupBarrier();
  var denominator = 0.0;
  for (var i = begin + t; i < end; i = i + 64u) {
    denominator = denominator + exp(logits[i] - maximum);
  }
  partial[t] = denominator;
  workgroupBarrier();
  for (var half = 32u; half > 0u; half = half >> 1u) {
    if (t < half) {
      partial[t] = partial[t] + partial[t + half];
    }
    workgroupBarrier();
  }
  denominator = partial[0];
  for (var i = begin + t; i < end; i = i + 64u) {
    output[i] = exp(logits[i] - maximum) / denominator;
  }
}
