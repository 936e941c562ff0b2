#include "tovik/ingestion/code_pins.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "tovik/config/axes.h"
#include "tovik/factory/collections.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/layout/store_files.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/sync.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"
#include "tovik/util/time.h"

namespace tovik::ingestion {
namespace {

namespace stdfs = std::filesystem;
using util::fs::FolderIdentity;
using util::text::py_repr;

// One pin as the store holds it: an environment's in its project's registry record, or in the
// project's code binding while the registry holds none for it. An empty `env` stands for every
// environment of the project without a pin of its own (a pin recorded while one pin served them
// all).
struct HeldPin {
  std::string project;
  std::string env;
  config::CodePin pin;
  bool in_binding = false;
  // No pin: the folder the environment's code documents were read from before pins existed (its
  // manifest's), by path alone, kept from other projects until the project confirms a folder.
  bool reserved = false;
};

constexpr const char* kBindingPin = "pin";

// A code binding's pin, with the environment it was made for (none in a binding of an earlier
// version: every environment's).
std::optional<HeldPin> binding_pin(const sources::SourceBinding& binding) {
  if (binding.kind != "code" || !binding.config.is_object()) return std::nullopt;
  const auto pin = binding.config.find(kBindingPin);
  if (pin == binding.config.end() || !pin->is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    const auto found = pin->find(key);
    return found != pin->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (text("folder").empty()) return std::nullopt;
  return HeldPin{binding.project, text("env"),
                 config::CodePin{text("folder"), text("identity"), text("host"), text("pinned")}, true};
}

nlohmann::json pin_json(const config::CodePin& pin, const std::string& env) {
  return {{"env", env}, {"folder", pin.folder}, {"host", pin.host}, {"identity", pin.identity}, {"pinned", pin.pinned}};
}

std::vector<HeldPin> held_pins(const config::Settings& settings) {
  std::vector<HeldPin> found;
  std::map<std::string, config::ProjectRecord> records;
  for (auto& record : config::open_registry(settings.persist_dir).projects()) {
    for (const auto& [env, pin] : record.code_pins) found.push_back({record.slug, env, pin});
    if (record.code_pin) found.push_back({record.slug, "", *record.code_pin});
    records.emplace(record.slug, std::move(record));
  }
  for (const auto& binding : sources::load_bindings(settings.persist_dir)) {
    auto held = binding_pin(binding);
    if (!held) continue;
    // A binding's pin gives way to the registry's pin of the same environment (of any, for one
    // that names none).
    const auto record = records.find(binding.project);
    if (record != records.end() &&
        (held->env.empty() ? record->second.has_code_pin() : record->second.code_pin_of(held->env).has_value())) {
      continue;
    }
    found.push_back(std::move(*held));
  }
  // What the environments without a pin hold from before pins: their manifest's folder.
  for (const auto& [slug, record] : records) {
    for (const auto& env : record.environments) {
      const bool pinned = std::any_of(found.begin(), found.end(), [&](const HeldPin& held) {
        return held.project == slug && (held.env.empty() || held.env == env);
      });
      if (pinned) continue;
      const stdfs::path manifest_path =
          settings.persist_dir /
          manifest::manifest_name(config::axis_collection(settings, config::axis_named("code"), record.id, env));
      const auto folder = manifest::load_manifest_source(manifest_path);
      if (!folder || folder->empty() || manifest::load_manifest(manifest_path).empty()) continue;
      found.push_back({slug, env, config::CodePin{*folder, "", "", ""}, false, true});
    }
  }
  return found;
}

// The pin in force for (project, env): the registry's of the environment, else the registry's of
// every environment, else the binding's of the environment, else the binding's of every one.
const HeldPin* pin_of(const std::vector<HeldPin>& pins, const std::string& project, const std::string& env) {
  const HeldPin* best = nullptr;
  int best_rank = 4;
  for (const auto& held : pins) {
    if (held.project != project || held.reserved || (!held.env.empty() && held.env != env)) continue;
    const int rank = (held.in_binding ? 2 : 0) + (held.env.empty() ? 1 : 0);
    if (rank < best_rank) {
      best = &held;
      best_rank = rank;
    }
  }
  return best;
}

// The folder a step names: as named (absolute and normal), as it resolves, and its identity.
struct Named {
  stdfs::path given;
  stdfs::path real;
  std::optional<FolderIdentity> identity;
};

Named named_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path given = stdfs::absolute(folder, ec).lexically_normal();
  if (!given.has_filename() && given.has_relative_path()) given = given.parent_path();
  const stdfs::path real = util::fs::real_folder_path(folder);
  // ".." after a link leads up from where the link leads, which only the resolved path tells.
  const stdfs::path as_named(folder);
  if (std::any_of(as_named.begin(), as_named.end(), [](const stdfs::path& part) { return part == ".."; })) given = real;
  return {std::move(given), real, util::fs::folder_identity(real)};
}

// The identity a pin recorded, while its file system is here; none when it recorded none, or for
// one of a file system not mounted here (restored from another machine, or of the older form
// made on another host or device): its path alone stands for the folder then.
std::optional<FolderIdentity> pinned_identity(const config::CodePin& pin) {
  auto identity = FolderIdentity::parse(pin.identity);
  if (!identity) return std::nullopt;
  if (identity->older_form() && pin.host != util::fs::host_name()) return std::nullopt;
  // Most often the folder at its path is on that file system, which spares asking every mount.
  const auto at_path = util::fs::folder_identity(pin.folder);
  if (at_path && (identity->older_form() ? at_path->device == identity->device
                                         : at_path->file_system == identity->file_system)) {
    return identity;
  }
  if (!util::fs::file_system_here(*identity)) return std::nullopt;
  return identity;
}

// A pin that recorded an identity whose file system is not here: it counts by its path alone.
bool pinned_elsewhere(const config::CodePin& pin) {
  return FolderIdentity::parse(pin.identity).has_value() && !pinned_identity(pin);
}

// A pin that recorded an identity no longer readable: it cannot tell its folder from
// another made at the same path, so the folder is taken only when named again on purpose.
std::optional<std::string> damaged(const config::CodePin& pin) {
  if (pin.identity.empty() || FolderIdentity::parse(pin.identity)) return std::nullopt;
  return "the record of its pinned code folder " + pin.folder + " is damaged (the folder's identity " +
         py_repr(pin.identity) + " cannot be read)";
}

// The identities of the pins of projects other than `project` whose file systems are here, with
// the pin each stands for.
std::vector<std::pair<FolderIdentity, const HeldPin*>> others_identities(const std::vector<HeldPin>& pins,
                                                                        const std::string& project) {
  std::vector<std::pair<FolderIdentity, const HeldPin*>> out;
  for (const auto& held : pins) {
    if (held.project == project) continue;
    if (const auto identity = pinned_identity(held.pin)) out.emplace_back(*identity, &held);
  }
  return out;
}

// What a named folder shows of itself to the overlap checks, read once for all pins: the names it
// has (its own, and the source of a bind mount it lies in), what is mounted inside it by the names
// those folders have elsewhere, the folders above it by identity, and where the pinned folders of
// other projects lie below it.
struct Seen {
  std::vector<util::fs::Mount> mounts;
  std::optional<FolderIdentity> own;  // the reader's own pinned identity, while its file system is here
  bool own_as_pinned = false;         // the folder is the reader's own pinned folder, as pinned
  std::vector<stdfs::path> names;
  std::vector<std::pair<stdfs::path, stdfs::path>> mounted;  // mount point inside, its name elsewhere
  std::vector<std::pair<stdfs::path, FolderIdentity>> above;
  std::map<const HeldPin*, stdfs::path> below;  // another's pin -> where its folder lies below
};

Seen see(const Named& named, const std::vector<HeldPin>& pins, const std::string& project, const std::string& env) {
  Seen seen;
  seen.mounts = util::fs::mounts();
  if (const HeldPin* own = pin_of(pins, project, env)) {
    seen.own = pinned_identity(own->pin);
    seen.own_as_pinned = seen.own && named.real == stdfs::path(own->pin.folder) && named.identity &&
                         named.identity->same_folder(*seen.own);
  }
  seen.names.push_back(named.real);
  for (auto& name : util::fs::other_names(named.real, seen.mounts)) seen.names.push_back(std::move(name));
  for (const auto& mount : seen.mounts) {
    if (mount.point == named.real || !util::fs::is_within(named.real, mount.point)) continue;
    for (auto& name : util::fs::other_names(mount.point, seen.mounts)) seen.mounted.emplace_back(mount.point, name);
  }
  for (stdfs::path up = named.real; up.has_relative_path();) {
    up = up.parent_path();
    if (auto identity = util::fs::folder_identity(up)) seen.above.emplace_back(up, *identity);
  }
  std::vector<FolderIdentity> wanted;
  std::vector<const HeldPin*> wanted_of;
  for (auto& [identity, held] : others_identities(pins, project)) {
    wanted.push_back(std::move(identity));
    wanted_of.push_back(held);
  }
  for (auto& [index, where] : util::fs::folders_below(named.real, wanted)) seen.below.emplace(wanted_of[index], std::move(where));
  return seen;
}

// How `named` stands to `held`, another project's pin: "it holds the pinned code folder of project
// 'pb' (/x)"; none when apart.
std::optional<std::string> overlap_with(const HeldPin& held, const Named& named, const Seen& seen) {
  const stdfs::path pinned(held.pin.folder);
  const std::string whose =
      (held.reserved ? "the folder project " + py_repr(held.project) +
                           " holds code documents from, ingested before code folders were pinned ("
                     : "the pinned code folder of project " + py_repr(held.project) + " (") +
      pinned.string();
  // Its pinned path holds the reader's own folder now (two projects that swapped their folders'
  // names): by its path it is no longer that project's folder.
  const auto at_pinned_path = seen.own ? util::fs::folder_identity(pinned) : std::nullopt;
  if (!(at_pinned_path && at_pinned_path->same_folder(*seen.own))) {
    for (const auto& name : seen.names) {
      const std::string through = name == named.real ? ")" : ", reached here through a mount)";
      if (name == pinned) return "it is " + whose + through;
      if (util::fs::is_within(pinned, name)) return "it lies in " + whose + through;
      if (util::fs::is_within(name, pinned)) return "it holds " + whose + through;
    }
    for (const auto& [point, name] : seen.mounted) {
      if (util::fs::is_within(pinned, name) || util::fs::is_within(name, pinned)) {
        return "it holds " + whose + ", mounted at " + point.string() + ")";
      }
    }
    // A folder mounted inside the other's pinned folder, by the name it has elsewhere; the
    // reader's own folder, as pinned, is never kept from it so: that overlap is the other's to
    // mend. A mount at the pinned path itself makes it another folder, which its identity tells.
    for (const auto& mount : seen.mounts) {
      if (seen.own_as_pinned || mount.point == pinned || !util::fs::is_within(pinned, mount.point)) continue;
      for (const auto& name : util::fs::other_names(mount.point, seen.mounts)) {
        if (util::fs::is_within(name, named.real)) {
          return "it lies in " + whose + ", mounted there at " + mount.point.string() + ")";
        }
        if (util::fs::is_within(named.real, name)) {
          return "a folder in it is mounted in " + whose + ", at " + mount.point.string() + ")";
        }
      }
    }
  }
  const auto identity = pinned_identity(held.pin);
  if (!identity) return std::nullopt;
  if (named.identity && named.identity->same_folder(*identity)) return "it is " + whose + ", by another name)";
  for (const auto& [up, up_identity] : seen.above) {
    if (up_identity.same_folder(*identity)) return "it lies in " + whose + ", now at " + up.string() + ")";
  }
  if (const auto found = seen.below.find(&held); found != seen.below.end()) {
    return "it holds " + whose + ", now at " + found->second.string() + ")";
  }
  return std::nullopt;
}

// How `named`, read by (project, env), stands to other projects' pins, one cause per pin; the
// environments of one project may share a folder.
std::vector<std::string> others_overlapping(const Named& named, const std::vector<HeldPin>& pins,
                                            const std::string& project, const std::string& env) {
  const Seen seen = see(named, pins, project, env);
  std::vector<std::string> causes;
  // Projects that hold code from before pins confirm their folders first come, first served: no
  // reservation keeps one of them from its own.
  const bool reserves = std::any_of(pins.begin(), pins.end(), [&](const HeldPin& held) {
    return held.reserved && held.project == project;
  });
  for (const auto& held : pins) {
    // Nor does one keep from a project the folder it pinned, as pinned: a pin comes first.
    if (held.project == project || (held.reserved && (reserves || seen.own_as_pinned))) continue;
    auto cause = overlap_with(held, named, seen);
    if (cause && std::find(causes.begin(), causes.end(), *cause) == causes.end()) causes.push_back(std::move(*cause));
  }
  return causes;
}

// Whether (project, env) holds code documents (or a code manifest that lists files): stored before
// pins existed, if it has no pin.
bool holds_code(const config::Settings& settings, const std::string& project, const std::string& env) {
  const auto record = config::open_registry(settings.persist_dir).get(project);
  if (!record || !record->lists_environment(env)) return false;
  const std::string collection = config::axis_collection(settings, config::axis_named("code"), record->id, env);
  if (!manifest::load_manifest(settings.persist_dir / manifest::manifest_name(collection)).empty()) return true;
  try {
    return !factory::stored_doc_ids(settings, collection).empty();
  } catch (const std::exception&) {
    return false;  // a collection that cannot be read is its own commands' to report
  }
}

bool in_sync() { return util::env::get(sources::UNATTENDED_VARIABLE).has_value(); }

// A refusal as one line: what was to be read or bound, why not, that nothing happened, and the way
// out.
[[noreturn]] void refuse(const Named& named, const std::string& project, const NamingOptions& options,
                         const std::string& cause, const std::string& way_out) {
  const bool run = options.act == NamingAct::Run;
  const stdfs::path shown = util::fs::shown_path(named.given);
  std::string what = shown.string() + options.origin;
  if (named.real != named.given && named.real != shown) what += " (which leads to " + named.real.string() + ")";
  throw sources::BindingRefused((run ? "Refusing to read " : "Refusing to bind ") + what + " as the code of project " +
                                py_repr(project) + ": " + cause + ". Nothing was " +
                                (run ? "ingested or removed" : "bound") + ". " + way_out);
}

// `env` where a command must name it, the environment it would take by itself being another;
// empty where it is that one.
std::string env_to_name(const std::string& env) {
  try {
    return config::load_settings().environment == env ? std::string() : env;
  } catch (const std::exception&) {
    return env;
  }
}

// The code run of `folder` for (project, env).
std::string run_command(const std::string& project, const std::string& env, const std::string& folder, bool repin) {
  const std::string named = env_to_name(env);
  return "tovik-ingest code --project " + project + (named.empty() ? "" : " --env " + named) + " --path " + folder +
         (repin ? " --repin" : "");
}

// The binding of `folder` for (project, env): link-code binds the configured environment.
std::string link_command(const std::string& project, const std::string& env, const std::string& folder, bool repin) {
  const std::string named = env_to_name(env);
  return (named.empty() ? "" : "TOVIK_ENVIRONMENT=" + named + " ") + "tovik-ingest link-code --project " + project +
         " --path " + folder + (repin ? " --repin" : "");
}

// The command that names `folder` for (project, env): a code run, or a link where a binding names
// it (a binding, or the run of a sync, whose folder the binding gives).
std::string command(const NamingOptions& options, const std::string& project, const std::string& env,
                    const std::string& folder, bool repin) {
  const bool binding = options.act != NamingAct::Run || in_sync();
  return binding ? link_command(project, env, folder, repin) : run_command(project, env, folder, repin);
}


// How a pinned folder (its file system here) has changed since it was pinned: "it now leads to /x", "it is
// gone", "it is another folder now"; none while it is as pinned.
std::optional<std::string> how_changed(const config::CodePin& pin) {
  const Named folder = named_folder(pin.folder);
  if (folder.real != stdfs::path(pin.folder)) return "it now leads to " + folder.real.string();
  if (!folder.identity) return "it is gone";
  const auto identity = FolderIdentity::parse(pin.identity);
  if (identity && !folder.identity->same_folder(*identity)) return "it is another folder now";
  return std::nullopt;
}

// Whether a pin holds a folder here that no other may be read instead of without --repin: every
// pin whose file system is here, and one of another while a folder is at its path.
bool holds_here(const config::CodePin& pin) {
  return !pinned_elsewhere(pin) || util::fs::folder_identity(pin.folder).has_value();
}

// Whether `project`'s own pin is as it was pinned (by its path alone where it was made on another
// host), and no other project's pin overlaps it.
bool own_pin_intact(const HeldPin& own, const std::string& env, const std::vector<HeldPin>& pins) {
  const auto identity = pinned_identity(own.pin);
  if (!identity && !own.pin.identity.empty() && !pinned_elsewhere(own.pin)) return false;
  const Named folder = named_folder(own.pin.folder);
  if (folder.real != stdfs::path(own.pin.folder) || !folder.identity ||
      (identity && !folder.identity->same_folder(*identity))) {
    return false;
  }
  return others_overlapping(folder, pins, own.project, env).empty();
}

// Whether a code binding of `project` may name `folder` (under its folder of a binding root).
bool bindable(const config::Settings& settings, const std::string& project, const std::string& folder) {
  try {
    sources::confine_folder(folder, project, sources::binding_roots(settings));
    return true;
  } catch (const sources::BindingRefused&) {
    return false;
  }
}

// A folder of `project`'s own that it may read instead of `named`: its pinned folder while that is
// intact, else its folder under a binding root (<root>/<project>, there and overlapping no other
// project's pin, neither `named` nor a folder above it). The way out of a refusal for another
// project's pin, one sentence.
std::string way_to_own_folder(const config::Settings& settings, const std::string& project, const Named& named,
                              const NamingOptions& options, const std::vector<HeldPin>& pins) {
  const std::string& env = settings.environment;
  const HeldPin* own = pin_of(pins, project, env);
  const bool run = options.act == NamingAct::Run && !in_sync();
  if (own && stdfs::path(own->pin.folder) != named.real && own_pin_intact(*own, env, pins)) {
    if (run || bindable(settings, project, own->pin.folder)) {
      return std::string(run ? "Ingest" : "Bind") + " the project's own pinned folder (" +
             command(options, project, env, own->pin.folder, false) + ").";
    }
    // No binding may name it: its code run reads it, and a sync's binding is undone.
    return "Ingest the project's own pinned folder, which no binding may name, by its code run (" +
           run_command(project, env, own->pin.folder, false) + ")" +
           (in_sync() ? ", and unlink this binding (tovik-ingest unlink --project " + project + " --kind code)." : ".");
  }
  // Naming another folder than the pinned one, or the first one of code from before pins, takes --repin.
  const bool repin = own != nullptr ? holds_here(own->pin) : holds_code(settings, project, env);
  std::vector<stdfs::path> folders;
  try {
    folders = sources::project_folders(sources::binding_roots(settings), project);
  } catch (const sources::BindingRefused&) {
    // A slug that cannot own a folder under a root.
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec) || util::fs::is_within(folder, named.real)) continue;
    if (!others_overlapping(named_folder(folder), pins, project, env).empty()) continue;
    return "Ingest the project's own folder (" + run_command(project, env, folder.string(), repin) + ") or bind it (" +
           link_command(project, env, folder.string(), repin) + ").";
  }
  const std::string other = "a folder of its own that no other project's pinned code folder overlaps (" +
                            command(options, project, env, "<folder>", repin) + ").";
  if (own && !pinned_elsewhere(own->pin) &&
      (named.real == stdfs::path(own->pin.folder) || named.given == stdfs::path(own->pin.folder))) {
    if (const auto how = how_changed(own->pin)) {
      return "Its pinned code folder " + own->pin.folder + " has changed since it was pinned (" + *how +
             "): put it back, or name " + other;
    }
    return "Undo what brought the other project's folder there (a move, link or mount), or name " + other;
  }
  return "Name " + other;
}

