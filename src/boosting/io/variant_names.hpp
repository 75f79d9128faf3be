// Stored variant names of enumerations that other families keep in their
// artifacts without data ("daily", {"daily": null}), and the member names
// of a forecast frame's metadata. The owning record readers (hand-written
// codecs over common/json/reader.hpp) call these at the string or at the
// key of the tagged form; errors are thrown as the reader's ReadFailure
// with the reader's position, like every codec step.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/result.hpp"

namespace ostrel::boosting {

// The accepted names of one enumeration, in variant order.
using VariantNames = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 5> kSpatialModelKindNames = {
    "Ols", "SpatialLag", "SpatialError", "SpatialDurbin", "SpatialTwoStageLeastSquares"};
inline constexpr std::array<std::string_view, 5> kGraphTransformerProfileNames = {
    "heterogeneous_mo_e", "efficient_high_order", "long_short_fusion", "gated_graph_temporal",
    "spatial_shift_graphon_mo_e"};
inline constexpr std::array<std::string_view, 3> kShiftModeNames = {"market", "local_or_mix", "no_shift"};
inline constexpr std::array<std::string_view, 2> kEmbeddingRegressionModeNames = {"node", "pair"};
inline constexpr std::array<std::string_view, 3> kArtifactFallbackKindNames = {"zero_vector", "global_mean_vector",
                                                                               "parent_cell"};
inline constexpr std::array<std::string_view, 1> kEmbeddingIdTypeNames = {"u64"};
inline constexpr std::array<std::string_view, 3> kFrequencyNames = {"hourly", "daily", "weekly"};

// The variant number of `name`, or the position-less unknown-variant error
// ("unknown variant `x`, expected one of `a`, `b`, `c`").
common::Result<std::size_t, common::json::JsonError> match_variant_name(std::string_view name, VariantNames names);
common::Result<std::size_t, common::json::JsonError> spatial_model_kind_from_name(std::string_view name);
common::Result<std::size_t, common::json::JsonError> graph_transformer_profile_from_name(std::string_view name);

// With a JSON string next: reads it and returns its variant number.
std::size_t read_variant_name_text(common::json::Reader& reader, VariantNames names);
// Just after the "{" of the tagged form: reads the key and the ":" after it
// and returns the variant number; the caller reads the null and the "}".
std::size_t read_variant_key_text(common::json::Reader& reader, VariantNames names);

// The member position of a forecast frame metadata key, none when unknown.
std::optional<std::size_t> match_forecast_frame_metadata_field(std::string_view key);

}  // namespace ostrel::boosting
