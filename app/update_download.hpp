#pragma once
// What the update server answers and the transfers that fetch it: the manifest, the addresses a
// transfer may use, an HTTPS GET with limits, progress and cancelling, and the progress events.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"

namespace app::update {

// The error of a transfer given up because the update component was shut down.
inline constexpr std::string_view kCancelled = "The update was cancelled";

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

// ---- HTTP GET ------------------------------------------------------------------------------------

struct Transfer {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  std::chrono::milliseconds stall_timeout{0};  // 0: none
  const std::atomic<bool>* cancelled = nullptr;
  // Once the final answer's status and length are known, before its first body byte.
  std::function<std::expected<void, std::string>(long status, std::optional<std::uint64_t> length)> on_start;
  std::function<void(std::size_t chunk)> on_chunk;
  // Where the body goes as it arrives; without it the body is collected in the response. An error
  // ends the transfer with that text.
  std::function<std::expected<void, std::string>(std::span<const std::uint8_t> piece)> on_body;
};

struct Response {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Blocks until the answer is whole, the transfer fails, or `transfer.cancelled` is set.
std::expected<Response, std::string> http_get(const std::string& url, const Transfer& transfer);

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

}  // namespace app::update
