/*
 * Parses and validates booster settings from strings and numbers, and turns settings back into
 * names. Splitter, loss, leaf-predictor, kernel and objective names are matched against fixed
 * alias lists. Any unmatched name becomes an invalid_argument error, with the text escaped by
 * quoted_text. The three graph lists must be given together or not at all, and are checked by
 * building a CSR graph from them. regressor_training_config combines the smoothing, loss and
 * kernel into a TrainingConfig. The *_name functions map settings back to names that the parsers
 * here accept.
 */
#include "boosting/params/booster_params.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "boosting/graph_regularization/graph.hpp"
#include "boosting/numeric.hpp"

namespace ostrel::boosting {

namespace {

// Rejects NaN, both infinities, zero and negatives.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes come back
// as themselves so that they are escaped.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
  // gives 4. A continuation byte or any other lead byte gives 0, which is invalid. Example: 0xC3
  // gives 2.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  // A sequence cut off by the end of the string is invalid.
  valid = len != 0 && i + len <= s.size();
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; valid && k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Every continuation byte must be 10xxxxxx. Example: C3 A9 decodes as (0x03 << 6) | 0x29 =
    // 0xE9.
    if ((c >> 6) != 0x2) valid = false;
    cp = (cp << 6) | (c & 0x3f);
  }
  if (!valid) {
    // An invalid sequence consumes one byte only, so decoding resumes at the next byte. The raw
    // byte is returned for the caller to escape.
    ++i;
    return b;
  }
  i += len;
  return cp;
}

bool printable(char32_t cp) {
  // Control characters in the C0 range, DEL, and the C1 range are not printable.
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
  // Invisible, formatting and direction-changing code points, surrogate values and the
  // U+FFF0–U+FFFB block are also escaped, so error messages cannot hide or reorder text.
  if (cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
      (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xd800 && cp <= 0xdfff) ||
      (cp >= 0xfff0 && cp <= 0xfffb))
    return false;
  return true;
}

// "+" then ASCII digits only, as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_bins(std::string_view rest) {
  // std::from_chars for integers does not accept '+', so it is stripped here. The digit loop
  // rejects '-', spaces and empty input. Example: "+32" gives 32; a value too large for 64 bits
  // makes from_chars fail and gives nullopt.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// A decimal float in the usual forms ("1e1", "-0.5", "inf", "nan").
std::optional<double> parse_period(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  std::string_view body = rest;
  // A bare sign, such as "periodic:-", leaves an empty body and is rejected.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  // Letters are let through so that inf and nan spellings reach from_chars, which decides whether
  // the text is valid.
  for (char c : body)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
          std::isalpha(static_cast<unsigned char>(c))))
      return std::nullopt;
  double v = 0.0;
  const char* first = rest.data();
  // from_chars for double accepts a leading '-' but not '+', so only '+' is skipped.
  if (*first == '+') ++first;
  auto [p, ec] = std::from_chars(first, rest.data() + rest.size(), v);
  // Overflowing text such as "1e999" is rejected rather than turned into infinity.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return v;
}

std::string unknown_splitter(std::string_view name) {
  return fmt::format(
      "unknown splitter {}; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', "
      "'periodic_time', or 'sparse_set'",
      quoted_text(name));
}

CoreResult<SplitterKind> parse_splitter(std::string_view name) {
  if (name == "auto") return AutoSplitter{};
  if (name == "axis") return AxisSplitter{};
  // A histogram name without a count defaults to 64 bins.
  if (name == "axis_hist" || name == "histogram" || name == "axis_histogram") return AxisHistogramSplitter{64};
  if (name == "diagonal2d" || name == "diagonal_2d") return Diagonal2DSplitter{};
  if (name == "gaussian2d" || name == "gaussian_2d" || name == "radial") return Gaussian2DSplitter{};
  if (name == "periodic_24" || name == "periodic_time") return PeriodicSplitter{24.0};
  if (name == "sparse" || name == "sparse_set") return SparseSetSplitter{};
  // Once a prefix matches, a bad count is an error without trying other forms. Example:
  // "axis_hist:1" fails (fewer than 2 bins); "axis_histogram:+32" gives 32 bins.
  for (std::string_view prefix : {std::string_view("axis_histogram:"), std::string_view("axis_hist:")}) {
    if (name.starts_with(prefix)) {
      auto bins = parse_bins(name.substr(prefix.size()));
      if (bins && *bins >= 2) return AxisHistogramSplitter{*bins};
      return invalid_argument(unknown_splitter(name));
    }
  }
  if (name.starts_with("periodic:")) {
    // 9 is the length of "periodic:". Example: "periodic:7.5" gives period 7.5. Zero, negative or
    // non-finite periods fall through to the error.
    auto period = parse_period(name.substr(9));
    if (period && positive_finite(*period)) return PeriodicSplitter{*period};
  }
  return invalid_argument(unknown_splitter(name));
}