PinnedFolder decide(const config::Settings& settings, const std::string& project, const Named& named,
                const NamingOptions& options, const std::vector<HeldPin>& pins) {
  const std::string& env = settings.environment;
  const HeldPin* own = pin_of(pins, project, env);
  const std::string host = util::fs::host_name();
  if (options.opened && !(named.identity && named.identity->same_folder(*options.opened))) {
    refuse(named, project, options, "the folder at that path changed while it was being opened (exchanged, moved or "
           "replaced)", "Run it again once the folder stays put.");
  }
  const std::vector<std::string> causes = others_overlapping(named, pins, project, env);
  if (!causes.empty()) refuse(named, project, options, util::text::join(causes, "; and "),
                              way_to_own_folder(settings, project, named, options, pins));
  const std::string shown = util::fs::shown_path(named.given).string();
  config::CodePin fresh{named.real.string(), named.identity ? named.identity->text() : std::string(), host,
                        util::time::utc_stamp()};
  if (!own) {
    const bool older = holds_code(settings, project, env);
    if (!options.repin && older) {
      refuse(named, project, options,
             "it holds code documents ingested before code folders were pinned, and no folder is pinned for it yet",
             "If " + shown + " is its code folder, pin it once (" + command(options, project, env, shown, true) + ").");
    }
    return {fresh, std::nullopt, true, true, options.repin && older};
  }
  if (pinned_elsewhere(own->pin)) {
    // Pinned on a file system not here (a restore from blob storage): its identity means nothing here, so its
    // path stands for the folder. While a folder is there it stays the project's until another is
    // named on purpose; where none is, the first act here pins anew.
    if (options.repin || !holds_here(own->pin) || named.real == stdfs::path(own->pin.folder)) {
      return {fresh, own->pin, true, true};
    }
    refuse(named, project, options,
           "its code folder is pinned to " + own->pin.folder + " (on host " + py_repr(own->pin.host) + ", since " +
               own->pin.pinned + "), which is here, and " + named.real.string() + " is another folder",
           "To make " + shown + " its code folder instead (" + command(options, project, env, shown, true) + ").");
  }
  if (const auto why = damaged(own->pin); why && !options.repin) {
    refuse(named, project, options, *why,
           "If " + shown + " is its code folder, name it again (" + command(options, project, env, shown, true) + ").");
  }
  const auto pinned = pinned_identity(own->pin);
  const bool same_path = named.real == stdfs::path(own->pin.folder);
  const bool same_folder = !pinned || (named.identity && named.identity->same_folder(*pinned));
  if (same_path && same_folder) {
    if (!pinned && named.identity) {
      // Pinned by a binding before the folder was there: its identity is taken now.
      fresh.pinned = own->pin.pinned;
      return {fresh, std::nullopt, true, true};
    }
    if (pinned && pinned->older_form() && named.identity) {
      // Keyed by a device number, which a re-attached disk changes: kept by the file system's id now.
      fresh.pinned = own->pin.pinned;
      return {fresh, std::nullopt, false, true};
    }
    return {own->pin, std::nullopt, false, own->in_binding};
  }
  if (options.repin) return {fresh, own->pin, true, true};
  if (!same_path && pinned && named.identity && named.identity->same_folder(*pinned)) {
    refuse(named, project, options,
           "its pinned code folder " + own->pin.folder + " has moved here since it was pinned on " + own->pin.pinned,
           "If " + shown + " is its code folder now, name it again (" + command(options, project, env, shown, true) + ").");
  }
  if (same_path || named.given == stdfs::path(own->pin.folder)) {
    const std::string what = !same_path          ? "it now leads to " + named.real.string()
                             : !named.identity ? "it is no longer a folder"
                                               : "it is another folder now (deleted and made again, replaced, or "
                                                 "mounted over)";
    refuse(named, project, options,
           "its pinned code folder " + own->pin.folder + " has changed since it was pinned on " + own->pin.pinned +
               ": " + what,
           "If " + shown + " is its code folder as it is now, name it again (" +
               command(options, project, env, shown, true) + ").");
  }
  refuse(named, project, options,
         "its code folder is pinned to " + own->pin.folder + " (since " + own->pin.pinned + "), and " +
             named.real.string() + " is another folder",
         "To make " + shown + " its code folder instead (" + command(options, project, env, shown, true) + ").");
}

}  // namespace

