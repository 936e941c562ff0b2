/*
 * Loads, checks and reads back the configuration record through one table that pairs each field
 * name with a pointer to its member and a check. make_settings first gathers the prefixed
 * environment variables and dotenv entries into maps keyed by lower-case field name, then walks
 * the table, picks one raw text per field, converts it and checks the result. Failures are
 * collected along the way and thrown together at the end, so one run reports all bad values. The
 * lookup and copy functions use the same table, so a field without a row can be neither loaded nor
 * found by name.
 */
#include "tovik/config/settings.h"

#include "tovik/config/env_file.h"
#include "tovik/config/paths.h"
#include "tovik/config/registry.h"
#include "tovik/util/boolean_words.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>

namespace tovik::config {
namespace fs = std::filesystem;
namespace text = util::text;

namespace {

using Member = std::variant<std::string Settings::*, std::optional<std::string> Settings::*, fs::path Settings::*,
                            std::optional<fs::path> Settings::*, bool Settings::*, int Settings::*>;

// The check must fit the member type: Positive and NonNegative read an int member, while Choice,
// the slugs and Axis read a plain std::string. On any other member std::get throws
// std::bad_variant_access, which make_settings does not catch.
enum class Check { None, Positive, NonNegative, Choice, ProjectSlug, EnvSlug, Axis };

// One row of the table. choices matters only with Check::Choice and is a view, so it must point at
// storage that outlives the table, as the constexpr arrays in the header do.
struct Field {
  std::string_view name;
  Member member;
  Check check = Check::None;
  std::span<const std::string_view> choices{};
};

// Declaration order; the defaults live in the struct.
const std::vector<Field>& fields() {
  // Names must be lower case, because the source maps are keyed by lower-cased names and looked up
  // with these exactly. A Settings member left out here keeps its default whatever the sources
  // say.
  static const std::vector<Field> table = {
      {"store", &Settings::store, Check::Choice, STORE_NAMES},
      {"pipeline", &Settings::pipeline, Check::Choice, PIPELINE_NAMES},
      {"embed_model", &Settings::embed_model},
      {"code_embed_model", &Settings::code_embed_model},
      {"persist_dir", &Settings::persist_dir},
      {"project", &Settings::project, Check::ProjectSlug},
      {"environment", &Settings::environment, Check::EnvSlug},
      {"specs_collection", &Settings::specs_collection, Check::Axis},
      {"bugs_collection", &Settings::bugs_collection, Check::Axis},
      {"devops_collection", &Settings::devops_collection, Check::Axis},
      {"code_collection", &Settings::code_collection, Check::Axis},
      {"specs_source_dir", &Settings::specs_source_dir},
      {"bugs_source_dir", &Settings::bugs_source_dir},
      {"devops_source_dir", &Settings::devops_source_dir},
      {"code_source_dir", &Settings::code_source_dir},
      {"code_summary_language", &Settings::code_summary_language},
      {"graph_enabled", &Settings::graph_enabled},
      {"graph_dir", &Settings::graph_dir},
      {"graph_agentic_model", &Settings::graph_agentic_model},
      {"chunk_size", &Settings::chunk_size, Check::Positive},
      {"chunk_overlap", &Settings::chunk_overlap, Check::NonNegative},
      {"embed_batch_size", &Settings::embed_batch_size, Check::Positive},
      {"ingest_batch_chunks", &Settings::ingest_batch_chunks, Check::Positive},
      {"top_k", &Settings::top_k, Check::Positive},
      {"query_cache_ttl", &Settings::query_cache_ttl, Check::NonNegative},
      {"rerank_enabled", &Settings::rerank_enabled},
      {"rerank_model", &Settings::rerank_model},
      {"rerank_fetch_k", &Settings::rerank_fetch_k, Check::Positive},
      {"query_expansion_enabled", &Settings::query_expansion_enabled},
      {"query_expansion_min_chunks", &Settings::query_expansion_min_chunks, Check::NonNegative},
      {"query_expansion_local_path", &Settings::query_expansion_local_path},
      {"code_root", &Settings::code_root},
      {"family_gpt", &Settings::family_gpt},
      {"family_claude", &Settings::family_claude},
      {"family_sonnet", &Settings::family_sonnet},
      {"family_opus", &Settings::family_opus},
      {"auth_mode", &Settings::auth_mode, Check::Choice, AUTH_MODES},
      {"oidc_issuer", &Settings::oidc_issuer},
      {"oidc_audience", &Settings::oidc_audience},
      {"oidc_jwks_url", &Settings::oidc_jwks_url},
      {"oidc_role_claim", &Settings::oidc_role_claim},
      {"oidc_admin_role", &Settings::oidc_admin_role},
      {"http_connections_per_address", &Settings::http_connections_per_address, Check::Positive},
      {"wrap_untrusted", &Settings::wrap_untrusted},
      {"ingest_document_max_chars", &Settings::ingest_document_max_chars, Check::NonNegative},
      {"ingest_path_roots", &Settings::ingest_path_roots},
      {"write_back", &Settings::write_back, Check::Choice, WRITE_BACK_MODES},
      {"devops_write", &Settings::devops_write, Check::Choice, WRITE_BACK_MODES},
      {"ghmodels_endpoint", &Settings::ghmodels_endpoint},
      {"ghmodels_catalog_endpoint", &Settings::ghmodels_catalog_endpoint},
      {"ghmodels_model", &Settings::ghmodels_model},
      {"ghmodels_reasoning_effort", &Settings::ghmodels_reasoning_effort, Check::Choice, REASONING_EFFORTS},
      {"ghmodels_max_completion_tokens", &Settings::ghmodels_max_completion_tokens, Check::Positive},
      {"ghmodels_timeout_seconds", &Settings::ghmodels_timeout_seconds, Check::Positive},
      {"llm_provider", &Settings::llm_provider, Check::Choice, LLM_PROVIDERS},
      {"azure_openai_endpoint", &Settings::azure_openai_endpoint},
      {"azure_openai_api_version", &Settings::azure_openai_api_version},
      {"answer_model", &Settings::answer_model},
  };
  return table;
}

// Exact, case-sensitive linear search. The pointer refers to the static table, which is never
// modified after it is built, so callers may keep it.
const Field* find_field(std::string_view name) {
  for (const Field& field : fields()) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// A value read from one source, with a description of where it came from.
struct RawValue {
  std::string text;
  std::string source;
};

bool parse_bool(std::string_view raw) {
  if (const std::optional<bool> value = text::read_boolean(raw, text::SETTING_WORDS)) return *value;
  throw std::invalid_argument(text::py_repr(raw) + " is not a valid boolean (use true or false)");
}

// Parses into a long long first, so that a number too large for int is reported as out of range
// and not as malformed. For example, 3000000000 fits a long long but exceeds the int maximum of
// 2147483647 and is refused by the second test. When even the first parse fails,
// is_whole_number_text decides which of the two messages applies.
int parse_int(std::string_view raw) {
  const std::optional<long long> value = text::parse_int(raw);
  if (!value) {
    throw std::invalid_argument(text::py_repr(raw) + (text::is_whole_number_text(raw) ? " is out of range"
                                                                                       : " is not a valid integer"));
  }
  if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(text::py_repr(raw) + " is out of range");
  }
  return static_cast<int>(*value);
}

// Works on the converted value already stored in settings, not on the raw text, so it must run
// after the assignment. It reports a refusal only by throwing; the strings returned by the slug
// and axis validators are dropped.
void check_field(const Field& field, Settings& settings) {
  auto number = [&] { return settings.*std::get<int Settings::*>(field.member); };
  auto words = [&] { return settings.*std::get<std::string Settings::*>(field.member); };
  switch (field.check) {
    case Check::None:
      return;
    case Check::Positive:
      // With top_k read as "0", number() is 0 and the message becomes "must be greater than 0 (got
      // 0)".
      if (number() <= 0) throw std::invalid_argument("must be greater than 0 (got " + std::to_string(number()) + ")");
      return;
    case Check::NonNegative:
      if (number() < 0) throw std::invalid_argument("must be at least 0 (got " + std::to_string(number()) + ")");
      return;
    case Check::Choice:
      // The comparison is exact, so case matters and an empty text fails too: an empty store is
      // not in {"lance"} and is refused.
      if (std::find(field.choices.begin(), field.choices.end(), words()) == field.choices.end()) {
        std::vector<std::string> quoted;
        for (std::string_view choice : field.choices) quoted.push_back(text::py_repr(choice));
        throw std::invalid_argument(text::py_repr(words()) + " is not one of " + text::join(quoted, ", "));
      }
      return;
    case Check::ProjectSlug:
      validate_project_slug(words());
      return;
    case Check::EnvSlug:
      validate_env_slug(words());
      return;
    case Check::Axis:
      validate_axis(words());
      return;
  }
}

// Converts `raw` into the field's member of `settings`; throws std::invalid_argument.
void assign_field(const Field& field, const std::string& raw, Settings& settings) {
  // The lambda is instantiated once per alternative of Member, and if constexpr keeps only the
  // matching conversion. The last branch takes whatever is left, today int; a new member type
  // needs its own branch before it.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(settings.*member)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
          // The text is stored as it came, without trimming. An empty text makes an optional
          // string present but empty, unlike the optional path below, which becomes absent.
          settings.*member = raw;
        } else if constexpr (std::is_same_v<T, fs::path>) {
          if (!raw.empty()) settings.*member = plain_path(raw);  // empty keeps the default
        } else if constexpr (std::is_same_v<T, std::optional<fs::path>>) {
          settings.*member = raw.empty() ? std::nullopt : std::optional<fs::path>(plain_path(raw));
        } else if constexpr (std::is_same_v<T, bool>) {
          settings.*member = parse_bool(raw);
        } else {
          settings.*member = parse_int(raw);
        }
      },
      field.member);
  // If this throws, the refused value is already in settings. That does no harm in make_settings,
  // because it then throws and never returns that record.
  check_field(field, settings);
}

