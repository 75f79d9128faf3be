// Pair sigmoid scores: one invocation per pair of embedding rows. A dispatch
// adds the components [col_begin, col_end) to the dot product kept in the
// output; the one that reaches `dim` applies the sigmoid.
struct Params {
  pairs: u32,
  dim: u32,
  col_begin: u32,
  col_end: u32,
}

@group(0) @binding(0) var<storage, read> embeddings: array<f32>;
@group(0) @binding(1) var<storage, read> pair_indices: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let pair = id.x;
  if (pair >= params.pairs) {
    return;
  }
  let first = pair_indices[2u * pair];
  let second = pair_indices[2u * pair + 1u];
  var score = 0.0;
  if (params.col_begin > 0u) {
    score = output[pair];
  }
  for (var col = params.col_begin; col < params.col_end; col = col + 1u) {
    score = score + embeddings[first * params.dim + col] * embeddings[second * params.dim + col];
  }
  if (params.col_end < params.dim) {
    output[pair] = score;
  } else {
    output[pair] = 1.0 / (1.0 + exp(-score));
  }
}
