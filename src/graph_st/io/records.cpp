/*
 * Declares, once per stored graph type, the JSON layout that the common JSON library reads and
 * writes. Each json_record or json_enum overload builds its descriptor on first call and keeps it
 * in a function-local static. The descriptor lists the members in the order they appear in the
 * text, and each nested record type (configuration, adjacency) has its own overload in this file.
 * A configuration's backend is the exception: it has no overload and goes through
 * compute_backend_selection_ops instead. Every model record shares kGraphFamily, so a checked
 * write stops at a non-finite float; only the edge-delay report uses kReportFamily.
 * parse_graph_artifact_text is the single text reader, and it is instantiated at the end for each
 * type records.hpp names.
 */
#include "graph_st/io/records.hpp"

#include "common/json/json.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/market/model_file.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Counts name themselves "usize" in messages; floats are written in their
// shortest form with a signed exponent ("1e+16"), and a NaN or infinity is
// refused by the checked writers instead of becoming an unreadable null.
constexpr json::Family kGraphFamily{.u64_word = "usize", .numbers = {.signed_exponent = true, .finite_only = true}};
// The edge-delay report is written only; a non-finite coefficient is null.
constexpr json::Family kReportFamily{.u64_word = "usize", .numbers = {.signed_exponent = true}};

// The language initializes the static local once, even under concurrent first calls, and every
// later call returns the same reference. The four adapters below therefore share one descriptor
// listing requested, selected and available in that order.
const json::RecordDesc& backend_desc() {
  using R = ComputeBackendSelection;
  static const auto d = json::record<R>("ComputeBackendSelection",
                                        {
                                            json::field(&R::requested, "requested"),
                                            json::field(&R::selected, "selected"),
                                            json::field(&R::available, "available"),
                                        },
                                        kGraphFamily);
  return d;
}

// Four adapters passed as template arguments to codec_ops below: a streaming read, a read from an
// already parsed value, a streaming write and a conversion to a value. Each one forwards to the
// generic record routine with backend_desc, so all four agree on member names and order.
void backend_read(json::Reader& r, ComputeBackendSelection& x) { json::read_record(r, backend_desc(), &x); }
void backend_from_value(const json::Value& v, ComputeBackendSelection& x) {
  json::record_from_value(v, backend_desc(), &x);
}
void backend_write(json::Writer& w, const ComputeBackendSelection& x) { json::write_record(w, backend_desc(), &x); }
json::Value backend_to_value(const ComputeBackendSelection& x) { return json::record_to_value(backend_desc(), &x); }

}  // namespace

// Bundles the four adapters into one TypeOps. A field declared with .via(...) then reads and
// writes ComputeBackendSelection through them. No json_record overload for that type exists in
// this file, which is why every configuration names these ops explicitly on its backend member.
const json::TypeOps& compute_backend_selection_ops() {
  return json::codec_ops<ComputeBackendSelection, &backend_read, &backend_from_value, &backend_write,
                         &backend_to_value>();
}

// The members are indptr, indices and data, all required. Only their JSON shapes are checked here.
// Whether they form valid CSR over the record's node_ids is checked later by the model-file
// operations.
const json::RecordDesc& json_record(const CsrAdjacency*) {
  using R = CsrAdjacency;
  static const auto d = json::record<R>("CsrAdjacency",
                                        {
                                            json::field(&R::indptr, "indptr"),
                                            json::field(&R::indices, "indices"),
                                            json::field(&R::data, "data"),
                                        },
                                        kGraphFamily);
  return d;
}

// backend is the only member with a default. A text without it gets whatever
// default_compute_backend_selection returns at read time. A missing diffusion_steps,
// teacher-forcing bound or any other member fails the read.
const json::RecordDesc& json_record(const DcrnnConfig*) {
  using R = DcrnnConfig;
  static const auto d = json::record<R>(
      "DcrnnConfig",
      {
          json::field(&R::diffusion_steps, "diffusion_steps"),
          json::field(&R::hidden_size, "hidden_size"),
          json::field(&R::epochs, "epochs"),
          json::field(&R::learning_rate, "learning_rate"),
          json::field(&R::teacher_forcing_start, "teacher_forcing_start"),
          json::field(&R::teacher_forcing_end, "teacher_forcing_end"),
          json::field(&R::ridge, "ridge"),
          json::field(&R::backend, "backend")
              .via(compute_backend_selection_ops())
              .defaulted_by(&default_compute_backend_selection),
      },
      kGraphFamily);
  return d;
}

