#include "app/update.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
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
constexpr std::string_view kCancelled = "The update was cancelled";
constexpr std::string_view kDownloadFailed = "Update download failed: ";
constexpr std::string_view kSignatureFailed = "Update signature check failed: ";
constexpr std::string_view kBadPublicKey = "Update public key is unreadable: ";
constexpr std::string_view kInstallFailed = "Cannot install the update: ";
constexpr std::string_view kRestartFailed = "Cannot restart: ";
constexpr std::string_view kNotOffered = "Updates are not offered when serving to a browser";

// ---- Minisign layout -----------------------------------------------------------------------------

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kAlgorithmPlain = "Ed";
constexpr std::string_view kAlgorithmPrehashed = "ED";
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyLineSize = kAlgorithmSize + kKeyIdSize + kPublicKeySize;
constexpr std::size_t kSignatureLineSize = kAlgorithmSize + kKeyIdSize + kSignatureSize;
constexpr std::size_t kPrehashSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
static_assert(kPrehashSize == 64);
static_assert(kPublicKeySize == crypto_sign_PUBLICKEYBYTES && kSignatureSize == crypto_sign_BYTES);

// The server's answers.
constexpr long kHttpOk = 200;
constexpr long kHttpNoContent = 204;
constexpr long kMaxRedirects = 5;
constexpr long kReceiveBufferSize = 64 * 1024;

constexpr std::string_view kEndpointPath = "/update";

#if defined(__linux__)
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

void ensure_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) spdlog::error("libsodium failed to initialise");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string errno_text(int error) {
  return std::strerror(error);
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_file(std::string_view base64_file) {
  auto bytes = decode_base64(base64_file);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_loopback_host(std::string host) {
  std::ranges::transform(host, host.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return UrlParts{*scheme, *host};
}

// ---- HTTP GET with libcurl -----------------------------------------------------------------------

struct Transfer {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  std::chrono::milliseconds stall_timeout{0};  // 0: none
  const std::atomic<bool>* cancelled = nullptr;
  // Once the final answer's status and length are known, before its first body byte.
  std::function<std::expected<void, std::string>(long status, std::optional<std::uint64_t> length)> on_start;
  std::function<void(std::size_t chunk)> on_chunk;
};

struct Response {
  long status = 0;
  std::vector<std::uint8_t> body;
};

struct TransferState {
  CURL* handle = nullptr;
  const Transfer* transfer = nullptr;
  Response response;
  bool started = false;
  std::string error;

  bool cancelled() const { return transfer->cancelled != nullptr && transfer->cancelled->load(); }

  std::expected<void, std::string> start() {
    started = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> known;
    if (length >= 0) known = static_cast<std::uint64_t>(length);
    if (known && *known > transfer->max_bytes) {
      return std::unexpected("larger than the limit of " + std::to_string(transfer->max_bytes) + " bytes");
    }
    if (transfer->on_start) return transfer->on_start(response.status, known);
    return {};
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  if (state.cancelled()) {
    state.error = kCancelled;
    return 0;
  }
  if (!state.started) {
    if (auto started = state.start(); !started) {
      state.error = started.error();
      return 0;
    }
  }
  if (state.response.body.size() + length > state.transfer->max_bytes) {
    state.error = "larger than the limit of " + std::to_string(state.transfer->max_bytes) + " bytes";
    return 0;
  }
  state.response.body.insert(state.response.body.end(), data, data + length);
  if (state.transfer->on_chunk) state.transfer->on_chunk(length);
  return length;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferState*>(user)->cancelled() ? 1 : 0;
}

std::expected<Response, std::string> http_get(const std::string& url, const Transfer& transfer) {
  ensure_libraries();
  auto parts = split_url(url);
  if (!parts) return std::unexpected("not a valid address: " + url);
  const bool plain_http_allowed = parts->scheme == "http" && is_loopback_host(parts->host);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected("cannot start a transfer");
  TransferState state{handle.get(), &transfer, {}, false, {}};
  std::array<char, CURL_ERROR_SIZE> detail{};
  const std::string user_agent = std::string(kAppName) + "/" + std::string(kAppVersion);

  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_http_allowed ? "http,https" : "https");
  // A redirect never drops to plain HTTP, not even from a loopback server.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.connect_timeout.count()));
  if (transfer.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.total_timeout.count()));
  }
  if (transfer.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(transfer.stall_timeout.count() / 1000)));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(kCancelled));
  if (code != CURLE_OK) {
    if (!state.error.empty()) return std::unexpected(state.error);
    return std::unexpected(detail[0] != '\0' ? std::string(detail.data())
                                             : std::string(curl_easy_strerror(code)));
  }
  // An answer without a body reaches its start here.
  if (!state.started) {
    if (auto started = state.start(); !started) return std::unexpected(started.error());
  }
  return std::move(state.response);
}

