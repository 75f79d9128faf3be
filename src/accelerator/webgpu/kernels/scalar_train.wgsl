// One training step of a scalar graph by one invocation: the forward pass
// with the parameters, the reverse pass from the loss node, then AdamW with
// the decay decoupled from the gradient (added to the normalised step), as
// the CPU backend trains.
//
// `graph` holds four u32 per node: opcode, left, right, parameter index.
// The step runs as a series of dispatches: `phase` 0 evaluates the nodes
// [begin, end) forward, phase 1 walks the nodes [begin, end) in reverse (the
// first backward dispatch has end = len and seeds the loss gradient), both on
// invocation 0 only; phase 2 is the optimiser, one invocation per parameter.
struct Config {
  len: u32,
  loss: u32,
  parameter_len: u32,
  step: u32,
  learning_rate: f32,
  weight_decay: f32,
  phase: u32,
  begin: u32,
  end: u32,
}

@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> graph: array<u32>;
@group(0) @binding(2) var<storage, read_write> parameters: array<f32>;
@group(0) @binding(3) var<storage, read_write> first: array<f32>;
@group(0) @binding(4) var<storage, read_write> second: array<f32>;
@group(0) @binding(5) var<storage, read_write> gradients: array<f32>;
@group(0) @binding(6) var<storage, read_write> parameter_gradients: array<f32>;
@group(0) @binding(7) var<storage, read> config: Config;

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

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  if (config.phase == 2u) {
    adamw(id.x);
    return;
  }
  if (id.x != 0u) {
    return;
  }
  if (config.phase == 0u) {
    forward();
  } else {
    backward();
  }
}

fn forward() {
  for (var i = config.begin; i < config.end; i = i + 1u) {
    let op = graph[4u * i];
    if (op == 1u) {
      values[i] = parameters[graph[4u * i + 3u]];
    } else if (op > 1u) {
      values[i] = node_value(op, values[graph[4u * i + 1u]], graph[4u * i + 2u]);
    }
  }
}

fn backward() {
  if (config.end == config.len) {
    gradients[config.loss] = 1.0;
  }
  for (var r = config.end; r > config.begin; r = r - 1u) {
    let j = r - 1u;
    let op = graph[4u * j];
    let lhs = graph[4u * j + 1u];
    let rhs = graph[4u * j + 2u];
    let g = gradients[j];
    let v = values[j];
    switch op {
      case 1u: {
        let k = graph[4u * j + 3u];
        parameter_gradients[k] = parameter_gradients[k] + g;
      }
      case 2u: {
        gradients[lhs] = gradients[lhs] + g;
        gradients[rhs] = gradients[rhs] + g;
      }
      case 3u: {
        gradients[lhs] = gradients[lhs] + values[rhs] * g;
        gradients[rhs] = gradients[rhs] + g * values[lhs];
      }
      case 4u: {
        let d = max_ignoring_nan(values[rhs], 1e-12);
        gradients[lhs] = gradients[lhs] + g / d;
        gradients[rhs] = gradients[rhs] - g * values[lhs] / (d * d);
      }
      case 5u: { gradients[lhs] = gradients[lhs] + g * (1.0 - v * v); }
      case 6u: { gradients[lhs] = gradients[lhs] + g * v; }
      case 7u: { gradients[lhs] = gradients[lhs] + g / (max_ignoring_nan(v, 1e-12) * 2.0); }
      case 8u: { gradients[lhs] = gradients[lhs] + g * cos(values[lhs]); }
      case 9u: { gradients[lhs] = gradients[lhs] + g * v * (1.0 - v); }
      case 10u: {
        // Ties go to the left operand; a NaN on either side sends it right.
        let a = values[lhs];
        let b = values[rhs];
        if (!is_nan(a) && !is_nan(b) && b <= a) {
          gradients[lhs] = gradients[lhs] + g;
        } else {
          gradients[rhs] = gradients[rhs] + g;
        }
      }
      case 11u: { gradients[lhs] = gradients[lhs] + g; }
      default: {}
    }
  }
}

fn adamw(k: u32) {
  if (k >= config.parameter_len) {
    return;
  }
  let step = f32(config.step);
  let c1 = 1.0 - pow(0.9, step);
  let c2 = 1.0 - pow(0.999, step);
  let lr = config.learning_rate;
  let decay = config.weight_decay;
  let p = parameter_gradients[k];
  let m = 0.1 * p + 0.9 * first[k];
  let s = (p * p) * 0.001 + 0.999 * second[k];
  first[k] = m;
  second[k] = s;
  let w = parameters[k];
  parameters[k] = w - (decay * w + (m / c1) / (sqrt(s / c2) + 1e-8)) * lr;
}
