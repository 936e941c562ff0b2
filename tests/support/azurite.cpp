#include "support/azurite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "tovik/infer/deps_dir.h"
#include "tovik/util/base64.h"

namespace tovik::testing {
namespace {

std::filesystem::path bin_dir() { return infer::deps_dir() / "node" / "node_modules" / ".bin"; }

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& accounts, const std::filesystem::path& cwd) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("AZURITE_ACCOUNTS", accounts.c_str(), 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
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

}  // namespace

bool Azurite::available() { return std::filesystem::exists(bin_dir() / "azurite-blob"); }

Azurite::Azurite(Storage storage) {
  if (!available()) throw std::runtime_error("azurite is not installed; run scripts/setup");
  std::random_device random;
  std::string raw(32, '\0');
  for (char& c : raw) c = static_cast<char>(random() & 0xFF);
  key_ = util::base64::encode(raw);
  const std::string accounts = account_ + ":" + key_;
  blob_port_ = closed_loopback_port();
  table_port_ = closed_loopback_port();
  // The working folder is a private temporary one, so nothing lands in the checkout.
  std::vector<std::string> common = {"--silent", "--skipApiVersionCheck", "--disableTelemetry"};
  if (storage == Storage::Memory) {
    common.emplace_back("--inMemoryPersistence");
  } else {
    common.insert(common.end(), {"--location", workspace_.path().string()});
  }
  std::vector<std::string> blob = {(bin_dir() / "azurite-blob").string(), "--blobHost", "127.0.0.1", "--blobPort",
                                   std::to_string(blob_port_)};
  blob.insert(blob.end(), common.begin(), common.end());
  std::vector<std::string> table = {(bin_dir() / "azurite-table").string(), "--tableHost", "127.0.0.1", "--tablePort",
                                    std::to_string(table_port_)};
  table.insert(table.end(), common.begin(), common.end());
  blob_pid_ = spawn(blob, accounts, workspace_.path());
  table_pid_ = spawn(table, accounts, workspace_.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(accepts(blob_port_) && accepts(table_port_))) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("azurite did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