CoreResult<CsrGraph> build_graph(const GraphArguments& g) {
  // Callers first confirm through graph_lists_together that all three lists are present. indptr
  // holds one more offset than there are nodes, so the node count is size − 1.
  if (g.indptr->empty()) return invalid_argument("graph_indptr must contain at least two offsets");
  auto graph = csr_graph_from_parts(g.indptr->size() - 1, *g.indptr, *g.indices, *g.weights);
  if (!graph) return std::unexpected(std::move(graph).error());
  return std::move(*graph);
}

CoreResult<void> graph_lists_together(const GraphArguments& g) {
  // Counts how many of the three lists are present; one or two is an error.
  const int given = int(g.indptr.has_value()) + int(g.indices.has_value()) + int(g.weights.has_value());
  if (given != 0 && given != 3)
    return invalid_argument("graph_indptr, graph_indices, and graph_weights must be provided together");
  return {};
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid = true;
    const char32_t cp = next_code_point(text, i, valid);
    switch (cp) {
      // continue moves on to the next code point of the while loop, skipping the code-point checks
      // below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!valid || !printable(cp)) {
      // Doubled braces are fmt's literal braces; the code point is written in lowercase hex.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      continue;
    }
    // Valid printable code points are re-encoded to UTF-8, which gives back the input bytes for
    // that sequence.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  out += '"';
  return out;
}

CoreResult<void> validate_booster_params(std::uint64_t n_estimators, std::uint64_t min_samples_leaf,
                                          double learning_rate, double min_gain, double l2_regularization,
                                          double constant_l2_regularization, double fuzzy_bandwidth,
                                          double quantile_alpha, double huber_delta, double log_offset) {
  const auto fail = [](const char* m) { return invalid_argument(m); };
  // Checks run in a fixed order, and only the first failure is reported. Every loss parameter is
  // checked here, whichever loss is in use.
  if (n_estimators == 0) return fail("n_estimators must be positive");
  if (!positive_finite(learning_rate)) return fail("learning_rate must be positive and finite");
  if (min_samples_leaf == 0) return fail("min_samples_leaf must be positive");
  if (!finite_non_negative(min_gain)) return fail("min_gain must be finite and non-negative");
  if (!finite_non_negative(l2_regularization)) return fail("l2_regularization must be finite and non-negative");
  if (!finite_non_negative(constant_l2_regularization))
    return fail("constant_l2_regularization must be finite and non-negative");
  if (!finite_non_negative(fuzzy_bandwidth)) return fail("fuzzy_bandwidth must be finite and non-negative");
  // Open interval: 0.5 passes, while 0 and 1 fail.
  if (!std::isfinite(quantile_alpha) || quantile_alpha <= 0.0 || quantile_alpha >= 1.0)
    return fail("quantile_alpha must be finite and in (0, 1)");
  if (!positive_finite(huber_delta)) return fail("huber_delta must be positive and finite");
  if (!positive_finite(log_offset)) return fail("log_offset must be positive and finite");
  return {};
}

CoreResult<LossConfig> parse_regression_loss(std::string_view name, double quantile_alpha, double huber_delta,
                                              double log_offset) {
  if (name == "l2" || name == "squared_error") return L2Loss{};
  if (name == "l1" || name == "mae" || name == "lad" || name == "absolute_error" ||
      name == "least_absolute_deviation")
    return L1Loss{};
  // parse_regression_loss checks only the parameter of the chosen loss.
  if (name == "huber") {
    if (!positive_finite(huber_delta)) return invalid_argument("huber_delta must be positive and finite");
    return HuberLossConfig{huber_delta};
  }
  if (name == "quantile" || name == "pinball") {
    if (!std::isfinite(quantile_alpha) || quantile_alpha <= 0.0 || quantile_alpha >= 1.0)
      return invalid_argument("quantile_alpha must be finite and in (0, 1)");
    return QuantileLossConfig{quantile_alpha};
  }
  if (name == "log" || name == "log_l2" || name == "log_squared_error") {
    if (!positive_finite(log_offset)) return invalid_argument("log_offset must be positive and finite");
    // Any offset more than 1e-12 away from 1.0 is rejected.
    if (std::abs(log_offset - 1.0) > 1e-12)
      return invalid_argument("log_l2 currently supports log_offset=1.0");
    return LogL2LossConfig{log_offset};
  }
  return invalid_argument(
      fmt::format("unknown loss {}; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'", quoted_text(name)));
}

