// Affine scores: one invocation per row; the sum starts at the intercept. A
// dispatch adds the columns [col_begin, col_end) to the running score, kept
// in the output between dispatches.
struct Params {
  rows: u32,
  cols: u32,
  col_begin: u32,
  col_end: u32,
}

@group(0) @binding(0) var<storage, read> features: array<f32>;
@group(0) @binding(1) var<storage, read> means: array<f32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> intercepts: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let row = id.x;
  if (row >= params.rows) {
    return;
  }
  var score = intercepts[row];
  if (params.col_begin > 0u) {
    score = output[row];
  }
  for (var col = params.col_begin; col < params.col_end; col = col + 1u) {
    score = score + (features[row * params.cols + col] - means[col]) * weights[col];
  }
  output[row] = score;
}
