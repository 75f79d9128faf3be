// Dense layer: one invocation per (row, output) cell, x = row, y = output.
// A dispatch adds the columns [col_begin, col_end) to the cell's running sum,
// which starts at the bias and lives in the output between dispatches.
struct Params {
  rows: u32,
  cols: u32,
  out_dim: u32,
  col_begin: u32,
  col_end: u32,
}

@group(0) @binding(0) var<storage, read> features: array<f32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> biases: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let row = id.x;
  let column = id.y;
  if (row >= params.rows || column >= params.out_dim) {
    return;
  }
  let at = row * params.out_dim + column;
  var value = biases[column];
  if (params.col_begin > 0u) {
    value = output[at];
  }
  for (var col = params.col_begin; col < params.col_end; col = col + 1u) {
    value = value + features[row * params.cols + col] * weights[col * params.out_dim + column];
  }
  output[at] = value;
}
