// Latency and throughput of tovik-server on a store of 10 000 spec chunks built with the
// weight-free embedder: start-up to the `initialize` reply, p50/p99 of `tovik_info` and
// `query_specs` over stdio and over HTTP on loopback (and of `tools/list` over HTTP), and
// `query_specs` calls per second with 8 concurrent HTTP sessions, each a caller with a key of its
// own (the server gives one caller a share of its waiting room). Prints one line per figure:
//   startup_ms=<…>
//   transport=<stdio|http> tool=<name> p50_ms=<…> p99_ms=<…>
//   http_qps=<…>
//
// Usage: bench_server_latency [--server PATH] [--chunks N] [--calls N] [--seconds S] [--clients N]
//   PATH defaults to the tovik-server built beside this benchmark.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "scratch_store.h"
#include "usage.h"
#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/factory/factory.h"
#include "tovik/util/env.h"

namespace {

namespace fs = std::filesystem;
using tovik::bench::Clock;
using tovik::bench::ms_since;
using nlohmann::json;

// Used both for the scratch store and for the servers' --project argument; the two must agree, or
// the servers would not look at the chunks built here.
constexpr const char* kProject = "bench";

// calls is the number of timed requests per tool and transport; seconds and clients shape only the
// concurrent HTTP phase.
struct Options {
  fs::path server;
  int chunks = 10000;
  int calls = 300;
  double seconds = 5.0;
  int clients = 8;
};

Options parse_options(int argc, char** argv) {
  Options options;
  // Resolved from the running binary, not the working directory: /b/bench/bench_server_latency
  // gives /b/apps/tovik-server.
  options.server = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" / "tovik-server";
  tovik::bench::parse_flags(argc, argv,
                            {{"--server", [&](const std::string& v) { options.server = v; }},
                             {"--chunks", [&](const std::string& v) { options.chunks = std::stoi(v); }},
                             {"--calls", [&](const std::string& v) { options.calls = std::stoi(v); }},
                             {"--seconds", [&](const std::string& v) { options.seconds = std::stod(v); }},
                             {"--clients", [&](const std::string& v) { options.clients = std::stoi(v); }}});
  return options;
}

// Deterministic text, so every run searches the same corpus: a few domain words among a few
// thousand made-up ones, so that words are as selective as in real prose.
std::string word(std::uint64_t n) {
  static const char* kDomain[] = {"checkout", "cart", "discount", "payment", "webhook", "refund", "tax", "invoice",
                                  "shipping", "address", "guest", "account", "order", "total", "currency", "rounding"};
  static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "vo", "pe", "da", "gu", "ha",
                                     "zi", "bo", "fe", "ju", "ro", "xa", "qui", "wen"};
  constexpr std::uint64_t kDomainCount = sizeof(kDomain) / sizeof(kDomain[0]);
  constexpr std::uint64_t kSyllableCount = sizeof(kSyllables) / sizeof(kSyllables[0]);
  // One number in eight becomes a domain word. Dividing by 8 first lets every entry be reached: n
  // = 24 gives index 3, "payment".
  if (n % 8 == 0) return kDomain[(n / 8) % kDomainCount];
  std::string out;
  // Writes the number in base 20, lowest digit first, one syllable per digit. Adding 20 keeps v
  // between 20 and 4019, so a word has two or three syllables: n = 1 gives v = 21, digits 1 and 1,
  // "lolo".
  for (std::uint64_t v = n % 4000 + kSyllableCount; v > 0; v /= kSyllableCount) out += kSyllables[v % kSyllableCount];
  return out;
}

std::string sentence(std::uint64_t seed, int words) {
  std::string out;
  // The + 1 gives seed 0 a non-zero state. The shifts and xors below would leave a zero state at
  // zero, and every word would be "checkout".
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (int i = 0; i < words; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    if (!out.empty()) out += ' ';
    out += word(state);
  }
  return out;
}

