/*
 * Reads, writes and checks the stored JSON form of four graph forecaster records: DCRNN, Graph
 * WaveNet, the delay-aware graph transformer and STAEformer. Writing sizes a text buffer from a
 * count of each record's numbers and then serialises the record. Saving does the same in pretty
 * layout and writes the file through common::write_file_atomic. Reading parses the text and then
 * runs that record's check_* function, which compares row counts and widths against node_ids and
 * the stored configuration. Parse and check failures come back as serialization errors, and file
 * failures as io errors.
 */
#include "graph_st/io/model_files.hpp"

#include <fmt/core.h>

#include <map>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "graph_st/io/records.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Every refusal in this file is a serialization error carrying the given message, so a record that
// parses but has the wrong shape is reported the same way as text that does not parse.
std::unexpected<GraphForecastError> refuse(std::string text) {
  return std::unexpected(GraphForecastError::serialization(std::move(text)));
}

// 2K + 2 without wrapping: an edited huge K can never match a stored row.
std::uint64_t diffusion_width(std::uint64_t k) { return saturating_add(saturating_mul(2, k), 2); }

// A missing adjacency passes. A present one must be a CSR over exactly `nodes` nodes, and the
// inner check's message is kept after the member name.
GraphResult<void> check_adjacency(const std::optional<CsrAdjacency>& adjacency, std::string_view member,
                                  std::size_t nodes) {
  if (!adjacency) return {};
  auto ok = check_csr_adjacency(adjacency->indptr, adjacency->indices, adjacency->data, nodes);
  if (!ok)
    return refuse(fmt::format("`{}` is not a valid CSR adjacency over the {} nodes of `node_ids`: {}", member, nodes,
                              ok.error().message));
  return {};
}

// Only the width of each row is checked here, so any number of rows (including none) passes. For
// example, with 3 nodes a row of 2 values is refused and its index is named.
GraphResult<void> check_history(const std::vector<std::vector<double>>& history, std::size_t nodes) {
  for (std::size_t t = 0; t < history.size(); ++t)
    if (history[t].size() != nodes)
      return refuse(fmt::format("`history` row {} holds {} values, expected one per node of `node_ids` ({})", t,
                                history[t].size(), nodes));
  return {};
}

// Every row of `rows` holds `width` values (`width_text` says where the
// width comes from).
GraphResult<void> check_row_widths(const std::vector<std::vector<double>>& rows, std::string_view member,
                                   std::uint64_t width, std::string_view width_text) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].size() != width)
      return refuse(fmt::format("`{}` row {} holds {} values, expected {} ({})", member, i, rows[i].size(), width,
                                width_text));
  return {};
}

// Only the count is compared, not the values, so non-finite intercepts still pass this check.
GraphResult<void> check_intercepts(const std::vector<double>& intercepts, std::size_t rows) {
  if (intercepts.size() != rows)
    return refuse(fmt::format("`intercepts` holds {} values, expected one per `weights` row ({})", intercepts.size(),
                              rows));
  return {};
}

// Each row counts once on top of its values, covering its brackets and separators; 3 rows of 4
// values give 3 + 12 = 15.
std::size_t values_in(const std::vector<std::vector<double>>& m) {
  std::size_t n = m.size();
  for (const auto& row : m) n += row.size();
  return n;
}
// An absent adjacency adds nothing; a present one adds the lengths of all three CSR arrays.
std::size_t values_in(const std::optional<CsrAdjacency>& a) {
  return a ? a->indptr.size() + a->indices.size() + a->data.size() : 0;
}

