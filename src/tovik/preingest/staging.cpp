#include "tovik/preingest/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <map>
#include <unordered_set>
#include <variant>

#include "tovik/layout/store_files.h"
#include "tovik/preingest/convert.h"
#include "tovik/preingest/converters/tool.h"
#include "tovik/preingest/memory_gate.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/state_file.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/parallel.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;

// Bumped whenever a converter's output for the same file changes, so that
// results of an older converter are never reused.
constexpr int kConverterRevision = 2;
// What a converter kind may hold in this process besides its child: parts of
// an archive, one part's tree, the Markdown it yields.
constexpr std::uint64_t kInProcessShare = 256u << 20;

util::log::Logger& staging_logger() { return util::log::get_logger("tovik"); }

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

bool kept_as_json(const stdfs::path& file, bool keep_json) {
  return keep_json && util::text::ascii_lower(file_suffix(file)) == ".json";
}

std::string fingerprint(const ConvertOptions& options) {
  const auto& l = options.limits;
  return std::to_string(kConverterRevision) + (options.keep_json ? " json" : " md") + " " +
         std::to_string(l.max_markdown_bytes) + " " + std::to_string(l.max_inflated_bytes) + " " +
         std::to_string(l.max_member_bytes) + " " + std::to_string(l.max_image_pixels);
}

// A result that converting the same bytes again would give again (a
// converter that failed may do better next time).
bool lasting(const EarlierResult& r) {
  return r.ok || (r.warnings.size() == 1 && (r.warnings[0] == "conversion produced empty output" ||
                                             r.warnings[0] == "binary file — skipping"));
}

// The last component of the generic relative path `key`, as a path: all that the checks of a
// file's kind read, and far cheaper to make than the whole path.
stdfs::path name_of(std::string_view key) {
  const auto slash = key.rfind('/');
  return stdfs::path(key.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

// `folder` / `relative` ("/" between components), made from its whole text: parsed once,
// where the path operator parses twice.
stdfs::path joined_path(const stdfs::path& folder, std::string_view relative) {
  std::string text;
  text.reserve(folder.native().size() + 1 + relative.size());
  text += folder.native();
  if (!text.empty() && !text.ends_with('/')) text += '/';
  text += relative;
  return stdfs::path(std::move(text));
}

std::string passed_over_reason(util::fs::PassedOver kind) {
  switch (kind) {
    case util::fs::PassedOver::Fifo: return "a FIFO, not a regular file";
    case util::fs::PassedOver::Socket: return "a socket, not a regular file";
    case util::fs::PassedOver::Device: return "a device, not a regular file";
    case util::fs::PassedOver::FolderLinkOutside: return "link to a folder outside the source folder";
    case util::fs::PassedOver::OtherMount: return "another file system mounted inside the source folder";
    case util::fs::PassedOver::FencedFolder: return "another project's pinned code folder";
  }
  return "not a regular file";
}

// The SHA-256 of the file's bytes; empty when it cannot be read.
std::string source_digest(const stdfs::path& file) {
  try {
    return util::hash::sha256_hex(util::fs::read_file(file));
  } catch (const std::exception&) {
    return "";
  }
}

// One file the walk admitted.
struct Job {
  std::string key;   // relative, "/" between components
  std::string dest;  // relative to the subtree, "/" between components
  FileStamp stamp;   // of the source, at the walk
  bool passthrough;  // read as text in this process, no converter
  const EarlierResult* earlier = nullptr;  // a result that may be reused
};

// What became of one job; the staged text is on disk, never held here.
struct Done {
  EarlierResult converted{};               // what this run's conversion gave
  const EarlierResult* earlier = nullptr;  // or the earlier result taken instead

  const EarlierResult& result() const { return earlier ? *earlier : converted; }
  bool reused() const { return earlier != nullptr; }
};
// A file that is there but cannot be read: no conversion, and what it staged before stays.
struct Unreadable {
  std::string reason;
};
using Outcome = std::variant<std::monostate, Done, std::string, std::exception_ptr, Unreadable>;

// A conversion that failed where converting the same bytes again may do better (a converter
// that failed or ran out of time, a file that changed meanwhile): the file is not gone, so what it
// staged before stays, as for a file that cannot be read.
bool failed_for_now(const Outcome& outcome) {
  if (std::holds_alternative<std::string>(outcome)) return true;
  const auto* done = std::get_if<Done>(&outcome);
  return done && !done->reused() && !done->converted.staged && !lasting(done->converted);
}

// A staged file that stays in the new tree because its source cannot be read or converted now.
struct Kept {
  std::string source;  // its source path; "" for a file below an unlisted folder that no record knows
  EarlierResult result;
};

// What becomes of the file `path` that is not the file the walk found (`stamp`): one that cannot
// be opened for reading now (a link that leads out of the source folder, a file swapped for a
// FIFO, a permission) is unreadable, and another file than the one listed changed meanwhile.
// Nothing when it is that file, or when it is gone (the conversion then says so). Opened without
// waiting: a FIFO never blocks it.
std::optional<Outcome> not_as_listed(const stdfs::path& path, const FileStamp& stamp) {
  const int fd = util::fs::open_to_read(path, O_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR: return std::nullopt;
      case EINVAL: return Unreadable{"not a regular file now"};
      case EXDEV:
      case ELOOP: return Unreadable{"it leads out of the source folder now"};
      default: return Unreadable{std::generic_category().message(errno)};
    }
  }
  struct ::stat info {};
  const bool same = ::fstat(fd, &info) == 0 && stamp_from(info) == stamp;
  ::close(fd);
  if (!same) return std::string("the file changed while it was converted");
  return std::nullopt;
}

std::string kept_note(std::size_t kept) {
  if (kept == 0) return "; nothing was staged from it before";
  return kept == 1 ? "; its earlier staged copy is kept" : "; its " + std::to_string(kept) + " earlier staged files are kept";
}

void write_text(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  util::fs::write_file(file, text);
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

// Replaces `target` by the complete tree `built`; the old tree goes only once the new one is in
// place, or with `leave_old` stays beside it as "<target>.old-<pid>" for remove_dead_leftovers.
void swap_into_place(const stdfs::path& built, const stdfs::path& target, bool leave_old) {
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
  if (had_old && !leave_old) util::fs::remove_tree(trash, ec);
}

unsigned job_count(const ConvertOptions& options, std::size_t files) {
  unsigned jobs = options.jobs ? options.jobs : util::process::usable_cores();
  return static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(files, 1)));
}

