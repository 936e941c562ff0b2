#pragma once
// The Azure Storage emulator from npm, on a loopback port it picks itself, with a
// fresh random account key and stopped by its process id.

#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace tovik::testing {

class Azurite {
 public:
  // Where the emulator keeps blobs: in its memory (tests), or in files of its
  // private folder (benchmarks with payloads of gigabytes).
  enum class Storage { Memory, Disk };

  // The services it runs. Each costs a Node process start (seconds of CPU); a test whose code
  // reaches only blob storage runs that alone, and its table endpoint is a loopback port where
  // nothing listens, so a call there fails at once.
  enum class Services { BlobAndTable, Blob };

  // Starts the services and waits until they listen.
  // Throws std::runtime_error when the emulator is not installed or does not start.
  explicit Azurite(Storage storage = Storage::Memory, Services services = Services::BlobAndTable);
  ~Azurite();
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  // Whether the emulator's package is installed (scripts/setup).
  static bool available();

  // Ends the emulator now (SIGTERM, then SIGKILL); idempotent.
  void stop();

  const std::string& account() const { return account_; }
  const std::string& key() const { return key_; }  // base64
  std::string blob_endpoint() const;
  int blob_port() const { return blob_port_; }
  std::string table_endpoint() const;
  int table_port() const { return table_port_; }
  // "DefaultEndpointsProtocol=http;AccountName=...;AccountKey=...;BlobEndpoint=...;TableEndpoint=..."
  std::string connection_string() const;

 private:
  TempDir workspace_;
  std::string account_ = "tovikacct";
  std::string key_;
  int blob_port_ = 0;
  int table_port_ = 0;
  pid_t blob_pid_ = -1;
  pid_t table_pid_ = -1;
};

}  // namespace tovik::testing
