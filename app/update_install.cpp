/*
 * Replaces a file on disk in one step and starts a program image anew. StagedFile::beside opens
 * the directory and a temporary file in it, write appends the bytes, and commit takes over the
 * target's attributes, flushes and renames; replace_file runs the three in that order. The two
 * descriptors and the committed flag tell the destructor what is left to close or remove.
 */
#include "app/update_install.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "app/update_version.hpp"

namespace app::update {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

// Until the StagedFile built at the end takes over both descriptors, the error returns have to
// close by hand what is already open.
std::expected<StagedFile, std::string> StagedFile::beside(const std::filesystem::path& target) {
  std::error_code error;
  // A link to the executable stays a link: the file it names is the one replaced.
  std::filesystem::path real = std::filesystem::canonical(target, error);
  if (error) return std::unexpected(target.string() + ": " + error.message());
  const std::filesystem::path directory_path = real.parent_path();
  int directory = ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return std::unexpected(directory_path.string() + ": " + errno_text(errno));
  struct stat status {};
  if (::fstatat(directory, real.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    const int saved = S_ISREG(status.st_mode) ? errno : EINVAL;
    ::close(directory);
    return std::unexpected(real.string() + ": " + errno_text(saved));
  }
  // A name of this process alone (its pid, a counter and the time), created exclusively.
  static std::atomic<unsigned> counter{0};
  const std::string temp_name = "." + real.filename().string() + ".update-" + std::to_string(::getpid()) +
                                "-" + std::to_string(counter++) + "-" +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // O_EXCL makes an existing entry of that name, a link included, an error instead of a file to
  // write into. Mode 0600 keeps other users out until commit sets the target's permissions.
  int file = ::openat(directory, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    const int saved = errno;
    ::close(directory);
    return std::unexpected("cannot write beside " + real.string() + ": " + errno_text(saved));
  }
  return StagedFile(directory, file, temp_name, std::move(real));
}

StagedFile::StagedFile(int directory, int file, std::string temp_name, std::filesystem::path real)
    : directory_(directory), file_(file), temp_name_(std::move(temp_name)), real_(std::move(real)) {}

// The source is left with -1 for both descriptors, so its destructor closes and removes nothing
// and the temporary file has one owner.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : directory_(std::exchange(other.directory_, -1)),
      file_(std::exchange(other.file_, -1)),
      temp_name_(std::move(other.temp_name_)),
      real_(std::move(other.real_)),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  if (directory_ >= 0) {
    // The removal goes through the directory descriptor, so it has to come before that is closed.
    if (!committed_) ::unlinkat(directory_, temp_name_.c_str(), 0);
    ::close(std::exchange(directory_, -1));
  }
}

std::expected<void, std::string> StagedFile::write(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  // A single call may take fewer bytes than asked: of 100 it may take 60, and the next round
  // passes the remaining 40 from offset 60.
  while (written < bytes.size()) {
    ssize_t n = ::write(file_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot write " + temp_name_ + ": " + errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> StagedFile::commit() {
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    return std::unexpected(what + ": " + errno_text(errno));
  };
  const std::string name = real_.filename().string();
  struct stat status {};
  if (::fstatat(directory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return fail(real_.string());
  // Same owner where allowed; the permissions always.
  if (::fchown(file_, status.st_uid, status.st_gid) != 0) {
    spdlog::debug("update: keeping the new owner of {}: {}", temp_name_, errno_text(errno));
  }
  // This follows fchown because a change of owner can clear the set-user-ID and set-group-ID bits.
  // The mask drops the file type: 0100755 becomes 0755.
  if (::fchmod(file_, status.st_mode & 07777) != 0)
    return fail("cannot set the permissions of " + temp_name_);
  // The content goes to disk before the rename; otherwise a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(file_) != 0) return fail("cannot flush " + temp_name_);
  // file_ becomes -1 even when close fails, so discard does not close it again. Linux also refuses
  // to execute a file that is still open for writing.
  if (::close(std::exchange(file_, -1)) != 0) return fail("cannot close " + temp_name_);
  if (::renameat(directory_, temp_name_.c_str(), directory_, name.c_str()) != 0)
    return fail("cannot replace " + real_.string());
  // The temporary name is gone after the rename, so discard must no longer unlink it.
  committed_ = true;
  // The rename itself reaches the disk with the directory.
  ::fsync(directory_);
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes) {
  auto staged = StagedFile::beside(target);
  if (!staged) return std::unexpected(staged.error());
  if (auto written = staged->write(bytes); !written) return written;
  return staged->commit();
}

std::expected<void, std::string> exec_relaunch(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments) {
  // execv takes pointers to non-const characters, so argv points into these copies; args must not
  // change once the pointers are collected.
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

// An unreadable link gives an empty path, for which managed_by_package is false because it is not
// absolute. Linux adds " (deleted)" to this link once the running file has been replaced, so the
// path has to be read before a commit.
std::filesystem::path current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

bool managed_by_package(const std::filesystem::path& executable) {
  const auto path = executable.lexically_normal();
  auto starts_with = [&path](const std::filesystem::path& folder) {
    // Whole components are compared, so /usrx/app is not under /usr, and something must follow the
    // folder. /usr/bin/app therefore counts as managed and /usr/local/bin/app does not.
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
  };
  return path.is_absolute() && starts_with("/usr") && !starts_with("/usr/local");
}

}  // namespace app::update
