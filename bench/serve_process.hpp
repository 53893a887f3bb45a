#pragma once
// The program under test started as `dnp3-tavrin --serve --listen 127.0.0.1:0`, with the address it
// prints on its first line, for the bench tools that measure it from outside.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

class ServeProcess {
 public:
  // Starts the program and reads "Serving DNP3 Tavrin at http://127.0.0.1:<port>/?token=<token>",
  // waiting at most 10 s for it. On failure the process is killed and the error says why.
  static std::expected<ServeProcess, std::string> start(const std::string& program) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot make a pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{program, "--serve", "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ServeProcess process;
    const int spawned = posix_spawn(&process.pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Kept open, never read again: the program's later output must not end it with SIGPIPE.
    process.out_ = out[0];
    if (spawned != 0) {
      process.pid_ = -1;
      return std::unexpected("cannot start " + program);
    }
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd ready{process.out_, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      char buffer[256];
      const auto n = ::read(process.out_, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    line = line.substr(0, line.find_first_of("\r\n"));
    const std::string host = "http://127.0.0.1:";
    const auto at = line.find(host);
    const auto query = line.find("/?token=");
    if (at == std::string::npos || query == std::string::npos) {
      process.kill_now();
      return std::unexpected("no address line from --serve: '" + line + "'");
    }
    process.port_ = static_cast<std::uint16_t>(std::strtoul(line.c_str() + at + host.size(), nullptr, 10));
    process.token_ = line.substr(query + 8);
    return process;
  }

  ServeProcess(ServeProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        out_(std::exchange(other.out_, -1)),
        port_(other.port_),
        token_(std::move(other.token_)) {}
  ServeProcess& operator=(ServeProcess&&) = delete;

  ~ServeProcess() {
    stop();
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // Whether the process is still there; one that ended is reaped.
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Asks the process to end (SIGTERM) and waits up to `bound`: its wait status, or nothing when it
  // did not end in time (it is then killed) or had already ended.
  std::optional<int> stop(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill_now();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    return status;
  }

  // The resident size in KiB, or -1 once the process is gone.
  long resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

 private:
  ServeProcess() = default;

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace bench