// Numbers (and rows) a record holds: sizes the text buffer once, so a large
// model is not copied from one doubled buffer to the next.
std::size_t value_count(const DcrnnForecaster& m) {
  return values_in(m.adjacency) + values_in(m.reverse_adjacency) + values_in(m.weights) + m.intercepts.size() +
         values_in(m.encoder_weights) + values_in(m.recurrent_weights) + values_in(m.history) + m.node_ids.size();
}
std::size_t value_count(const GraphWaveNetForecaster& m) {
  return values_in(m.adjacency) + values_in(m.weights) + m.intercepts.size() + values_in(m.history) +
         m.node_ids.size();
}
// Each edge is counted three times, on top of one count per edge weight, coefficient, history
// value, node id and delay prior entry.
std::size_t value_count(const DelayAwareGraphTransformer& m) {
  return 3 * m.edges.size() + m.edge_weights.size() + m.coefficients.size() + values_in(m.history) +
         m.node_ids.size() + m.config.edge_delay_prior.size();
}

std::size_t value_count(const STAEformerForecaster& m) {
  return values_in(m.adjacency) + values_in(m.weights) + m.intercepts.size() + values_in(m.temporal_queries) +
         values_in(m.temporal_keys) + m.spatial_weights.size() + values_in(m.history) + m.node_ids.size();
}

// The estimate is only a starting capacity, and to_text_checked can still fail on its own; for
// example, 1000 values in compact layout reserve 4096 + 25 × 1000 = 29096 characters, with the
// 4096 leaving room for the configuration and member names.
template <class T>
GraphResult<std::string> write_text(const T& model, json::Layout layout) {
  // A number takes at most 24 characters, its separator and, pretty, a line
  // feed and an indent of up to eight spaces.
  const std::size_t per_value = layout == json::Layout::Pretty ? 34 : 25;
  auto text = json::to_text_checked(model, layout, 4096 + per_value * value_count(model));
  if (!text) return std::unexpected(GraphForecastError::serialization(text.error()));
  return std::move(*text);
}

// Picks the matching public check at compile time, so read_model runs exactly one record check per
// model type.
template <class T>
GraphResult<void> check_record(const T& model) {
  if constexpr (std::is_same_v<T, DcrnnForecaster>) return check_dcrnn_record(model);
  if constexpr (std::is_same_v<T, GraphWaveNetForecaster>) return check_graph_wavenet_record(model);
  if constexpr (std::is_same_v<T, DelayAwareGraphTransformer>) return check_propagation_delay_record(model);
  if constexpr (std::is_same_v<T, STAEformerForecaster>) return check_staeformer_record(model);
}

// Shape checks run only after a successful parse, and their error is returned unchanged, already a
// serialization error.
template <class T>
GraphResult<T> read_model(std::string_view text) {
  auto model = parse_graph_artifact_text<T>(text);
  if (!model) return std::unexpected(GraphForecastError::serialization(model.error()));
  OSTREL_TRY_VOID(check_record(*model));
  return std::move(*model);
}

// Files get the pretty layout, while the *_to_json functions below return compact text.
template <class T>
GraphResult<void> save_model(const T& model, std::string_view path) {
  OSTREL_TRY(std::string text, write_text(model, json::Layout::Pretty));
  // A write failure is reported as an io error, unlike the serialization errors of write_text.
  if (auto ok = common::write_file_atomic(path, text); !ok) return std::unexpected(GraphForecastError::io(ok.error()));
  return {};
}

}  // namespace

