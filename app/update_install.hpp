#pragma once
// Putting a verified update in place of the executable, and starting the executable anew.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::update {

// The start of the error when the executable cannot be started anew.
inline constexpr std::string_view kRestartFailed = "Cannot restart: ";

// The new executable as it arrives: a temporary file beside the target (a link to the executable is
// followed), written through handles of the file and of its directory opened once, so a directory
// renamed or swapped meanwhile cannot redirect where it lands. `commit` gives it the target's owner
// and permissions, flushes it and renames it over the target; a staged file never committed is
// removed, leaving the target as it was.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> beside(const std::filesystem::path& target);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> commit();

  const std::filesystem::path& target() const { return real_; }

 private:
  StagedFile(int directory, int file, std::string temp_name, std::filesystem::path real);
  void discard();

  int directory_ = -1;
  int file_ = -1;
  std::string temp_name_;
  std::filesystem::path real_;
  bool committed_ = false;
};

// Stages `bytes` beside `target` and commits them. On failure the target is left as it was.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes);

// The process component: starts `executable` anew with `arguments` (argv[0] first). The default
// replaces this process; tests inject their own to observe the call.
using Relaunch = std::function<std::expected<void, std::string>(const std::filesystem::path& executable,
                                                                const std::vector<std::string>& arguments)>;

// Replaces the running process image (execv). Returns only when that fails.
std::expected<void, std::string> exec_relaunch(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments);

// The executable this process runs, with symbolic links resolved.
std::filesystem::path current_executable();

// True for an executable that a package manager installed and owns (under /usr, but not the
// administrator's own /usr/local): it must not replace itself behind the package manager's back.
bool managed_by_package(const std::filesystem::path& executable);

}  // namespace app::update
