/*
 * Reads one staged axis into documents the way a full run does, and builds the path filters for
 * that. staged_reading picks the functions of the axis; staged_documents checks the registered
 * sources and the folder, plans the tree to find ids that several files share, then loads the
 * files through a filter without the losers. The plan has to come first, because its duplicates
 * decide what the load leaves out. Both passes use copies of one text filter that share their
 * record of reported files, so a file turned away twice is warned about once.
 */
#include "tovik/ingestion/staged_documents.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "tovik/config/axes.h"
#include "tovik/config/paths.h"
#include "tovik/ingestion/bugs_loader.h"
#include "tovik/ingestion/devops_loader.h"
#include "tovik/ingestion/doc_ids.h"
#include "tovik/ingestion/specs_loader.h"
#include "tovik/preingest/source_index.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::ingestion {
namespace {

namespace stdfs = std::filesystem;

util::log::Logger& staged_documents_logger() { return util::log::get_logger("tovik"); }

// "a", "a and b", "a, b and c".
std::string joined_and(const std::vector<std::string>& names) {
  // Also keeps an empty list away from the end() - 1 and back() below.
  if (names.size() < 2) return util::text::join(names, "");
  const std::vector<std::string> head(names.begin(), names.end() - 1);
  return util::text::join(head, ", ") + " and " + names.back();
}

}  // namespace

// When `second` is given, `first` must hold a callable, since calling an empty std::function
// throws std::bad_function_call.
PathFilter both(PathFilter first, PathFilter second) {
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](const stdfs::path& p) { return first(p) && second(p); };
}

PathFilter StagedReading::plan_filter(PathFilter registered) const {
  // The specs glob matches every file name, so the plan needs this test to see the same files as
  // the walk; the other axes narrow by extension in their globs.
  return spec_files_only ? both(specs_loader::is_spec_file, std::move(registered)) : registered;
}

std::vector<core::Document> StagedReading::load(const stdfs::path& source, const PathFilter& filter,
                                                const SkipFn& skip, const WalkedStatuses* first) const {
  std::vector<core::Document> out;
  // Declared before `paths`, which is given its address, so that it is destroyed after it.
  WalkedStatuses walked;
  PathSequence paths = files(source, filter, &walked);
  while (const auto path = paths.next()) {
    const auto identity = identity_to_check(walked, first, relative_slash_path(*path, source));
    // Without `skip` the parse stands outside the try, so its error reaches the caller and the
    // documents gathered so far are dropped.
    if (!skip) {
      out.push_back(parse(*path, source, identity));
      continue;
    }
    // Covers the parse alone: an error raised by the walk in paths.next() ends the read even when
    // `skip` is given.
    try {
      out.push_back(parse(*path, source, identity));
    } catch (const std::exception& e) {
      skip(*path, e);
    }
  }
  return out;
}

// The readings are function-local statics, so the returned reference stays valid after the call
// and each is built once.
const StagedReading& staged_reading(std::string_view axis) {
  static const StagedReading specs{
      .doc_id = specs_doc_id,
      .glob = "**/*",
      .spec_files_only = true,
      .files = specs_loader::iter_spec_files,
      .parse = specs_loader::parse_spec,
  };
  static const StagedReading bugs{
      .doc_id = bugs_doc_id,
      .glob = "**/*.json",
      .spec_files_only = false,
      .files = bugs_loader::iter_bug_files,
      .parse = [](const stdfs::path& file, const stdfs::path&, const std::optional<util::fs::FileIdentity>& walked) {
        // A bug file is parsed without its source folder; the lambda drops that argument to fit
        // the common signature.
        return bugs_loader::parse_bug(file, walked);
      },
  };
  static const StagedReading devops{
      .doc_id = devops_doc_id,
      .glob = "**/*.md",
      .spec_files_only = false,
      .files = devops_loader::iter_devops_files,
      .parse = devops_loader::parse_devops,
  };
  // Matched by position, so the order of PROSE_AXES must stay specs, bugs, devops; a reordering
  // would compile and hand an axis the wrong reading.
  if (axis == config::PROSE_AXES[0].name) return specs;
  if (axis == config::PROSE_AXES[1].name) return bugs;
  if (axis == config::PROSE_AXES[2].name) return devops;
  throw std::invalid_argument("no staged axis " + util::text::py_repr(axis));
}