// One admitted file: its generic relative path and its name.
struct Admitted {
  const std::string& key;
  stdfs::path name;
};

// `key` (a generic relative path) with its last suffix replaced by ".md", as detail::destination_of.
std::string destination_key(const Admitted& file) {
  const std::string suffix = file_suffix(file.name);
  return file.key.substr(0, file.key.size() - suffix.size()) + ".md";
}

// The first excluded folder among the folders of the generic relative path `key`.
std::optional<std::string_view> excluding_folder(std::string_view key) {
  for (auto slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/')) {
    const std::string_view folder = key.substr(0, slash);
    if (contains(EXCLUDE_DIRS, folder)) return folder;
    key.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

// The staged names: a file keeps the name the layout gives it unless another
// file has it (a Markdown source owns its own name, else the first in walk
// order); then it keeps its suffix ("a.docx.md"). A name still taken refuses
// the file: nothing is overwritten.
std::vector<std::optional<std::string>> staged_names(const std::vector<Admitted>& files, bool keep_json) {
  std::vector<std::string> wanted(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    wanted[i] = kept_as_json(files[i].name, keep_json) ? files[i].key : destination_key(files[i]);
  }
  std::unordered_map<std::string_view, std::size_t> owner;
  owner.reserve(files.size());
  std::vector<std::optional<std::string>> names(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (wanted[i] == files[i].key && owner.emplace(wanted[i], i).second) names[i] = wanted[i];
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!names[i] && owner.emplace(wanted[i], i).second) names[i] = wanted[i];
  }
  std::vector<std::string> own_names;  // the keys of `owner` must stay where they are
  own_names.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (names[i]) continue;
    const std::size_t other = owner.at(wanted[i]);
    if (!file_suffix(files[i].name).empty()) {
      const std::string& own = own_names.emplace_back(files[i].key + ".md");
      if (owner.emplace(own, i).second) {
        names[i] = own;
        staging_logger().warning("%s and %s would both be staged as %s — staging %s as %s", files[other].key, files[i].key,
                         wanted[i], files[i].key, own);
        continue;
      }
    }
    staging_logger().warning("%s is not staged: its staged name %s is taken by %s", files[i].key, wanted[i],
                     files[other].key);
  }
  return names;
}

// What a skipped entry is, when it is there but cannot be read.
enum class Unread { No, File, Folder };

class DirectoryConversion {
 public:
  DirectoryConversion(const stdfs::path& source_dir, const stdfs::path& staging_dir, const ConvertOptions& options)
      : source_dir_(source_dir), staging_dir_(staging_dir), options_(options), report_{source_dir, staging_dir} {}

  StagingReport run() {
    std::error_code ec;
    if (!stdfs::is_directory(source_dir_, ec)) {
      throw SourceNotFoundError("source directory not found: " + source_dir_.string());
    }
    const stdfs::path real_source = util::fs::real_folder_path(source_dir_);
    const stdfs::path real_staging = util::fs::real_folder_path(staging_dir_);
    if (within(real_source, real_staging)) {
      throw SourceNotFoundError("the staging folder " + staging_dir_.string() + " lies inside the source folder " +
                                source_dir_.string() + "; choose another --staging root");
    }
    if (within(real_staging, real_source)) {
      throw SourceNotFoundError("the source folder " + source_dir_.string() + " lies inside its own staging folder " +
                                staging_dir_.string());
    }
    open_source(real_source);
    if (options_.clean) {
      stdfs::create_directories(staging_dir_.parent_path());
      remove_dead_leftovers(staging_dir_);
      converters::remove_dead_scratch();
    }
    const bool reuse = options_.clean && options_.reuse_record.has_value();
    // The record loads while the source folder is listed.
    if (reuse) {
      earlier_loading_ = std::async(std::launch::async, load_reuse_record, *options_.reuse_record, fingerprint(options_));
    }
    walk();
    // With clean, the run writes into a fresh folder that replaces the old tree only when complete.
    out_dir_ = staging_dir_;
    if (options_.clean) {
      out_dir_ += ".building-" + std::to_string(::getpid());
      stdfs::remove_all(out_dir_);
    }
    stdfs::create_directories(out_dir_);
    try {
      convert_all();
      keep_unread();
      if (options_.clean) finish_tree();
    } catch (...) {
      if (options_.clean) stdfs::remove_all(out_dir_, ec);
      throw;
    }
    if (options_.clean && options_.changes) note_changes(*options_.changes);
    report();
    if (reuse && !record_unchanged()) save_reuse_record(*options_.reuse_record, fingerprint(options_), next_record());
    return std::move(report_);
  }

