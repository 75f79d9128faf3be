// CSR diffusion: one invocation per output value (batch, node, channel); it
// walks the node's row of edges in order. A dispatch takes the edges at
// positions [edge_begin, edge_end) of every row and adds them to the sum kept
// in the output (zero-filled before the first).
struct Params {
  nodes: u32,
  channels: u32,
  len: u32,
  edge_begin: u32,
  edge_end: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> indices: array<u32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> values: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  if (i >= params.len) {
    return;
  }
  let node = (i / params.channels) % params.nodes;
  let channel = i % params.channels;
  let batch = i / (params.nodes * params.channels);
  let row_begin = indptr[node];
  let row_end = indptr[node + 1u];
  if (row_end - row_begin <= params.edge_begin) {
    return;
  }
  let end = row_begin + min(row_end - row_begin, params.edge_end);
  var sum = output[i];
  for (var edge = row_begin + params.edge_begin; edge < end; edge = edge + 1u) {
    let source = indices[edge];
    sum = sum + weights[edge] * values[(batch * params.nodes + source) * params.channels + channel];
  }
  output[i] = sum;
}
