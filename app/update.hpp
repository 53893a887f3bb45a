#pragma once

// The application's signed self-update: the check against the update server, the download with its
// progress, the minisign signature check, the atomic replacement of the executable, and the
// relaunch. Nothing is written over the executable before its signature verifies.
//
// The parts live beside this file: versions (update_version), signatures (update_signature), the
// manifest and the transfers (update_download), and putting the new executable in place
// (update_install). Here: the settings, the worker and the component that runs them in order.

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
#include "app/update_download.hpp"
#include "app/update_install.hpp"
#include "app/update_signature.hpp"
#include "app/update_version.hpp"

namespace app::update {

// ---- Settings ------------------------------------------------------------------------------------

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
  // A download that moves no byte for this long is given up, and so is one not whole by the total.
  std::chrono::milliseconds stall_timeout{60'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
};

// The settings fixed at build time: server, public key, this build's target and processor, and the
// application's version.
Settings built_in_settings();

// "{server}/update/{target}/{arch}/{current_version}"
std::string endpoint_url(const Settings& settings);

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
// Who brings new versions: "self" (the window of a copy built or unpacked by hand), "package_manager"
// (a packaged copy) or "none" (`--serve`).
boost::asio::awaitable<CommandResult> update_source(AppState& state);

}  // namespace app::commands