 private:
  // The source folder, opened once and checked to be the one the caller checked: read beneath it
  // from now on, with the folders mounted inside it, which are the source's own.
  void open_source(const stdfs::path& real_source) {
    const std::string changed = "the source folder " + real_source.string() +
                                " changed while it was being opened; nothing was staged — run again once it stays put";
    try {
      held_.emplace(util::fs::OpenFolder::open_without_links(real_source));
    } catch (const util::fs::FsError&) {
      throw SourceNotFoundError(changed);
    }
    const auto opened = util::fs::folder_identity_of(held_->fd());
    if (options_.source_identity && !(opened && opened->same_folder(*options_.source_identity))) {
      throw SourceNotFoundError(changed);
    }
    if (options_.refuse_opened) options_.refuse_opened(held_->through());
    read_dir_ = held_->through_with_mounts();
  }

  // The folders below the source on which a folder of the source itself is mounted (a bind mount
  // of one of its folders into another), relative to it: their files lie in the source already.
  std::vector<std::string> mounted_again() const {
    std::vector<std::string> again;
    const stdfs::path real = util::fs::shown_path(read_dir_);
    const std::vector<util::fs::Mount> all = util::fs::mounts();
    for (const auto& mount : all) {
      if (mount.point == real || !util::fs::is_within(real, mount.point)) continue;
      for (const auto& name : util::fs::other_names(mount.point, all)) {
        if (util::fs::is_within(real, name) && !util::fs::is_within(mount.point, name)) {
          again.push_back(mount.point.lexically_relative(real).native());
          break;
        }
      }
    }
    return again;
  }

  void skip(const std::string& key, std::string reason, Unread unread = Unread::No) {
    steps_.push_back({key, std::nullopt, std::move(reason), unread});
  }

  // Lists and decides every entry below the source folder, in walk order.
  void walk() {
    struct Entry {
      std::string key;      // relative, generic: what is compared, sorted and looked up
      std::string refusal;  // why it is skipped; "" admits
      std::optional<struct ::stat> status{};
      bool unlisted = false;  // a folder that cannot be listed
    };
    std::vector<Entry> entries;
    auto refuse = [&](const stdfs::path& relative, std::string reason) {
      entries.push_back({relative.generic_string(), std::move(reason)});
    };
    // A folder of the source mounted inside it again is staged where it lies, not twice.
    const std::vector<std::string> again = mounted_again();
    auto files = util::fs::walk_files(
        read_dir_,
        {.skip_dir = [&](const stdfs::path& relative) {
           if (std::find(again.begin(), again.end(), relative.native()) == again.end()) return false;
           refuse(relative, "a folder of this source folder mounted here again (staged where it lies)");
           return true;
         },
         .on_refused_link = [&](const stdfs::path& relative) {
           refuse(relative, "link to a file outside the source folder");
         },
         .on_unreadable_dir = [&](const stdfs::path& relative, const std::error_code& error) {
           entries.push_back({relative.generic_string(), "folder cannot be read: " + error.message(), {}, true});
         },
         .on_passed_over = [&](const stdfs::path& relative, util::fs::PassedOver kind) {
           // Another project's folder found where a folder of the source was: what that one
           // staged is kept, as for a folder that cannot be listed.
           const bool unlisted = kind == util::fs::PassedOver::FencedFolder;
           entries.push_back({relative.generic_string(), passed_over_reason(kind), {}, unlisted});
         },
         .with_status = true,
         .fenced = options_.fenced});
    entries.reserve(entries.size() + files.size());
    for (auto& f : files) entries.push_back({std::move(f.relative), {}, f.status});
    files = {};
    // The listing comes in byte order, which is walk order unless a name holds a byte below "/":
    // most trees need no sorting.
    const auto walk_order = [](const Entry& a, const Entry& b) { return detail::generic_walk_order_less(a.key, b.key); };
    if (!std::is_sorted(entries.begin(), entries.end(), walk_order)) std::sort(entries.begin(), entries.end(), walk_order);

    std::vector<std::size_t> admitted;  // indexes into entries
    std::vector<FileStamp> stamps;
    steps_.reserve(entries.size());
    admitted.reserve(entries.size());
    stamps.reserve(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const auto& [key, refusal, status, unlisted] = entries[e];
      if (!refusal.empty()) {
        skip(key, refusal, unlisted && !excluding_folder(key + "/") ? Unread::Folder : Unread::No);
        continue;
      }
      if (const auto excluded_by = excluding_folder(key)) {
        skip(key, "in an excluded folder (" + std::string(*excluded_by) + ")");
        continue;
      }
      const auto stamp = status ? std::optional(stamp_from(*status)) : stamp_of(read_dir_, key);
      if (!stamp) {
        skip(key, "cannot be read: " + std::generic_category().message(errno), Unread::File);
        continue;
      }
      if (stamp->size > MAX_FILE_BYTES) {
        staging_logger().debug("skip oversized file (%.1f MB): %s", static_cast<double>(stamp->size) / 1048576.0,
                       name_of(key).string());
        skip(key, "larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB");
        continue;
      }
      const stdfs::path name = name_of(key);
      if (!is_supported(name)) {
        skip(key, "unsupported extension");
        continue;
      }
      if (file_suffix(name).empty() && !detail::is_ext_less_allowed(name)) {
        skip(key, "no suffix, and not a README-like name");
        continue;
      }
      steps_.push_back({key, admitted.size(), "", Unread::No});
      admitted.push_back(e);
      stamps.push_back(*stamp);
    }

    std::vector<Admitted> listed;
    listed.reserve(admitted.size());
    for (const std::size_t e : admitted) listed.push_back({entries[e].key, name_of(entries[e].key)});
    auto names = staged_names(listed, options_.keep_json);
    if (earlier_loading_.valid()) earlier_ = earlier_loading_.get();
    job_of_.assign(admitted.size(), std::nullopt);
    jobs_.reserve(admitted.size());
    for (std::size_t i = 0; i < admitted.size(); ++i) {
      std::string& key = entries[admitted[i]].key;
      if (!names[i]) {
        refused_.emplace(i, "not staged: its staged name " + detail::destination_of(key).generic_string() +
                                " is taken by another file of this folder");
        continue;
      }
      const stdfs::path& name = listed[i].name;
      const std::string ext = util::text::ascii_lower(file_suffix(name));
      const bool passthrough = ext.empty() || is_passthrough_ext(ext) || kept_as_json(name, options_.keep_json);
      Job job{std::move(key), std::move(*names[i]), stamps[i], passthrough};
      const auto earlier = earlier_.find(job.key);
      if (earlier != earlier_.end() && earlier->second.dest == job.dest && earlier->second.source == job.stamp &&
          !options_.convert_every_file) {
        job.earlier = &earlier->second;
      }
      job_of_[i] = jobs_.size();
      jobs_.push_back(std::move(job));
    }
  }

