// The market classes of the graph bindings: MarketPanelFrame, the input the
// market structure forecaster borrows for its fit.
#pragma once

#include <span>

#include "graph_st/market/frame.hpp"
#include "py/bindings/graph_st/common.hpp"

namespace ostrel::py::graph_st_bindings {

// Declared in a header so that market_frame.cpp can define construct and members, while
// market_forecaster.cpp's fit can borrow a MarketPanelFrame argument through borrow_argument.
struct MarketPanelFrameClass : PyClass<MarketPanelFrameClass, gst::MarketPanelFrame> {
  static constexpr const char* name = "MarketPanelFrame";
  static constexpr bool subclassable = true;
  // This text is also the constructor's signature: market_frame.cpp looks parameters up by these
  // names, so each name and default on the first line is what Python callers pass.
  static constexpr const char* doc =
      "MarketPanelFrame(lane_ids, timestamps, target_names, primary, secondary, origin_ids, destination_ids, "
      "coordinates, calendar, hierarchy_groups=None, mix=None, expert_priors_json=\"[]\", "
      "expert_labels_json=\"[]\", horizon=1, frequency=\"daily\")\n--\n\n"
      "A panel of origin-destination lanes observed at strictly increasing integer timestamps: a\n"
      "primary target per lane and step (NaN = missing) and a secondary target (never missing), rows\n"
      "[time][lane]; four coordinates per lane; calendar rows [time][feature]; optional mix\n"
      "[time][lane][feature]; expert priors and labels as JSON arrays. Timestamps are signed 64-bit,\n"
      "horizon unsigned 64-bit (1 <= horizon < number of timestamps). Raises TypeError for a wrong\n"
      "argument form and ValueError for coordinate rows, expert JSON and \"invalid graph temporal\n"
      "frame: ...\" for the panel checks.";
  // Returns the engine-validated panel, or a pending Python error.
  static PyResult<gst::MarketPanelFrame> construct(Args& a);
  static std::span<const MemberDef> members();
};

}  // namespace ostrel::py::graph_st_bindings
