// What the boosting records files share: the engine (declaration builders,
// entry points to instantiate) and the family defaults of the boosting records.
#pragma once

#include "common/json/json.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {

// The writer puts null for a NaN or an infinity; doubles read null back as
// NaN so that every model that saves also loads (non-finite values where
// evaluation cannot use them are refused by the structure checks). Sizes,
// counts and feature indices are "usize" in messages.
inline constexpr json::Family kBoostingFamily{.f64 = json::NullAsNaN, .u64_word = "usize"};

}  // namespace ostrel::boosting