  // The staged files of files and folders that are there but cannot be read, and of files whose
  // conversion now fails, stay as they are: such a file is not gone, and nothing else would keep
  // its documents.
  void keep_unread() {
    // A name another file of this run is staged under is that file's now.
    std::unordered_set<std::string_view> claimed;
    for (const Job& job : jobs_) claimed.insert(job.dest);
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (!std::holds_alternative<Unreadable>(outcomes_[i]) && !failed_for_now(outcomes_[i]) && !lost_anew(i)) continue;
      if (auto kept = kept_file(jobs_[i].key, earlier_dest(jobs_[i], claimed))) {
        kept_by_job_.emplace(i, std::move(*kept));
      }
    }
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const Step& step = steps_[i];
      if (step.unread == Unread::File) {
        const std::string dest = default_dest(step.key);
        if (claimed.contains(dest)) continue;
        if (auto kept = kept_file(step.key, dest)) kept_by_step_[i].push_back(std::move(*kept));
      } else if (step.unread == Unread::Folder) {
        std::vector<Kept> kept = kept_below(step.key);
        if (!kept.empty()) kept_by_step_.emplace(i, std::move(kept));
      }
    }
  }

  // Whether job `i`, converted again though its bytes had a result (under convert_every_file, or
  // touched since), now gives no text where those same bytes gave a staged file: the converter
  // changed, not the file, so what it staged before stays, as for a conversion that fails, and its
  // record keeps the earlier stamp, so the next run converts it again.
  bool lost_anew(std::size_t i) const {
    const auto* done = std::get_if<Done>(&outcomes_[i]);
    if (!done || done->reused() || done->converted.staged) return false;
    const auto earlier = earlier_.find(jobs_[i].key);
    if (earlier == earlier_.end() || !earlier->second.staged) return false;
    if (earlier->second.source == jobs_[i].stamp) return true;
    return !earlier->second.source_sha256.empty() && earlier->second.source.size == jobs_[i].stamp.size &&
           source_digest(joined_path(read_dir_, jobs_[i].key)) == earlier->second.source_sha256;
  }

  // Where `job` was staged before: under the name it has now, or under another while no file of
  // this run is staged there (the file that took its name then is gone).
  const std::string& earlier_dest(const Job& job, const std::unordered_set<std::string_view>& claimed) const {
    const auto earlier = earlier_.find(job.key);
    if (earlier != earlier_.end() && !claimed.contains(earlier->second.dest)) return earlier->second.dest;
    return job.dest;
  }

  // The staged name of `key` when no other file claims it (staged_names).
  std::string default_dest(const std::string& key) const {
    const stdfs::path name = name_of(key);
    return kept_as_json(name, options_.keep_json) ? key : destination_key({key, name});
  }

  // The staged file of the source `key` at `dest`, as the record knows it and the tree still holds
  // it; without a usable record, whatever the tree holds there.
  std::optional<Kept> kept_file(const std::string& key, const std::string& dest) const {
    if (earlier_.empty()) {
      // Recorded under its source from now on: a later run, which has a record, keeps it too.
      auto untold = kept_untold(dest);
      if (untold) untold->source = key;
      return untold;
    }
    const auto earlier = earlier_.find(key);
    if (earlier == earlier_.end() || !earlier->second.staged || earlier->second.dest != dest) return std::nullopt;
    const auto now = stamp_of(staging_dir_, dest);
    if (!now || !now->same_content_as(earlier->second.output)) return std::nullopt;
    return Kept{key, earlier->second};
  }

  // The staged files below the folder `key`, as kept_file finds them.
  std::vector<Kept> kept_below(const std::string& key) const {
    const std::string prefix = key + "/";
    std::vector<Kept> kept;
    if (!earlier_.empty()) {
      for (const auto& [source, earlier] : earlier_) {
        if (!source.starts_with(prefix)) continue;
        if (auto file = kept_file(source, earlier.dest)) kept.push_back(std::move(*file));
      }
    } else {
      std::error_code ec;
      const stdfs::path folder = joined_path(staging_dir_, key);
      if (!stdfs::is_directory(stdfs::symlink_status(folder, ec))) return kept;
      try {
        for (const auto& file : util::fs::walk_files(folder)) {
          if (auto untold = kept_untold(prefix + file.relative)) kept.push_back(std::move(*untold));
        }
      } catch (const util::fs::FsError&) {
        // A staged folder that cannot be listed keeps nothing it could vouch for.
      }
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.result.dest < b.result.dest; });
    return kept;
  }

  // The file at `dest` of the tree, which no record describes: it stays as it is, and the next
  // run that can read its source converts that again.
  std::optional<Kept> kept_untold(const std::string& dest) const {
    const stdfs::path file = joined_path(staging_dir_, dest);
    const auto now = stamp_of(file);
    std::error_code ec;
    if (!now || !stdfs::is_regular_file(stdfs::symlink_status(file, ec))) return std::nullopt;
    try {
      return Kept{"", EarlierResult{.dest = dest, .source = {}, .ok = true, .confidence = 1.0, .warnings = {},
                                    .staged = true, .output = *now,
                                    .sha256 = util::hash::sha256_hex(util::fs::read_file(file))}};
    } catch (const util::fs::FsError&) {
      return std::nullopt;
    }
  }

  static std::vector<std::string> kept_dests(const std::vector<Kept>& kept) {
    std::vector<std::string> dests;
    for (const auto& one : kept) dests.push_back(one.result.dest);
    return dests;
  }

  // Every kept file, in no particular order.
  std::vector<const Kept*> all_kept() const {
    std::vector<const Kept*> all;
    for (const auto& [job, kept] : kept_by_job_) all.push_back(&kept);
    for (const auto& [step, kept] : kept_by_step_) {
      for (const auto& one : kept) all.push_back(&one);
    }
    return all;
  }

  std::uint64_t weight(const Job& job) const {
    if (job.passthrough) return 3 * job.stamp.size + (1u << 20);
    return options_.limits.child_memory_bytes + kInProcessShare;
  }

  // Whether the earlier result of `job` still stands: its staged file (if any) is the one it wrote.
  bool still_valid(const Job& job) const {
    if (!job.earlier) return false;
    if (!job.earlier->staged) return true;
    const auto now = stamp_of(staging_dir_, job.earlier->dest);
    return now && now->same_content_as(job.earlier->output);
  }

  Outcome convert_one(const Job& job) {
    const stdfs::path full = joined_path(read_dir_, job.key);
    if (auto outcome = not_as_listed(full, job.stamp)) return std::move(*outcome);
    try {
      ConvertResult result = job.passthrough && kept_as_json(full, options_.keep_json)
                                 ? detail::passthrough(full)
                                 : convert_file(full, options_.limits, options_.stop);
      if (options_.stop && options_.stop->load()) return std::monostate{};
      const auto after = stamp_of(full);
      if (!after || !(*after == job.stamp)) return std::string("the file changed while it was converted");
      Done done{EarlierResult{job.dest, job.stamp, result.ok, result.confidence, result.warnings}};
      if (result.ok && !result.md_text.empty()) {
        const stdfs::path dest = out_dir_ / job.dest;
        write_text(dest, result.md_text);
        done.converted.staged = true;
        done.converted.sha256 = util::hash::sha256_hex(result.md_text);
        done.converted.output = stamp_of(dest).value_or(FileStamp{});
        done.converted.source_sha256 = source_digest(full);
        staging_logger().debug("converted %s → %s (confidence=%.2f)", full.filename().string(),
                       stdfs::path(job.dest).filename().string(), result.confidence);
      }
      return done;
    } catch (const ConverterMissingError&) {
      return std::current_exception();
    } catch (const util::fs::FsError&) {
      return std::current_exception();  // the staging folder itself cannot be written: the run ends
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  void convert_all() {
    outcomes_.assign(jobs_.size(), std::monostate{});
    // One status call per staged file: on every core.
    util::parallel::for_each_slice(jobs_.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (still_valid(jobs_[i])) outcomes_[i] = Done{.earlier = jobs_[i].earlier};
      }
    });
    std::vector<std::size_t> pending;  // jobs that need converting
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (std::holds_alternative<std::monostate>(outcomes_[i])) pending.push_back(i);
    }
    MemoryGate gate(conversion_memory_capacity());
    std::atomic<bool> failed{false};
    auto stopped = [&] { return failed.load() || (options_.stop && options_.stop->load()); };
    util::parallel::for_each_index(pending.size(), job_count(options_, pending.size()), [&](std::size_t k) {
      if (stopped()) return;
      const Job& job = jobs_[pending[k]];
      MemoryTicket ticket(gate, weight(job));
      if (stopped()) return;
      outcomes_[pending[k]] = convert_one(job);
      if (std::holds_alternative<std::exception_ptr>(outcomes_[pending[k]])) failed = true;
    });
    for (const auto& outcome : outcomes_) {
      if (const auto* fatal = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*fatal);
    }
    if (options_.stop && options_.stop->load()) throw ConversionInterrupted("conversion interrupted");
    converted_any_output_ = std::any_of(pending.begin(), pending.end(), [&](std::size_t i) {
      const auto* done = std::get_if<Done>(&outcomes_[i]);
      return done && done->result().staged;
    });
  }

  // The reused files join the new tree, unless the old tree already is exactly
  // what this run would build: then it stays untouched.
  void finish_tree() {
    // The staged files the new tree takes from the old one: those reused and those kept.
    std::vector<std::string_view> carried;
    carried.reserve(outcomes_.size());
    for (const auto& outcome : outcomes_) {
      if (const auto* done = std::get_if<Done>(&outcome); done && done->reused() && done->result().staged) {
        carried.push_back(done->result().dest);
      }
    }
    for (const Kept* kept : all_kept()) carried.push_back(kept->result.dest);
    const std::unordered_set<std::string_view> expected(carried.begin(), carried.end());
    if (!converted_any_output_ && tree_holds_exactly(expected)) {
      std::error_code ec;
      stdfs::remove_all(out_dir_, ec);
      return;
    }
    // The carried files by folder ("" the subtree itself), each folder made and opened once.
    std::unordered_map<std::string_view, std::vector<std::string_view>> names_by_folder;
    for (const std::string_view dest : carried) {
      const auto slash = dest.rfind('/');
      if (slash == std::string_view::npos) {
        names_by_folder[""].push_back(dest);
      } else {
        names_by_folder[dest.substr(0, slash)].push_back(dest.substr(slash + 1));
      }
    }
    std::vector<std::pair<std::string_view, const std::vector<std::string_view>*>> folders;
    folders.reserve(names_by_folder.size());
    for (const auto& [folder, names] : names_by_folder) {
      stdfs::create_directories(out_dir_ / folder);
      folders.emplace_back(folder, &names);
    }
    util::parallel::for_each_index(folders.size(), job_count(options_, folders.size()),
                                   [&](std::size_t i) { link_folder(folders[i].first, *folders[i].second); });
    swap_into_place(out_dir_, staging_dir_, options_.leave_replaced_tree);
  }

  // Links `names` of the old tree's `folder` into the new tree. The same files, not copies: their
  // stamps stay, and the old tree goes untouched with the swap.
  void link_folder(std::string_view folder, const std::vector<std::string_view>& names) const {
    const stdfs::path from = staging_dir_ / folder, to = out_dir_ / folder;
    const auto fail = [&](const char* what, const stdfs::path& path) {
      throw stdfs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    const int from_fd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from_fd < 0) fail("cannot open folder", from);
    const int to_fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (to_fd < 0) {
      const int error = errno;
      ::close(from_fd);
      errno = error;
      fail("cannot open folder", to);
    }
    std::string name;
    for (const std::string_view n : names) {
      name = n;
      if (::linkat(from_fd, name.c_str(), to_fd, name.c_str(), 0) != 0) {
        const int error = errno;
        ::close(from_fd);
        ::close(to_fd);
        errno = error;
        fail("cannot link", from / name);
      }
    }
    ::close(from_fd);
    ::close(to_fd);
  }

  bool tree_holds_exactly(const std::unordered_set<std::string_view>& expected) const {
    const int fd = ::open(staging_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string relative;
    std::size_t found = 0;
    return holds_only(fd, relative, expected, found) && found == expected.size();
  }

  // Whether every file below the folder `fd` (taken over and closed) is in `expected`, counted in
  // `found`. Anything but a folder or a regular file, or a folder that cannot be read, answers
  // no: the tree is then built again, which is always right.
  static bool holds_only(int fd, std::string& relative, const std::unordered_set<std::string_view>& expected,
                         std::size_t& found) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    const std::size_t length = relative.size();
    bool holds = true;
    while (holds) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        holds = errno == 0;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const util::fs::EntryKind kind = util::fs::entry_kind(::dirfd(dir), entry->d_name, entry->d_type);
      relative.resize(length);
      if (length) relative += '/';
      relative += name;
      if (kind == util::fs::EntryKind::File) {
        holds = expected.count(relative) > 0;
        ++found;
      } else if (kind == util::fs::EntryKind::Directory) {
        const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        holds = sub >= 0 && holds_only(sub, relative, expected, found);
      } else {
        holds = false;
      }
    }
    relative.resize(length);
    ::closedir(dir);
    return holds;
  }

  void report() {
    std::vector<const EarlierResult*> converted;  // in step order, for report_.results
    std::vector<const Step*> converted_steps;
    converted.reserve(jobs_.size());
    converted_steps.reserve(jobs_.size());
    for (std::size_t s = 0; s < steps_.size(); ++s) {
      const Step& step = steps_[s];
      if (!step.admitted) {
        const auto kept = kept_by_step_.find(s);
        const std::size_t count = kept == kept_by_step_.end() ? 0 : kept->second.size();
        // A folder that cannot be listed matters where it held staged files.
        if (step.unread == Unread::File || (step.unread == Unread::Folder && count > 0)) {
          const stdfs::path full = joined_path(source_dir_, step.key);
          report_.errors.emplace_back(full, step.reason + kept_note(count));
          report_.unread.push_back({full, step.unread == Unread::Folder, step.reason,
                                    count == 0 ? std::vector<std::string>() : kept_dests(kept->second)});
        } else {
          report_.skipped.push_back({joined_path(source_dir_, step.key), step.reason});
        }
        continue;
      }
      if (const auto refused = refused_.find(*step.admitted); refused != refused_.end()) {
        report_.errors.emplace_back(joined_path(source_dir_, step.key), refused->second);
        continue;
      }
      const std::size_t job = *job_of_[*step.admitted];
      const Outcome& outcome = outcomes_[job];
      if (const auto* unreadable = std::get_if<Unreadable>(&outcome)) {
        const stdfs::path full = joined_path(source_dir_, step.key);
        const std::size_t count = kept_by_job_.count(job);
        report_.errors.emplace_back(full, "read error: " + unreadable->reason + kept_note(count));
        const auto kept = kept_by_job_.find(job);
        report_.unread.push_back({full, false, "read error: " + unreadable->reason,
                                  kept == kept_by_job_.end() ? std::vector<std::string>()
                                                             : std::vector<std::string>{kept->second.result.dest}});
        continue;
      }
      if (const auto* message = std::get_if<std::string>(&outcome)) {
        const stdfs::path full = joined_path(source_dir_, step.key);
        staging_logger().warning("unexpected error converting %s: %s", full, *message);
        report_failed_with_kept(full, job, *message);
        continue;
      }
      if (kept_by_job_.contains(job)) {
        const auto& warnings = std::get<Done>(outcome).converted.warnings;
        report_failed_with_kept(joined_path(source_dir_, step.key), job, util::text::join(warnings, ", "));
        continue;
      }
      converted.push_back(&std::get<Done>(outcome).result());
      converted_steps.push_back(&step);
    }
    report_.results.resize(converted.size());
    util::parallel::for_each_slice(converted.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const EarlierResult& r = *converted[i];
        report_.results[i] = {joined_path(source_dir_, converted_steps[i]->key), joined_path(staging_dir_, r.dest),
                              r.ok, r.confidence, r.warnings};
      }
    });
    if (const auto digests = options_.digests) {
      digests->reserve(digests->size() + converted.size());
      for (const EarlierResult* r : converted) {
        if (r->staged) (*digests)[r->dest] = {r->output, r->sha256};
      }
      for (const Kept* kept : all_kept()) (*digests)[kept->result.dest] = {kept->result.output, kept->result.sha256};
    }
  }

  // A file whose conversion failed for `reason`: an error, and where its earlier staged copy is
  // kept, no result (its staged text is not this run's) but an entry of what was not converted.
  void report_failed_with_kept(const stdfs::path& full, std::size_t job, const std::string& reason) {
    const auto kept = kept_by_job_.find(job);
    if (kept == kept_by_job_.end()) {
      report_.errors.emplace_back(full, reason);
      return;
    }
    report_.errors.emplace_back(full, reason + kept_note(1));
    report_.unread.push_back({full, false, reason, {kept->second.result.dest}, true});
  }

  // The files this run wrote, and those of the earlier tree that the new one lacks. The earlier
  // tree is the one the record describes: a run leaves its tree as its record says, and a file
  // changed since is converted again, so it is among those written.
  void note_changes(StagedChanges& changes) const {
    changes = {};
    changes.known = !earlier_.empty();
    std::unordered_set<std::string_view> staged;
    for (const auto& outcome : outcomes_) {
      const auto* done = std::get_if<Done>(&outcome);
      if (!done || !done->result().staged) continue;
      staged.insert(done->result().dest);
      if (!done->reused()) changes.written.push_back(done->result().dest);
    }
    for (const Kept* kept : all_kept()) staged.insert(kept->result.dest);
    if (!changes.known) return;
    for (const auto& [source, earlier] : earlier_) {
      if (earlier.staged && !staged.contains(earlier.dest)) changes.removed.push_back(earlier.dest);
    }
    std::sort(changes.removed.begin(), changes.removed.end());
  }

  // Whether next_record() would equal the record read at the start, found without building it.
  bool record_unchanged() const {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      const auto* done = std::get_if<Done>(&outcomes_[i]);
      if (!done || !lasting(done->result()) || kept_by_job_.contains(i)) continue;
      const auto earlier = earlier_.find(jobs_[i].key);
      if (earlier == earlier_.end() || !(earlier->second == done->result())) return false;
      ++kept;
    }
    // Files kept for sources that cannot be read stay recorded as they were.
    for (const Kept* unread : all_kept()) {
      if (unread->source.empty()) return false;
      ++kept;
    }
    return kept == earlier_.size();
  }

  // The results to keep for the next run, by source path; held here, not copied.
  std::vector<std::pair<std::string_view, const EarlierResult*>> next_record() const {
    std::vector<std::pair<std::string_view, const EarlierResult*>> record;
    record.reserve(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      const auto* done = std::get_if<Done>(&outcomes_[i]);
      // A file whose earlier result was kept is recorded with it, below.
      if (!done || !lasting(done->result()) || kept_by_job_.contains(i)) continue;
      record.emplace_back(jobs_[i].key, &done->result());
    }
    // Their source stamps stay those of the run that converted them, so each run tries them again.
    for (const Kept* unread : all_kept()) {
      if (!unread->source.empty()) record.emplace_back(unread->source, &unread->result);
    }
    return record;
  }

  struct Step {
    std::string key;  // the file's generic relative path
    std::optional<std::size_t> admitted;  // index among admitted files; nullopt: skipped
    std::string reason;
    Unread unread;  // a skipped file or folder that is there but cannot be read
  };

  stdfs::path source_dir_;  // as named: what the report shows
  std::optional<util::fs::OpenFolder> held_;
  stdfs::path read_dir_;  // the held source folder: what is read
  stdfs::path staging_dir_;
  const ConvertOptions& options_;
  StagingReport report_;
  std::future<ReuseRecord> earlier_loading_;
  ReuseRecord earlier_;
  std::vector<Step> steps_;
  std::vector<Job> jobs_;
  std::vector<std::optional<std::size_t>> job_of_;  // admitted index -> job
  std::map<std::size_t, std::string> refused_;      // admitted index -> why it is not staged
  std::vector<Outcome> outcomes_;
  // What files and folders that cannot be read staged before, kept: by job, and by skipped step.
  std::map<std::size_t, Kept> kept_by_job_;
  std::map<std::size_t, std::vector<Kept>> kept_by_step_;
  stdfs::path out_dir_;
  bool converted_any_output_ = false;
};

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