util::fs::FileLock lock_code_pins(const config::Settings& settings) {
  stdfs::create_directories(settings.persist_dir);
  return util::fs::FileLock(layout::code_pins_lock_target(settings.persist_dir));
}

PinnedFolder check_code_folder(const config::Settings& settings, const stdfs::path& folder,
                               const NamingOptions& options) {
  return decide(settings, settings.project, named_folder(folder), options, held_pins(settings));
}

void record_code_pin(const config::Settings& settings, const std::string& project, const config::CodePin& pin) {
  auto registry = config::open_registry(settings.persist_dir);
  registry.set_code_pin(project, settings.environment, pin);
  registry.save();
}

CodePinning::CodePinning(const config::Settings& settings, const stdfs::path& folder, const NamingOptions& options,
                         std::function<void()> register_project)
    : settings_(settings),
      register_project_(std::move(register_project)),
      lock_(lock_code_pins(settings)),
      pinned_(check_code_folder(settings, folder, options)) {
  // Named anew on purpose, in place of a pin in force or of the folder of code from before pins:
  // recorded once the act goes through, so that one that stops leaves the project as it was.
  if ((pinned_.replaced || pinned_.confirms_older) && options.repin) return;
  record();
}

bool CodePinning::went_through() {
  if (!lock_) return false;
  record();
  return true;
}

