// model_manifest_json(): the fixed catalogue of model families, one
// constant text returned unchanged.
#include <string_view>

#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;

// Families that run in this module carry the backend "native_cpp"; the rest
// are driven from Python code outside it.
constexpr std::string_view kModelManifest =
    "[\n"
    "  {\"key\":\"models.ostrel_regressor\",\"tier\":\"stable\",\"backend\":\"native_cpp\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"real_data\"},\n"
    "  {\"key\":\"models.ostrel_classifier\",\"tier\":\"stable\",\"backend\":\"native_cpp\",\"task\":\"classification\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"real_data\"},\n"
    "  {\"key\":\"models.ostrel_ranker\",\"tier\":\"stable\",\"backend\":\"native_cpp\",\"task\":\"ranking\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"real_data\"},\n"
    "  {\"key\":\"forecasting.auto_forecaster\",\"tier\":\"stable\",\"backend\":\"native_cpp\",\"task\":\"forecasting\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"real_data\"},\n"
    "  {\"key\":\"forecasting.ostrel_lag\",\"tier\":\"stable\",\"backend\":\"native_cpp\",\"task\":\"forecasting\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"real_data\"},\n"
    "  {\"key\":\"graph.dcrnn\",\"tier\":\"experimental\",\"backend\":\"python_orchestration\",\"task\":\"forecasting\",\"artifact_version\":2,\"dependencies\":[\"torch\"],\"evidence_level\":\"experimental_only\"},\n"
    "  {\"key\":\"geo.nngp\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"geo.residual_nngp\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"geo.spatial_lag\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[\"libpysal\",\"spreg\"],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"geo.spatial_error\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[\"libpysal\",\"spreg\"],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"geo.spatial_durbin\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[\"libpysal\",\"spreg\"],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"causal.synthetic_did\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"causal_panel\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"causal.geo_lift_design\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"causal_panel\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"causal.spatial_placebo\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"causal_panel\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"prob.conformal_interval\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"synthetic\"},\n"
    "  {\"key\":\"prob.spatial_conformal\",\"tier\":\"supported\",\"backend\":\"python_orchestration\",\"task\":\"regression\",\"artifact_version\":2,\"dependencies\":[],\"evidence_level\":\"synthetic\"}\n"
    "]";

// Builds a new Python str from the constant on every call. The text is a JSON array of 16 objects.
// Five have the backend "native_cpp" and the other eleven "python_orchestration". All 16 share
// artifact_version 2.
PyResult<Ref> model_manifest_json() {
  // The length is passed explicitly, so the call does not rely on a terminating NUL after the
  // string_view's data. Ref::steal takes ownership of the new reference.
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(kModelManifest.data(), static_cast<Py_ssize_t>(kModelManifest.size())));
  // A null result from PyUnicode_FromStringAndSize goes to internal_fault_after_print with this
  // message, rather than to a ValueError for the caller.
  if (!text) internal_fault_after_print("failed to create the model manifest text");
  // The Ref converts to a successful PyResult.
  return text;
}

}  // namespace

// Registered as a no-argument function. Its docstring carries only the signature line and the "--"
// separator, with no description after it.
OSTREL_PY_EXPORT_FUNCTION(model_manifest_json,
                          function_noargs<&model_manifest_json>("model_manifest_json", "model_manifest_json()\n--\n\n"))
