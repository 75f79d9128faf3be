// Row-wise layer normalisation, one invocation per element; each recomputes
// its row's mean and population variance in column order.
struct Params {
  rows: u32,
  width: u32,
  len: u32,
}

@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read> gamma: array<f32>;
@group(0) @binding(2) var<storage, read> beta: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  if (i >= params.len) {
    return;
  }
  let width = params.width;
  let row = i / width;
  let col = i % width;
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
  output[i] = (x[i] - mean) / deviation * gamma[col] + beta[col];
}
