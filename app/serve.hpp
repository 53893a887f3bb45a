#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/dispatch.hpp"

namespace app {

// Hands one bridge call to the back end; `done` may be called on any thread, exactly once. The
// caller leaves when its page closes.
using CallHandler =
    std::function<void(std::string name, Json args, Caller caller, std::function<void(CommandAnswer)> done)>;
using AssetLookup = std::function<const Asset*(std::string_view path)>;

inline constexpr std::size_t kMaxBridgeMessage = 1024 * 1024;
// Octets of answers and events waiting for one page. A page that stops reading its socket while
// events keep coming would otherwise grow the server without bound; past this it is closed.
inline constexpr std::size_t kMaxQueuedPerPage = 32 * 1024 * 1024;
// The same across every page: eight pages that all stop reading must not cost eight times as much.
// Past it the page with the most waiting is closed.
inline constexpr std::size_t kMaxQueuedAllPages = 64 * 1024 * 1024;
// Open connections of every kind. A page holds one for its bridge and briefly a few for files, so
// this leaves room for far more pages than anyone opens, and still keeps descriptors for devices.
inline constexpr std::size_t kMaxConnections = 256;
// Connections that have not shown the token (or the file cookie) yet. Anyone who can reach the
// port can open these; past the cap the oldest of them is closed to make room.
inline constexpr std::size_t kMaxUnauthenticated = 32;
// How young an unauthenticated connection may be and still be spared by that cap: long enough for
// a burst of pages to have their requests read, far shorter than the request header deadline.
inline constexpr std::chrono::milliseconds kUnauthenticatedGrace{2'000};
// How long a request's header may take to arrive, from its first octet (or from the connection's
// start): a client that trickles its header holds a descriptor no longer than this.
inline constexpr std::chrono::milliseconds kRequestHeaderDeadline{10'000};
// Calls of one page waiting for their answers; one more is refused at once.
inline constexpr std::size_t kMaxCallsPerPage = 32;

// What a server may take on; the defaults are those of `--serve`, tests lower them.
struct ServeOptions {
  // Host names served besides IP literals and loopback names (`--allow-host`), lower case.
  std::vector<std::string> allowed_hosts;
  std::size_t max_queued_per_page = kMaxQueuedPerPage;
  std::size_t max_queued_all_pages = kMaxQueuedAllPages;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_unauthenticated = kMaxUnauthenticated;
  std::chrono::milliseconds unauthenticated_grace = kUnauthenticatedGrace;
  std::chrono::milliseconds request_header_deadline = kRequestHeaderDeadline;
  std::size_t max_calls_per_page = kMaxCallsPerPage;
};

// The name of the cookie that lets a page fetch the interface's files once the token has left its
// address. Cookies do not separate ports, so the name carries the port and the value is a key of
// its own that opens nothing but files.
std::string asset_cookie_name(std::uint16_t port);

// Whether a request's Host header names this server: an IP literal, a loopback name, or one of
// `allowed` (compared without case). Anything else may be a rebound name pointing at us.
bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed);

// What opens this server: the bridge's token, and the name and value of the cookie that opens only
// the interface's files.
struct ServerKeys {
  std::string_view token;
  std::string_view asset_cookie;
  std::string_view asset_key;
  const std::vector<std::string>* allowed_hosts;  // as `ServeOptions::allowed_hosts`
};

// How the server takes a request, from its method, target and headers alone. Checked in this
// order: a Host it does not serve (421); an upgrade that is not to the bridge with the token (401)
// or comes from a page of another origin (403); a method other than GET and HEAD (405); files
// without the token or the file cookie (401).
enum class Admission : std::uint8_t {
  Files,
  Bridge,
  HostNotServed,
  Unauthorized,
  ForeignOrigin,
  MethodNotAllowed
};
Admission admit(const boost::beast::http::request<boost::beast::http::string_body>& req,
                const ServerKeys& keys);

// ---- Bridge messages, the same in the window and over WebSocket -----------------------------------

// One call from the page: {"id": <integer>, "cmd": "<name>", "args": {...}}.
struct BridgeCall {
  Json id;
  std::string name;
  Json args;
};

// Reads a call; a message that is not one gives the error answer to send back instead.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);

// {"id": <id>, "ok": true, "result": ...} or {"id": <id>, "ok": false, "error": "..."}
std::string reply_message(const Json& id, const CommandAnswer& answer);
// {"event": "<name>", "payload": ...}
std::string event_message(std::string_view event, const Json& payload);

// Parses "ADDR:PORT" (IPv4 literal, or an IPv6 literal in brackets).
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(std::string_view text);

// A fresh random token of 192 bits, URL-safe.
std::string make_token();

// The interface over HTTP and the command bridge over WebSocket, guarded by a token.
class BridgeServer : public std::enable_shared_from_this<BridgeServer> {
 public:
  // Binds and starts accepting. The token is fresh unless given (tests pass one).
  static std::expected<std::shared_ptr<BridgeServer>, std::string> start(
      const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint,
      CallHandler calls, AssetLookup assets, std::string token = make_token(), ServeOptions options = {});

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/?token=<token>"; an unspecified bind address is shown as loopback.
  std::string url() const;

  // Sends `{"event": name, "payload": payload}` to every connected page.
  void broadcast(std::string_view event, const Json& payload);

  // Stops accepting and closes every page's connection.
  void stop();

  // Octets of answers and events waiting for all pages together; never above the cap.
  std::size_t queued_octets() const;

  // Implementation details, public for the session code in the .cpp file.
  struct Impl;
  BridgeServer(std::shared_ptr<Impl> impl, std::uint16_t port, std::string token, std::string host_text);

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_;
  std::string token_;
  std::string host_text_;
};

}  // namespace app