// The first unknown name aborts parsing and returns its error.
CoreResult<std::vector<SplitterKind>> parse_splitters(std::span<const std::string> names) {
  std::vector<SplitterKind> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto kind = parse_splitter(name);
    if (!kind) return std::unexpected(std::move(kind).error());
    out.push_back(*kind);
  }
  // An empty name list gives a single automatic splitter, the same as default_splitter_names.
  if (out.empty()) out.push_back(AutoSplitter{});
  return out;
}

std::vector<std::string> default_splitter_names() { return {"auto"}; }

CoreResult<LeafPredictorKind> parse_leaf_predictor(std::string_view name) {
  if (name == "constant") return LeafPredictorKind::Constant;
  if (name == "linear") return LeafPredictorKind::Linear;
  return invalid_argument(fmt::format("unknown leaf_predictor {}; expected 'constant' or 'linear'", quoted_text(name)));
}

CoreResult<FuzzyKernel> parse_fuzzy_kernel(std::string_view name) {
  if (name == "linear" || name == "triangular") return FuzzyKernel::Linear;
  if (name == "gaussian") return FuzzyKernel::Gaussian;
  if (name == "exponential") return FuzzyKernel::Exponential;
  if (name == "bisquare") return FuzzyKernel::Bisquare;
  if (name == "epanechnikov") return FuzzyKernel::Epanechnikov;
  if (name == "tricube") return FuzzyKernel::Tricube;
  return invalid_argument(fmt::format(
      "unknown fuzzy_kernel {}; expected 'linear', 'gaussian', 'exponential', 'bisquare', 'epanechnikov', or "
      "'tricube'",
      quoted_text(name)));
}

CoreResult<bool> parse_classification_objective_is_multiclass(std::string_view name, std::uint64_t class_count) {
  // "auto" picks multiclass unless there are exactly two classes, so counts of 0, 1 or 3 or more
  // all give true.
  if (name == "auto") return class_count != 2;
  if (name == "binary" || name == "logloss" || name == "binary_logloss") return false;
  if (name == "multiclass" || name == "multi_logloss" || name == "multiclass_logloss") return true;
  return invalid_argument(fmt::format(
      "unknown classification objective {}; expected 'auto', 'binary_logloss', or 'multiclass_logloss'",
      quoted_text(name)));
}

CoreResult<bool> parse_ranking_objective_is_lambdarank(std::string_view name) {
  if (name == "pairwise" || name == "pairwise_logit") return false;
  if (name == "lambdarank" || name == "lambda_rank") return true;
  return invalid_argument(
      fmt::format("unknown ranking objective {}; expected 'pairwise_logit' or 'lambdarank'", quoted_text(name)));
}

// Checks run in this order: smoothing, lists given together, then a graph-only check. When no
// graph is given, iterations are not checked. When one is, the graph is built to validate it and
// then discarded.
CoreResult<void> validate_graph_arguments(const GraphArguments& g) {
  if (!finite_non_negative(g.smoothing))
    return invalid_argument("graph_smoothing must be finite and non-negative");
  if (auto ok = graph_lists_together(g); !ok) return ok;
  if (!g.indptr) return {};
  if (g.iterations == 0)
    return invalid_argument("graph_smoothing_iterations must be positive when a graph is provided");
  auto graph = build_graph(g);
  if (!graph) return std::unexpected(std::move(graph).error());
  return {};
}

CoreResult<std::optional<GraphLeafSmoothing>> graph_leaf_smoothing_from_arguments(const GraphArguments& g) {
  // The graph is built once during validation and again for the result.
  if (auto ok = validate_graph_arguments(g); !ok) return std::unexpected(std::move(ok).error());
  return regressor_graph_leaf_smoothing(g);
}

