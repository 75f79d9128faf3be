// Record declarations of the neural library.
#include "neural/records.hpp"

#include "common/json/json.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {
// Widths and counts of the networks name their integers "usize" in messages.
constexpr json::Family kNeural{.u64_word = "usize"};
}  // namespace

// Each json_record overload is chosen by the type of its unnamed pointer argument, whose value is
// never read, and returns the description the JSON reader and writer use for that record.
const json::RecordDesc& json_record(const DenseLayer*) {
  using R = DenseLayer;
  // The function-local static builds the description once, on the first call, and every later call
  // returns the same object; each text key equals its member's name.
  static const auto d = json::record<R>("DenseLayer",
                                        {
                                            json::field(&R::weights, "weights"),
                                            json::field(&R::biases, "biases"),
                                        },
                                        kNeural);
  return d;
}

const json::RecordDesc& json_record(const MlpState*) {
  using R = MlpState;
  // kNeural is passed to every description here, so integer fields such as input_width and
  // output_width are called usize in error messages.
  static const auto d = json::record<R>("MlpState",
                                        {
                                            json::field(&R::input_width, "input_width"),
                                            json::field(&R::output_width, "output_width"),
                                            json::field(&R::hidden_layers, "hidden_layers"),
                                            json::field(&R::layers, "layers"),
                                        },
                                        kNeural);
  return d;
}

const json::RecordDesc& json_record(const StandardScaler*) {
  using R = StandardScaler;
  static const auto d = json::record<R>("StandardScaler",
                                        {
                                            json::field(&R::mean, "mean"),
                                            json::field(&R::scale, "scale"),
                                        },
                                        kNeural);
  return d;
}

}  // namespace ostrel::neural

// These instantiations are the single definitions that the OSTREL_JSON_EXTERN declarations in
// records.hpp refer to, one per described record.
OSTREL_JSON_INSTANTIATE(ostrel::neural::DenseLayer);
OSTREL_JSON_INSTANTIATE(ostrel::neural::MlpState);
OSTREL_JSON_INSTANTIATE(ostrel::neural::StandardScaler);