PathFilter text_files_only(const std::string& label) {
  // Shared because a std::function is copied along with its captures: a set held by value would
  // let each copy of the filter repeat the warning.
  auto reported = std::make_shared<std::set<stdfs::path>>();
  return [label, reported](const stdfs::path& path) {
    const auto reason = unfit_text_file(path);
    if (!reason) return true;
    // insert() reports true only for a path not seen before. Just the warning is remembered;
    // fitness is tested anew on each call.
    if (reported->insert(path).second) staged_documents_logger().warning("%s: skipping %s: %s", label, util::fs::shown_path(path), *reason);
    return false;
  };
}

void report_duplicates(const std::string& label, const std::vector<manifest::DuplicateId>& duplicates) {
  for (const auto& duplicate : duplicates) {
    // Relies on `files` holding at least one path, the first being the one kept. For a.md, b.md
    // and c.md the warning keeps a.md and says that b.md and c.md "are not stored".
    const std::vector<std::string> dropped(duplicate.files.begin() + 1, duplicate.files.end());
    staged_documents_logger().warning("%s: %s declare the same id %r — keeping %s (first in path order); %s %s not stored.", label,
                     joined_and(duplicate.files), duplicate.doc_id, duplicate.files.front(), joined_and(dropped),
                     dropped.size() == 1 ? "is" : "are");
  }
}

PathFilter without_duplicates(PathFilter filter, const stdfs::path& source,
                              const std::vector<manifest::DuplicateId>& duplicates) {
  std::set<stdfs::path> dropped;
  for (const auto& duplicate : duplicates) {
    // The plan names files relative to `source`, while the filter is asked about the walk's paths,
    // so `source` must be the folder that is walked or nothing would match.
    for (auto it = duplicate.files.begin() + 1; it != duplicate.files.end(); ++it) dropped.insert(source / *it);
  }
  if (dropped.empty()) return filter;
  return both(std::move(filter), [dropped = std::move(dropped)](const stdfs::path& path) { return !dropped.contains(path); });
}

std::optional<std::vector<core::Document>> staged_documents(const config::Settings& settings, std::string_view name,
                                                            UnlistedFolders* unlisted) {
  const StagedReading& reading = staged_reading(name);
  const std::string label(name);
  // Cleared before the early returns, so a caller never finds folders of a previous call in it.
  if (unlisted) unlisted->clear();
  // An index that cannot be read is no index naming no source: nothing else is read in its place.
  const std::set<std::string> keys = preingest::registered_keys(settings.project, label);
  const stdfs::path root = config::staging_axis_dir(settings.project, label);
  std::error_code ec;
  if (keys.empty()) return std::nullopt;
  if (!stdfs::is_directory(root, ec)) {
    // A folder that does not exist means nothing is staged. Another error, such as denied access,
    // must not pass for an axis without documents, so it is thrown.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      throw util::fs::FsError("cannot reach " + util::text::py_repr(root.native()) + ": " + ec.message(), root, ec);
    }
    return std::nullopt;
  }
  const PathFilter registered = preingest::staged_path_filter(root, keys);
  const PathFilter fit = text_files_only(label);
  // Read as a full run reads: of files that give one id, only the first in path order.
  const manifest::IncrementalPlan plan = manifest::plan_staging_ingest(
      root, {},
      {.doc_id_fn = reading.doc_id, .glob = reading.glob, .path_filter = reading.plan_filter(registered),
       .content_filter = fit, .entries_only = true});
  report_duplicates(label, plan.duplicates);
  if (unlisted) {
    // Only the registered subtrees are read: a folder elsewhere in the axis folder takes nothing away.
    for (const auto& folder : plan.unlisted_folders) {
      // The first path component is the source key: "acme/docs" gives "acme". For a bare "acme"
      // find() returns npos and substr() takes the whole name.
      if (keys.contains(folder.relative.substr(0, folder.relative.find('/')))) unlisted->push_back(folder);
    }
  }
  // No `skip` is passed, so one file that cannot be read or parsed ends the whole call with its
  // error.
  std::vector<core::Document> documents =
      reading.load(root, without_duplicates(both(registered, fit), root, plan.duplicates));
  // Done after the load, because the id tested is the one the parsed document carries.
  std::erase_if(documents, [](const core::Document& doc) { return !core::is_valid_doc_id(doc.id); });
  return documents;
}

}  // namespace tovik::ingestion
