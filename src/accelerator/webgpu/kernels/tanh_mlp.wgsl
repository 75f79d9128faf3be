// Training of a one-hidden-layer tanh network: one gradient step per row,
// rows in order, each parameter updated as soon as its update is known, as
// the CPU backend trains. One workgroup runs the steps; its threads share the
// hidden units (unit h on thread h mod 64): a unit's update reads and writes
// only its own parameters, so the units of one step are independent once the
// output and its error are known. Thread 0 sums the output in unit order.
//
// A dispatch runs `steps` steps starting at row `first_row`, wrapping to row
// 0 after the last row (the next epoch).
//
// p holds W1 (unit h, input i at h * I + i), b1, w2 and b2. `loss` 0 is
// squared error, 1 the log-loss of the output read as a logit; `offsets`
// (when `has_offsets` is 1) adds one fixed value per row to the output.
// Squared error without decay keeps its own update order (scaled error
// first); the other forms decay the weights (not the biases) as
// w -= lr * (decay * w + gradient).
struct Params {
  rows: u32,
  input_size: u32,
  hidden_size: u32,
  steps: u32,
  learning_rate: f32,
  loss: u32,
  weight_decay: f32,
  has_offsets: u32,
  first_row: u32,
}

@group(0) @binding(0) var<storage, read> inputs: array<f32>;
@group(0) @binding(1) var<storage, read> targets: array<f32>;
@group(0) @binding(2) var<storage, read_write> p: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;
@group(0) @binding(4) var<storage, read> offsets: array<f32>;
// Each unit's activation for the current row.
@group(0) @binding(5) var<storage, read_write> activations: array<f32>;

var<workgroup> output_error: f32;

// Unit h's activation for the row starting at `at`.
fn activation(h: u32, at: u32) -> f32 {
  let n = params.input_size;
  let row = h * n;
  var s = p[row] * inputs[at] + p[params.hidden_size * n + h];
  for (var i = 1u; i < n; i = i + 1u) {
    s = s + p[row + i] * inputs[at + i];
  }
  return tanh_f32(s);
}

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) t: u32) {
  let n = params.input_size;
  let hidden = params.hidden_size;
  let b1 = hidden * n;
  let w2 = b1 + hidden;
  let b2 = w2 + hidden;
  let lr = params.learning_rate;
  let decay = params.weight_decay;
  let plain = params.loss == 0u && decay == 0.0;
  var r = params.first_row;
  for (var step = 0u; step < params.steps; step = step + 1u) {
    let at = r * n;
    for (var h = t; h < hidden; h = h + 64u) {
      activations[h] = activation(h, at);
    }
    storageBarrier();
    if (t == 0u) {
      let bias = p[b2];
      var out = bias;
      for (var h = 0u; h < hidden; h = h + 1u) {
        out = out + activations[h] * p[w2 + h];
      }
      if (params.has_offsets == 1u) {
        out = out + offsets[r];
      }
      var e = 2.0 * (out - targets[r]);
      if (params.loss == 1u) {
        e = 1.0 / (1.0 + exp(-out)) - targets[r];
      }
      output_error = e;
      if (plain) {
        p[b2] = bias - lr * e;
      } else {
        p[b2] = bias - lr * e;
      }
    }
    workgroupBarrier();
    let e = output_error;
    for (var h = t; h < hidden; h = h + 64u) {
      let a = activations[h];
      let o = p[w2 + h];
      if (plain) {
        let scaled = lr * e;
        p[w2 + h] = o - scaled * a;
        let delta = (1.0 - a * a) * (e * o) * lr;
        p[b1 + h] = p[b1 + h] - delta;
        for (var i = 0u; i < n; i = i + 1u) {
          p[h * n + i] = p[h * n + i] - inputs[at + i] * delta;
        }
      } else {
        p[w2 + h] = o - lr * (decay * o + e * a);
        let delta = (1.0 - a * a) * e * o;
        p[b1 + h] = p[b1 + h] - lr * delta;
        for (var i = 0u; i < n; i = i + 1u) {
          let k = h * n + i;
          p[k] = p[k] - lr * (decay * p[k] + inputs[at + i] * delta);
        }
      }
    }
    // The next step reads every unit's parameters and the output bias.
    storageBarrier();
    r = r + 1u;
    if (r == params.rows) {
      r = 0u;
    }
  }
}
