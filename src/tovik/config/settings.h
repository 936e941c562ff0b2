#pragma once

// The typed configuration record of the whole system. Each of its 58 fields
// is read from the variable "TOVIK_" + the field name in upper case (names
// compared without regard to case), from the dotenv files of the chain, or
// falls back to its default. A record never changes once built; copy it and
// replace fields to derive another (copies are not checked).

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovik::config {

// Choice sets of the choice fields; any other text fails the load.
inline constexpr std::array<std::string_view, 1> STORE_NAMES = {"lance"};
inline constexpr std::array<std::string_view, 2> PIPELINE_NAMES = {"default", "llamaindex"};
inline constexpr std::array<std::string_view, 3> AUTH_MODES = {"none", "api-key", "oidc"};
inline constexpr std::array<std::string_view, 3> WRITE_BACK_MODES = {"off", "staged", "direct"};
inline constexpr std::array<std::string_view, 4> REASONING_EFFORTS = {"minimal", "low", "medium", "high"};
inline constexpr std::array<std::string_view, 2> LLM_PROVIDERS = {"ghmodels", "azure"};

inline constexpr std::string_view SETTINGS_ENV_PREFIX = "TOVIK_";

// GitHub Models: chat completions and the model catalogue.
inline constexpr std::string_view DEFAULT_GHMODELS_ENDPOINT = "https://models.github.ai/inference/chat/completions";
inline constexpr std::string_view DEFAULT_GHMODELS_CATALOG_ENDPOINT = "https://models.github.ai/catalog/models";

struct Settings {
  std::string store = "lance";
  std::string pipeline = "default";
  std::string embed_model = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
  // Absent or empty: the code axis shares the embedder of embed_model.
  std::optional<std::string> code_embed_model = "jinaai/jina-embeddings-v2-base-code";
  // Default: default_persist_dir() at construction (absolute). A value read
  // from a source is kept as written (relative to the working directory).
  std::filesystem::path persist_dir{};
  std::string project = "demo-project";
  std::string environment = "dev";
  std::string specs_collection = "specs";
  std::string bugs_collection = "bug_memory";
  std::string devops_collection = "devops";
  std::string code_collection = "code";
  std::filesystem::path specs_source_dir = "assets/specs-source";
  std::filesystem::path bugs_source_dir = "assets/bugs-source";
  std::filesystem::path devops_source_dir = "assets/devops-source";
  std::filesystem::path code_source_dir = "assets/code-source";
  std::string code_summary_language = "English";
  bool graph_enabled = true;
  std::optional<std::filesystem::path> graph_dir{};  // absent: persist_dir / "graph"
  std::string graph_agentic_model = "gpt-5-mini";    // empty: deterministic extraction only
  int chunk_size = 512;
  int chunk_overlap = 64;
  int embed_batch_size = 64;
  int ingest_batch_chunks = 512;
  int top_k = 3;
  int query_cache_ttl = 60;
  bool rerank_enabled = true;
  std::string rerank_model = "jinaai/jina-reranker-v2-base-multilingual";
  int rerank_fetch_k = 20;
  bool query_expansion_enabled = true;
  int query_expansion_min_chunks = 5000;
  std::string query_expansion_local_path{};
  std::filesystem::path code_root = ".";
  std::string family_gpt = "gpt-5-mini";
  std::string family_claude = "claude-sonnet-4-6";
  std::string family_sonnet = "claude-sonnet-4-6";
  std::string family_opus = "claude-opus-4-6";
  std::string auth_mode = "api-key";
  std::string oidc_issuer{};
  std::string oidc_audience{};
  std::string oidc_jwks_url{};
  std::string oidc_role_claim = "roles";
  std::string oidc_admin_role{};
  // Open HTTP connections of one client address; behind a reverse proxy every client comes from
  // the proxy's address. At most half of the server's connections whatever is set.
  int http_connections_per_address = 32;
  bool wrap_untrusted = false;
  int ingest_document_max_chars = 8000;  // 0: no cap
  std::string ingest_path_roots{};       // folders separated by ";"
  std::string write_back = "staged";
  std::string devops_write = "off";
  std::string ghmodels_endpoint = std::string(DEFAULT_GHMODELS_ENDPOINT);
  std::string ghmodels_catalog_endpoint = std::string(DEFAULT_GHMODELS_CATALOG_ENDPOINT);
  std::string ghmodels_model = "openai/gpt-5-mini";
  std::string ghmodels_reasoning_effort = "medium";
  int ghmodels_max_completion_tokens = 6000;
  int ghmodels_timeout_seconds = 180;
  std::string llm_provider = "ghmodels";
  std::string azure_openai_endpoint{};
  std::string azure_openai_api_version = "2025-04-01-preview";
  std::string answer_model = "gpt-5-mini";

  bool operator==(const Settings&) const = default;
};

// One field that failed to load: the variable, where its value came from and why.
struct SettingsFailure {
  std::string field;    // "top_k"
  std::string source;   // "environment", "explicit value" or the dotenv file's path
  std::string message;  // "must be greater than 0 (got 0)"
};

// No record could be built. what() is one line naming every failing variable
// with its value: "Invalid settings: TOVIK_TOP_K (environment): must be ...".
class SettingsValidationError : public std::invalid_argument {
 public:
  explicit SettingsValidationError(std::vector<SettingsFailure> failures);
  const std::vector<SettingsFailure>& failures() const { return failures_; }

 private:
  std::vector<SettingsFailure> failures_;
};

struct SettingsSources {
  // Values by field name; they win over every other source. Unknown names are ignored.
  std::map<std::string, std::string, std::less<>> values{};
  // Dotenv files in increasing priority; nullopt reads ".env" of the working
  // directory only. Missing files are skipped.
  std::optional<std::vector<std::filesystem::path>> env_files{};
};

// Builds a record from, in decreasing precedence: explicit values, the process
// environment, the dotenv files (later ones winning), the defaults. Every
// present value is converted and checked; when any fails, nothing is built
// and SettingsValidationError lists them all. Dotenv entries never reach the
// process environment.
Settings make_settings(const SettingsSources& sources = {});

// make_settings with the dotenv chain of env_file_chain(), taken at this call:
// <home>/.env, then ".env" of the working directory.
Settings load_settings();
// The same with `values` (by field name) winning over every other source, e.g.
// the scope options of a command line.
Settings load_settings(std::map<std::string, std::string, std::less<>> values);

// The 58 field names in declaration order.
const std::vector<std::string>& field_names();

// True when `name` is a field of Settings.
bool has_field(std::string_view name);

// A field's value: text for text and path fields, the number or flag for the
// others, monostate for an absent optional field.
using FieldValue = std::variant<std::monostate, bool, int, std::string>;

// The value of field `name`, or nullopt when Settings has no such field.
std::optional<FieldValue> field_value(const Settings& settings, std::string_view name);

// Copies field `name` from `from` into `to`; false (nothing copied) when Settings has no such field.
bool copy_field(const Settings& from, Settings& to, std::string_view name);

// The checks the loader runs on its three kinds of checked text fields; each
// returns the value or throws std::invalid_argument with the user-facing message.
std::string validate_project_slug(std::string_view value);
std::string validate_env_slug(std::string_view value);
std::string validate_axis(std::string_view value);

}  // namespace tovik::config
