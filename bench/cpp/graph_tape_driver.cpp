// Driver of bench/graph_tape_check.py and bench/graph_tape_bench.py: runs
// the graph transformer's scalar tape and its building blocks and prints
// what the Python side compares against PyTorch.
//
//   bench_graph_tape_driver check              one JSON object of check cases
//   bench_graph_tape_driver graph <n> <file>   records a random graph of about
//                                              n nodes, writes its nodes (32 bytes
//                                              each) to <file>, times record and
//                                              reverse pass
//   bench_graph_tape_driver layer <T> <H> <repeats> [file]
//                                              times one transformer layer of T
//                                              tokens (record + reverse pass)
//   bench_graph_tape_driver replay <file> <repeats>
//                                              re-records a written tape node by
//                                              node and runs the reverse pass from
//                                              its last node
//
// Timings print as "record_s=<best> reverse_s=<best> nodes=<count>
// rss_per_node=<bytes>" (resident memory added by recording, per node).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "graph_st/tape/tape.hpp"
#include "graph_st/transformer/kernels.hpp"
#include "graph_st/transformer/layer.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/optimizer.hpp"

namespace gs = ostrel::graph_st;

namespace {

// Deterministic random draws over the project's XorShift64 generator. A fixed seed gives the same
// sequence, which the check output and the repeated timings rely on.
struct Draw {
  ostrel::common::XorShift64 rng;
  explicit Draw(std::uint64_t seed) : rng(seed) {}
  // Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53, giving a double in [0, 1) on
  // an even grid; a draw whose top 53 bits are all ones maps to 1 - 2^-53.
  double uniform() { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }
  // Maps [0, 1) onto [-scale, scale); for example, uniform 0.75 with scale 2 gives 1.0.
  double symmetric(double scale) { return (uniform() * 2.0 - 1.0) * scale; }
  // Plain modulo, so n must be nonzero; the result lies in [0, n).
  std::uint64_t below(std::uint64_t n) { return rng.next_u64() % n; }
};

// Formats a vector as a JSON array with 17 significant digits, enough for each double to read back
// to the same value on the Python side.
std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.17g}", i ? "," : "", v[i]);
  return out + "]";
}