// Has the same layout as DcrnnConfig, except that lookback and dilation_depth replace
// diffusion_steps and the teacher-forcing pair. backend again falls back to the automatic
// selection when absent.
const json::RecordDesc& json_record(const GraphWaveNetConfig*) {
  using R = GraphWaveNetConfig;
  static const auto d = json::record<R>(
      "GraphWaveNetConfig",
      {
          json::field(&R::lookback, "lookback"),
          json::field(&R::dilation_depth, "dilation_depth"),
          json::field(&R::hidden_size, "hidden_size"),
          json::field(&R::epochs, "epochs"),
          json::field(&R::learning_rate, "learning_rate"),
          json::field(&R::ridge, "ridge"),
          json::field(&R::backend, "backend")
              .via(compute_backend_selection_ops())
              .defaulted_by(&default_compute_backend_selection),
      },
      kGraphFamily);
  return d;
}

// Matches GraphWaveNetConfig member for member, except that attention_heads takes the place of
// dilation_depth. backend is the only defaulted member.
const json::RecordDesc& json_record(const STAEformerConfig*) {
  using R = STAEformerConfig;
  static const auto d = json::record<R>(
      "STAEformerConfig",
      {
          json::field(&R::lookback, "lookback"),
          json::field(&R::attention_heads, "attention_heads"),
          json::field(&R::hidden_size, "hidden_size"),
          json::field(&R::epochs, "epochs"),
          json::field(&R::learning_rate, "learning_rate"),
          json::field(&R::ridge, "ridge"),
          json::field(&R::backend, "backend")
              .via(compute_backend_selection_ops())
              .defaulted_by(&default_compute_backend_selection),
      },
      kGraphFamily);
  return d;
}

// This is the one configuration whose backend has no defaulted_by. A propagation-delay text
// without backend is therefore refused rather than given the automatic selection. The length of
// edge_delay_prior is not compared with anything here.
const json::RecordDesc& json_record(const DelayAwareGraphConfig*) {
  using R = DelayAwareGraphConfig;
  static const auto d = json::record<R>("DelayAwareGraphConfig",
                                        {
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::edge_delay_prior, "edge_delay_prior"),
                                            json::field(&R::ridge, "ridge"),
                                            json::field(&R::backend, "backend").via(compute_backend_selection_ops()),
                                        },
                                        kGraphFamily);
  return d;
}

// For example, reading "heterogeneous_moe" yields P::heterogeneous_mo_e, and writing that value
// gives back "heterogeneous_mo_e". A round trip thus changes the text but not the value, and error
// messages list only the five stored names.
const json::EnumDesc& json_enum(const GraphTransformerProfile*) {
  using P = GraphTransformerProfile;
  // The constructor's spellings of the two mixture-of-experts profiles are
  // read as well; only the stored spellings are written and listed.
  static const auto d = json::unit_enum<P>("GraphTransformerProfile",
                                           {
                                               {P::heterogeneous_mo_e, "heterogeneous_mo_e", {"heterogeneous_moe"}},
                                               {P::efficient_high_order, "efficient_high_order"},
                                               {P::long_short_fusion, "long_short_fusion"},
                                               {P::gated_graph_temporal, "gated_graph_temporal"},
                                               {P::spatial_shift_graphon_mo_e, "spatial_shift_graphon_mo_e",
                                                {"spatial_shift_graphon_moe"}},
                                           },
                                           json::AliasListing::Unlisted);
  return d;
}

