#pragma once

// The embedding-model record: which model wrote the vectors of each
// collection, kept in "embeddings.json" in the persist directory, so that a
// collection is never queried or extended with a different model.
//
// The record grows through verify() with `record` set and record_model();
// forget(), which a re-embedding calls for the collections it rebuilds, and a
// registering verify() drop the entries of collections without vectors.
// Writers take a lock on the file and replace it atomically. A record file
// that cannot be parsed is reported and kept aside, never silently replaced.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovik::config::embed_meta {

// A collection's configured model differs from the one recorded for it.
class EmbedModelMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Collection name -> model id; nullopt for an entry recorded as JSON null
// (which passes every check and is never replaced).
using EmbedModels = std::map<std::string, std::optional<std::string>>;

// The recorded models. A missing file reads as empty. A file that is not a
// JSON object with a `collections` object also reads as empty, with a warning
// (logger "tovik.embed_meta"); so does an unreadable one. Entries whose value
// is neither text nor null are skipped.
EmbedModels load(const std::filesystem::path& persist_dir);

// Whether a collection holds vectors now.
using HoldsVectors = std::function<bool(const std::string& collection)>;

// Checks each (collection, model) of `wanted`, in order, against the record
// and throws EmbedModelMismatchError for the first collection recorded with
// another model; nothing is written then. With `record`, stamps the
// collections not yet recorded (keeping every other entry). A failure to
// write is logged as a warning and the call returns normally.
//
// With `holds_vectors`, only vectors bind a collection to a model: one that
// holds none passes whatever is on record, `record` stamps only collections
// that hold vectors and drops the entry of an empty collection recorded with
// another model (record_model stamps it when its first vectors are written).
//
// `remedies` replaces, for the collections it names, the refusal's advice to
// re-embed with `tovik-admin reindex` by one that rebuilds that collection.
using Remedies = std::map<std::string, std::string>;
struct VerifyOptions {
  bool record = false;
  HoldsVectors holds_vectors{};
  Remedies remedies{};
};
void verify(const std::filesystem::path& persist_dir, const std::vector<std::pair<std::string, std::string>>& wanted,
            const VerifyOptions& options = {});

// Records `model` for `collection` right before its first vectors are
// written. An entry naming another model is replaced when the collection
// holds no vectors (`holds_vectors` false) and refused with
// EmbedModelMismatchError when it does. Throws util::fs::FsError when the
// record cannot be written, so no vector is written without its model.
void record_model(const std::filesystem::path& persist_dir, const std::string& collection, const std::string& model,
                  bool holds_vectors);

// Removes the entries of `collections` from the record, so that the next
// registering build records the model that re-embeds them. Returns how many
// entries were removed. Throws util::fs::FsError when the record cannot be
// rewritten.
std::size_t forget(const std::filesystem::path& persist_dir, const std::vector<std::string>& collections);

}  // namespace tovik::config::embed_meta
