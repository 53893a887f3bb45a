/*
 * Takes an update from the question to the installed executable, and answers the interface's
 * commands for it. The commands await the updater, which queues the blocking work on one worker
 * thread and resumes them on their own executor. A check fetches the manifest, compares versions,
 * tests the signed claims and keeps the offer. An install starts only from that kept offer, feeds
 * the download to a staged file and the signature check together, and commits the file last.
 * Transfers poll a cancel flag, so shutdown need not wait for a long download.
 */
#include "app/update.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "app/app_state.hpp"
#include "app/identity.hpp"

#ifndef TAVRIN_UPDATE_SERVER
#define TAVRIN_UPDATE_SERVER ""
#endif
#ifndef TAVRIN_UPDATE_PUBLIC_KEY
#define TAVRIN_UPDATE_PUBLIC_KEY ""
#endif

namespace app::update {

namespace {

// ---- Texts the user can read (as a failed install's error) -------------------------------------

constexpr std::string_view kNoUpdate = "No update available";
constexpr std::string_view kAlreadyInstalling = "An update is already being installed";
constexpr std::string_view kDownloadFailed = "Update download failed: ";
constexpr std::string_view kSignatureFailed = "Update signature check failed: ";
constexpr std::string_view kBadPublicKey = "Update public key is unreadable: ";
constexpr std::string_view kInstallFailed = "Cannot install the update: ";
constexpr std::string_view kNotOffered = "Updates are not offered when serving to a browser";

// The server's answers.
constexpr long kHttpOk = 200;
constexpr long kHttpNoContent = 204;

constexpr std::string_view kEndpointPath = "/update";

#if defined(__linux__)
// The target and processor names go into the request address and are compared letter for letter
// with the signed release, so the signing side must spell them the same way.
constexpr std::string_view kTarget = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kTarget = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kTarget = "windows";
#else
constexpr std::string_view kTarget = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#elif defined(__arm__)
constexpr std::string_view kArch = "armv7";
#else
constexpr std::string_view kArch = "unknown";
#endif

// ---- Running blocking work on the worker ---------------------------------------------------------

template <class R>
boost::asio::awaitable<R> on_worker(BlockingWorker& worker, std::move_only_function<R()> job) {
  // The handler stands for the suspended coroutine, and calling it with an R resumes the coroutine
  // with that value. The job goes in as an argument because a move-only function cannot be copied.
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [&worker](auto handler, std::move_only_function<R()> job) {
        // The waiting coroutine counts as work, so its run time does not run dry meanwhile.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        worker.push([handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
          R result = job();
          // Posted, not called here: a direct call would run the rest of the coroutine on the
          // worker thread and hold up the queue.
          boost::asio::post(work.get_executor(),
                            [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                            });
          // Released only after the post, so the executor has either the guard or the posted
          // handler as work throughout.
          work.reset();
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

// An offer stands only if the release key vouches for it: the signature's trusted comment, signed by
// that key, names the offered version and this program's target and processor. Whoever serves the
// manifest can then neither present an old signed build as new nor another platform's build as ours.
std::expected<void, std::string> vouched_for(const Manifest& offer, const Settings& settings) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(std::string(kBadPublicKey) + key.error());
  auto signature = parse_signature(offer.signature);
  if (!signature) return std::unexpected(std::string(kSignatureFailed) + signature.error());
  // This must pass before the comment is read: until then its version, target and processor are
  // just text from the server.
  if (auto verified = verify_trusted_comment(*key, *signature); !verified)
    return std::unexpected(std::string(kSignatureFailed) + verified.error());
  auto release = parse_signed_release(signature->trusted_comment);
  if (!release) return std::unexpected(std::string(kSignatureFailed) + release.error());
  auto signed_version = parse_version(release->version);
  auto offered_version = parse_version(offer.version);
  if (!signed_version || !offered_version || compare_versions(*signed_version, *offered_version) != 0) {
    return std::unexpected(std::string(kSignatureFailed) + "signed for version " + release->version +
                           ", offered as " + offer.version);
  }
  if (release->target != settings.target || release->arch != settings.arch) {
    return std::unexpected(std::string(kSignatureFailed) + "signed for " + release->target + "/" +
                           release->arch + ", this program runs on " + settings.target + "/" + settings.arch);
  }
  return {};
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------------------

Settings built_in_settings() {
  Settings settings;
  settings.server = TAVRIN_UPDATE_SERVER;
  settings.public_key = TAVRIN_UPDATE_PUBLIC_KEY;
  settings.target = kTarget;
  settings.arch = kArch;
  settings.current_version = kAppVersion;
  return settings;
}

std::string endpoint_url(const Settings& settings) {
  // Trailing slashes go, so the join has exactly one: "host/path//" with linux, x86_64 and 1.2.0
  // gives "host/path/update/linux/x86_64/1.2.0".
  std::string base = settings.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kEndpointPath) + "/" + settings.target + "/" + settings.arch + "/" +
         settings.current_version;
}

// ---- The worker ----------------------------------------------------------------------------------

BlockingWorker::~BlockingWorker() {
  stop();
}

void BlockingWorker::push(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the mutex, so a job is either queued before the stop and drained by the loop,
    // or run below; none is left behind in the queue.
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      // The thread starts with the first job. It waits for the mutex held here, then finds the job
      // queued.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      wake_.notify_one();
      return;
    }
  }
  // Stopped: the job still answers, on the caller's thread (it fails at once, being cancelled).
  job();
}

void BlockingWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined outside the lock, because the loop needs the mutex to finish. The joinable test lets
  // stop be called again, as shutdown and the destructor do; the id test keeps a job that calls
  // stop from joining its own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BlockingWorker::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // An empty queue after the wait can only mean stopping. Jobs still queued at the stop run
    // first, so their waiting coroutines get an answer.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so others can push or stop during a download.
    lock.unlock();
    job();
    lock.lock();
  }
}