// Two members have defaults: batch_size reads as 32 when absent, and backend reads as the
// automatic selection. The other eleven are required. profile is a GraphTransformerProfile, whose
// accepted spellings are declared just above.
const json::RecordDesc& json_record(const PaperGraphTransformerConfig*) {
  using R = PaperGraphTransformerConfig;
  static const auto d = json::record<R>(
      "PaperGraphTransformerConfig",
      {
          json::field(&R::profile, "profile"),
          json::field(&R::lookback, "lookback"),
          json::field(&R::hidden_size, "hidden_size"),
          json::field(&R::attention_heads, "attention_heads"),
          json::field(&R::graph_order, "graph_order"),
          json::field(&R::experts, "experts"),
          json::field(&R::periodicity, "periodicity"),
          json::field(&R::recent_window, "recent_window"),
          json::field(&R::epochs, "epochs"),
          json::field(&R::learning_rate, "learning_rate"),
          json::field(&R::weight_decay, "weight_decay"),
          json::field(&R::batch_size, "batch_size").defaulted(std::uint64_t{32}),
          json::field(&R::backend, "backend")
              .via(compute_backend_selection_ops())
              .defaulted_by(&default_compute_backend_selection),
      },
      kGraphFamily);
  return d;
}

// No member is defaulted, so every one of the thirteen must be present. config, adjacency and
// reverse_adjacency are nested records laid out by the DcrnnConfig and CsrAdjacency descriptors
// above. Agreement between history rows, weight widths and node_ids is left to check_dcrnn_record.
const json::RecordDesc& json_record(const DcrnnForecaster*) {
  using R = DcrnnForecaster;
  static const auto d = json::record<R>("DcrnnForecaster",
                                        {
                                            json::field(&R::config, "config"),
                                            json::field(&R::node_ids, "node_ids"),
                                            json::field(&R::frequency, "frequency"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::adjacency, "adjacency"),
                                            json::field(&R::reverse_adjacency, "reverse_adjacency"),
                                            json::field(&R::weights, "weights"),
                                            json::field(&R::intercepts, "intercepts"),
                                            json::field(&R::encoder_weights, "encoder_weights"),
                                            json::field(&R::recurrent_weights, "recurrent_weights"),
                                            json::field(&R::history, "history"),
                                            json::field(&R::target_mean, "target_mean"),
                                            json::field(&R::target_scale, "target_scale"),
                                        },
                                        kGraphFamily);
  return d;
}

// Like the DCRNN record, but it carries a single adjacency and no reverse_adjacency,
// encoder_weights or recurrent_weights. All ten members are required.
const json::RecordDesc& json_record(const GraphWaveNetForecaster*) {
  using R = GraphWaveNetForecaster;
  static const auto d = json::record<R>("GraphWaveNetForecaster",
                                        {
                                            json::field(&R::config, "config"),
                                            json::field(&R::node_ids, "node_ids"),
                                            json::field(&R::frequency, "frequency"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::adjacency, "adjacency"),
                                            json::field(&R::weights, "weights"),
                                            json::field(&R::intercepts, "intercepts"),
                                            json::field(&R::history, "history"),
                                            json::field(&R::target_mean, "target_mean"),
                                            json::field(&R::target_scale, "target_scale"),
                                        },
                                        kGraphFamily);
  return d;
}

// This record has no horizon or adjacency member of its own; its horizon is read from config. Its
// graph is the edges list, with edge_weights beside it. The one-weight-per-edge pairing and the
// known-node rule are enforced by check_propagation_delay_record, not by this descriptor.
const json::RecordDesc& json_record(const DelayAwareGraphTransformer*) {
  using R = DelayAwareGraphTransformer;
  static const auto d = json::record<R>("DelayAwareGraphTransformer",
                                        {
                                            json::field(&R::config, "config"),
                                            json::field(&R::node_ids, "node_ids"),
                                            json::field(&R::frequency, "frequency"),
                                            json::field(&R::edges, "edges"),
                                            json::field(&R::edge_weights, "edge_weights"),
                                            json::field(&R::coefficients, "coefficients"),
                                            json::field(&R::history, "history"),
                                            json::field(&R::target_mean, "target_mean"),
                                            json::field(&R::target_scale, "target_scale"),
                                        },
                                        kGraphFamily);
  return d;
}