// The store the servers read: `chunks` one-chunk spec documents in the bench project.
void build_store(int chunks) {
  // Settings come from the environment, so the ScratchStore in main must exist before this runs.
  const auto settings = std::make_shared<const tovik::config::Settings>(tovik::config::load_settings());
  const auto system =
      tovik::factory::build_system(settings, tovik::factory::BuildOptions{.auto_register = true});
  std::vector<tovik::core::Document> documents;
  documents.reserve(static_cast<std::size_t>(chunks));
  for (int i = 0; i < chunks; ++i) {
    // Documents take seeds 0 to chunks - 1. The same --chunks value therefore gives the same ids
    // and texts on every run.
    documents.push_back(tovik::core::Document{"US-" + std::to_string(i), sentence(static_cast<std::uint64_t>(i), 40),
                                              {{"lifecycle", "implemented"}}});
  }
  system.specs->ingest(std::move(documents));
}

std::string initialize_message() {
  return json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                          {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}}
      .dump();
}

// The id only labels the request. Callers count from 1, after the 0 of initialize, and wait for
// each reply before sending the next request on that session.
std::string tool_call(int id, const std::string& tool, json arguments) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}
      .dump();
}

// The offset keeps question seeds clear of the document seeds at the default size, so a question
// is not simply the opening words of a stored document.
json question_arguments(int i) { return json{{"question", sentence(1000003u + static_cast<std::uint64_t>(i), 6)}}; }

// A successful reply; a search must have found something, or the figures would measure nothing.
void check_reply(const std::string& line) {
  const json reply = json::parse(line);
  // Two kinds of failure end here: a protocol error, which has no result member, and a tool error,
  // which has a result flagged isError. A missing flag counts as success.
  if (!reply.contains("result") || reply["result"].value("isError", false)) {
    throw std::runtime_error("unexpected reply: " + line.substr(0, 300));
  }
  const json& content = reply["result"].value("structuredContent", json::object());
  // Only replies that carry a hits list are held to this, so initialize and tovik_info replies
  // pass through the same check.
  if (content.contains("hits") && content["hits"].empty()) throw std::runtime_error("a search found nothing");
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Nearest-rank percentiles: the value is always a measured sample, never an interpolation. With 10
// samples p50 is index ceil(5) - 1 = 4 and p99 is index ceil(9.9) - 1 = 9, the largest. The vector
// is taken by value because sorting would reorder the caller's samples.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(std::max(0.0, std::ceil(q * static_cast<double>(samples.size())) - 1));
    return samples[std::min(index, samples.size() - 1)];
  };
  return {at(0.50), at(0.99)};
}

void print(const char* transport, const char* tool, const std::vector<double>& samples) {
  const auto p = percentiles(samples);
  std::printf("transport=%s tool=%s p50_ms=%.3f p99_ms=%.3f\n", transport, tool, p.p50, p.p99);
  std::fflush(stdout);
}

// ---- a server child ------------------------------------------------------------------------