// Turns "top_k" into "TOVIK_TOP_K". Used both to recognise the canonical spelling in the
// environment and to name variables in error messages.
std::string variable_of(std::string_view field) {
  return std::string(SETTINGS_ENV_PREFIX) + text::ascii_upper(field);
}

// Values by lower-cased field name from the process environment. Should a
// variable exist in several spellings, the upper-case one wins.
std::unordered_map<std::string, RawValue> environment_values() {
  std::unordered_map<std::string, RawValue> out;
  const std::string prefix = text::ascii_lower(SETTINGS_ENV_PREFIX);
  for (auto& [name, value] : util::env::snapshot()) {
    const std::string lowered = text::ascii_lower(name);
    if (!lowered.starts_with(prefix)) continue;
    const std::string field = lowered.substr(prefix.size());
    const bool canonical = name == variable_of(field);
    // The canonical spelling overwrites whatever is there, and any other spelling only fills an
    // empty slot, so the result does not depend on whether "TOVIK_TOP_K" or "tovik_top_k" comes
    // first in the snapshot. Among non-canonical spellings alone, the first one met stays.
    if (canonical || !out.contains(field)) out[field] = {value, "environment"};
  }
  return out;
}

std::unordered_map<std::string, RawValue> dotenv_values(const std::vector<fs::path>& files) {
  std::unordered_map<std::string, RawValue> out;
  const std::string prefix = text::ascii_lower(SETTINGS_ENV_PREFIX);
  for (const fs::path& file : files) {
    for (DotenvAssignment& entry : read_assignments(file)) {
      const std::string lowered = text::ascii_lower(entry.name);
      if (!lowered.starts_with(prefix)) continue;
      // Plain overwriting makes the last assignment win, both between files and within one file,
      // so the order of files is their priority. Spelling plays no part here, unlike in the
      // environment. The source records file and line so that a failure points at the exact entry.
      out[lowered.substr(prefix.size())] = {std::move(entry.value),
                                            file.string() + ":" + std::to_string(entry.line)};
    }
  }
  return out;
}