// Worked example: hidden_size 16 and diffusion_steps 2 give features = 6, so each weights row
// holds 22 values, encoder_weights is 16 rows of 6 and recurrent_weights is 16 rows of 16.
GraphResult<void> check_dcrnn_record(const DcrnnForecaster& model) {
  const std::size_t nodes = model.node_ids.size();
  const DcrnnConfig& c = model.config;
  OSTREL_TRY_VOID(check_adjacency(model.adjacency, "adjacency", nodes));
  OSTREL_TRY_VOID(check_adjacency(model.reverse_adjacency, "reverse_adjacency", nodes));
  OSTREL_TRY_VOID(check_history(model.history, nodes));
  const std::uint64_t features = diffusion_width(c.diffusion_steps);
  // The saturating sum keeps an edited huge hidden_size from wrapping to a small width that a
  // stored row could match.
  OSTREL_TRY_VOID(check_row_widths(model.weights, "weights", saturating_add(c.hidden_size, features),
                                   "hidden_size + 2 x diffusion_steps + 2"));
  OSTREL_TRY_VOID(check_intercepts(model.intercepts, model.weights.size()));
  // A fitted model holds both cell matrices; an unfitted one may hold none.
  const bool fitted = !model.weights.empty();
  if (fitted || !model.encoder_weights.empty()) {
    if (model.encoder_weights.size() != c.hidden_size)
      return refuse(fmt::format("`encoder_weights` holds {} rows, expected hidden_size ({})",
                                model.encoder_weights.size(), c.hidden_size));
    OSTREL_TRY_VOID(check_row_widths(model.encoder_weights, "encoder_weights", features, "2 x diffusion_steps + 2"));
  }
  if (fitted || !model.recurrent_weights.empty()) {
    if (model.recurrent_weights.size() != c.hidden_size)
      return refuse(fmt::format("`recurrent_weights` holds {} rows, expected hidden_size ({})",
                                model.recurrent_weights.size(), c.hidden_size));
    OSTREL_TRY_VOID(check_row_widths(model.recurrent_weights, "recurrent_weights", c.hidden_size, "hidden_size"));
  }
  return {};
}

GraphResult<void> check_graph_wavenet_record(const GraphWaveNetForecaster& model) {
  const std::size_t nodes = model.node_ids.size();
  OSTREL_TRY_VOID(check_adjacency(model.adjacency, "adjacency", nodes));
  OSTREL_TRY_VOID(check_history(model.history, nodes));
  // Depth 3 gives 4 × 3 + 3 = 15 values per weights row, and the saturating arithmetic refuses a
  // huge depth rather than wrapping it.
  const std::uint64_t width = saturating_add(saturating_mul(4, model.config.dilation_depth), 3);
  OSTREL_TRY_VOID(check_row_widths(model.weights, "weights", width, "4 x dilation_depth + 3"));
  return check_intercepts(model.intercepts, model.weights.size());
}

GraphResult<void> check_propagation_delay_record(const DelayAwareGraphTransformer& model) {
  const std::size_t nodes = model.node_ids.size();
  // Edge ends are checked against the node count before anything else. When both ends are out of
  // range, the message names the source.
  for (std::size_t e = 0; e < model.edges.size(); ++e) {
    const auto [source, target] = model.edges[e];
    if (source >= nodes || target >= nodes)
      return refuse(fmt::format("`edges` entry {} names node {}, beyond the {} nodes of `node_ids`", e,
                                source >= nodes ? source : target, nodes));
  }
  if (model.edge_weights.size() != model.edges.size())
    return refuse(fmt::format("`edge_weights` holds {} values, expected one per entry of `edges` ({})",
                              model.edge_weights.size(), model.edges.size()));
  return check_history(model.history, nodes);
}

GraphResult<void> check_staeformer_record(const STAEformerForecaster& model) {
  const std::size_t nodes = model.node_ids.size();
  const STAEformerConfig& c = model.config;
  OSTREL_TRY_VOID(check_adjacency(model.adjacency, "adjacency", nodes));
  OSTREL_TRY_VOID(check_history(model.history, nodes));
  OSTREL_TRY_VOID(
      check_row_widths(model.weights, "weights", staeformer_feature_count(c), "2 x attention_heads + 3"));
  OSTREL_TRY_VOID(check_intercepts(model.intercepts, model.weights.size()));
  // With no weights the model is unfitted, so the attention members and the history length are not
  // checked.
  if (model.weights.empty()) return {};
  // Both attention matrices go through the same checks, and the name used in each message is
  // chosen by comparing addresses.
  for (const auto* m : {&model.temporal_queries, &model.temporal_keys}) {
    const char* name = m == &model.temporal_queries ? "temporal_queries" : "temporal_keys";
    if (m->size() != c.attention_heads)
      return refuse(fmt::format("`{}` holds {} rows, expected attention_heads ({})", name, m->size(),
                                c.attention_heads));
    OSTREL_TRY_VOID(check_row_widths(*m, name, c.lookback, "lookback"));
  }
  if (model.spatial_weights.size() != c.attention_heads)
    return refuse(fmt::format("`spatial_weights` holds {} values, expected attention_heads ({})",
                              model.spatial_weights.size(), c.attention_heads));
  // A fitted model needs at least lookback + 1 history rows; for example, lookback 12 needs 13 or
  // more.
  if (model.history.size() <= c.lookback)
    return refuse(fmt::format("`history` holds {} rows, expected more than lookback ({})", model.history.size(),
                              c.lookback));
  return {};
}