void CodePinning::record() {
  if (pinned_.to_record) {
    if (register_project_) register_project_();
    record_code_pin(settings_, settings_.project, pinned_.pin);
  }
  lock_.reset();
}

PinnedFolder pin_code_folder(const config::Settings& settings, const stdfs::path& folder,
                             const NamingOptions& options, const std::function<void()>& register_project) {
  CodePinning pinning(settings, folder, options, register_project);
  pinning.went_through();
  return pinning.pinned();
}

std::optional<sources::SourceBinding> put_pinned_binding(const config::Settings& settings,
                                                         sources::SourceBinding& binding,
                                                         const NamingOptions& options) {
  const auto exclusive = lock_code_pins(settings);
  const auto folder = sources::named_folder(binding);
  if (binding.kind != "code" || !folder) {
    if (binding.config.is_object()) binding.config.erase(kBindingPin);
    return sources::put_binding(settings.persist_dir, binding);
  }
  const PinnedFolder pinned = decide(settings, binding.project, named_folder(*folder), options, held_pins(settings));
  const auto record = config::open_registry(settings.persist_dir).get(binding.project);
  if (record && options.act == NamingAct::Bind) {
    // At the command line the pin goes into a registered project's record.
    if (pinned.to_record) record_code_pin(settings, binding.project, pinned.pin);
    binding.config.erase(kBindingPin);
  } else if (record && record->code_pin_of(settings.environment)) {
    binding.config.erase(kBindingPin);  // the registry's pin is the one in force
  } else {
    binding.config[kBindingPin] = pin_json(pinned.pin, settings.environment);
  }
  return sources::put_binding(settings.persist_dir, binding);
}

