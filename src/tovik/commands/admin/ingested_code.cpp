#include "tovik/commands/admin/ingested_code.h"

#include "tovik/ingestion/code_pins.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/util/fs.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::admin {
namespace {

namespace stdfs = std::filesystem;
namespace manifest = ingestion::manifest;

// The manifest's record; nothing, with `why` set, when there is none or it cannot be read. Read
// only: an unreadable manifest is the next ingest's to report and keep aside.
std::optional<manifest::CodeManifest> recorded(const stdfs::path& path, IngestedCode& code) {
  try {
    const std::string text = util::state_file::read_bytes(path);
    code.ingested = true;
    return manifest::decode_code_manifest(text);
  } catch (const util::fs::FsError& e) {
    if (e.not_found()) {
      code.why = "no code ingest of this environment recorded the folder it read (no " + path.string() + ")";
    } else {
      code.ingested = true;
      code.why = "the code manifest " + path.string() + " cannot be read (" + e.what() + ")";
    }
  } catch (const manifest::ManifestError& e) {
    code.why = "the code manifest " + path.string() + " is not JSON (" + e.what() + ")";
  }
  return std::nullopt;
}

}  // namespace

IngestedCode ingested_code(const config::Settings& settings, const std::string& collection) {
  IngestedCode code;
  const stdfs::path path = settings.persist_dir / manifest::manifest_name(collection);
  const auto record = recorded(path, code);
  if (!record) return code;
  if (!record->source) {
    code.why = "the code manifest " + path.string() +
               " does not name the folder its files were read from (an earlier version wrote it); ingest the code "
               "once more (tovik-ingest code --path <folder>, or a sync of its binding) so that it does";
    return code;
  }
  const stdfs::path source(*record->source);
  std::error_code ec;
  // Resolved again: a link put in the folder's place since the ingest leads elsewhere.
  const stdfs::path folder = stdfs::weakly_canonical(source, ec);
  if (ec || !stdfs::is_directory(folder, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      code.unread = "cannot reach " + util::text::py_repr(source.native()) + ": " + ec.message();
    }
    code.why = "the folder the last code ingest read, " + source.string() + ", is gone";
    return code;
  }
  // Read only as the project's pinned code folder, unchanged and overlapping no other's.
  std::string why;
  const auto opened = ingestion::open_pinned_folder(settings, why, folder.string());
  if (!opened) {
    code.why = why;
    return code;
  }
  const stdfs::path* pinned = &opened->path;
  if (*pinned != folder) {
    code.why = "the last code ingest of this environment read " + folder.string() + ", not project " +
               util::text::py_repr(settings.project) + "'s pinned code folder " + pinned->string() +
               "; run its code ingest (tovik-ingest code --project " + settings.project + " --env " +
               settings.environment + " --path " + pinned->string() + ") first";
    return code;
  }
  code.folder = opened->through();
  code.held = opened->folder;
  for (auto it = record->files.begin(); it != record->files.end(); ++it) code.files.insert(it.key());
  return code;
}

}  // namespace tovik::admin
