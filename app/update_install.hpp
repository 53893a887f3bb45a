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

// Writes `bytes` to a temporary file beside `target`, flushes it to disk, gives it the target's
// permissions and renames it over the target. On failure the target is left as it was.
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