bool generic_walk_order_less(std::string_view a, std::string_view b) {
  // Component by component is byte order with "/" below every byte a name may hold.
  const auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned char>(c) + 1u; };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
  }
  return a.size() < b.size();
}

bool walk_order_less(const stdfs::path& a, const stdfs::path& b) {
  // A relative path as the walks give it is already its generic form.
  return generic_walk_order_less(a.native(), b.native());
}

}  // namespace detail

stdfs::path axis_staging_dir(const std::string& project, const std::string& axis, const stdfs::path& root) {
  return layout::staging_axis_dir(root, project, axis);
}

stdfs::path default_staging_dir(const std::string& project, const std::string& axis,
                                const std::optional<stdfs::path>& source, const stdfs::path& root) {
  const stdfs::path dir =
      source ? source_staging_dir(project, axis, source_key(*source), root) : axis_staging_dir(project, axis, root);
  stdfs::create_directories(dir);
  return dir;
}

stdfs::path staging_manifest_path(const std::string& project, const std::string& axis, const std::string& key,
                                  const stdfs::path& root) {
  return layout::staging_manifest(root, project, axis, key);
}

stdfs::path reuse_record_path(const std::string& project, const std::string& axis, const std::string& key,
                              const stdfs::path& root) {
  return layout::conversions_record(root, project, axis, key);
}

