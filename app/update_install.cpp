#include "app/update_install.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/update_version.hpp"

namespace app::update {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes) {
  std::error_code error;
  // A link to the executable stays a link: the file it names is the one replaced.
  std::filesystem::path real = std::filesystem::canonical(target, error);
  if (error) return std::unexpected(target.string() + ": " + error.message());
  struct stat status {};
  if (::stat(real.c_str(), &status) != 0) return std::unexpected(real.string() + ": " + errno_text(errno));

  std::filesystem::path directory = real.parent_path();
  std::string temp = (directory / ("." + real.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot write beside " + real.string() + ": " + errno_text(errno));

  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(what + ": " + errno_text(saved));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temp);
    }
    written += static_cast<std::size_t>(n);
  }
  // Same owner where allowed; the permissions always.
  if (::fchown(fd, status.st_uid, status.st_gid) != 0) {
    spdlog::debug("update: keeping the new owner of {}: {}", temp, errno_text(errno));
  }
  if (::fchmod(fd, status.st_mode & 07777) != 0) return fail("cannot set the permissions of " + temp);
  if (::fsync(fd) != 0) return fail("cannot flush " + temp);
  const int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return fail("cannot close " + temp);
  if (::rename(temp.c_str(), real.c_str()) != 0) return fail("cannot replace " + real.string());

  // The rename itself reaches the disk with the directory.
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<void, std::string> exec_relaunch(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Sockets and files of this run must not live on in the new one (a listening port would stay
  // taken). Marked rather than closed, so a failed exec leaves this process whole.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      auto fd = parse_number(entry.path().filename().string());
      if (fd && *fd > 2) ::fcntl(static_cast<int>(*fd), F_SETFD, FD_CLOEXEC);
    }
  }
  ::execv(executable.c_str(), argv.data());
  return std::unexpected(std::string(kRestartFailed) + executable.string() + ": " + errno_text(errno));
}

std::filesystem::path current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

bool managed_by_package(const std::filesystem::path& executable) {
  const auto path = executable.lexically_normal();
  auto starts_with = [&path](const std::filesystem::path& folder) {
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
  };
  return path.is_absolute() && starts_with("/usr") && !starts_with("/usr/local");
}

}  // namespace app::update