std::optional<std::string> others_pinned_code(const config::Settings& settings, const stdfs::path& folder,
                                              const std::string& project) {
  const std::vector<std::string> causes =
      others_overlapping(named_folder(folder), held_pins(settings), project, settings.environment);
  if (causes.empty()) return std::nullopt;
  return util::text::join(causes, "; and ");
}

std::vector<FolderIdentity> others_pinned_identities(const config::Settings& settings, const std::string& project) {
  std::vector<FolderIdentity> out;
  for (auto& [identity, held] : others_identities(held_pins(settings), project)) out.push_back(std::move(identity));
  return out;
}

std::optional<stdfs::path> readable_pinned_folder(const config::Settings& settings, std::string& why,
                                                  const std::string& suggested) {
  const std::vector<HeldPin> pins = held_pins(settings);
  const std::string& env = settings.environment;
  const HeldPin* own = pin_of(pins, settings.project, env);
  const std::string project = py_repr(settings.project);
  const std::string whose = "project " + project + (env_to_name(env).empty() ? "" : " (environment " + env + ")");
  if (!own && holds_code(settings, settings.project, env)) {
    why = whose + " holds code documents ingested before code folders were pinned, and no folder is pinned for it; "
          "pin its folder once (" + run_command(settings.project, env, suggested, true) + ")";
    return std::nullopt;
  }
  if (!own) {
    why = "no code folder is pinned for " + whose + " (its first code run or binding pins one)";
    return std::nullopt;
  }
  if (pinned_elsewhere(own->pin)) {
    // Its path stands for the folder here: the run of it pins it here; where none is, any folder.
    const bool there = util::fs::folder_identity(own->pin.folder).has_value();
    why = whose + "'s code folder " + own->pin.folder + " was pinned on another host (" + own->pin.host +
          "); its first code run here pins " + (there ? "it" : "one") + " anew (" +
          run_command(settings.project, env, there ? own->pin.folder : std::string("<folder>"), false) + ")";
    return std::nullopt;
  }
  if (const auto broken = damaged(own->pin)) {
    why = whose + "'s pin is unreadable: " + *broken + "; if it is its code folder, name it again (" +
          run_command(settings.project, env, own->pin.folder, true) + ")";
    return std::nullopt;
  }
  const Named folder = named_folder(own->pin.folder);
  const auto pinned = pinned_identity(own->pin);
  if (folder.real != stdfs::path(own->pin.folder) || !folder.identity ||
      (pinned && !folder.identity->same_folder(*pinned))) {
    why = whose + "'s pinned code folder " + own->pin.folder +
          " has changed since it was pinned; if it is its code folder as it is now, name it again (" +
          run_command(settings.project, env, own->pin.folder, true) + ")";
    return std::nullopt;
  }
  const std::vector<std::string> causes = others_overlapping(folder, pins, settings.project, env);
  if (!causes.empty()) {
    why = whose + "'s pinned code folder " + own->pin.folder + " overlaps another's: " +
          util::text::join(causes, "; and ");
    return std::nullopt;
  }
  return folder.real;
}