StagingReport convert_directory(const stdfs::path& source_dir, const stdfs::path& staging_dir,
                                const ConvertOptions& options) {
  return DirectoryConversion(source_dir, staging_dir, options).run();
}

std::string manifest_text(const nlohmann::json& files) { return state_text("files", files); }

namespace {

// An unchanged manifest is not written again: a re-run that changed nothing costs no sync.
void write_manifest(const stdfs::path& manifest_path, const nlohmann::json& files) {
  if (write_state_if_changed(manifest_path, manifest_text(files))) {
    staging_logger().debug("staging manifest written: %d file(s) at %s", files.size(), manifest_path);
  }
}

}  // namespace

void remove_dead_leftovers(const stdfs::path& tree) {
  const std::string name = tree.filename().string();
  std::error_code ec;
  for (stdfs::directory_iterator it(tree.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(name + ".")) continue;
    const auto pid = conversion_leftover_pid(entry);
    if (!pid || entry.find('.', name.size() + 1) != std::string::npos || *pid == ::getpid() || !util::process::has_ended(*pid)) {
      continue;
    }
    std::error_code remove_ec;
    remove_conversion_leftover(it->path(), remove_ec);
  }
}

void remove_conversion_leftover(const stdfs::path& leftover, std::error_code& ec) {
  util::fs::remove_tree(leftover, ec);
  if (ec) return;
  // A replaced tree left behind is how a run ends that leaves it to its caller; anything else
  // is what a run left that did not finish.
  if (leftover.filename().string().find(".old-") != std::string::npos) {
    staging_logger().debug("removed %s, the tree a conversion replaced", leftover);
  } else {
    staging_logger().info("removed %s, left by a conversion that did not finish", leftover);
  }
}