// Failures hold field names, but the message shows variable names, since those are what a user has
// to change.
std::string describe(const std::vector<SettingsFailure>& failures) {
  std::vector<std::string> parts;
  for (const SettingsFailure& failure : failures) {
    parts.push_back(variable_of(failure.field) + " (" + failure.source + "): " + failure.message);
  }
  return "Invalid settings: " + text::join(parts, "; ");
}

// Starts with a colon because it is appended directly after the quoted value in both slug
// messages.
const std::string kSlugRules = ": must be lowercase, start with a letter, max 32 chars, and contain only [a-z0-9-].";

}  // namespace

// The base class is initialised before the member, so describe reads the full list before it is
// moved into failures_.
SettingsValidationError::SettingsValidationError(std::vector<SettingsFailure> failures)
    : std::invalid_argument(describe(failures)), failures_(std::move(failures)) {}

std::string validate_project_slug(std::string_view value) {
  if (is_valid_slug(value)) return std::string(value);
  throw std::invalid_argument("Invalid project slug " + text::py_repr(value) + kSlugRules);
}

std::string validate_env_slug(std::string_view value) {
  if (is_valid_slug(value)) return std::string(value);
  throw std::invalid_argument("Invalid environment " + text::py_repr(value) + kSlugRules +
                              " Standard environments: dev, col, pre, prd. Custom slugs (e.g. 'v2-rc1', "
                              "'sprint-42') are also accepted.");
}