// ---- The update component ------------------------------------------------------------------------

Updater::Updater(Settings settings, std::filesystem::path install_target, std::vector<std::string> arguments,
                 Relaunch relaunch)
    : settings_(std::move(settings)),
      install_target_(std::move(install_target)),
      arguments_(std::move(arguments)),
      relaunch_(std::move(relaunch)) {}

Updater::~Updater() {
  shutdown();
}

void Updater::shutdown() {
  // The flag goes first: stop waits for running and queued jobs, and with the flag set a transfer
  // aborts and a queued check or install returns at once. The worker's own destructor would not
  // set it.
  cancelled_ = true;
  worker_.stop();
}

std::optional<Manifest> Updater::check_blocking() {
  if (cancelled_) return std::nullopt;
  const std::string url = endpoint_url(settings_);
  // The refusals below leave through here, which also drops an offer kept by an earlier check, so
  // an install after a failed check finds nothing. An anomaly is a warning, an ordinary outcome a
  // debug message.
  auto none = [&](std::string_view why, bool anomaly = true) -> std::optional<Manifest> {
    if (anomaly) {
      spdlog::warn("update check at {}: {}", url, why);
    } else {
      spdlog::debug("update check at {}: {}", url, why);
    }
    std::lock_guard lock(offer_mutex_);
    offer_.reset();
    return std::nullopt;
  };
  if (auto allowed = check_url(url); !allowed) return none(allowed.error());
  Transfer transfer;
  transfer.max_bytes = settings_.max_manifest_bytes;
  transfer.connect_timeout = settings_.connect_timeout;
  transfer.total_timeout = settings_.check_timeout;
  transfer.cancelled = &cancelled_;
  auto response = http_get(url, transfer);
  if (!response) return none(response.error(), false);  // offline is common, not an anomaly
  if (response->status == kHttpNoContent) return none("no update", false);
  if (response->status != kHttpOk) return none("server answered " + std::to_string(response->status));
  auto manifest = parse_manifest(
      std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
  if (!manifest) return none("unreadable answer: " + manifest.error());
  auto offered = parse_version(manifest->version);
  auto current = parse_version(settings_.current_version);
  if (!offered || !current) return none("unreadable version");
  if (compare_versions(*offered, *current) <= 0)
    return none("version " + manifest->version + " is not newer", false);
  if (auto vouched = vouched_for(*manifest, settings_); !vouched) return none(vouched.error());
  std::lock_guard lock(offer_mutex_);
  offer_ = *manifest;
  return offer_;
}

std::expected<void, std::string> Updater::install_blocking(const ProgressSink& progress) {
  if (cancelled_) return std::unexpected(std::string(kCancelled));
  // exchange sets the flag and tells whether it was already set in one step, so of two
  // simultaneous calls just one goes on. Installs queued on the worker run in turn anyway; this
  // covers direct calls from several threads.
  if (installing_.exchange(true)) return std::unexpected(std::string(kAlreadyInstalling));
  // Clears the flag on every way out. Created only after the exchange, so a refused call cannot
  // clear the flag of the running install.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{installing_};

  // Worked on as a copy: the mutex is not held through the download, and a check meanwhile can
  // replace offer_ without affecting this install.
  std::optional<Manifest> offer;
  {
    std::lock_guard lock(offer_mutex_);
    offer = offer_;
  }
  if (!offer) return std::unexpected(std::string(kNoUpdate));
  if (auto vouched = vouched_for(*offer, settings_); !vouched) return std::unexpected(vouched.error());
  auto key = parse_public_key(settings_.public_key);
  auto signature = parse_signature(offer->signature);
  if (!key || !signature) return std::unexpected(std::string(kSignatureFailed) + "unreadable");
  if (auto allowed = check_url(offer->url); !allowed)
    return std::unexpected(std::string(kDownloadFailed) + allowed.error());
  if (install_target_.empty())
    return std::unexpected(std::string(kInstallFailed) + "the installed executable is unknown");
  // The download goes straight into a file beside the executable, never whole into memory.
  auto staged = StagedFile::beside(install_target_);
  if (!staged) return std::unexpected(std::string(kInstallFailed) + staged.error());

  auto emit = [&](DownloadProgress event) {
    if (progress) progress(event);
  };
  SignatureCheck check(*key, *signature);
  Transfer transfer;
  transfer.max_bytes = settings_.max_download_bytes;
  transfer.connect_timeout = settings_.connect_timeout;
  transfer.stall_timeout = settings_.stall_timeout;
  transfer.total_timeout = settings_.download_timeout;
  transfer.cancelled = &cancelled_;
  // Called before the first body piece is taken, so an error page is refused before any of it
  // reaches the staged file.
  transfer.on_start = [&](long status,
                          std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
    if (status != kHttpOk) return std::unexpected("server answered " + std::to_string(status));
    emit({DownloadProgress::Kind::Started, length, 0});
    return {};
  };
  // Called once on_body has accepted the piece. The chunk is that piece's size, not a running
  // total; a receiver adds them up.
  transfer.on_chunk = [&](std::size_t chunk) {
    emit({DownloadProgress::Kind::Progress, std::nullopt, chunk});
  };
  // The same bytes go to the signature check and the file in the same order, so the verdict of
  // finish applies to what was written.
  transfer.on_body = [&](std::span<const std::uint8_t> piece) {
    check.feed(piece);
    return staged->write(piece);
  };
  auto response = http_get(offer->url, transfer);
  if (!response) {
    if (response.error() == kCancelled) return std::unexpected(response.error());
    return std::unexpected(std::string(kDownloadFailed) + response.error());
  }
  // Says only that the transfer is over; the signature check or the replacement can still fail.
  emit({DownloadProgress::Kind::Finished, std::nullopt, 0});

  // Nothing touches the installed program unless the download is exactly what was signed.
  if (auto verified = check.finish(); !verified) {
    return std::unexpected(std::string(kSignatureFailed) + verified.error());
  }
  if (auto replaced = staged->commit(); !replaced) {
    return std::unexpected(std::string(kInstallFailed) + replaced.error());
  }
  spdlog::info("update {} installed at {}", offer->version, install_target_.string());
  std::lock_guard lock(offer_mutex_);
  offer_.reset();
  return {};
}

std::expected<void, std::string> Updater::restart() {
  if (install_target_.empty())
    return std::unexpected(std::string(kRestartFailed) + "the installed executable is unknown");
  return relaunch_(install_target_, arguments_);
}

boost::asio::awaitable<std::optional<Manifest>> Updater::check() {
  // The job holds a bare this, so the Updater must outlive it; its destructor drains the worker
  // before the members go.
  return on_worker<std::optional<Manifest>>(worker_, [this] { return check_blocking(); });
}

boost::asio::awaitable<std::expected<void, std::string>> Updater::install(ProgressSink progress) {
  return on_worker<std::expected<void, std::string>>(
      worker_, [this, progress = std::move(progress)] { return install_blocking(progress); });
}

}  // namespace app::update

