#pragma once

// The application's signed self-update: the check against the update server, the download with its
// progress, the minisign signature check, the atomic replacement of the executable, and the
// relaunch. Nothing is written over the executable before its signature verifies.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"

namespace app::update {

// ---- Versions ------------------------------------------------------------------------------------

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-", build metadata after
// "+" (ignored in comparisons). A leading "v" is accepted.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
};

std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive as `a` is older, equal or newer than `b`.
int compare_versions(const Version& a, const Version& b);

// ---- Minisign ------------------------------------------------------------------------------------

inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

struct PublicKey {
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, kPublicKeySize> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 digest
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureSize> global_signature{};  // over signature || trusted comment
};

// The public key as configured: base64 of a minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// A signature as carried in the manifest: base64 of a minisign signature file.
std::expected<Signature, std::string> parse_signature(std::string_view base64_file);

// Checks the key id, the signature over the data (or its prehash) and the global signature over the
// trusted comment. The error says which check failed.
std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t> data);

// ---- The update server ---------------------------------------------------------------------------

// What the update server answers with 200 (the README documents it).
struct Manifest {
  std::string version;
  std::string url;        // the new executable
  std::string signature;  // base64 of its minisign signature file
  std::string notes;
  std::string pub_date;
};

std::expected<Manifest, std::string> parse_manifest(std::string_view json_text);

// HTTPS everywhere; plain HTTP only to a loopback host (a local test server).
std::expected<void, std::string> check_url(std::string_view url);

struct Settings {
  std::string server;      // base address, e.g. "https://host/path"
  std::string public_key;  // base64 of a minisign public-key file
  std::string target;      // operating system, e.g. "linux"
  std::string arch;        // processor, e.g. "x86_64"
  std::string current_version;
  std::uint64_t max_download_bytes = 256ull * 1024 * 1024;
  std::uint64_t max_manifest_bytes = 64 * 1024;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds check_timeout{30'000};
  // A download that moves no byte for this long is given up.
  std::chrono::milliseconds stall_timeout{60'000};
};

// The settings fixed at build time: server, public key, this build's target and processor, and the
// application's version.
Settings built_in_settings();

// "{server}/update/{target}/{arch}/{current_version}"
std::string endpoint_url(const Settings& settings);

// ---- Progress ------------------------------------------------------------------------------------

struct DownloadProgress {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: the total, when the server told it
  std::uint64_t chunk_length = 0;               // Progress: the bytes just received
};

using ProgressSink = std::function<void(const DownloadProgress&)>;

// {"event":"Started","content_length":n|null}, {"event":"Progress","chunk_length":n}, {"event":"Finished"}
Json progress_payload(const DownloadProgress& progress);

inline constexpr std::string_view kProgressEvent = "update-progress";

// ---- Installation --------------------------------------------------------------------------------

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

// ---- The update component ------------------------------------------------------------------------

// Runs blocking jobs one after another on its own thread, so downloads never hold the pool.
class BlockingWorker {
 public:
  BlockingWorker() = default;
  BlockingWorker(const BlockingWorker&) = delete;
  BlockingWorker& operator=(const BlockingWorker&) = delete;
  ~BlockingWorker();

  void push(std::move_only_function<void()> job);
  // Runs what is queued, then ends the thread.
  void stop();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class Updater {
 public:
  Updater(Settings settings, std::filesystem::path install_target, std::vector<std::string> arguments,
          Relaunch relaunch = exec_relaunch);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  ~Updater();

  // Asks the server; the newer version it offers, or none. Failures are "none" and only logged.
  // The offer is kept for `install`.
  std::optional<Manifest> check_blocking();
  // Downloads the offered update, verifies it and puts it in place of the install target.
  std::expected<void, std::string> install_blocking(const ProgressSink& progress);
  // Starts the installed executable anew with the arguments this process was started with.
  std::expected<void, std::string> restart();

  // The same on the worker thread; the coroutine resumes on its own executor.
  boost::asio::awaitable<std::optional<Manifest>> check();
  boost::asio::awaitable<std::expected<void, std::string>> install(ProgressSink progress);

  // Aborts transfers in progress and ends the worker; later calls fail at once.
  void shutdown();

  const std::filesystem::path& install_target() const { return install_target_; }

 private:
  Settings settings_;
  std::filesystem::path install_target_;
  std::vector<std::string> arguments_;
  Relaunch relaunch_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> installing_{false};
  std::mutex offer_mutex_;
  std::optional<Manifest> offer_;
  BlockingWorker worker_;
};

}  // namespace app::update

// The bodies of the update commands, next to the twenty of the command table.
namespace app::commands {

// null, or {"version", "notes", "pub_date"} of a newer version; null as well where updates are not
// offered (--serve).
boost::asio::awaitable<CommandResult> update_check(AppState& state);
// null once the offered update is in place; progress goes out as "update-progress" events.
boost::asio::awaitable<CommandResult> update_install(AppState& state, const EventSink& events);
// Starts the installed executable anew; answers only when that fails.
boost::asio::awaitable<CommandResult> app_restart(AppState& state);

}  // namespace app::commands
