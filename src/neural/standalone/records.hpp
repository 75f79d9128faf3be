// Text entry points of the standalone model documents (instantiated once in
// neural/standalone/records.cpp).
#pragma once

#include "common/json/fwd.hpp"
#include "neural/standalone/standalone.hpp"

// Ten document types are listed here: the shared header, the five regressor documents that
// regressors.cpp converts to and from, and four link-predictor documents. Each line pairs with one
// instantiation in records.cpp, so adding a document type means adding a line in each place.
OSTREL_JSON_EXTERN(ostrel::neural::StandaloneArtifactHeader);
OSTREL_JSON_EXTERN(ostrel::neural::NeuralEmbeddingRegressorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::Node2VecRegressorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::GraphSageRegressorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::HeteroGraphSageRegressorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::HinSageRegressorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::Node2VecLinkPredictorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::GraphSageLinkPredictorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::HeteroGraphSageLinkPredictorArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::HinSageLinkPredictorArtifact);