// A random expression over `params` parameter leaves, every kind included,
// kept away from the floors, Max ties and overflow so that PyTorch's own
// rules agree with the tape's, and with local derivatives of at most about
// 1 so that gradients stay finite through deep chains. Returns the output
// node (the last one).
gs::TapeIndex random_graph(gs::ScalarTape& tape, Draw& d, std::size_t params, std::size_t count) {
  // The parameter leaves, with values in [-1, 1), are recorded before any other node.
  std::vector<double> p(params);
  for (double& x : p) x = d.symmetric(1.0);
  gs::tape_parameter_leaves(tape, p);
  // Operand choice: while the tape has at most 64 nodes, any node may be picked. After that, 30%
  // of picks take any node and the rest take one of the 64 newest, so chains grow deep. With 200
  // nodes, the local picks fall in 136..199.
  auto pick = [&]() -> gs::TapeIndex {
    const std::size_t n = tape.size();
    return n <= 64 || d.uniform() < 0.3 ? d.below(n) : n - 1 - d.below(64);
  };
  // A running sum collects about every fourth node, so that most of the
  // graph reaches the output and the reverse pass has work everywhere.
  gs::TapeIndex sum = gs::tape_constant(tape, 0.0);
  // Each pass adds one node and sometimes a second one to the running sum, so the loop stops at
  // count or count + 1 nodes before the final add.
  while (tape.size() < count) {
    const gs::TapeIndex last = tape.size() - 1;
    // last > sum keeps the sum from adding itself right after it was extended, and the bound of 50
    // on the added value keeps the sum small.
    if (d.below(4) == 0 && last > sum && std::abs(tape.value(last)) < 50) sum = gs::tape_add(tape, sum, last);
    // d.below(12) selects one of twelve kind values. Each case records its own kind only when the
    // inputs pass its guard; otherwise it records a bounded substitute (tanh, sin or sigmoid), so
    // each pass still adds exactly one node.
    const auto kind = static_cast<gs::TapeNodeKind>(d.below(12));
    const gs::TapeIndex a = pick();
    const gs::TapeIndex b = pick();
    const double va = tape.value(a), vb = tape.value(b);
    switch (kind) {
      // A Constant draw records a fresh constant in [-2, 2) and uses no operand.
      case gs::TapeNodeKind::Constant: gs::tape_constant(tape, d.symmetric(2.0)); break;
      // A Parameter draw records a tanh instead, so no parameter leaf follows the first `params`
      // nodes.
      case gs::TapeNodeKind::Parameter: gs::tape_tanh(tape, a); break;
      case gs::TapeNodeKind::Add:
        // A sum of 50 or more in size is replaced by sin of the first operand.
        if (std::abs(va + vb) < 50) gs::tape_add(tape, a, b); else gs::tape_sin(tape, a);
        break;
      case gs::TapeNodeKind::Mul:
        // Factors of at most 1 in size keep the product and both partial derivatives within 1.
        if (std::abs(va) <= 1 && std::abs(vb) <= 1) gs::tape_mul(tape, a, b); else gs::tape_tanh(tape, a);
        break;
      case gs::TapeNodeKind::Div:
        // A divisor of at least 1 keeps 1/b within 1 and stays clear of zero. The quotient is also
        // held below 50.
        if (vb >= 1 && std::abs(va / vb) < 50) gs::tape_div(tape, a, b); else gs::tape_sigmoid(tape, a);
        break;
      case gs::TapeNodeKind::Tanh: gs::tape_tanh(tape, a); break;
      case gs::TapeNodeKind::Exp:
        // Only negative inputs reach exp, so both the value and its derivative stay below 1.
        if (va < 0) gs::tape_exp(tape, a); else gs::tape_tanh(tape, a);
        break;
      case gs::TapeNodeKind::Sqrt:
        // Inputs of at least 0.25 keep the derivative 1/(2 sqrt a) at most 1 and away from the
        // floor at zero.
        if (va >= 0.25) gs::tape_sqrt(tape, a); else gs::tape_sin(tape, a);
        break;
      case gs::TapeNodeKind::Sin: gs::tape_sin(tape, a); break;
      case gs::TapeNodeKind::Sigmoid: gs::tape_sigmoid(tape, a); break;
      case gs::TapeNodeKind::Max:
        // Inputs closer than 1e-6 count as a tie, where the branch the tape takes and the one
        // PyTorch takes could differ, so tanh is recorded instead.
        if (std::abs(va - vb) > 1e-6) gs::tape_max(tape, a, b); else gs::tape_tanh(tape, a);
        break;
      case gs::TapeNodeKind::Detach: gs::tape_detach(tape, a); break;
    }
  }
  // The final add makes the output the last node and ties in the running sum; replay starts its
  // reverse pass from the last node.
  return gs::tape_add(tape, sum, tape.size() - 1);
}

// Serialises each node as [kind, left, right, value] in tape order, with values at 17 significant
// digits.
std::string nodes_json(const gs::ScalarTape& tape) {
  std::string out = "[";
  for (std::size_t i = 0; i < tape.size(); ++i) {
    const gs::TapeNodeFields n = tape.node(i);
    out += fmt::format("{}[{},{},{},{:.17g}]", i ? "," : "", n.kind, n.left, n.right, n.value);
  }
  return out + "]";
}

// sum_i c_i out_i as the loss of a list of nodes, with the coefficients.
gs::TapeIndex weighted_sum(gs::ScalarTape& tape, const gs::NodeVector& out, std::vector<double>& c, Draw& d) {
  // Each output adds three nodes: the coefficient constant, the product and the running add.
  // Coefficients are appended to c in the order of out, so coef[i] belongs to out[i]. Because c is
  // not cleared, callers pass it empty. An empty out leaves the zero constant as the loss.
  gs::TapeIndex acc = gs::tape_constant(tape, 0.0);
  for (const gs::TapeIndex o : out) {
    c.push_back(d.symmetric(1.0));
    acc = gs::tape_add(tape, acc, gs::tape_mul(tape, o, gs::tape_constant(tape, c.back())));
  }
  return acc;
}

