// Gradient of CSR diffusion. One invocation may compute a value gradient and
// an edge gradient; each output is written by exactly one invocation.
//
// `graph` packs, one after another: indptr (nodes + 1), indices (E), then the
// transposed graph built on the host: per source node the offsets (nodes + 1)
// into the lists of its edges and of those edges' rows (E each), every list
// in (row, edge) order. A value gradient walks only the edges that read its
// node, in the order of a scan over all rows, so it adds the same terms in the
// same order as that scan.
//
// A dispatch takes, for a value gradient, the reading edges at positions
// [in_begin, in_end) of its node's list and, for an edge gradient, the
// (batch, channel) terms [term_begin, term_end) in batch-major order, and
// adds them to the sums kept in the outputs (zero-filled before the first).
struct Params {
  nodes: u32,
  channels: u32,
  value_len: u32,
  edge_len: u32,
  batches: u32,
  in_begin: u32,
  in_end: u32,
  term_begin: u32,
  term_end: u32,
}

@group(0) @binding(0) var<storage, read> graph: array<u32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> values: array<f32>;
@group(0) @binding(3) var<storage, read> grad: array<f32>;
@group(0) @binding(4) var<storage, read_write> input_grad: array<f32>;
@group(0) @binding(5) var<storage, read_write> edge_grad: array<f32>;
@group(0) @binding(6) var<storage, read> params: Params;

// The row of `edge`: the first row whose end lies beyond it (empty rows are
// passed over), found by bisection.
fn row_of(edge: u32) -> u32 {
  var lo = 0u;
  var hi = params.nodes - 1u;
  while (lo < hi) {
    let mid = (lo + hi) / 2u;
    if (graph[mid + 1u] > edge) {
      hi = mid;
    } else {
      lo = mid + 1u;
    }
  }
  return lo;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  let n = params.nodes;
  let c = params.channels;
  let indices_at = n + 1u;
  let t_indptr_at = indices_at + params.edge_len;
  let t_edges_at = t_indptr_at + n + 1u;
  let t_rows_at = t_edges_at + params.edge_len;
  if (i < params.value_len) {
    let source = (i / c) % n;
    let channel = i % c;
    let batch = i / (n * c);
    let list_begin = graph[t_indptr_at + source];
    let list_len = graph[t_indptr_at + source + 1u] - list_begin;
    var sum = input_grad[i];
    let end = list_begin + min(list_len, params.in_end);
    for (var k = list_begin + min(list_len, params.in_begin); k < end; k = k + 1u) {
      let edge = graph[t_edges_at + k];
      let row = graph[t_rows_at + k];
      sum = sum + weights[edge] * grad[(batch * n + row) * c + channel];
    }
    input_grad[i] = sum;
  }
  if (i < params.edge_len) {
    let row = row_of(i);
    let source = graph[indices_at + i];
    var sum = edge_grad[i];
    for (var term = params.term_begin; term < params.term_end; term = term + 1u) {
      let batch = term / c;
      let channel = term % c;
      sum = sum + grad[(batch * n + row) * c + channel] * values[(batch * n + source) * c + channel];
    }
    edge_grad[i] = sum;
  }
}
