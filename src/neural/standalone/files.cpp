// Standalone model files: one pretty JSON document each, written through the
// atomic writer (a failed save leaves the old file and no temporary), read
// whole, then rebuilt with every check of the from-artifact conversions.
#include "common/files.hpp"
#include "neural/standalone/records.hpp"
#include "neural/standalone/standalone.hpp"

namespace ostrel::neural {

namespace {

// Turns the artifact into text before touching the disk, so a failed conversion returns its error
// and leaves any existing file at path as it was; only once the whole text exists is it handed to
// the atomic writer.
template <class Artifact>
NeuralResult<void> write_standalone_file(const Artifact& artifact, std::string_view path) {
  // standalone_artifact_text gives the pretty JSON document, and its error is returned as is.
  OSTREL_TRY(std::string text, standalone_artifact_text(artifact));
  OSTREL_TRY_VOID(common::write_file_atomic(path, text));
  // An empty value is success; the converter's and the writer's errors leave through the two
  // macros above.
  return {};
}

// The tag and version are tested before the rest of the document is read:
// a file of another class (whose members differ) is then refused by its tag
// rather than by the first member this class lacks. A text whose header
// cannot be read on its own gets the full reader's error.
template <class Artifact>
NeuralResult<Artifact> read_standalone_file(std::string_view path, std::string_view tag) {
  // The whole file is read into memory and then parsed twice from the same text: once for the
  // header alone, once for the full artifact.
  OSTREL_TRY(std::string text, common::read_file(path));
  // A header that parses is checked against the expected tag and version, so a GraphSAGE regressor
  // file given to load_standalone_hinsage_regressor, for example, stops here with the header
  // error.
  if (auto header = common::json::from_text<StandaloneArtifactHeader>(text))
    OSTREL_TRY_VOID(check_artifact_header(header->artifact_type, tag, header->artifact_version));
  // The parsed artifact is returned without further checks; each loader passes it to its
  // from-artifact conversion, which does the member checks.
  OSTREL_TRY(Artifact artifact, common::json::from_text<Artifact>(text));
  return artifact;
}

}  // namespace

// The regressor saves convert through a to-artifact function that can fail, so a regressor that
// cannot be turned into an artifact ends the save before any file is written.
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneEmbeddingRegressor& r, std::string_view path) {
  OSTREL_TRY(auto artifact, standalone_embedding_regressor_to_artifact(r));
  return write_standalone_file(artifact, path);
}
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneNode2VecRegressor& r, std::string_view path) {
  OSTREL_TRY(auto artifact, standalone_node2vec_regressor_to_artifact(r));
  return write_standalone_file(artifact, path);
}
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneGraphSageRegressor& r, std::string_view path) {
  OSTREL_TRY(auto artifact, standalone_graphsage_regressor_to_artifact(r));
  return write_standalone_file(artifact, path);
}
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneHeteroGraphSageRegressor& r,
                                                      std::string_view path) {
  OSTREL_TRY(auto artifact, standalone_hetero_graphsage_regressor_to_artifact(r));
  return write_standalone_file(artifact, path);
}
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneHinSageRegressor& r, std::string_view path) {
  OSTREL_TRY(auto artifact, standalone_hinsage_regressor_to_artifact(r));
  return write_standalone_file(artifact, path);
}

// Each loader pairs one artifact class with its tag constant and moves the parsed artifact into
// the matching conversion, so the loader keeps nothing of it.
NeuralResult<StandaloneEmbeddingRegressor> load_standalone_embedding_regressor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<NeuralEmbeddingRegressorArtifact>(path, kStandaloneEmbeddingRegressorType));
  return standalone_embedding_regressor_from_artifact(std::move(artifact));
}
NeuralResult<StandaloneNode2VecRegressor> load_standalone_node2vec_regressor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<Node2VecRegressorArtifact>(path, kStandaloneNode2VecRegressorType));
  return standalone_node2vec_regressor_from_artifact(std::move(artifact));
}
NeuralResult<StandaloneGraphSageRegressor> load_standalone_graphsage_regressor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<GraphSageRegressorArtifact>(path, kStandaloneGraphSageRegressorType));
  return standalone_graphsage_regressor_from_artifact(std::move(artifact));
}
NeuralResult<StandaloneHeteroGraphSageRegressor> load_standalone_hetero_graphsage_regressor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<HeteroGraphSageRegressorArtifact>(path, kStandaloneHeteroGraphSageRegressorType));
  return standalone_hetero_graphsage_regressor_from_artifact(std::move(artifact));
}
NeuralResult<StandaloneHinSageRegressor> load_standalone_hinsage_regressor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<HinSageRegressorArtifact>(path, kStandaloneHinSageRegressorType));
  return standalone_hinsage_regressor_from_artifact(std::move(artifact));
}

// Link predictors go through link_predictor_to_artifact, whose result is handed straight to the
// writer with no error step in between; the overload is picked by the predictor's type.
NeuralResult<void> save_link_predictor_artifact(const StandaloneNode2VecLinkPredictor& p, std::string_view path) {
  return write_standalone_file(link_predictor_to_artifact(p), path);
}
NeuralResult<void> save_link_predictor_artifact(const StandaloneGraphSageLinkPredictor& p, std::string_view path) {
  return write_standalone_file(link_predictor_to_artifact(p), path);
}
NeuralResult<void> save_link_predictor_artifact(const StandaloneHeteroGraphSageLinkPredictor& p,
                                                std::string_view path) {
  return write_standalone_file(link_predictor_to_artifact(p), path);
}
NeuralResult<void> save_link_predictor_artifact(const StandaloneHinSageLinkPredictor& p, std::string_view path) {
  return write_standalone_file(link_predictor_to_artifact(p), path);
}

// link_predictor_from_artifact is overloaded on the artifact class, so the artifact type read here
// decides which predictor comes back; its checks run only after the tag and version have passed.
NeuralResult<StandaloneNode2VecLinkPredictor> load_standalone_node2vec_link_predictor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<Node2VecLinkPredictorArtifact>(path, kStandaloneNode2VecLinkPredictorType));
  return link_predictor_from_artifact(std::move(artifact));
}
NeuralResult<StandaloneGraphSageLinkPredictor> load_standalone_graphsage_link_predictor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<GraphSageLinkPredictorArtifact>(path, kStandaloneGraphSageLinkPredictorType));
  return link_predictor_from_artifact(std::move(artifact));
}
NeuralResult<StandaloneHeteroGraphSageLinkPredictor> load_standalone_hetero_graphsage_link_predictor(
    std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<HeteroGraphSageLinkPredictorArtifact>(path, kStandaloneHeteroGraphSageLinkPredictorType));
  return link_predictor_from_artifact(std::move(artifact));
}
NeuralResult<StandaloneHinSageLinkPredictor> load_standalone_hinsage_link_predictor(std::string_view path) {
  OSTREL_TRY(auto artifact, read_standalone_file<HinSageLinkPredictorArtifact>(path, kStandaloneHinSageLinkPredictorType));
  return link_predictor_from_artifact(std::move(artifact));
}

}  // namespace ostrel::neural