// Unlike validate_graph_arguments, this does not check smoothing or iterations itself. It passes
// them to graph_leaf_smoothing_from_parts and returns an empty optional when no graph lists are
// given.
CoreResult<std::optional<GraphLeafSmoothing>> regressor_graph_leaf_smoothing(const GraphArguments& g) {
  if (auto ok = graph_lists_together(g); !ok) return std::unexpected(std::move(ok).error());
  if (!g.indptr) return std::optional<GraphLeafSmoothing>();
  auto graph = build_graph(g);
  if (!graph) return std::unexpected(std::move(graph).error());
  auto smoothing = graph_leaf_smoothing_from_parts(std::move(*graph), g.iterations, g.smoothing);
  if (!smoothing) return std::unexpected(std::move(smoothing).error());
  return std::optional<GraphLeafSmoothing>(std::move(*smoothing));
}

// Reverse of regressor_graph_leaf_smoothing. Without smoothing it returns a default
// GraphArguments, whose lists are all absent.
GraphArguments graph_arguments_from_smoothing(const std::optional<GraphLeafSmoothing>& smoothing) {
  GraphArguments g;
  if (!smoothing) return g;
  g.indptr = smoothing->graph.indptr;
  g.indices = smoothing->graph.indices;
  g.weights = smoothing->graph.weights;
  g.smoothing = smoothing->lambda;
  g.iterations = smoothing->iterations;
  return g;
}

CoreResult<TrainingConfig> regressor_training_config(const RegressorArguments& a, std::vector<SplitterKind> splitters,
                                                      LeafPredictorKind leaf_predictor) {
  // Graph, loss and kernel are parsed in that order, and the first failure is returned.
  OSTREL_TRY(auto smoothing, regressor_graph_leaf_smoothing(a.graph));
  OSTREL_TRY(auto loss, parse_regression_loss(a.loss, a.quantile_alpha, a.huber_delta, a.log_offset));
  OSTREL_TRY(auto kernel, parse_fuzzy_kernel(a.fuzzy_kernel));
  TrainingConfig c;
  fill_tree_config(c, a, std::move(splitters), leaf_predictor, kernel);
  c.loss = loss;
  c.monotonic_constraints = a.monotonic_constraints;
  // Regressor configs always end with no interaction constraints and no graph split
  // regularization, whatever fill_tree_config set.
  c.interaction_constraints.clear();
  c.graph_split_regularization.reset();
  c.graph_leaf_smoothing = std::move(smoothing);
  return c;
}

CoreResult<void> check_linear_leaf_features(std::span<const std::uint64_t> features, std::uint64_t cols) {
  // Every index must be below cols; an empty list passes.
  for (auto f : features)
    if (f >= cols) return invalid_input("linear_leaf_features contains an out-of-range feature index");
  return {};
}

std::string splitter_name(const SplitterKind& kind) {
  // Dispatches on the variant index. Cases 2 and 5 read AxisHistogramSplitter and
  // PeriodicSplitter, so the variant's alternative order must match this switch.
  switch (kind.index()) {
    case 0: return "auto";
    case 1: return "axis";
    case 2: return fmt::format("axis_histogram:{}", std::get<AxisHistogramSplitter>(kind).bins);
    case 3: return "diagonal_2d";
    case 4: return "gaussian_2d";
    case 5: {
      const double p = std::get<PeriodicSplitter>(kind).period;
      // A period within 1e-12 of 24 prints as "periodic_time", which parse_splitter reads back as
      // 24.
      if (std::abs(p - 24.0) < 1e-12) return "periodic_time";
      // Shortest fixed-notation text that reads back to p.
      char buf[512];
      // Fixed format without a precision writes the shortest fixed text that reads back as the
      // same double. Example: 7.5 gives "periodic:7.5".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, p, std::chars_format::fixed);
      return "periodic:" + std::string(buf, ec == std::errc() ? end : buf);
    }
    default: return "sparse_set";
  }
}

std::string_view loss_name(const LossConfig& loss) {
  // Indexed by the LossConfig alternative, so this list must stay in the variant's order.
  static constexpr std::string_view names[] = {"l2", "l1", "huber", "log_l2", "quantile"};
  return names[loss.index()];
}

std::string_view leaf_predictor_name(LeafPredictorKind kind) {
  return kind == LeafPredictorKind::Linear ? "linear" : "constant";
}

std::string_view fuzzy_kernel_name(FuzzyKernel kernel) {
  static constexpr std::string_view names[] = {"linear", "gaussian", "exponential", "bisquare", "epanechnikov",
                                                "tricube"};
  const auto i = static_cast<std::size_t>(kernel);
  // An enum value outside the six known kernels is named "linear".
  return i < 6 ? names[i] : "linear";
}

}  // namespace ostrel::boosting