std::optional<OpenPinnedFolder> open_pinned_folder(const config::Settings& settings, std::string& why,
                                                   const std::string& suggested) {
  const auto path = readable_pinned_folder(settings, why, suggested);
  if (!path) return std::nullopt;
  const std::string changed = "project " + py_repr(settings.project) + "'s pinned code folder " + path->string() +
                              " changed while it was being opened; run again once it stays put";
  std::shared_ptr<const util::fs::OpenFolder> opened;
  try {
    opened = std::make_shared<const util::fs::OpenFolder>(util::fs::OpenFolder::open_without_links(*path));
  } catch (const util::fs::FsError&) {
    why = changed;
    return std::nullopt;
  }
  // What was opened is the folder checked: the pinned one, or where the pin recorded none, the one
  // at its path when checked.
  const std::vector<HeldPin> pins = held_pins(settings);
  const HeldPin* own = pin_of(pins, settings.project, settings.environment);
  const auto pinned = own ? pinned_identity(own->pin) : std::nullopt;
  const auto expected = pinned ? pinned : util::fs::folder_identity(*path);
  const auto identity = util::fs::folder_identity_of(opened->fd());
  if (!expected || !identity || !identity->same_folder(*expected)) {
    why = changed;
    return std::nullopt;
  }
  return OpenPinnedFolder{*path, std::move(opened)};
}

std::string former_origin_member(const core::Metadata& metadata) {
  if (!metadata.is_object()) return "";
  for (const auto key : FORMER_ORIGIN_MEMBERS) {
    if (metadata.contains(std::string(key))) return std::string(key);
  }
  return "";
}

}  // namespace tovik::ingestion
