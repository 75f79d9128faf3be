/*
 * Saves and loads boosting model files and the regressor's weights artifact as JSON. Each save
 * first runs the nesting and structure checks for its model kind, then writes pretty text through
 * the atomic writer. Reads open the file through a descriptor-owning wrapper and stream one record
 * from it. The load forms add the version check and the structure check on top of the reads. I/O
 * and JSON failures are mapped to CoreError kinds by two small helpers.
 */
#include "boosting/io/model_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {

namespace {

// A file that could not be created or opened is an I/O error; one that
// failed while being written is a serialization error with the system's text.
CoreError from_io(const common::IoError& e) {
  if (e.while_writing) return CoreError::serialization(e.display());
  return CoreError::io(std::error_code(e.code, std::generic_category()), e.display());
}

CoreError from_json(const json::JsonError& e) { return CoreError::serialization(e.display()); }

template <class T>
CoreResult<void> save_pretty(const T& record, std::string_view path) {
  const std::string text = json::to_text(record, json::Layout::Pretty);
  auto written = common::write_file_atomic(path, text);
  if (!written) return std::unexpected(from_io(written.error()));
  return {};
}

// Opens a file for reading: an open failure is an input/output error.
class InputFile {
 public:
  // The path is checked before the open. O_CLOEXEC keeps the descriptor from passing to child
  // processes across exec.
  static CoreResult<InputFile> open(std::string_view path) {
    if (auto ok = common::check_path(path); !ok) return std::unexpected(from_io(ok.error()));
    const std::string p(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read right after the failed open, before any other call can change it.
    if (fd < 0) return std::unexpected(from_io(common::IoError::from_errno(errno)));
    return InputFile(fd);
  }
  // The moved-from object is left holding -1, so its destructor does not close the moved
  // descriptor; copying and move assignment are deleted.
  InputFile(InputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_;
};

// Streams one record of type T from the file; nothing but whitespace may follow.
template <class T>
CoreResult<T> read_record_file(std::string_view path) {
  // The descriptor is closed by InputFile's destructor when this function returns, on success or
  // error.
  OSTREL_TRY(auto file, InputFile::open(path));
  auto record = json::from_fd<T>(file.fd());
  if (!record) return std::unexpected(from_json(record.error()));
  return std::move(*record);
}

// The `what` prefix carries its own trailing space, so a classifier at version 2 reports
// "unsupported classifier model artifact version 2".
CoreResult<void> check_version(std::uint32_t version, const char* what) {
  if (version != 1) return invalid_input(fmt::format("unsupported {}model artifact version {}", what, version));
  return {};
}

}  // namespace

// Saves check what loading checks, so a model load would refuse never
// replaces a good file.
CoreResult<void> save_model_file(const Model& model, std::string_view path) {
  OSTREL_TRY_VOID(check_trees_nesting(model.trees, kModelTreeNesting));
  OSTREL_TRY_VOID(check_model_structure(model));
  return save_pretty(model, path);
}

CoreResult<void> save_classifier_model_file(const ClassifierModel& model, std::string_view path) {
  // Classifier trees are grouped per iteration, and each group is checked against the classifier
  // nesting limit.
  for (const auto& iteration : model.trees) OSTREL_TRY_VOID(check_trees_nesting(iteration, kClassifierTreeNesting));
  OSTREL_TRY_VOID(check_classifier_structure(model));
  return save_pretty(model, path);
}

CoreResult<void> save_ranker_model_file(const RankerModel& model, std::string_view path) {
  OSTREL_TRY_VOID(check_trees_nesting(model.trees, kRankerTreeNesting));
  OSTREL_TRY_VOID(check_ranker_structure(model));
  return save_pretty(model, path);
}

// The model is checked as given and then wrapped by make_weights_artifact before writing.
CoreResult<void> save_weights_artifact(const Model& model, std::string_view path) {
  OSTREL_TRY_VOID(check_trees_nesting(model.trees, kWeightsTreeNesting));
  OSTREL_TRY_VOID(check_model_structure(model));
  return save_pretty(make_weights_artifact(model), path);
}

// The read forms do no version or structure check; the load forms below add them.
CoreResult<Model> read_regressor_model_file(std::string_view path) {
  return read_record_file<Model>(path);
}
CoreResult<ClassifierModel> read_classifier_model_file(std::string_view path) {
  return read_record_file<ClassifierModel>(path);
}
CoreResult<RankerModel> read_ranker_model_file(std::string_view path) {
  return read_record_file<RankerModel>(path);
}

CoreResult<Model> read_weights_artifact(std::string_view path) {
  OSTREL_TRY(auto file, InputFile::open(path));
  // The whole document is parsed into a value first, because its members decide which form it is.
  auto parsed = json::parse_fd(file.fd());
  if (!parsed) return std::unexpected(from_json(parsed.error()));
  const json::Value& doc = *parsed;

  // A plain regressor model file is recognised by two of its members.
  if (doc.is_object() && doc.find("artifact_version") != nullptr && doc.find("trees") != nullptr) {
    auto model = json::from_value<Model>(doc);
    if (!model) return std::unexpected(from_json(model.error()));
    return std::move(*model);
  }
  const json::Value* type = doc.is_object() ? doc.find("artifact_type") : nullptr;
  // A missing or non-string artifact_type gets the same error.
  if (type == nullptr || !type->is_string()) return invalid_input("missing weights artifact type");
  if (type->as_string() != kWeightsArtifactType) {
    return invalid_input(fmt::format("unsupported weights artifact type {}", type->as_string()));
  }
  const json::Value* version = doc.find("weights_artifact_version");
  // The version must be a positive-integer JSON value; any other kind, or no member at all, is
  // reported as missing.
  if (version == nullptr || version->kind() != json::ValueKind::PosInt) {
    return invalid_input("missing weights artifact version");
  }
  if (version->as_u64() != kWeightsArtifactVersion) {
    return invalid_input(fmt::format("unsupported weights artifact version {}", version->as_u64()));
  }
  auto artifact = json::from_value<WeightsArtifact>(doc);
  if (!artifact) return std::unexpected(from_json(artifact.error()));
  // Only the embedded model is returned; the artifact's other members are dropped.
  return std::move(artifact->model);
}

CoreResult<Model> load_regressor_file(std::string_view path) {
  OSTREL_TRY(auto model, read_regressor_model_file(path));
  OSTREL_TRY_VOID(check_version(model.artifact_version, ""));
  OSTREL_TRY_VOID(check_model_structure(model));
  return model;
}

CoreResult<Model> load_weights_file(std::string_view path) {
  OSTREL_TRY(auto model, read_weights_artifact(path));
  // The version checked is the model's own artifact_version, whichever of the two file forms was
  // read.
  OSTREL_TRY_VOID(check_version(model.artifact_version, ""));
  OSTREL_TRY_VOID(check_model_structure(model));
  return model;
}

CoreResult<ClassifierModel> load_classifier_file(std::string_view path) {
  OSTREL_TRY(auto model, read_classifier_model_file(path));
  OSTREL_TRY_VOID(check_version(model.artifact_version, "classifier "));
  OSTREL_TRY_VOID(check_classifier_structure(model));
  return model;
}

CoreResult<RankerModel> load_ranker_file(std::string_view path) {
  OSTREL_TRY(auto model, read_ranker_model_file(path));
  OSTREL_TRY_VOID(check_version(model.artifact_version, "ranker "));
  OSTREL_TRY_VOID(check_ranker_structure(model));
  return model;
}

}  // namespace ostrel::boosting
