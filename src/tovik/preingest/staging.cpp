#include "tovik/preingest/staging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include "tovik/config/paths.h"
#include "tovik/preingest/convert.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/state_file.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;

util::log::Logger& logger() { return util::log::get_logger("tovik"); }

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// What one file's conversion gave: a result, an unexpected failure's
// message, or the missing converter that ends the whole run.
struct Outcome {
  std::variant<std::monostate, ConvertResult, std::string, std::exception_ptr> value;
};

struct FileStamp {
  std::uintmax_t size = 0;
  stdfs::file_time_type mtime{};
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const stdfs::path& file) {
  std::error_code ec;
  FileStamp s;
  s.size = stdfs::file_size(file, ec);
  if (ec) return std::nullopt;
  s.mtime = stdfs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return s;
}

bool kept_as_json(const stdfs::path& file, bool keep_json) {
  return keep_json && util::text::ascii_lower(file_suffix(file)) == ".json";
}

Outcome convert_one(const stdfs::path& file, bool keep_json) {
  const auto before = stamp_of(file);
  try {
    ConvertResult result = kept_as_json(file, keep_json) ? detail::passthrough(file) : convert_file(file);
    if (before && stamp_of(file) != before) return {std::string("the file changed while it was converted")};
    return {std::move(result)};
  } catch (const ConverterMissingError&) {
    return {std::current_exception()};
  } catch (const std::exception& e) {
    return {std::string(e.what())};
  }
}

// Converts `files` on `jobs` threads; outcomes in the order of `files`. After
// a missing converter the remaining files are left unconverted.
std::vector<Outcome> convert_all(const std::vector<stdfs::path>& files, unsigned jobs, bool keep_json) {
  std::vector<Outcome> outcomes(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size() && !stop; i = next++) {
      outcomes[i] = convert_one(files[i], keep_json);
      if (std::holds_alternative<std::exception_ptr>(outcomes[i].value)) stop = true;
    }
  };
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(files.size(), 1)));
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return outcomes;
}

void write_text(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw util::fs::FsError("cannot write " + file.string(), file);
}

// Whether `inner` is `outer` or lies below it (both resolved).
bool within(const stdfs::path& outer, const stdfs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

stdfs::path resolved(const stdfs::path& p) { return stdfs::weakly_canonical(stdfs::absolute(p)); }

// Replaces `target` by the complete tree `built`; the old tree goes only once the new one is in place.
void swap_into_place(const stdfs::path& built, const stdfs::path& target) {
  std::error_code ec;
  stdfs::path trash = target;
  trash += ".old-" + std::to_string(::getpid());
  const bool had_old = stdfs::exists(stdfs::symlink_status(target, ec));
  if (had_old) stdfs::rename(target, trash);
  try {
    stdfs::rename(built, target);
  } catch (...) {
    if (had_old) stdfs::rename(trash, target, ec);
    throw;
  }
  if (had_old) stdfs::remove_all(trash, ec);
}

}  // namespace

namespace detail {

bool is_ext_less_allowed(const stdfs::path& path) {
  const std::string name = util::text::py_lower(path.filename().string());
  return contains(EXT_LESS_NAMES, name) || name.starts_with(ADR_PREFIX);
}

stdfs::path destination_of(const stdfs::path& relative) {
  const std::string name = relative.filename().string();
  const std::string suffix = file_suffix(relative);
  const std::string stem = suffix.empty() ? name : name.substr(0, name.size() - suffix.size());
  return relative.parent_path() / (stem + ".md");
}

bool walk_order_less(const stdfs::path& a, const stdfs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const stdfs::path& x, const stdfs::path& y) {
    return x.native() < y.native();  // UTF-8 byte order is code-point order
  });
}

}  // namespace detail

stdfs::path axis_staging_dir(const std::string& project, const std::string& axis) {
  return config::staging_axis_dir(project, axis);
}

stdfs::path default_staging_dir(const std::string& project, const std::string& axis,
                                const std::optional<stdfs::path>& source) {
  const stdfs::path dir = source ? source_staging_dir(project, axis, source_key(*source)) : axis_staging_dir(project, axis);
  stdfs::create_directories(dir);
  return dir;
}

stdfs::path staging_manifest_path(const std::string& project, const std::string& axis, const std::string& key) {
  return config::staging_root() / project / (key.empty() ? axis + ".manifest.json" : axis + "." + key + ".manifest.json");
}

