// Helpers every kernel may use; prepended to each kernel of kernels/*.wgsl
// when the kernels are embedded, so each exists once.

// Tested on the bits: a shader compiler may assume comparisons see no NaN.
fn is_nan(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

// The larger operand; a NaN operand yields the other.
fn max_ignoring_nan(a: f32, b: f32) -> f32 {
  if (is_nan(a)) {
    return b;
  }
  if (is_nan(b)) {
    return a;
  }
  return max(a, b);
}

// Some drivers build tanh from exp and give NaN for large arguments; beyond
// 10 the f32 result is exactly +-1 anyway.
fn tanh_f32(x: f32) -> f32 {
  if (abs(x) > 10.0) {
    return sign(x);
  }
  return tanh(x);
}