void check() {
  // All sections below draw from this one generator in order, so adding or removing a draw
  // anywhere changes every later case.
  Draw d(0x1234567);
  std::string out = "{\"random\":[";
  // Forty random graphs of 150, 160, …, 540 target nodes over six parameters, each printed with
  // its output value and the gradient for those six.
  for (int g = 0; g < 40; ++g) {
    gs::ScalarTape tape;
    const gs::TapeIndex y = random_graph(tape, d, 6, 150 + 10 * g);
    const auto grad = gs::tape_gradient(tape, y, 6);
    out += fmt::format("{}{{\"nodes\":{},\"output\":{},\"value\":{:.17g},\"gradient\":{}}}", g ? "," : "",
                       nodes_json(tape), y, tape.value(y), list(grad));
  }
  out += "],\"blocks\":[";
  // Softmax, layer norm and L2 normalisation of parameter vectors.
  for (int c = 0; c < 12; ++c) {
    // n cycles through 2..6.
    const std::size_t n = 2 + c % 5;
    // p holds 3n values. The first n are the input x, the middle n are redrawn into [0.5, 1.5),
    // and the last n keep their first draw. Cases 6 to 11 draw with scale 300 instead of 3. Every
    // kind receives the gradient over all 3n parameters.
    std::vector<double> p(3 * n);
    for (double& x : p) x = d.symmetric(c < 6 ? 3.0 : 300.0);
    for (std::size_t j = n; j < 2 * n; ++j) p[j] = 1.0 + d.symmetric(0.5);
    const char* kinds[] = {"softmax", "layer_norm", "l2_normalize"};
    for (const char* kind : kinds) {
      gs::ScalarTape tape;
      const gs::NodeVector leaves = gs::tape_parameter_leaves(tape, p);
      const gs::NodeVector x(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(n));
      gs::NodeVector y;
      if (std::string(kind) == "softmax") y = gs::tape_softmax(tape, x);
      if (std::string(kind) == "layer_norm") y = gs::tape_layer_norm(tape, leaves, n, x);
      if (std::string(kind) == "l2_normalize") y = gs::tape_l2_normalize(tape, x);
      std::vector<double> coef;
      const gs::TapeIndex loss = weighted_sum(tape, y, coef, d);
      // Only the first entry of the blocks array finds out ending in '[', so it alone gets no
      // leading comma.
      out += fmt::format("{}{{\"kind\":\"{}\",\"n\":{},\"params\":{},\"coef\":{},\"value\":{:.17g},\"gradient\":{}}}",
                         out.back() == '[' ? "" : ",", kind, n, list(p), list(coef), tape.value(loss),
                         list(gs::tape_gradient(tape, loss, p.size())));
    }
  }
  // Linear attention: n keys and values of width w, a query and its own value.
  for (int c = 0; c < 6; ++c) {
    const std::size_t keys = 1 + c, w = 3;
    // Parameters are laid out as the key vectors, then the value vectors, then the query and its
    // own value. With keys = 2 and w = 3, k uses 0-5, v uses 6-11, q uses 12-14 and s uses 15-17.
    std::vector<double> p((2 * keys + 2) * w);
    for (double& x : p) x = d.symmetric(1.0);
    gs::ScalarTape tape;
    const gs::NodeVector leaves = gs::tape_parameter_leaves(tape, p);
    gs::NodeList k(keys), v(keys);
    for (std::size_t j = 0; j < keys; ++j) {
      k[j].assign(leaves.begin() + static_cast<std::ptrdiff_t>(j * w), leaves.begin() + static_cast<std::ptrdiff_t>((j + 1) * w));
      v[j].assign(leaves.begin() + static_cast<std::ptrdiff_t>((keys + j) * w),
                  leaves.begin() + static_cast<std::ptrdiff_t>((keys + j + 1) * w));
    }
    const gs::NodeVector q(leaves.end() - 2 * static_cast<std::ptrdiff_t>(w), leaves.end() - static_cast<std::ptrdiff_t>(w));
    const gs::NodeVector s(leaves.end() - static_cast<std::ptrdiff_t>(w), leaves.end());
    const auto summary = gs::linear_attention_summary(tape, k, v);
    const gs::NodeVector y = gs::linear_attention_readout(tape, q, summary, s);
    std::vector<double> coef;
    const gs::TapeIndex loss = weighted_sum(tape, y, coef, d);
    // The leading comma is unconditional because the block cases above always come first.
    out += fmt::format(",{{\"kind\":\"linear_attention\",\"n\":{},\"w\":{},\"params\":{},\"coef\":{},\"value\":{:.17g},"
                       "\"gradient\":{}}}",
                       keys, w, list(p), list(coef), tape.value(loss), list(gs::tape_gradient(tape, loss, p.size())));
  }
  out += "],\"layers\":[";
  // Transformer layers over a graph transformer state, tokens as constants.
  for (int c = 0; c < 4; ++c) {
    // Four cases: H = 4, 6, 8, 10; heads = 1, 2, 3, 1; and T = 1, 3, 5, 7 tokens.
    const std::uint64_t H = 4 + 2 * c, heads = 1 + c % 3, T = 1 + 2 * c;
    const auto state = gs::new_trainable_graph_transformer_state(2, H, heads, 24, 2, 8, 1, 2, 1);
    const auto o = gs::graph_transformer_layout_of(state);
    const std::uint64_t m = H * (H + 1);
    // The bases are layout offsets 5, 6 and 7 for query, key and value, 37 for output, 35 for
    // feed-forward and 36 for norm, in the order the spec fields are printed below. Each case gets
    // its own seed.
    const gs::TapeTransformerLayerSpec spec{o[5], o[6], o[7], o[37], o[35], o[36], H, heads, 0x5eed0000u + c};
    gs::ScalarTape tape;
    const gs::NodeVector leaves = gs::tape_parameter_leaves(tape, state.parameters);
    std::vector<double> tokens;
    // Tokens are constants, so the reverse pass gives gradients for the parameters only. The token
    // values are printed so the same input can be rebuilt.
    gs::NodeList tok(T);
    for (std::uint64_t t = 0; t < T; ++t)
      for (std::uint64_t i = 0; i < H; ++i) {
        tokens.push_back(d.symmetric(1.0));
        tok[t].push_back(gs::tape_constant(tape, tokens.back()));
      }
    const gs::NodeList y = gs::tape_transformer_layer(tape, leaves, tok, spec);
    gs::NodeVector flat;
    for (const auto& v : y) flat.insert(flat.end(), v.begin(), v.end());
    std::vector<double> coef;
    const gs::TapeIndex loss = weighted_sum(tape, flat, coef, d);
    (void)m;
    out += fmt::format("{}{{\"H\":{},\"heads\":{},\"T\":{},\"seed\":{},\"bases\":[{},{},{},{},{},{}],\"params\":{},"
                       "\"tokens\":{},\"coef\":{},\"value\":{:.17g},\"gradient\":{}}}",
                       c ? "," : "", H, heads, T, spec.seed, spec.query_base, spec.key_base, spec.value_base,
                       spec.output_base, spec.feed_forward_base, spec.norm_base, list(state.parameters),
                       list(tokens), list(coef), tape.value(loss),
                       list(gs::tape_gradient(tape, loss, state.parameters.size())));
  }
  // The smallest layout and its initial state.
  const auto small = gs::new_trainable_graph_transformer_state(1, 1, 1, 24, 1, 1, 1, 1, 1);
  std::string segs = "[";
  for (const auto& s : gs::graph_transformer_shared_segments(small))
    segs += fmt::format("{}[\"{}\",{},{}]", segs.size() > 1 ? "," : "", s.name, s.start, s.end);
  // segs is closed by the ']' in this format string, and grads and steps are closed the same way
  // below.
  out += fmt::format("],\"layout\":{{\"segments\":{}],\"initial\":{}}}", segs, list(small.parameters));
  // Adam, CPU way: five steps of given gradients.
  {
    // A bare state with seven parameters, zeroed moments and no layout, so only the update rule is
    // exercised.
    gs::TrainableGraphTransformerState s;
    for (int i = 0; i < 7; ++i) s.parameters.push_back(d.symmetric(1.0));
    s.first_moment.assign(7, 0.0);
    s.second_moment.assign(7, 0.0);
    const std::vector<double> start = s.parameters;
    std::string grads = "[", steps = "[";
    const gs::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
    for (int t = 0; t < 5; ++t) {
      std::vector<double> g(7);
      for (double& x : g) x = d.symmetric(2.0);
      // Exit status 3 marks a rejected update. The 0.01 and 0.05 passed here must match the
      // literals written into the JSON.
      if (!gs::apply_graph_transformer_adamw(s, g, cpu, 0.01, 0.05)) std::exit(3);
      grads += (t ? "," : "") + list(g);
      steps += (t ? "," : "") + list(s.parameters);
    }
    out += fmt::format(",\"adam\":{{\"lr\":0.01,\"wd\":0.05,\"start\":{},\"gradients\":{}],\"parameters\":{}]}}",
                       list(start), grads, steps);
  }
  // Adam, segment-masked way (shared frozen for the second half).
  {
    auto s = gs::new_trainable_graph_transformer_state(2, 1, 1, 24, 1, 1, 1, 1, 1);
    s.segment_masked_updates = true;
    const std::vector<double> start = s.parameters;
    std::string grads = "[", steps = "[";
    const gs::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
    for (int t = 0; t < 4; ++t) {
      // Shared segments are frozen from step 2 on, so steps 0-1 and 2-3 cover both settings. The
      // three step counters are printed after each step.
      s.shared_segments_frozen = t >= 2;
      std::vector<double> g(s.parameters.size());
      // About 30% of gradient entries are exactly zero.
      for (double& x : g) x = d.uniform() < 0.3 ? 0.0 : d.symmetric(1.0);
      if (!gs::apply_graph_transformer_adamw(s, g, cpu, 0.02, 0.1)) std::exit(3);
      grads += (t ? "," : "") + list(g);
      steps += fmt::format("{}{{\"parameters\":{},\"steps\":[{},{},{}]}}", t ? "," : "", list(s.parameters), s.steps,
                           s.shared_steps, s.local_steps);
    }
    std::string segs2 = "[";
    for (const auto& seg : gs::graph_transformer_shared_segments(s))
      segs2 += fmt::format("{}[{},{}]", segs2.size() > 1 ? "," : "", seg.start, seg.end);
    // The lr and wd literals here must match the 0.02 and 0.1 passed to the update above.
    out += fmt::format(",\"masked\":{{\"lr\":0.02,\"wd\":0.1,\"segments\":{}],\"start\":{},\"gradients\":{}],\"steps\":{}]}}",
                       segs2, list(start), grads, steps);
  }
  out += "}";
  // Written with fwrite and no trailing newline.
  std::fwrite(out.data(), 1, out.size(), stdout);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Declared ahead because time_graph calls it before its definition.
void write_nodes(const gs::ScalarTape& tape, const std::string& file);

void time_graph(std::size_t count, const std::string& file) {
  double best_record = 1e300, best_reverse = 1e300;
  std::size_t nodes = 0;
  // Three runs, each with a fresh Draw(42), so every run records the same graph. The best time of
  // each phase is kept, and the record time includes the random draws and the guards.
  for (int r = 0; r < 3; ++r) {
    Draw d(42);
    const auto t0 = std::chrono::steady_clock::now();
    gs::ScalarTape tape;
    const gs::TapeIndex y = random_graph(tape, d, 1000, count);
    best_record = std::min(best_record, seconds_since(t0));
    const auto t1 = std::chrono::steady_clock::now();
    const auto g = gs::tape_gradient(tape, y, 1000);
    best_reverse = std::min(best_reverse, seconds_since(t1));
    nodes = tape.size();
    // Only the first run's tape is written.
    if (r == 0 && !file.empty()) write_nodes(tape, file);
    // Exit status 4 when the first parameter's gradient is not finite.
    if (!std::isfinite(g[0])) std::exit(4);
  }
  // bytes_per_node comes from type sizes (a TapeNode plus one byte), not from a measurement.
  std::printf("record_s=%.6f reverse_s=%.6f nodes=%zu bytes_per_node=%zu\n", best_record, best_reverse, nodes,
              sizeof(gs::TapeNode) + sizeof(std::uint8_t));
}

std::size_t resident_bytes() {
  // The first two fields of /proc/self/statm are total and resident pages, and the resident count
  // is converted at 4096 bytes per page. If the file cannot be read, both stay 0 and the result is
  // 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

// The file holds one unpacked record (kind, left, right: u64; value: f64)
// per node, the layout graph_tape_bench.py reads.
void write_nodes(const gs::ScalarTape& tape, const std::string& file) {
  // Copies the nodes into one contiguous array and writes its raw memory, so the file has no
  // header and follows the in-memory layout of TapeNodeFields.
  std::vector<gs::TapeNodeFields> nodes(tape.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = tape.node(i);
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(nodes.data()),
          static_cast<std::streamsize>(nodes.size() * sizeof(gs::TapeNodeFields)));
}

void replay(const std::string& file, int repeats) {
  std::vector<gs::TapeNodeFields> nodes;
  {
    // Opening at the end lets tellg report the file size. The node count is size divided by record
    // size, so a trailing partial record is dropped. Exit status 2 when the file cannot be opened.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) std::exit(2);
    nodes.resize(static_cast<std::size_t>(in.tellg()) / sizeof(gs::TapeNodeFields));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(nodes.data()),
            static_cast<std::streamsize>(nodes.size() * sizeof(gs::TapeNodeFields)));
  }
  // The parameter count is one past the largest left field among kind-1 nodes, and 0 when there
  // are none.
  std::size_t params = 0;
  for (const gs::TapeNodeFields& n : nodes)
    if (n.kind == 1) params = std::max<std::size_t>(params, n.left + 1);
  double best_record = 1e300, best_reverse = 1e300, rss_per_node = 0;
  for (int r = 0; r < repeats; ++r) {
    // Resident memory is sampled before and after recording, and only the first run's growth per
    // node is reported.
    const std::size_t rss0 = resident_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    gs::ScalarTape tape;
    tape.reserve(nodes.size());  // the node count is known, as a step's is
    for (const gs::TapeNodeFields& n : nodes) tape.append(static_cast<gs::TapeNodeKind>(n.kind), n.left, n.right, n.value);
    best_record = std::min(best_record, seconds_since(t0));
    const std::size_t rss1 = resident_bytes();
    const auto t1 = std::chrono::steady_clock::now();
    // The reverse pass starts at the last node, which is where random_graph puts its output.
    const auto g = gs::tape_gradient(tape, tape.size() - 1, params);
    best_reverse = std::min(best_reverse, seconds_since(t1));
    if (r == 0) rss_per_node = static_cast<double>(rss1 - rss0) / static_cast<double>(nodes.size());
    if (r == 0) {
      std::ofstream gf(file + ".ours.grad", std::ios::binary);
      gf.write(reinterpret_cast<const char*>(g.data()), static_cast<std::streamsize>(g.size() * sizeof(double)));
    }
  }
  std::printf("record_s=%.6f reverse_s=%.6f nodes=%zu rss_per_node=%.1f\n", best_record, best_reverse, nodes.size(),
              rss_per_node);
}

void time_layer(std::uint64_t T, std::uint64_t H, int repeats, const std::string& file) {
  // Four heads are fixed, and T is also passed as the state's context size.
  const std::uint64_t heads = 4;
  const auto state = gs::new_trainable_graph_transformer_state(2, H, heads, 24, 2, T, 1, 2, 1);
  const auto o = gs::graph_transformer_layout_of(state);
  const gs::TapeTransformerLayerSpec spec{o[5], o[6], o[7], o[37], o[35], o[36], H, heads, 99};
  double best_record = 1e300, best_reverse = 1e300;
  std::size_t nodes = 0;
  for (int r = 0; r < repeats; ++r) {
    // Draw(7) is recreated each run, so the tokens repeat. The record time covers the leaves, the
    // tokens, the layer and the summed loss.
    Draw d(7);
    const auto t0 = std::chrono::steady_clock::now();
    gs::ScalarTape tape;
    const gs::NodeVector leaves = gs::tape_parameter_leaves(tape, state.parameters);
    gs::NodeList tok(T);
    for (auto& t : tok)
      for (std::uint64_t i = 0; i < H; ++i) t.push_back(gs::tape_constant(tape, d.symmetric(1.0)));
    const gs::NodeList y = gs::tape_transformer_layer(tape, leaves, tok, spec);
    // The loss is the plain sum of all layer outputs, so each output is seeded with gradient 1.
    gs::TapeIndex acc = gs::tape_constant(tape, 0.0);
    for (const auto& v : y)
      for (const gs::TapeIndex i : v) acc = gs::tape_add(tape, acc, i);
    best_record = std::min(best_record, seconds_since(t0));
    const auto t1 = std::chrono::steady_clock::now();
    const auto g = gs::tape_gradient(tape, acc, state.parameters.size());
    best_reverse = std::min(best_reverse, seconds_since(t1));
    nodes = tape.size();
    if (!std::isfinite(g[0])) std::exit(4);
    if (r == 0 && !file.empty()) write_nodes(tape, file);
  }
  std::printf("record_s=%.6f reverse_s=%.6f nodes=%zu bytes_per_node=%zu\n", best_record, best_reverse, nodes,
              sizeof(gs::TapeNode) + sizeof(std::uint8_t));
}

}  // namespace

int main(int argc, char** argv) {
  // Dispatches on argv[1]. std::stoul and std::stoi throw on non-numeric arguments, and any
  // unmatched mode prints the usage and returns 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check") {
    check();
    return 0;
  }
  if (mode == "graph" && argc > 2) {
    time_graph(std::stoul(argv[2]), argc > 3 ? argv[3] : "");
    return 0;
  }
  if (mode == "layer" && argc > 4) {
    time_layer(std::stoul(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]), argc > 5 ? argv[5] : "");
    return 0;
  }
  if (mode == "replay" && argc > 3) {
    replay(argv[2], std::stoi(argv[3]));
    return 0;
  }
  std::fprintf(stderr, "usage: bench_graph_tape_driver check | graph <n> [file] | layer <T> <H> <repeats> [file] | replay <file> <repeats>\n");
  return 2;
}
