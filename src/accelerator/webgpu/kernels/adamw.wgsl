// One AdamW step, one invocation per element; the weight decay enters the
// gradient before the moments.
struct Params {
  len: u32,
  step: u32,
  learning_rate: f32,
  weight_decay: f32,
}

@group(0) @binding(0) var<storage, read_write> p: array<f32>;
@group(0) @binding(1) var<storage, read_write> m: array<f32>;
@group(0) @binding(2) var<storage, read_write> v: array<f32>;
@group(0) @binding(3) var<storage, read> g: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  if (i >= params.len) {
    return;
  }
  let w = p[i];
  let grad = params.weight_decay * w + g[i];
  let first = 0.1 * grad + 0.9 * m[i];
  let second = (grad * 0.001) * grad + 0.999 * v[i];
  m[i] = first;
  v[i] = second;
  let step = f32(params.step);
  let c1 = 1.0 - pow(0.9, step);
  let c2 = 1.0 - pow(0.999, step);
  p[i] = w - ((first / c1) * params.learning_rate) / (sqrt(second / c2) + 1e-8);
}
