// categorical_fit_transform, categorical_transform and
// validate_feature_schema_json: the engine's categorical encoder and the
// feature-schema contract without a model. They run on the calling thread
// with the interpreter lock held.
#include <optional>
#include <string>
#include <vector>

#include "boosting/encoding/categorical_encoder.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/params/feature_inputs.hpp"
#include "py/bindings/boosting/common.hpp"

namespace {

using namespace ostrel::py;
namespace boosting = ostrel::boosting;

// Each argument is looked up by its name in this signature text, as in kFitTransform["rows"], so
// renaming a parameter here changes which argument the body reads. The defaults of 16 and 10.0 are
// the ones a caller gets when it leaves those arguments out.
constexpr Signature kFitTransform =
    "categorical_fit_transform(rows, targets, feature_schema_json=None, sample_weight=None, "
    "low_cardinality_threshold=16, smoothing=10.0)\n--\n\n";
constexpr Signature kTransform = "categorical_transform(rows, encoder_json)\n--\n\n";
// The text after the "--" separator is the function's docstring. The name lookup reads only the
// first line.
constexpr Signature kValidateSchema =
    "validate_feature_schema_json(payload)\n--\n\n"
    "Validate a serialised feature schema against the native engine's contract.\n\n"
    "Python wrappers may normalise convenient schema declarations, but the\n"
    "final payload is always validated here before it reaches dataset or\n"
    "model code. Keeping this validation at the native boundary stops custom\n"
    "Python schema providers from bypassing the engine's duplicate-name,\n"
    "length and periodic-field checks.";

// Every argument is converted before any encoding starts, so a bad type fails before any work is
// done. The schema JSON is parsed only when it is given. The result is a 2-tuple: the encoded rows
// as nested lists, and the encoder's JSON text, which categorical_transform accepts as
// encoder_json.
PyResult<Ref> categorical_fit_transform(Args& a) {
  OSTREL_TRY(auto rows, a.get<boosting::TextRows>(kFitTransform["rows"]));
  OSTREL_TRY(auto targets, a.get<std::vector<double>>(kFitTransform["targets"]));
  OSTREL_TRY(auto schema_json, a.get<std::optional<std::string>>(kFitTransform["feature_schema_json"]));
  OSTREL_TRY(auto weights, a.get<std::optional<std::vector<double>>>(kFitTransform["sample_weight"]));
  OSTREL_TRY(auto threshold, a.get<std::uint64_t>(kFitTransform["low_cardinality_threshold"]));
  OSTREL_TRY(auto smoothing, a.get<double>(kFitTransform["smoothing"]));
  std::optional<boosting::FeatureSchema> schema;
  // A schema that does not parse ends the call here with the reader's error, before the encoder is
  // fitted.
  if (schema_json) {
    OSTREL_TRY(auto parsed, boosting::read_feature_schema_argument(*schema_json));
    schema = std::move(parsed);
  }
  // The span borrows `weights`, which lives until the function returns, so it stays valid through
  // the fit call below.
  std::optional<std::span<const double>> w;
  if (weights) w = std::span<const double>(*weights);
  OSTREL_TRY(auto fitted, boosting::fit_categorical_encoder(rows, targets, schema, smoothing, w, threshold));
  // The fit yields the encoded matrix together with the encoder that produced it.
  auto& [matrix, encoder] = fitted;
  std::string text = boosting::serialize_categorical_encoder_json(encoder);
  return tuple_of(to_py(boosting::dense_matrix_rows(matrix)), to_py(text));
}

// The encoder text is parsed on each call. A parse failure becomes a ValueError with an "invalid
// categorical encoder" prefix, and the rows are never read by the encoder.
PyResult<Ref> categorical_transform(Args& a) {
  OSTREL_TRY(auto rows, a.get<boosting::TextRows>(kTransform["rows"]));
  OSTREL_TRY(auto encoder_json, a.get<std::string>(kTransform["encoder_json"]));
  auto encoder = boosting::deserialize_categorical_encoder_text(encoder_json);
  if (!encoder) return fail(value_error("invalid categorical encoder: " + encoder.error().display()));
  OSTREL_TRY(auto matrix, boosting::apply_categorical_encoder(*encoder, rows));
  return to_py(boosting::dense_matrix_rows(matrix));
}

// Validation has two stages. Text that does not deserialise raises a ValueError with its own
// prefix. A schema that parses but breaks the engine's rules fails with the error
// validate_feature_schema returns. On success the result is None.
PyResult<Ref> validate_feature_schema_json(Args& a) {
  OSTREL_TRY(auto payload, a.get<std::string>(kValidateSchema["payload"]));
  auto schema = boosting::deserialize_feature_schema_text(payload);
  if (!schema) return fail(value_error("invalid feature_schema JSON: " + schema.error().display()));
  OSTREL_TRY_VOID(boosting::validate_feature_schema(*schema));
  return none();
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(categorical_fit_transform,
                          function<&categorical_fit_transform>("categorical_fit_transform", kFitTransform.doc))
OSTREL_PY_EXPORT_FUNCTION(categorical_transform,
                          function<&categorical_transform>("categorical_transform", kTransform.doc))
OSTREL_PY_EXPORT_FUNCTION(validate_feature_schema_json,
                          function<&validate_feature_schema_json>("validate_feature_schema_json", kValidateSchema.doc))
