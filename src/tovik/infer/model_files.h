#pragma once
// Where the files of a public model id live, and how they get there: the
// folder <models dir>/<org>/<name>/ holds them; files missing there are
// fetched once from the model hub and kept.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::infer {

// A model whose files cannot be had: not on disk and not fetchable, or not
// loadable by the runtime. The message names the model id, the folder and how
// to provide the files.
class ModelUnavailableError : public std::runtime_error {
 public:
  ModelUnavailableError(const std::string& message, std::string model_id, std::filesystem::path folder)
      : std::runtime_error(message), model_id_(std::move(model_id)), folder_(std::move(folder)) {}
  const std::string& model_id() const { return model_id_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::string model_id_;
  std::filesystem::path folder_;
};

// TOVIK_MODELS_DIR when set and not blank ("~" expanded, relative to the
// working directory), else <TOVIK_HOME>/models.
std::filesystem::path models_dir();

// The model hub: HF_ENDPOINT when set and non-empty (trailing '/' removed),
// else the public hub.
std::string hub_endpoint();

// Whether `model_id` is "<org>/<name>" with both parts made of letters,
// digits, '-', '_' and '.', neither starting with '.'; only such ids become
// folder names and hub paths.
bool is_valid_model_id(std::string_view model_id);

// models_dir()/<org>/<name>. Throws std::invalid_argument for an invalid id.
std::filesystem::path model_folder(std::string_view model_id);

// One file a model needs: the first candidate path (relative, '/'-separated)
// present in the folder serves; when none is, they are fetched in order and the
// first the hub has serves.
struct ModelFile {
  std::string role;  // "model", "tokenizer", ...
  std::vector<std::string> candidates{};
  bool required = true;  // an optional file that cannot be had is left out
};

struct ModelFiles {
  std::string model_id;
  std::filesystem::path folder;
  std::map<std::string, std::filesystem::path> paths;  // role -> absolute path

  bool has(const std::string& role) const { return paths.contains(role); }
  const std::filesystem::path& at(const std::string& role) const { return paths.at(role); }
};

// The files of `model_id`, fetching missing ones from the hub into the folder
// (optional files only while a required one is fetched)
// (each written whole by rename, under a lock on the folder, so concurrent
// processes fetch a file once). `what` names the kind of model in messages
// ("Embedding model"). Throws ModelUnavailableError when a required file cannot
// be had, and std::invalid_argument for an invalid model id.
ModelFiles locate_model_files(std::string_view model_id, const std::vector<ModelFile>& files,
                              std::string_view what = "Model");

}  // namespace tovik::infer