// temporal_queries, temporal_keys and spatial_weights are read as stored. Their sizes are checked
// against the node count and history only by check_staeformer_record, and only when weights is
// present.
const json::RecordDesc& json_record(const STAEformerForecaster*) {
  using R = STAEformerForecaster;
  static const auto d = json::record<R>("STAEformerForecaster",
                                        {
                                            json::field(&R::config, "config"),
                                            json::field(&R::node_ids, "node_ids"),
                                            json::field(&R::frequency, "frequency"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::adjacency, "adjacency"),
                                            json::field(&R::weights, "weights"),
                                            json::field(&R::intercepts, "intercepts"),
                                            json::field(&R::temporal_queries, "temporal_queries"),
                                            json::field(&R::temporal_keys, "temporal_keys"),
                                            json::field(&R::spatial_weights, "spatial_weights"),
                                            json::field(&R::history, "history"),
                                            json::field(&R::target_mean, "target_mean"),
                                            json::field(&R::target_scale, "target_scale"),
                                        },
                                        kGraphFamily);
  return d;
}

// Uses kReportFamily, which lacks finite_only. A NaN graph_signal_coefficient is therefore written
// as null instead of failing the write, while delay_counts is written as stored.
const json::RecordDesc& json_record(const EdgeDelaySensitivityReport*) {
  using R = EdgeDelaySensitivityReport;
  static const auto d = json::record<R>("EdgeDelaySensitivityReport",
                                        {
                                            json::field(&R::graph_signal_coefficient, "graph_signal_coefficient"),
                                            json::field(&R::delay_counts, "delay_counts"),
                                        },
                                        kReportFamily);
  return d;
}

// The definition lives in this file rather than the header. Only the types instantiated below can
// therefore be parsed; asking for any other T compiles against the declaration but fails to link.
template <class T>
common::Result<T, json::JsonError> parse_graph_artifact_text(std::string_view text) {
  return json::from_text<T>(text);
}

// One instantiation per type listed in records.hpp. The last two types get their layouts from the
// included transformer_records and market model_file headers; from_text needs those layouts
// visible here.
template common::Result<CsrAdjacency, json::JsonError> parse_graph_artifact_text<CsrAdjacency>(std::string_view);
template common::Result<DcrnnConfig, json::JsonError> parse_graph_artifact_text<DcrnnConfig>(std::string_view);
template common::Result<GraphWaveNetConfig, json::JsonError> parse_graph_artifact_text<GraphWaveNetConfig>(
    std::string_view);
template common::Result<STAEformerConfig, json::JsonError> parse_graph_artifact_text<STAEformerConfig>(
    std::string_view);
template common::Result<DelayAwareGraphConfig, json::JsonError> parse_graph_artifact_text<DelayAwareGraphConfig>(
    std::string_view);
template common::Result<PaperGraphTransformerConfig, json::JsonError>
parse_graph_artifact_text<PaperGraphTransformerConfig>(std::string_view);
template common::Result<GraphTransformerProfile, json::JsonError>
parse_graph_artifact_text<GraphTransformerProfile>(std::string_view);
template common::Result<DcrnnForecaster, json::JsonError> parse_graph_artifact_text<DcrnnForecaster>(
    std::string_view);
template common::Result<GraphWaveNetForecaster, json::JsonError> parse_graph_artifact_text<GraphWaveNetForecaster>(
    std::string_view);
template common::Result<DelayAwareGraphTransformer, json::JsonError>
parse_graph_artifact_text<DelayAwareGraphTransformer>(std::string_view);
template common::Result<STAEformerForecaster, json::JsonError> parse_graph_artifact_text<STAEformerForecaster>(
    std::string_view);
template common::Result<PaperGraphTransformerForecaster, json::JsonError>
parse_graph_artifact_text<PaperGraphTransformerForecaster>(std::string_view);
template common::Result<MarketStructureForecaster, json::JsonError>
parse_graph_artifact_text<MarketStructureForecaster>(std::string_view);

}  // namespace ostrel::graph_st