// Each to_json writes compact text and each from_json runs the same parse and check as loading
// from a file.
GraphResult<std::string> dcrnn_to_json(const DcrnnForecaster& model) {
  return write_text(model, json::Layout::Compact);
}
GraphResult<DcrnnForecaster> dcrnn_from_json(std::string_view text) { return read_model<DcrnnForecaster>(text); }
GraphResult<std::string> graph_wavenet_to_json(const GraphWaveNetForecaster& model) {
  return write_text(model, json::Layout::Compact);
}
GraphResult<GraphWaveNetForecaster> graph_wavenet_from_json(std::string_view text) {
  return read_model<GraphWaveNetForecaster>(text);
}
GraphResult<std::string> propagation_delay_to_json(const DelayAwareGraphTransformer& model) {
  return write_text(model, json::Layout::Compact);
}
GraphResult<DelayAwareGraphTransformer> propagation_delay_from_json(std::string_view text) {
  return read_model<DelayAwareGraphTransformer>(text);
}

GraphResult<std::string> staeformer_to_json(const STAEformerForecaster& model) {
  return write_text(model, json::Layout::Compact);
}
GraphResult<STAEformerForecaster> staeformer_from_json(std::string_view text) {
  return read_model<STAEformerForecaster>(text);
}

GraphResult<void> save_graph_model_json(const STAEformerForecaster& model, std::string_view path) {
  return save_model(model, path);
}
GraphResult<void> save_graph_model_json(const DcrnnForecaster& model, std::string_view path) {
  return save_model(model, path);
}
GraphResult<void> save_graph_model_json(const GraphWaveNetForecaster& model, std::string_view path) {
  return save_model(model, path);
}
GraphResult<void> save_graph_model_json(const DelayAwareGraphTransformer& model, std::string_view path) {
  return save_model(model, path);
}

// Reads the whole file into memory, maps a read failure to an io error and then parses and checks
// the text like the *_from_json functions.
template <class T>
GraphResult<T> load_graph_model_json(std::string_view path) {
  auto text = common::read_text_file(path);
  if (!text) return std::unexpected(GraphForecastError::io(text.error()));
  return read_model<T>(*text);
}

// Only these four model types are instantiated here, so other translation units can load only
// these.
template GraphResult<DcrnnForecaster> load_graph_model_json<DcrnnForecaster>(std::string_view);
template GraphResult<GraphWaveNetForecaster> load_graph_model_json<GraphWaveNetForecaster>(std::string_view);
template GraphResult<DelayAwareGraphTransformer> load_graph_model_json<DelayAwareGraphTransformer>(std::string_view);
template GraphResult<STAEformerForecaster> load_graph_model_json<STAEformerForecaster>(std::string_view);

// The report is written without a size estimate or the checked writer, so this path returns plain
// text and has no error result.
std::string write_edge_delay_sensitivity(const EdgeDelaySensitivityReport& report) {
  return json::to_text(report, json::Layout::Compact);
}

}  // namespace ostrel::graph_st
