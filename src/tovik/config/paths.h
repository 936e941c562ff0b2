#pragma once

// Where Tovik keeps its data on disk: the home directory, the store folder
// (persist directory), the staging root and the chain of dotenv files. Every
// consumer asks here, so that no two tools ever disagree on the store.
//
// Each function reads the process environment at the call; nothing is
// cached. Returned paths are absolute (except the second entry of
// env_file_chain) and never canonicalised: symbolic links and ".." stay as
// written, so a path a caller handed in compares equal to the one handed back.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovik::config {

inline constexpr std::string_view HOME_ENV = "TOVIK_HOME";
inline constexpr std::string_view PERSIST_ENV = "TOVIK_PERSIST_DIR";
inline constexpr std::string_view STAGING_ENV = "TOVIK_STAGING_DIR";
// Set to "1" by tovik-ingest for its tovik-convert: a staged tree that a run replaces is left
// beside the new one for the ingest to remove while it reads, instead of before the run ends.
inline constexpr std::string_view CONVERT_LEAVES_REPLACED_ENV = "TOVIK_CONVERT_LEAVES_REPLACED";
// Set by tovik-ingest for its tovik-convert: "1" under --full, where every file is converted
// again instead of taking its earlier result; "0" otherwise.
inline constexpr std::string_view CONVERT_EVERY_FILE_ENV = "TOVIK_CONVERT_EVERY_FILE";
// Set by tovik-ingest for its tovik-convert: the identity (util/folder_identity) of the source
// folder the ingest opened and checked; the conversion reads that folder or none.
inline constexpr std::string_view CONVERT_SOURCE_IDENTITY_ENV = "TOVIK_CONVERT_SOURCE_IDENTITY";
// Set by the server's ingest_path for its tovik-ingest: the identity (util/folder_identity) of the
// folder it opened beneath an allowed root and checked; the run reads the folder its --path names
// only while it is that one.
inline constexpr std::string_view INGEST_SOURCE_IDENTITY_ENV = "TOVIK_INGEST_SOURCE_IDENTITY";

// A path written as text in its plain form: repeated "/" collapsed, "."
// segments and a trailing "/" dropped, ".." kept ("a//b/./c/" -> "a/b/c",
// "" -> "."). Settings and paths store every path they read in this form.
std::filesystem::path plain_path(std::string_view text);

// `text` as an absolute path: trimmed, a leading "~" or "~/" expanded to the
// user's home folder, a relative value anchored to the current working
// directory. nullopt when it is blank.
std::optional<std::filesystem::path> path_from_text(std::string_view text);

// The value of variable `name` as path_from_text reads it; nullopt when unset or blank.
std::optional<std::filesystem::path> path_from_env(std::string_view name);

// TOVIK_HOME, else the user's home folder joined with ".tovik".
std::filesystem::path tovik_home();

// The home directory joined with "data". Ignores TOVIK_PERSIST_DIR: this is
// the default of Settings::persist_dir, which applies that variable itself.
std::filesystem::path default_persist_dir();

// TOVIK_PERSIST_DIR, else default_persist_dir(). For code that does not go
// through Settings.
std::filesystem::path persist_dir();

// TOVIK_STAGING_DIR, else the home directory joined with "staging".
std::filesystem::path staging_root();
// The staging root a command-line value names, read as TOVIK_STAGING_DIR is
// (blank: staging_root()); the process environment stays as it is.
std::filesystem::path staging_root(std::string_view value);

// staging_root() / project / axis, joined as given; nothing is created.
std::filesystem::path staging_axis_dir(std::string_view project, std::string_view axis);

// The dotenv files of load_settings in increasing priority: the home
// directory's ".env", then the relative ".env" of the working directory.
std::array<std::filesystem::path, 2> env_file_chain();

// Makes sure the per-machine dotenv file states the store folder: when no
// line of <home>/.env begins with "TOVIK_PERSIST_DIR=" at its first column,
// appends "TOVIK_PERSIST_DIR=<absolute default store folder>" on a line of
// its own (creating the home directory and the file, mode 0600, as needed)
// and logs it on the "tovik" logger. Returns persist_dir(), which the written
// line never changes. Throws util::fs::FsError on file-system failures and
// std::runtime_error for a dotenv file that is not UTF-8.
std::filesystem::path bootstrap_persist_dir();

}  // namespace tovik::config
