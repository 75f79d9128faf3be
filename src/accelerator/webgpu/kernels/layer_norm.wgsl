// Row-wise layer normalisation, one invocation per row of at most 16,384
// values (layer_norm_wide.wgsl takes longer rows): the mean and population
// variance in column order, as the CPU takes them, then the row's outputs.
// Invocations past 65,535 workgroups of 64 continue in y:
// row = y * row_stride + x.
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

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let row = id.y * params.row_stride + id.x;
  if (row >= params.rows) {
    return;
  }
  let width = params.width;
  let start = row * width;
  let w = f32(width);
  var sum = 0.0;
  for (var j = 0u; j < width; j = j + 1u) {
    sum = sum + x[start + j];
  }
  let mean = sum / w;
  var squares = 0.0;
  for (var j = 0u; j < width; j = j + 1u) {
    let d = x[start + j] - mean;
    squares = squares + d * d;
  }
  let deviation = sqrt(squares / w + 1e-5);
  for (var j = 0u; j < width; j = j + 1u) {
    output[start + j] = (x[start + j] - mean) / deviation * gamma[j] + beta[j];
  }
}