namespace app::commands {

boost::asio::awaitable<CommandResult> update_check(AppState& state) {
  // The local shared_ptr keeps the Updater alive over the co_await, even if state lets go of its
  // own.
  std::shared_ptr<update::Updater> updater = state.updater;
  if (!updater) co_return Json(nullptr);
  auto offer = co_await updater->check();
  // A failed check gives the same null as no update; the cause is only in the log.
  if (!offer) co_return Json(nullptr);
  Json result = Json::object();
  result["version"] = offer->version;
  result["notes"] = offer->notes;
  result["pub_date"] = offer->pub_date;
  co_return result;
}

boost::asio::awaitable<CommandResult> update_install(AppState& state, const EventSink& events) {
  std::shared_ptr<update::Updater> updater = state.updater;
  if (!updater) co_return std::unexpected(std::string(update::kNotOffered));
  // events is captured by copy, since the sink is called from the worker thread while this
  // coroutine is suspended.
  auto installed = co_await updater->install([events](const update::DownloadProgress& progress) {
    if (events) events(update::kProgressEvent, update::progress_payload(progress));
  });
  if (!installed) co_return std::unexpected(installed.error());
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> app_restart(AppState& state) {
  std::shared_ptr<update::Updater> updater = state.updater;
  if (!updater) co_return std::unexpected(std::string(update::kNotOffered));
  auto restarted = updater->restart();
  if (!restarted) co_return std::unexpected(restarted.error());
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> update_source(AppState& state) {
  // Tested first, so a packaged copy answers "package_manager" even when an updater exists.
  if (state.package_managed) co_return Json("package_manager");
  co_return Json(state.updater ? "self" : "none");
}

}  // namespace app::commands