// ---- Running blocking work on the worker ---------------------------------------------------------

template <class R>
boost::asio::awaitable<R> on_worker(BlockingWorker& worker, std::move_only_function<R()> job) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [&worker](auto handler, std::move_only_function<R()> job) {
        // The waiting coroutine counts as work, so its run time does not run dry meanwhile.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        worker.push([handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
          R result = job();
          boost::asio::post(work.get_executor(),
                            [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                            });
          work.reset();
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace

// ---- Versions ------------------------------------------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version version;
  std::array<std::uint64_t*, 3> fields{&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto dot = core.find('.');
    const bool last = i + 1 == fields.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(core.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    if (!last) core.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::ranges::all_of(id, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      return std::nullopt;
    }
    version.pre_release.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = sign(a.major, b.major)) return c;
  if (int c = sign(a.minor, b.minor)) return c;
  if (int c = sign(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return sign(b.pre_release.size() > 0, a.pre_release.size() > 0);
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    auto na = parse_number(a.pre_release[i]);
    auto nb = parse_number(b.pre_release[i]);
    int c = 0;
    if (na && nb) {
      c = sign(*na, *nb);
    } else if (na || nb) {
      c = na ? -1 : 1;  // numeric identifiers come first
    } else {
      c = sign(a.pre_release[i], b.pre_release[i]);
    }
    if (c) return c;
  }
  return sign(a.pre_release.size(), b.pre_release.size());
}

// ---- Minisign ------------------------------------------------------------------------------------

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  ensure_libraries();
  auto file = decode_file(base64_file);
  if (!file) return std::unexpected("not base64");
  auto lines = split_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected("not a minisign public key");
  auto key = decode_base64(lines[1]);
  if (!key || key->size() != kKeyLineSize ||
      std::string_view(reinterpret_cast<const char*>(key->data()), kAlgorithmSize) != kAlgorithmPlain) {
    return std::unexpected("not a minisign public key");
  }
  return PublicKey{take<kKeyIdSize>(*key, kAlgorithmSize),
                   take<kPublicKeySize>(*key, kAlgorithmSize + kKeyIdSize)};
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_file) {
  ensure_libraries();
  auto file = decode_file(base64_file);
  if (!file) return std::unexpected("the signature is not base64");
  auto lines = split_lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("not a minisign signature");
  }
  auto line = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!line || line->size() != kSignatureLineSize || !global || global->size() != kSignatureSize) {
    return std::unexpected("not a minisign signature");
  }
  std::string_view algorithm(reinterpret_cast<const char*>(line->data()), kAlgorithmSize);
  if (algorithm != kAlgorithmPlain && algorithm != kAlgorithmPrehashed) {
    return std::unexpected("unknown signature algorithm");
  }
  Signature signature;
  signature.prehashed = algorithm == kAlgorithmPrehashed;
  signature.key_id = take<kKeyIdSize>(*line, kAlgorithmSize);
  signature.signature = take<kSignatureSize>(*line, kAlgorithmSize + kKeyIdSize);
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  signature.global_signature = take<kSignatureSize>(*global, 0);
  return signature;
}

std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t> data) {
  ensure_libraries();
  if (signature.key_id != key.key_id) return std::unexpected("signed by another key");
  std::array<std::uint8_t, kPrehashSize> digest{};
  std::span<const std::uint8_t> message = data;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the file does not match its signature");
  }
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the trusted comment does not match its signature");
  }
  return {};
}

// ---- The update server ---------------------------------------------------------------------------

