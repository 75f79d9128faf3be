// One training step of a wide scalar graph, a level at a time (the in-order
// walk of scalar_train.wgsl takes deep, narrow graphs; its optimiser phase
// finishes both). `phase` 0 evaluates the nodes lists[begin..end) of one
// level; phase 1 takes the node gradients of lists[begin..end), each node
// pulling the contributions of the nodes that read it (all in later levels,
// already final) in decreasing node order, left operand before right, which
// is the order the reverse walk adds them in; phase 2 sums each parameter's
// gradient over its parameter nodes, in decreasing node order.
//
// `graph` holds four u32 per node: opcode, left, right, parameter index.
// `lists` packs the level schedule (from 0), then per node the offsets
// (at `readers_at`, n + 1) into its readers (at `reader_entries_at`, each
// reader * 2 + side, side 1 for the right operand), then per parameter the
// offsets (at `users_at`, P + 1) into its parameter nodes (at
// `user_entries_at`).
struct Config {
  phase: u32,
  begin: u32,
  end: u32,
  loss: u32,
  readers_at: u32,
  reader_entries_at: u32,
  users_at: u32,
  user_entries_at: u32,
}

@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> graph: array<u32>;
@group(0) @binding(2) var<storage, read> lists: array<u32>;
@group(0) @binding(3) var<storage, read_write> gradients: array<f32>;
@group(0) @binding(4) var<storage, read_write> parameter_gradients: array<f32>;
@group(0) @binding(5) var<storage, read> config: Config;

fn node_value(op: u32, a: f32, rhs: u32) -> f32 {
  switch op {
    case 2u: { return a + values[rhs]; }
    case 3u: { return a * values[rhs]; }
    case 4u: { return a / max_ignoring_nan(values[rhs], 1e-12); }
    case 5u: { return tanh_f32(a); }
    case 6u: { return exp(a); }
    case 7u: { return sqrt(max_ignoring_nan(a, 1e-12)); }
    case 8u: { return sin(a); }
    case 9u: { return 1.0 / (exp(-a) + 1.0); }
    case 10u: { return max_ignoring_nan(a, values[rhs]); }
    default: { return a; }
  }
}

// `sum` plus what reader r (operand side `side`) passes back, with the
// reverse walk's arithmetic.
fn add_contribution(sum: f32, r: u32, side: u32) -> f32 {
  let op = graph[4u * r];
  let lhs = graph[4u * r + 1u];
  let rhs = graph[4u * r + 2u];
  let g = gradients[r];
  let v = values[r];
  switch op {
    case 2u, 11u: { return sum + g; }
    case 3u: {
      if (side == 0u) {
        return sum + values[rhs] * g;
      }
      return sum + g * values[lhs];
    }
    case 4u: {
      let d = max_ignoring_nan(values[rhs], 1e-12);
      if (side == 0u) {
        return sum + g / d;
      }
      return sum - g * values[lhs] / (d * d);
    }
    case 5u: { return sum + g * (1.0 - v * v); }
    case 6u: { return sum + g * v; }
    case 7u: { return sum + g / (max_ignoring_nan(v, 1e-12) * 2.0); }
    case 8u: { return sum + g * cos(values[lhs]); }
    case 9u: { return sum + g * v * (1.0 - v); }
    case 10u: {
      // Ties go to the left operand; a NaN on either side sends it right.
      let a = values[lhs];
      let b = values[rhs];
      let to_left = !is_nan(a) && !is_nan(b) && b <= a;
      if (to_left == (side == 0u)) {
        return sum + g;
      }
      return sum;
    }
    default: { return sum; }
  }
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let k = config.begin + id.x;
  if (k >= config.end) {
    return;
  }
  if (config.phase == 0u) {
    let i = lists[k];
    values[i] = node_value(graph[4u * i], values[graph[4u * i + 1u]], graph[4u * i + 2u]);
  } else if (config.phase == 1u) {
    let i = lists[k];
    var sum = 0.0;
    if (i == config.loss) {
      sum = 1.0;
    }
    let end = lists[config.readers_at + i + 1u];
    for (var e = lists[config.readers_at + i]; e < end; e = e + 1u) {
      let entry = lists[config.reader_entries_at + e];
      sum = add_contribution(sum, entry >> 1u, entry & 1u);
    }
    gradients[i] = sum;
  } else {
    var sum = 0.0;
    let end = lists[config.users_at + k + 1u];
    for (var e = lists[config.users_at + k]; e < end; e = e + 1u) {
      sum = sum + gradients[lists[config.user_entries_at + e]];
    }
    parameter_gradients[k] = sum;
  }
}