nlohmann::json save_staging_manifest(const stdfs::path& manifest_path, const stdfs::path& staging_dir,
                                     const KnownDigests* known) {
  std::vector<stdfs::path> listed;
  std::error_code ec;
  if (stdfs::is_directory(staging_dir, ec)) {
    for (auto it = stdfs::recursive_directory_iterator(staging_dir); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().ends_with(".md")) listed.push_back(it->path().lexically_relative(staging_dir));
    }
  }
  std::sort(listed.begin(), listed.end(), detail::walk_order_less);
  nlohmann::json files = nlohmann::json::object();
  for (const auto& relative : listed) {
    const std::string key = relative.generic_string();
    if (known) {
      const auto it = known->find(key);
      const auto now = it == known->end() ? std::nullopt : stamp_of(staging_dir / relative);
      if (now && now->same_content_as(it->second.stamp)) {
        files[key] = it->second.sha256;
        continue;
      }
    }
    files[key] = util::hash::sha256_hex(util::fs::read_file(staging_dir / relative));
  }
  write_manifest(manifest_path, files);
  return files;
}

void save_staging_manifest(const stdfs::path& manifest_path, const KnownDigests& staged) {
  std::vector<const KnownDigests::value_type*> listed;
  listed.reserve(staged.size());
  for (const auto& entry : staged) {
    if (entry.first.ends_with(".md")) listed.push_back(&entry);
  }
  // The manifest text written directly: a tree of a hundred thousand files would otherwise be
  // copied into a JSON object only to be written out again.
  std::sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text = "{\n  \"files\": {";
  text.reserve(listed.size() * 128 + 64);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    text += i ? ",\n    " : "\n    ";
    util::json::append_string(text, listed[i]->first);
    text += ": ";
    util::json::append_string(text, listed[i]->second.sha256);
  }
  text += listed.empty() ? "}" : "\n  }";
  text += ",\n  \"version\": 1\n}";
  if (write_state_if_changed(manifest_path, text)) {
    staging_logger().debug("staging manifest written: %d file(s) at %s", listed.size(), manifest_path);
  }
}

nlohmann::json load_staging_manifest(const stdfs::path& manifest_path) {
  return load_state_member(manifest_path, "files", "staging manifest unreadable at %s — treating as empty");
}

}  // namespace tovik::preingest