class Child {
 public:
  // Starts the server with `args`; its stdin and stdout become pipes, stderr a pipe when asked.
  Child(const fs::path& program, const std::vector<std::string>& args, bool capture_stderr) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the server. Otherwise it would hold the
    // write end of its own stdin and never see end of file there. The copies dup2 makes on 0, 1
    // and 2 do not inherit the flag, so they survive execv.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (capture_stderr) {
        dup2(err[1], 2);
      } else {
        // Nobody reads stderr in this mode; a pipe left unread would fill up and block the server
        // in the middle of a log write.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
      }
      std::vector<char*> argv;
      std::string name = program.string();
      argv.push_back(name.data());
      // execv wants mutable char pointers, so the arguments are copied. The pointers refer into
      // these strings, which must stay alive and unchanged until the call.
      std::vector<std::string> copies = args;
      for (auto& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(name.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the flush of stdio buffers copied by fork,
      // which would print the parent's pending output a second time.
      _exit(127);
    }
    // The parent must drop the child's ends. While it held a write end of stdout or stderr,
    // reading that pipe would not report end of file after the server exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    stop();
    close(stdout_);
    close(stderr_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Ends the server and waits for it; its output pipes then report end of file.
  void stop() {
    // pid_ is reset to -1 below, so the destructor can follow an explicit stop() without closing
    // stdin twice or signalling a process already reaped.
    if (pid_ < 0) return;
    close(stdin_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void write_line(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      // A pipe may accept only part of a long message, hence the loop. A dead server shows up as
      // an error return rather than a fatal signal because main ignores SIGPIPE.
      const ssize_t n = ::write(stdin_, p, left);
      if (n <= 0) throw std::runtime_error("server closed its input");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  std::string read_line() { return read_line_from(stdout_, stdout_buffer_); }
  std::string read_error_line() { return read_line_from(stderr_, stderr_buffer_); }

 private:
  // Returns one line without its newline and keeps what was read beyond it for the next call:
  // "a\nb" returns "a" and leaves "b". Each stream has its own buffer, so one thread can drain
  // stderr independently of stdout. End of file throws, which is also how the drain thread in
  // bench_http ends.
  static std::string read_line_from(int fd, std::string& buffer) {
    while (true) {
      const auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) throw std::runtime_error("server closed its output");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string stdout_buffer_;
  std::string stderr_buffer_;
};

std::vector<std::string> server_args() { return {"--project", kProject, "--env", "dev"}; }

void bench_stdio(const Options& options) {
  // Taken before the fork, so the start-up figure covers process creation and loading as well as
  // the handshake.
  const auto started = Clock::now();
  Child server(options.server, server_args(), false);
  server.write_line(initialize_message());
  check_reply(server.read_line());
  std::printf("startup_ms=%.1f\n", ms_since(started));
  // A notification gets no reply; waiting for one here would block.
  server.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  std::vector<double> info, query;
  for (int i = 0; i < options.calls; ++i) {
    const auto t0 = Clock::now();
    server.write_line(tool_call(i + 1, "tovik_info", json::object()));
    check_reply(server.read_line());
    info.push_back(ms_since(t0));
  }
  for (int i = 0; i < options.calls; ++i) {
    const auto t0 = Clock::now();
    server.write_line(tool_call(i + 1, "query_specs", question_arguments(i)));
    check_reply(server.read_line());
    query.push_back(ms_since(t0));
  }
  print("stdio", "tovik_info", info);
  print("stdio", "query_specs", query);
}

// One HTTP session on a keep-alive connection.
class HttpSession {
 public:
  HttpSession(int port, const std::string& key) : client_("127.0.0.1", port) {
    client_.set_bearer_token_auth(key);
    client_.set_keep_alive(true);
    // Without this, small writes may be held back to be merged, and that delay would appear in the
    // latencies.
    client_.set_tcp_nodelay(true);
    client_.set_read_timeout(60, 0);
    // Sent while session_id_ is still empty, so post() leaves out the session header; every later
    // request carries the id returned here.
    const auto reply = post(initialize_message());
    session_id_ = reply->get_header_value("Mcp-Session-Id");
    if (session_id_.empty()) throw std::runtime_error("no session id from initialize");
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  void call(int id, const std::string& tool, json arguments) {
    const auto reply = post(tool_call(id, tool, std::move(arguments)));
    check_reply(reply->body);
  }
  void list_tools(int id) {
    const auto reply = post(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}.dump());
    // The exact count is pinned, so a change in the number of tools the server lists must be
    // matched here.
    if (json::parse(reply->body)["result"]["tools"].size() != 41) {
      throw std::runtime_error("tools/list listed another number of tools");
    }
  }

 private:
  // Returns only for status 200 or 202 and throws otherwise, so callers can dereference the result
  // without checking it. 202 has to pass because a notification is accepted without a body.
  httplib::Result post(const std::string& body) {
    httplib::Headers headers = {{"Accept", "application/json"}};
    if (!session_id_.empty()) headers.emplace("Mcp-Session-Id", session_id_);
    auto reply = client_.Post("/mcp", headers, body, "application/json");
    if (!reply || (reply->status != 200 && reply->status != 202)) {
      throw std::runtime_error("HTTP request failed: " + (reply ? std::to_string(reply->status) : std::string("no reply")));
    }
    return reply;
  }

  httplib::Client client_;
  std::string session_id_;
};

std::string client_key(int client) { return "bench-client-" + std::to_string(client); }

void bench_http(const Options& options) {
  auto args = server_args();
  // Port 0 lets the system choose a free port; the real one is then read from the server's log.
  for (const char* extra : {"--http", "--port", "0"}) args.emplace_back(extra);
  std::string keys = client_key(0);
  for (int c = 1; c < options.clients; ++c) keys += "," + client_key(c);
  args.insert(args.end(), {"--api-keys", keys});
  Child server(options.server, args, true);
  const std::regex listening(R"(listening on [^ ]+:(\d+) \(Streamable HTTP)");
  int port = 0;
  while (port == 0) {
    std::smatch match;
    const std::string line = server.read_error_line();
    if (std::regex_search(line, match, listening)) port = std::stoi(match[1]);
  }
  // The server keeps logging to stderr; keep the pipe drained until it exits.
  std::thread drain([&server] {
    // End of file arrives as an exception and is the normal way out; if it escaped the thread, the
    // whole program would terminate.
    try {
      while (true) server.read_error_line();
    } catch (const std::exception&) {
    }
  });

  {
    HttpSession session(port, client_key(0));
    std::vector<double> info, query;
    for (int i = 0; i < options.calls; ++i) {
      const auto t0 = Clock::now();
      session.call(i + 1, "tovik_info", json::object());
      info.push_back(ms_since(t0));
    }
    for (int i = 0; i < options.calls; ++i) {
      const auto t0 = Clock::now();
      session.call(i + 1, "query_specs", question_arguments(i));
      query.push_back(ms_since(t0));
    }
    std::vector<double> listing;
    for (int i = 0; i < options.calls; ++i) {
      const auto t0 = Clock::now();
      session.list_tools(i + 1);
      listing.push_back(ms_since(t0));
    }
    print("http", "tovik_info", info);
    print("http", "query_specs", query);
    print("http", "tools/list", listing);
  }

  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < options.clients; ++c) {
    // c is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because all clients are joined before these locals go away.
    clients.emplace_back([&, c] {
      try {
        HttpSession session(port, client_key(c));
        for (int i = 0; !stop; ++i) {
          // Each client gets its own range of a million question numbers, so clients do not ask
          // the same questions at the same time.
          session.call(i + 1, "query_specs", question_arguments(c * 1000000 + i));
          ++done;
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "client %d: %s\n", c, error.what());
        // An exception must not leave the thread, so the failure is recorded here and raised by
        // the main thread after the joins.
        failed = true;
      }
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop = true;
  for (auto& client : clients) client.join();
  // Measured after the joins because calls in flight when stop is set still finish and are
  // counted: 4016 calls in 5.02 s give 800.0 per second.
  const double elapsed = ms_since(t0) / 1000.0;
  // The server must stop before the join, since drain ends only when the stderr pipe closes. The
  // failure is thrown after it, because destroying a thread that is still joinable terminates the
  // program.
  server.stop();
  drain.join();
  if (failed) throw std::runtime_error("a concurrent client failed");
  std::printf("http_qps=%.1f\n", static_cast<double>(done.load()) / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_server_latency [--server PATH] [--chunks N] [--calls N] [--seconds S] [--clients N]")) return 0;
  signal(SIGPIPE, SIG_IGN);
  try {
    const Options options = parse_options(argc, argv);
    // Checked before the store is built, so a wrong path fails at once.
    if (!fs::exists(options.server)) throw std::runtime_error("no server at " + options.server.string());
    // The servers inherit the scratch store's environment.
    const tovik::bench::ScratchStore scratch(kProject);
    const auto t0 = Clock::now();
    build_store(options.chunks);
    std::printf("store_chunks=%d build_s=%.1f\n", options.chunks, ms_since(t0) / 1000.0);
    // The stdio server is stopped and reaped when this returns, so it does not compete with the
    // HTTP server for the machine.
    bench_stdio(options);
    bench_http(options);
    return 0;
  } catch (const std::exception& error) {
    // By now leaving the try block has destroyed the scratch store, so its folder is removed after
    // a failure too.
    std::fprintf(stderr, "bench_server_latency: %s\n", error.what());
    return 1;
  }
}
