/*
 * Runs Azurite's blob service, and its table service when asked, as child processes tied to the
 * life of one object. The constructor makes a random account key, starts the children in the
 * temporary workspace, then waits until each listens and records its port. Endpoints and the
 * connection string are built on demand from those ports and that key. The process ids carry the
 * state between steps: a positive one is a child still to be ended, and -1 marks one already
 * reaped, so stopping twice is harmless.
 */
#include "support/azurite.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/time_bounds.h"
#include "tovik/infer/deps_dir.h"
#include "tovik/util/base64.h"

namespace tovik::testing {
namespace {

std::filesystem::path bin_dir() { return infer::deps_dir() / "node" / "node_modules" / ".bin"; }

// Returns only in the parent. The child either becomes the program or exits with 127, so it never
// runs the caller's code or destructors.
pid_t spawn(const std::vector<std::string>& argv, const std::string& accounts, const std::filesystem::path& cwd) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leads its own process group, which lets end() signal it and its descendants together
  // through the negative pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("AZURITE_ACCOUNTS", accounts.c_str(), 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // execv needs an array of mutable pointers closed by a null; the pointers borrow from argv,
    // which must stay alive until the call.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // Polls 50 times at 100 ms, so a child gets about five seconds to exit after SIGTERM before the
  // group is killed.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Waits until the service listens on loopback; a service that ends first, or
// has not listened after two minutes (a hang, not a slow start; scaled), throws.
int port_once_listening(pid_t& pid, const std::string& service) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::minutes(2));
  for (;;) {
    if (const auto port = listening_loopback_port(pid)) return *port;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      // The child has been reaped here, so its number may be reused; clearing it keeps a later
      // stop() from signalling an unrelated process.
      pid = -1;
      throw std::runtime_error("azurite's " + service + " service ended before it listened");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("azurite's " + service + " service did not listen");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

bool Azurite::available() { return std::filesystem::exists(bin_dir() / "azurite-blob"); }

Azurite::Azurite(Storage storage, Services services) {
  if (!available()) throw std::runtime_error("azurite is not installed; run scripts/setup");
  std::random_device random;
  std::string raw(32, '\0');
  for (char& c : raw) c = static_cast<char>(random() & 0xFF);
  // 32 random bytes encode to 44 base64 characters.
  key_ = util::base64::encode(raw);
  const std::string accounts = account_ + ":" + key_;
  // The working folder is a private temporary one, so nothing lands in the checkout.
  std::vector<std::string> common = {"--silent", "--skipApiVersionCheck", "--disableTelemetry"};
  if (storage == Storage::Memory) {
    common.emplace_back("--inMemoryPersistence");
  } else {
    common.insert(common.end(), {"--location", workspace_.path().string()});
  }
  std::vector<std::string> blob = {(bin_dir() / "azurite-blob").string(), "--blobHost", "127.0.0.1", "--blobPort", "0"};
  blob.insert(blob.end(), common.begin(), common.end());
  std::vector<std::string> table = {(bin_dir() / "azurite-table").string(), "--tableHost", "127.0.0.1", "--tablePort", "0"};
  table.insert(table.end(), common.begin(), common.end());
  // Both services start before either is waited for, so their start-up times overlap.
  blob_pid_ = spawn(blob, accounts, workspace_.path());
  if (services == Services::BlobAndTable) table_pid_ = spawn(table, accounts, workspace_.path());
  // Each service picks its own port (0), so no other process can take it
  // between choosing and binding; the port is read from what the child listens on.
  try {
    blob_port_ = port_once_listening(blob_pid_, "blob");
    table_port_ = services == Services::BlobAndTable ? port_once_listening(table_pid_, "table") : closed_loopback_port();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the children must be ended here.
    stop();
    throw;
  }
}

Azurite::~Azurite() { stop(); }

void Azurite::stop() {
  end(blob_pid_);
  end(table_pid_);
}

std::string Azurite::blob_endpoint() const {
  return "http://127.0.0.1:" + std::to_string(blob_port_) + "/" + account_;
}

std::string Azurite::table_endpoint() const {
  return "http://127.0.0.1:" + std::to_string(table_port_) + "/" + account_;
}

std::string Azurite::connection_string() const {
  return "DefaultEndpointsProtocol=http;AccountName=" + account_ + ";AccountKey=" + key_ +
         ";BlobEndpoint=" + blob_endpoint() + ";TableEndpoint=" + table_endpoint() + ";";
}

}  // namespace tovik::testing
