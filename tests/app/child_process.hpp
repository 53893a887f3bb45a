#pragma once

// A child process for tests that run the real executable: its standard output and error come back
// through pipes, every wait is bounded, and a child still running when the test ends is killed
// with its whole process group.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin::test {

class ChildProcess {
 public:
  // `environment` changes the inherited environment: a value sets the variable, nullopt removes it.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> environment = {}) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so helpers it starts (a virtual display) end with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!environment.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : environment) {
      if (value) env_text.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    const int spawned = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(-pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(2))) {
        kill(-pid_, SIGKILL);
        wait_exit(std::chrono::seconds(2));
      }
    }
    close(out_);
    close(err_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its end; nullopt at the end of the output or when
  // the bound passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto end = out_text_.find('\n'); end != std::string::npos) {
        std::string line = out_text_.substr(0, end);
        out_text_.erase(0, end + 1);
        return line;
      }
      if (out_closed_ || !pump(until)) return std::nullopt;
    }
  }

  // Waits for the end of the process, reading its output meanwhile; the wait status, or nullopt
  // when the bound passes first.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      if (out_closed_ && err_closed_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        pump(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
      }
    }
    // What is still in the pipes; a process that exited has closed its ends, helpers may not have.
    while (pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
    }
    return status_;
  }

  void signal(int number) const { kill(pid_, number); }

  // Everything read so far that `read_line` has not taken.
  const std::string& out_text() const { return out_text_; }
  const std::string& err_text() const { return err_text_; }

 private:
  // Reads what is available from either pipe, waiting until `until` for something; false when
  // nothing came.
  bool pump(std::chrono::steady_clock::time_point until) {
    if (out_closed_ && err_closed_) return false;
    pollfd fds[2] = {{out_closed_ ? -1 : out_, POLLIN, 0}, {err_closed_ ? -1 : err_, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (poll(fds, 2, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    bool got = false;
    auto drain = [&](pollfd& fd, int descriptor, std::string& text, bool& closed) {
      if (fd.revents == 0) return;
      char buffer[4096];
      const ssize_t n = read(descriptor, buffer, sizeof buffer);
      if (n <= 0) {
        closed = true;
      } else {
        text.append(buffer, static_cast<std::size_t>(n));
      }
      got = true;
    };
    drain(fds[0], out_, out_text_, out_closed_);
    drain(fds[1], err_, err_text_, err_closed_);
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::string out_text_;
  std::string err_text_;
  std::optional<int> status_;
};

}  // namespace tavrin::test
