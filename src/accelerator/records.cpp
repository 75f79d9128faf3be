// JSON declarations of the compute service's records.
#include "common/json/describe.hpp"
#include "accelerator/backend.hpp"

namespace ostrel::accelerator {

const common::json::RecordDesc& json_record(const BackendSelection*) {
  namespace json = common::json;
  using R = BackendSelection;
  static const auto d = json::record<R>("BackendSelection", {
                                                                json::field(&R::requested, "requested"),
                                                                json::field(&R::selected, "selected"),
                                                                json::field(&R::available, "available"),
                                                            });
  return d;
}

}  // namespace ostrel::accelerator