StagingReport convert_directory(const stdfs::path& source_dir, const stdfs::path& staging_dir,
                                const ConvertOptions& options) {
  std::error_code ec;
  if (!stdfs::is_directory(source_dir, ec)) {
    throw SourceNotFoundError("source directory not found: " + source_dir.string());
  }
  const stdfs::path real_source = resolved(source_dir);
  const stdfs::path real_staging = resolved(staging_dir);
  if (within(real_source, real_staging)) {
    throw SourceNotFoundError("the staging folder " + staging_dir.string() + " lies inside the source folder " +
                              source_dir.string() + "; choose another --staging root");
  }
  if (within(real_staging, real_source)) {
    throw SourceNotFoundError("the source folder " + source_dir.string() + " lies inside its own staging folder " +
                              staging_dir.string());
  }

  // With clean, the run writes into a fresh folder that replaces the old tree only when complete.
  stdfs::path out_dir = staging_dir;
  if (options.clean) {
    out_dir = staging_dir;
    out_dir += ".building-" + std::to_string(::getpid());
    stdfs::remove_all(out_dir);
  }
  stdfs::create_directories(out_dir);

  StagingReport report{source_dir, staging_dir};
  try {
    std::vector<stdfs::path> entries;
    const auto files = util::fs::walk(source_dir, {.on_refused_link = [&](const stdfs::path& relative) {
                                                     entries.push_back(relative);
                                                   }});
    const std::size_t refused = entries.size();
    for (const auto& f : files) entries.push_back(f.relative);
    std::vector<bool> is_refused(entries.size(), false);
    for (std::size_t i = 0; i < refused; ++i) is_refused[i] = true;
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return detail::walk_order_less(entries[a], entries[b]); });

    // Decide each entry; collect the files to convert in walk order.
    struct Step {
      stdfs::path relative;
      bool convert;
    };
    std::vector<Step> steps;
    std::vector<stdfs::path> to_convert;
    for (const std::size_t i : order) {
      const stdfs::path& relative = entries[i];
      const stdfs::path full = source_dir / relative;
      bool excluded = is_refused[i];  // a link that leaves the source folder
      for (auto it = relative.begin(); !excluded && it != relative.end() && std::next(it) != relative.end(); ++it) {
        excluded = contains(EXCLUDE_DIRS, it->string());
      }
      if (!excluded) {
        const auto size = stdfs::file_size(full, ec);
        if (ec) {
          excluded = true;
        } else if (size > MAX_FILE_BYTES) {
          logger().debug("skip oversized file (%.1f MB): %s", static_cast<double>(size) / 1048576.0,
                         relative.filename().string());
          excluded = true;
        } else if (!is_supported(relative)) {
          excluded = true;
        } else if (file_suffix(relative).empty() && !detail::is_ext_less_allowed(relative)) {
          excluded = true;
        }
      }
      steps.push_back({relative, !excluded});
      if (!excluded) to_convert.push_back(full);
    }

    std::vector<Outcome> outcomes = convert_all(to_convert, options.jobs, options.keep_json);
    std::size_t next_outcome = 0;
    for (const Step& step : steps) {
      const stdfs::path full = source_dir / step.relative;
      if (!step.convert) {
        report.skipped.push_back(full);
        continue;
      }
      Outcome& outcome = outcomes[next_outcome++];
      if (auto* missing = std::get_if<std::exception_ptr>(&outcome.value)) std::rethrow_exception(*missing);
      if (auto* message = std::get_if<std::string>(&outcome.value)) {
        logger().warning("unexpected error converting %s: %s", full, *message);
        report.errors.emplace_back(full, *message);
        continue;
      }
      ConvertResult& result = std::get<ConvertResult>(outcome.value);
      const stdfs::path relative_dest =
          kept_as_json(step.relative, options.keep_json) ? step.relative : detail::destination_of(step.relative);
      if (result.ok && !result.md_text.empty()) {
        write_text(out_dir / relative_dest, result.md_text);
        logger().debug("converted %s → %s (confidence=%.2f)", step.relative.filename().string(),
                       relative_dest.filename().string(), result.confidence);
      }
      report.results.push_back({full, staging_dir / relative_dest, result.ok, result.confidence, result.warnings});
    }
    if (options.clean) swap_into_place(out_dir, staging_dir);
  } catch (...) {
    if (options.clean) stdfs::remove_all(out_dir, ec);
    throw;
  }
  return report;
}

std::string manifest_text(const nlohmann::json& files) { return state_text("files", files); }

nlohmann::json save_staging_manifest(const stdfs::path& manifest_path, const stdfs::path& staging_dir) {
  std::vector<stdfs::path> listed;
  std::error_code ec;
  if (stdfs::is_directory(staging_dir, ec)) {
    for (auto it = stdfs::recursive_directory_iterator(staging_dir); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().ends_with(".md")) listed.push_back(stdfs::relative(it->path(), staging_dir));
    }
  }
  std::sort(listed.begin(), listed.end(), detail::walk_order_less);
  nlohmann::json files = nlohmann::json::object();
  for (const auto& relative : listed) {
    files[relative.generic_string()] = util::hash::sha256_hex(util::fs::read_file(staging_dir / relative));
  }
  write_state(manifest_path, manifest_text(files));
  logger().debug("staging manifest written: %d file(s) at %s", files.size(), manifest_path);
  return files;
}

nlohmann::json load_staging_manifest(const stdfs::path& manifest_path) {
  return load_state_member(manifest_path, "files", "staging manifest unreadable at %s — treating as empty");
}

}  // namespace tovik::preingest