std::string validate_axis(std::string_view value) {
  if (is_valid_axis(value)) return std::string(value);
  throw std::invalid_argument("Collection axis " + text::py_repr(value) + " must be lowercase letters/underscore only.");
}

Settings make_settings(const SettingsSources& sources) {
  const auto environment = environment_values();
  // An absent list means ".env" of the working directory, while a present but empty list reads no
  // dotenv file at all.
  const auto dotenv = dotenv_values(sources.env_files.value_or(std::vector<fs::path>{".env"}));

  Settings settings;
  // Must come before the loop: a configured persist_dir then replaces it, and an empty one leaves
  // it in place.
  settings.persist_dir = default_persist_dir();
  std::vector<SettingsFailure> failures;
  for (const Field& field : fields()) {
    std::optional<RawValue> raw;
    const std::string key(field.name);
    // Explicit names are matched exactly, with no prefix and no case folding. Presence alone
    // decides the source: an explicit empty text still hides the environment and the dotenv files.
    if (auto it = sources.values.find(field.name); it != sources.values.end()) {
      raw = RawValue{it->second, "explicit value"};
    } else if (auto env_it = environment.find(key); env_it != environment.end()) {
      raw = env_it->second;
    } else if (auto file_it = dotenv.find(key); file_it != dotenv.end()) {
      raw = file_it->second;
    }
    if (!raw) continue;
    try {
      assign_field(field, raw->text, settings);
    } catch (const std::invalid_argument& error) {
      failures.push_back({key, raw->source, error.what()});
    }
  }
  if (!failures.empty()) throw SettingsValidationError(std::move(failures));
  return settings;
}

// The braces select the overload that takes a map, here with no explicit values.
Settings load_settings() { return load_settings({}); }

Settings load_settings(std::map<std::string, std::string, std::less<>> values) {
  // The order of the chain is kept when it is copied into the vector, because make_settings lets
  // later files win.
  const auto chain = env_file_chain();
  return make_settings({.values = std::move(values), .env_files = std::vector<fs::path>(chain.begin(), chain.end())});
}

const std::vector<std::string>& field_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Field& field : fields()) out.emplace_back(field.name);
    return out;
  }();
  return names;
}

bool has_field(std::string_view name) { return find_field(name) != nullptr; }

std::optional<FieldValue> field_value(const Settings& settings, std::string_view name) {
  const Field* field = find_field(name);
  if (field == nullptr) return std::nullopt;
  // The explicit FieldValue return type is required: the branches yield different types, and
  // std::visit needs the same one for every alternative.
  return std::visit(
      [&](auto member) -> FieldValue {
        const auto& value = settings.*member;
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          // Only an absent optional becomes monostate; a present but empty string comes back as an
          // empty string.
          return value ? FieldValue(*value) : FieldValue(std::monostate{});
        } else if constexpr (std::is_same_v<T, std::optional<fs::path>>) {
          return value ? FieldValue(value->string()) : FieldValue(std::monostate{});
        } else if constexpr (std::is_same_v<T, fs::path>) {
          return value.string();
        } else {
          return value;
        }
      },
      field->member);
}

bool copy_field(const Settings& from, Settings& to, std::string_view name) {
  const Field* field = find_field(name);
  if (field == nullptr) return false;
  // The same member pointer is applied to both records, so the types always agree. No check runs
  // here, so a value that was never validated is copied as it is.
  std::visit([&](auto member) { to.*member = from.*member; }, field->member);
  return true;
}

}  // namespace tovik::config