std::expected<Manifest, std::string> parse_manifest(std::string_view json_text) {
  Json json = Json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
  Manifest manifest;
  auto required = [&](const char* key, std::string& out) -> bool {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto optional = [&](const char* key, std::string& out) -> bool {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!required("version", manifest.version)) return std::unexpected("version: missing or not a string");
  if (!required("url", manifest.url)) return std::unexpected("url: missing or not a string");
  if (!required("signature", manifest.signature))
    return std::unexpected("signature: missing or not a string");
  if (!optional("notes", manifest.notes)) return std::unexpected("notes: not a string");
  if (!optional("pub_date", manifest.pub_date)) return std::unexpected("pub_date: not a string");
  if (!parse_version(manifest.version)) return std::unexpected("unreadable version " + manifest.version);
  if (auto url = check_url(manifest.url); !url) return std::unexpected(url.error());
  if (auto signature = parse_signature(manifest.signature); !signature)
    return std::unexpected(signature.error());
  return manifest;
}

std::expected<void, std::string> check_url(std::string_view url) {
  ensure_libraries();
  auto parts = split_url(url);
  if (!parts) return std::unexpected("not a valid address: " + std::string(url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return std::unexpected("not an HTTPS address: " + std::string(url));
}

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
  std::string base = settings.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kEndpointPath) + "/" + settings.target + "/" + settings.arch + "/" +
         settings.current_version;
}

Json progress_payload(const DownloadProgress& progress) {
  Json json = Json::object();
  switch (progress.kind) {
    case DownloadProgress::Kind::Started:
      json["event"] = "Started";
      json["content_length"] = progress.content_length ? Json(*progress.content_length) : Json(nullptr);
      break;
    case DownloadProgress::Kind::Progress:
      json["event"] = "Progress";
      json["chunk_length"] = progress.chunk_length;
      break;
    case DownloadProgress::Kind::Finished:
      json["event"] = "Finished";
      break;
  }
  return json;
}

// ---- Installation --------------------------------------------------------------------------------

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

// ---- The worker ----------------------------------------------------------------------------------

BlockingWorker::~BlockingWorker() {
  stop();
}

void BlockingWorker::push(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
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
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BlockingWorker::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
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
  cancelled_ = true;
  worker_.stop();
}

std::optional<Manifest> Updater::check_blocking() {
  if (cancelled_) return std::nullopt;
  const std::string url = endpoint_url(settings_);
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
  std::lock_guard lock(offer_mutex_);
  offer_ = *manifest;
  return offer_;
}

std::expected<void, std::string> Updater::install_blocking(const ProgressSink& progress) {
  if (cancelled_) return std::unexpected(std::string(kCancelled));
  if (installing_.exchange(true)) return std::unexpected(std::string(kAlreadyInstalling));
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{installing_};

  std::optional<Manifest> offer;
  {
    std::lock_guard lock(offer_mutex_);
    offer = offer_;
  }
  if (!offer) return std::unexpected(std::string(kNoUpdate));
  auto key = parse_public_key(settings_.public_key);
  if (!key) return std::unexpected(std::string(kBadPublicKey) + key.error());
  auto signature = parse_signature(offer->signature);
  if (!signature) return std::unexpected(std::string(kSignatureFailed) + signature.error());
  if (auto allowed = check_url(offer->url); !allowed)
    return std::unexpected(std::string(kDownloadFailed) + allowed.error());

  auto emit = [&](DownloadProgress event) {
    if (progress) progress(event);
  };
  Transfer transfer;
  transfer.max_bytes = settings_.max_download_bytes;
  transfer.connect_timeout = settings_.connect_timeout;
  transfer.stall_timeout = settings_.stall_timeout;
  transfer.cancelled = &cancelled_;
  transfer.on_start = [&](long status,
                          std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
    if (status != kHttpOk) return std::unexpected("server answered " + std::to_string(status));
    emit({DownloadProgress::Kind::Started, length, 0});
    return {};
  };
  transfer.on_chunk = [&](std::size_t chunk) {
    emit({DownloadProgress::Kind::Progress, std::nullopt, chunk});
  };
  auto response = http_get(offer->url, transfer);
  if (!response) {
    if (response.error() == kCancelled) return std::unexpected(response.error());
    return std::unexpected(std::string(kDownloadFailed) + response.error());
  }
  emit({DownloadProgress::Kind::Finished, std::nullopt, 0});

  // Nothing touches the installed program unless the download is exactly what was signed.
  if (auto verified = verify_signature(*key, *signature, response->body); !verified) {
    return std::unexpected(std::string(kSignatureFailed) + verified.error());
  }
  if (install_target_.empty())
    return std::unexpected(std::string(kInstallFailed) + "the installed executable is unknown");
  if (auto replaced = replace_file(install_target_, response->body); !replaced) {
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
  return on_worker<std::optional<Manifest>>(worker_, [this] { return check_blocking(); });
}

boost::asio::awaitable<std::expected<void, std::string>> Updater::install(ProgressSink progress) {
  return on_worker<std::expected<void, std::string>>(
      worker_, [this, progress = std::move(progress)] { return install_blocking(progress); });
}

}  // namespace app::update

namespace app::commands {

boost::asio::awaitable<CommandResult> update_check(AppState& state) {
  std::shared_ptr<update::Updater> updater = state.updater;
  if (!updater) co_return Json(nullptr);
  auto offer = co_await updater->check();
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

}  // namespace app::commands
