/*
 * Fetches over HTTP with libcurl and turns the server's answers into checked values. http_get runs
 * one blocking transfer: curl calls back with body pieces, and TransferState carries the byte
 * count, the response and the reason for giving up between those callbacks and the caller. The
 * body is collected in the response unless the caller takes the pieces itself. The address rule,
 * HTTPS or plain HTTP to a loopback host, is applied in check_url and again in http_get, so a
 * transfer does not depend on an earlier check.
 */
#include "app/update_download.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "app/identity.hpp"
#include "app/update_signature.hpp"
#include "app/update_version.hpp"

namespace app::update {

namespace {

// How many redirects a transfer follows, and the receive buffer it asks for.
constexpr long kMaxRedirects = 5;
constexpr long kReceiveBufferSize = 64 * 1024;

// curl's global setup must come before its other calls; call_once also makes simultaneous first
// callers wait until it is done.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Decides by the text alone: no name is looked up, so a name other than localhost is refused even
// if it resolves to 127.0.0.1.
bool is_loopback_host(std::string host) {
  std::ranges::transform(host, host.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // curl gives an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Uses curl's own parser, so the tested scheme and host are read the way curl reads them. An
// address without a scheme is refused, as no flag asks curl to guess one.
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

// Lives on the stack of http_get for one transfer. The callbacks can answer curl only with a
// number, so they leave the reason for giving up in error.
struct TransferState {
  CURL* handle = nullptr;
  const Transfer* transfer = nullptr;
  Response response;
  std::uint64_t received = 0;
  bool started = false;
  std::string error;

  bool cancelled() const { return transfer->cancelled != nullptr && transfer->cancelled->load(); }

  std::expected<void, std::string> start() {
    started = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // Stays negative when the server states no length; the limit then rests on the count kept in
    // on_body.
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

// Returning 0 for a piece that has bytes makes curl abort, so each refusal sets error first and
// then returns 0.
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
  // Tested whatever length was stated: with a limit of 65536 and 65000 received, a piece of 1000
  // would make 66000 and is refused whole.
  if (state.received + length > state.transfer->max_bytes) {
    state.error = "larger than the limit of " + std::to_string(state.transfer->max_bytes) + " bytes";
    return 0;
  }
  state.received += length;
  if (state.transfer->on_body) {
    auto taken = state.transfer->on_body(std::span(reinterpret_cast<const std::uint8_t*>(data), length));
    if (!taken) {
      state.error = taken.error();
      return 0;
    }
  } else {
    state.response.body.insert(state.response.body.end(), data, data + length);
  }
  if (state.transfer->on_chunk) state.transfer->on_chunk(length);
  return length;
}

// curl calls this even while no data arrives, so a cancel also reaches a stalled transfer, where
// on_body is not called. Nonzero makes curl abort.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferState*>(user)->cancelled() ? 1 : 0;
}

}  // namespace

// ---- HTTP GET with libcurl -----------------------------------------------------------------------

std::expected<Response, std::string> http_get(const std::string& url, const Transfer& transfer) {
  ensure_curl();
  auto parts = split_url(url);
  if (!parts) return std::unexpected("not a valid address: " + url);
  const bool plain_http_allowed = parts->scheme == "http" && is_loopback_host(parts->host);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected("cannot start a transfer");
  TransferState state{handle.get(), &transfer, {}, 0, false, {}};
  std::array<char, CURL_ERROR_SIZE> detail{};
  const std::string user_agent = std::string(kAppName) + "/" + std::string(kAppVersion);

  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_http_allowed ? "http,https" : "https");
  // A redirect never drops to plain HTTP, not even from a loopback server.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps curl from using signals for timeouts, which do not suit a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.connect_timeout.count()));
  if (transfer.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.total_timeout.count()));
  }
  if (transfer.stall_timeout.count() > 0) {
    // Less than 1 byte per second for this long ends the transfer. curl takes whole seconds and
    // reads 0 as off: 60000 ms gives 60, while 500 ms divides down to 0 and is raised to 1.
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
  // A cancel arrives either as this code from on_transfer_info, or as a write error from on_body
  // with kCancelled in error. Both give the caller the same text.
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
  // A missing or null key leaves the field as it was; a value of another type refuses the whole
  // manifest.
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
  // These last tests are of form only: whether the signature verifies is for the caller to test
  // with the key.
  if (!parse_version(manifest.version)) return std::unexpected("unreadable version " + manifest.version);
  if (auto url = check_url(manifest.url); !url) return std::unexpected(url.error());
  if (auto signature = parse_signature(manifest.signature); !signature)
    return std::unexpected(signature.error());
  return manifest;
}

std::expected<void, std::string> check_url(std::string_view url) {
  ensure_curl();
  auto parts = split_url(url);
  if (!parts) return std::unexpected("not a valid address: " + std::string(url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return std::unexpected("not an HTTPS address: " + std::string(url));
}

Json progress_payload(const DownloadProgress& progress) {
  Json json = Json::object();
  switch (progress.kind) {
    case DownloadProgress::Kind::Started:
      json["event"] = "Started";
      // null tells the receiver that the total size is unknown.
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

}  // namespace app::update
