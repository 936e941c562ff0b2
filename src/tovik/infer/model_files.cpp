#include "tovik/infer/model_files.h"

#include "tovik/config/paths.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/http.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <set>

namespace tovik::infer {
namespace fs = std::filesystem;
namespace http = util::http;

namespace {

constexpr std::string_view kPublicHub = "https://huggingface.co";
constexpr int kMaxRedirects = 5;
// In the name of a download that is not complete: ".<file>.part-<n>".
constexpr std::string_view PART_MARKER = ".part-";

util::log::Logger& model_files_logger() { return util::log::get_logger("tovik.infer.model_files"); }

bool is_valid_id_part(std::string_view part) {
  if (part.empty() || part.size() > 96 || part.front() == '.') return false;
  for (char c : part) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A candidate path is ours (from code, not input), but check anyway that it
// stays inside the folder.
bool is_safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (auto part : util::text::split(path, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// `location` of a redirect, made absolute against `current`.
std::string resolve_location(const std::string& current, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  const auto scheme_end = current.find("://");
  const auto path_start = current.find('/', scheme_end + 3);
  const std::string origin = current.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  const std::string base = path_start == std::string::npos ? origin + "/" : current.substr(0, current.rfind('/') + 1);
  return base + location;
}

// A download on its way to `target`, in the target's folder. Where the file
// system allows, the file has no name until it is complete (O_TMPFILE), so
// even a killed process leaves nothing behind; otherwise it is a hidden
// ".<name>.part-<n>", removed on every failure and by the next fetch.
class PartFile {
 public:
  explicit PartFile(fs::path target) : target_(std::move(target)) {
    std::error_code ec;
    if (fs::is_directory("/proc/self/fd", ec)) {
      fd_ = ::open(target_.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    }
    if (fd_ < 0) {
      named_ = part_name();
      fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd_ < 0) fail("cannot create");
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    if (!named_.empty()) fs::remove(named_, ignored);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Drops what was written (a redirect's body), for the next hop.
  void restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail("cannot write");
    written_ = 0;
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::size_t>(n);
    }
  }
  // Makes the complete file the target, replacing it whole.
  void commit() {
    if (::fsync(fd_) != 0) fail("cannot write");
    if (named_.empty()) {
      named_ = part_name();
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        named_.clear();
        fail("cannot write");
      }
    }
    fs::rename(named_, target_);
    named_.clear();
  }
  std::size_t written() const { return written_; }

 private:
  fs::path part_name() const {
    std::random_device random;
    return target_.parent_path() /
           ("." + target_.filename().string() + std::string(PART_MARKER) + std::to_string(random()));
  }
  [[noreturn]] void fail(const char* what) const {
    const int error = errno;
    throw util::fs::FsError(std::string(what) + " " + target_.string() + ": " + std::strerror(error), target_);
  }

  fs::path target_;
  fs::path named_;  // the part's name, while it has one
  int fd_ = -1;
  std::size_t written_ = 0;
};

// Removes the named parts an interrupted fetch left in the folders the files
// go to; the caller holds the folder's lock, so none of them is being written.
void remove_stale_parts(const fs::path& folder, const std::vector<const ModelFile*>& files) {
  std::set<fs::path> folders = {folder};
  for (const ModelFile* file : files) {
    for (const auto& candidate : file->candidates) folders.insert((folder / candidate).parent_path());
  }
  for (const auto& dir : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") && name.find(PART_MARKER) != std::string::npos) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
}

struct FetchOutcome {
  bool stored = false;
  std::string failure;  // why the hub did not give it, for the error message
};

// GETs <hub>/<model id>/resolve/main/<relative> into folder/relative, following
// the hub's redirects (no credentials are ever sent, so following is safe).
FetchOutcome fetch_file(const std::string& hub, std::string_view model_id, const std::string& relative,
                        const fs::path& target) {
  std::string url = hub + "/" + std::string(model_id) + "/resolve/main/" + relative;
  fs::create_directories(target.parent_path());
  PartFile part(target);

  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    part.restart();
    http::Request request;
    request.url = url;
    // A hub that stalls or trickles costs a bounded time, never an open-ended wait.
    request.connect_timeout = std::chrono::seconds(10);
    request.read_timeout = std::chrono::seconds(30);
    request.timeout = std::chrono::minutes(20);
    request.body_sink = [&part](std::string_view bytes) { part.write(bytes); };
    model_files_logger().info("Fetching %s of %s from %s", relative, std::string(model_id), url);
    const http::Response response = http::send(request);
    if (response.status >= 300 && response.status < 400) {
      const auto location = response.header("Location");
      if (!location || location->empty())
        return {false, "HTTP " + std::to_string(response.status) + " without a Location"};
      url = resolve_location(url, *location);
      if (!url.starts_with("http://") && !url.starts_with("https://")) return {false, "redirect to an unsupported URL"};
      continue;
    }
    if (response.status != 200) {
      return {false,
              "HTTP " + std::to_string(response.status) + (response.reason.empty() ? "" : " " + response.reason)};
    }
    part.commit();
    model_files_logger().info("Fetched %s of %s (%d bytes)", relative, std::string(model_id),
                  static_cast<long long>(part.written()));
    return {true, ""};
  }
  return {false, "too many redirects"};
}

std::optional<fs::path> first_present(const fs::path& folder, const ModelFile& file) {
  for (const auto& candidate : file.candidates) {
    std::error_code ec;
    const fs::path path = folder / candidate;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

}  // namespace

fs::path models_dir() {
  if (auto dir = config::path_from_env("TOVIK_MODELS_DIR")) return *dir;
  return layout::home_models_dir(config::tovik_home());
}

std::string hub_endpoint() {
  std::string endpoint(kPublicHub);
  if (auto value = util::env::get("HF_ENDPOINT"); value && !util::text::strip(*value).empty()) {
    endpoint = std::string(util::text::strip(*value));
  }
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

bool is_valid_model_id(std::string_view model_id) {
  const auto slash = model_id.find('/');
  if (slash == std::string_view::npos) return false;
  return is_valid_id_part(model_id.substr(0, slash)) && is_valid_id_part(model_id.substr(slash + 1));
}

fs::path model_folder(std::string_view model_id) {
  if (!is_valid_model_id(model_id)) {
    throw std::invalid_argument("Invalid model id " + util::text::py_repr(model_id) +
                                ": expected '<org>/<name>' of letters, digits, '-', '_' and '.'");
  }
  const auto slash = model_id.find('/');
  return models_dir() / std::string(model_id.substr(0, slash)) / std::string(model_id.substr(slash + 1));
}

ModelFiles locate_model_files(std::string_view model_id, const std::vector<ModelFile>& files, std::string_view what) {
  ModelFiles found{std::string(model_id), model_folder(model_id), {}};
  std::vector<const ModelFile*> missing;
  for (const auto& file : files) {
    if (auto path = first_present(found.folder, file)) {
      found.paths[file.role] = *path;
    } else {
      missing.push_back(&file);
    }
  }
  // A folder holding every required file is complete: optional files are
  // asked for only along with a required one, so a placed folder never
  // reaches the hub.
  const bool required_missing =
      std::any_of(missing.begin(), missing.end(), [](const ModelFile* f) { return f->required; });
  if (!required_missing) return found;

  const std::string hub = hub_endpoint();
  std::string failure;
  try {
    fs::create_directories(found.folder);
    const auto lock = util::fs::FileLock::on_folder(found.folder);
    remove_stale_parts(found.folder, missing);
    for (const ModelFile* file : missing) {
      // Another process may have fetched it while this one waited for the lock.
      if (auto path = first_present(found.folder, *file)) {
        found.paths[file->role] = *path;
        continue;
      }
      std::string tried;
      for (const auto& candidate : file->candidates) {
        if (!is_safe_relative(candidate)) continue;
        const FetchOutcome outcome = fetch_file(hub, model_id, candidate, found.folder / candidate);
        if (outcome.stored) {
          found.paths[file->role] = found.folder / candidate;
          break;
        }
        tried += (tried.empty() ? "" : ", ") + candidate + ": " + outcome.failure;
      }
      if (!found.has(file->role) && file->required) {
        failure = "the hub at " + hub + " did not provide it (" + tried + ")";
        break;
      }
    }
  } catch (const http::HttpError& e) {
    failure = "the hub at " + hub + " could not be reached (" + e.what() + ")";
  } catch (const std::exception& e) {
    failure = std::string("fetching from ") + hub + " failed (" + e.what() + ")";
  }

  for (const ModelFile* file : missing) {
    if (!file->required || found.has(file->role)) continue;
    throw ModelUnavailableError(std::string(what) + " " + util::text::py_repr(model_id) + " is not available: no " +
                                    util::text::join(file->candidates, " or ") + " in " + found.folder.string() +
                                    ", and " + failure + ". Place the model's files (" +
                                    "the ONNX model and tokenizer.json) in that folder, or set HF_ENDPOINT"
                                    " to a model hub this machine can reach.",
                                std::string(model_id), found.folder);
  }
  return found;
}

}  // namespace tovik::infer
