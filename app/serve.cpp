#include "app/serve.hpp"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "dnp3/address.hpp"

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// How long a connection that has shown the token may idle between requests.
constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxHttpRequestBody = 64 * 1024;
constexpr std::size_t kMaxHttpRequestHeader = 16 * 1024;
constexpr std::string_view kBridgePath = "/bridge";
// A failed accept (most often: out of descriptors) is tried again after this pause, not at once:
// the pending connection stays in the backlog, so trying at once would fail at once, for ever.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
// A refusal sent without reading the request: how long its write and the wait for the client's
// end may take.
constexpr auto kRefusalDeadline = std::chrono::seconds(2);

// Compares in time that depends only on the lengths, so a guesser learns nothing from timing.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of `name` in a query string ("a=1&token=x"), or empty.
std::string_view query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string error_reply(const Json& id, std::string text) {
  return reply_message(id, std::unexpected(std::move(text)));
}

}  // namespace

// ---- Bridge messages ---------------------------------------------------------------------------

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(error_reply(nullptr, "Invalid message: not JSON: " + parsed.error()));
  Json& message = *parsed;
  if (!message.is_object())
    return std::unexpected(error_reply(nullptr, "Invalid message: expected a JSON object"));
  auto id_it = message.find("id");
  if (id_it == message.end() || !id_it->is_number_integer()) {
    return std::unexpected(error_reply(nullptr, "Invalid message: missing integer `id`"));
  }
  BridgeCall call{*id_it, {}, Json::object()};
  auto cmd_it = message.find("cmd");
  if (cmd_it == message.end() || !cmd_it->is_string()) {
    return std::unexpected(error_reply(call.id, "Invalid message: missing string `cmd`"));
  }
  call.name = cmd_it->get<std::string>();
  if (auto args_it = message.find("args"); args_it != message.end() && !args_it->is_null()) {
    if (!args_it->is_object())
      return std::unexpected(error_reply(call.id, "Invalid message: `args` must be a JSON object"));
    call.args = std::move(*args_it);
  }
  return call;
}

std::string reply_message(const Json& id, const CommandAnswer& answer) {
  // Written around the result's text rather than as a tree holding it, so a large result is not
  // copied into a tree and written a second time; the bytes are those of the tree
  // {"id", "ok", "result" or "error"}, in that order.
  const std::string id_text = write_json(id);
  const std::string error_text = answer.ok() ? std::string() : write_json(Json(answer.error()));
  const std::string_view body = answer.ok() ? std::string_view(answer.json()) : std::string_view(error_text);
  constexpr std::string_view kId = "{\"id\":";
  constexpr std::string_view kOk = ",\"ok\":true,\"result\":";
  constexpr std::string_view kFailed = ",\"ok\":false,\"error\":";
  const std::string_view outcome = answer.ok() ? kOk : kFailed;
  std::string reply;
  reply.reserve(kId.size() + id_text.size() + outcome.size() + body.size() + 1);
  reply += kId;
  reply += id_text;
  reply += outcome;
  reply += body;
  reply += '}';
  return reply;
}

std::string event_message(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  return write_json(message);
}

// ---- Shared server state ---------------------------------------------------------------------

class WsSession;

// Every open connection, so that the server holds to its caps. A connection counts as
// unauthenticated until one of its requests has shown the token or the file cookie; the oldest of
// those makes room when a new one would pass their cap, or when descriptors run out.
class Peers {
  using Clock = std::chrono::steady_clock;
  struct Peer {
    int socket;
    Clock::time_point admitted;
    bool authenticated = false;
    bool evicted = false;  // shut down to make room; its session is ending
  };

 public:
  using Ticket = std::list<Peer>::iterator;

  // Admits a connection on `socket`, closing the oldest unauthenticated one if this one would pass
  // their cap; nothing when every place is taken by connections that showed the token.
  //
  // Pages that open together are accepted faster than their requests are read, so past the cap of
  // unauthenticated connections only one older than the grace makes room: the others have most
  // likely sent their request already. The cap of all connections evicts whatever its age.
  std::optional<Ticket> admit(int socket, const ServeOptions& options) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (unauthenticated_ >= options.max_unauthenticated)
      evict_oldest_locked(now - options.unauthenticated_grace);
    if (peers_.size() >= options.max_connections && !evict_oldest_locked(now)) return std::nullopt;
    ++unauthenticated_;
    return peers_.insert(peers_.end(), Peer{socket, now});
  }

  void authenticated(Ticket ticket) {
    std::lock_guard lock(mutex_);
    if (ticket->authenticated || ticket->evicted) return;
    ticket->authenticated = true;
    --unauthenticated_;
  }

  // Before the connection's socket closes: afterwards its descriptor may belong to another.
  void leave(Ticket ticket) {
    std::lock_guard lock(mutex_);
    if (!ticket->authenticated && !ticket->evicted) --unauthenticated_;
    peers_.erase(ticket);
  }

  bool evict_oldest_unauthenticated() {
    std::lock_guard lock(mutex_);
    return evict_oldest_locked(Clock::now());
  }

 private:
  // Shutting the socket down ends the session's read or write at once, on its own strand; the
  // session then leaves and closes it. Only a connection admitted by `admitted_by` qualifies.
  bool evict_oldest_locked(Clock::time_point admitted_by) {
    for (auto& peer : peers_) {
      if (peer.authenticated || peer.evicted) continue;
      if (peer.admitted > admitted_by) return false;  // the rest are younger still
      peer.evicted = true;
      --unauthenticated_;
      ::shutdown(peer.socket, SHUT_RDWR);
      return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::list<Peer> peers_;  // oldest first
  std::size_t unauthenticated_ = 0;
};

struct BridgeServer::Impl {
  tcp::acceptor acceptor;
  CallHandler calls;
  AssetLookup assets;
  std::string token;
  std::string asset_key;     // the cookie's value: opens the interface's files, never the bridge
  std::string asset_cookie;  // the cookie's name, which carries the port
  ServeOptions options;
  Peers peers;
  // Guards the pages, what waits for each of them (`WsSession::queued_`) and the sum of that.
  std::mutex sessions_mutex;
  std::set<std::weak_ptr<WsSession>, std::owner_less<std::weak_ptr<WsSession>>> sessions;
  std::size_t queued_total = 0;
  bool stopped = false;

  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}

  ServerKeys keys() const { return {token, asset_cookie, asset_key, &options.allowed_hosts}; }
};

// ---- WebSocket session -------------------------------------------------------------------------

// One page's bridge connection. Reads run in one coroutine; writes are queued on the session's
// strand so answers and events from any thread go out one at a time, whole.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::shared_ptr<BridgeServer::Impl> server)
      : ws_(std::move(socket)), server_(std::move(server)) {}

  asio::awaitable<void> run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxBridgeMessage);
    auto [accept_ec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    {
      std::lock_guard lock(server_->sessions_mutex);
      if (server_->stopped) co_return;
      server_->sessions.insert(weak_from_this());
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // closed by the page, too large (closed with 1009 by the stream), or stopped
      if (!ws_.got_text()) {
        send(error_reply(nullptr, "Invalid message: binary frames are not accepted"));
      } else {
        handle_message(beast::buffers_to_string(buffer.data()));
      }
      buffer.consume(buffer.size());
    }
    // The calls still waiting for their turn are given up: nobody will read their answers.
    presence_.leave();
    std::lock_guard lock(server_->sessions_mutex);
    server_->sessions.erase(weak_from_this());
    release_locked();
  }

  // Queues one text frame; safe from any thread. A page too far behind is closed instead.
  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->dropped_) return;
      if (auto refused = self->reserve(text.size())) return self->drop_page(*refused);
      self->outbox_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
    });
  }

 private:
  void handle_message(const std::string& text) {
    auto call = parse_bridge_call(text);
    if (!call) return send(std::move(call.error()));
    if (calls_in_flight_.load() >= server_->options.max_calls_per_page) {
      return send(error_reply(call->id, "Too many calls in flight from this page (" +
                                            std::to_string(server_->options.max_calls_per_page) +
                                            "): wait for their answers before sending more"));
    }
    ++calls_in_flight_;
    server_->calls(std::move(call->name), std::move(call->args), presence_.caller(),
                   [self = shared_from_this(), id = call->id](CommandAnswer answer) {
                     --self->calls_in_flight_;
                     self->send(reply_message(id, answer));
                   });
  }

  // Takes room for `size` more octets for this page, within its own cap and the cap across all
  // pages; past the latter the page with the most waiting makes room, which may be this one. The
  // reason this page must close instead, if it must.
  std::optional<std::string> reserve(std::size_t size) {
    std::vector<std::shared_ptr<WsSession>> closing;
    std::optional<std::string> refused;
    {
      std::lock_guard lock(server_->sessions_mutex);
      const auto& options = server_->options;
      if (released_) {
        refused = "";  // made room for another page a moment ago
      } else if (queued_ + size > options.max_queued_per_page) {
        refused = "more than " + std::to_string(options.max_queued_per_page) + " octets waited for it";
      }
      while (!refused && server_->queued_total + size > options.max_queued_all_pages) {
        std::shared_ptr<WsSession> largest;
        for (const auto& weak : server_->sessions) {
          auto page = weak.lock();
          if (page && !page->released_ && (!largest || page->queued_ > largest->queued_)) largest = page;
        }
        if (!largest || largest.get() == this || largest->queued_ <= queued_) {
          refused = "it had the most waiting when the pages together reached " +
                    std::to_string(options.max_queued_all_pages) + " octets";
          break;
        }
        largest->release_locked();
        closing.push_back(std::move(largest));
      }
      if (refused) {
        release_locked();
      } else {
        queued_ += size;
        server_->queued_total += size;
      }
    }
    for (auto& page : closing) {
      asio::post(page->ws_.get_executor(), [page] {
        if (!page->dropped_)
          page->drop_page("it had the most waiting when the pages together reached " +
                          std::to_string(page->server_->options.max_queued_all_pages) + " octets");
      });
    }
    return refused;
  }

  // With the sessions mutex held: this page's octets no longer count, and it takes no more.
  void release_locked() {
    server_->queued_total -= queued_;
    queued_ = 0;
    released_ = true;
  }

  void written(std::size_t size) {
    std::lock_guard lock(server_->sessions_mutex);
    if (released_) return;
    queued_ -= size;
    server_->queued_total -= size;
  }

  // The page does not read what it is sent. A close frame would queue behind the rest, so the
  // connection itself is closed: the read loop ends and the page's memory goes with it. The frame
  // being written stays until its write has failed.
  void drop_page(const std::string& reason) {
    dropped_ = true;
    if (!reason.empty()) spdlog::warn("Bridge page closed: {}", reason);
    if (writing_) {
      outbox_.erase(std::next(outbox_.begin()), outbox_.end());
    } else {
      outbox_.clear();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->written(self->outbox_.front().size());
                      self->outbox_.pop_front();
                      if (ec) {
                        self->outbox_.clear();
                        std::lock_guard lock(self->server_->sessions_mutex);
                        self->release_locked();
                        self->writing_ = false;
                        return;
                      }
                      if (self->outbox_.empty()) {
                        self->writing_ = false;
                      } else {
                        self->write_next();
                      }
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<BridgeServer::Impl> server_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool dropped_ = false;  // closed for falling behind; nothing more is queued
  // Under the server's sessions mutex: the octets in outbox_, and whether they stopped counting
  // (the page was closed, or its connection failed).
  std::size_t queued_ = 0;
  bool released_ = false;
  std::atomic<std::size_t> calls_in_flight_ = 0;
  CallerPresence presence_;  // on the session's strand, like the read loop
};

// ---- HTTP session ------------------------------------------------------------------------------

namespace {

http::response<http::string_body> plain_response(const http::request<http::string_body>& req,
                                                 http::status status, std::string_view body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = body;
  res.prepare_payload();
  return res;
}

http::response<http::string_body> asset_response(const http::request<http::string_body>& req,
                                                 const Asset& asset, const BridgeServer::Impl& server,
                                                 bool set_cookie) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset.mime);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // The page's address carries the token; keep it out of anything the page links to.
  res.set("Referrer-Policy", "no-referrer");
  res.set(
      "Content-Security-Policy",
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  if (set_cookie) {
    // Script on the page never needs it (the page keeps the token in its session storage), so
    // script cannot read it either.
    res.set(http::field::set_cookie,
            server.asset_cookie + "=" + server.asset_key + "; Path=/; HttpOnly; SameSite=Strict");
  }
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::head) res.body() = asset.body;
  res.prepare_payload();
  if (req.method() == http::verb::head) res.content_length(asset.body.size());
  return res;
}

bool origin_allowed(const http::request<http::string_body>& req) {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;  // not a browser page: the token alone decides
  auto host = req.find(http::field::host);
  if (host == req.end()) return false;
  return origin->value() == "http://" + std::string(host->value());
}

// Answers `status` to a request the server will not read, then waits briefly for the client's
// end: closing with its octets unread would reset the connection and lose the answer.
asio::awaitable<void> refuse_unread(beast::tcp_stream& stream, http::status status, std::string_view body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = body;
  res.prepare_payload();
  stream.expires_after(kRefusalDeadline);
  auto [write_ec, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> refuse_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  co_await refuse_unread(stream, http::status::service_unavailable,
                         "Too many connections: close a page and try again\n");
}

// Takes the connection out of the server's count before its socket closes.
struct PeerLeave {
  std::shared_ptr<BridgeServer::Impl> server;
  Peers::Ticket ticket;
  ~PeerLeave() { server->peers.leave(ticket); }
};

asio::awaitable<void> http_session(tcp::socket socket, std::shared_ptr<BridgeServer::Impl> server,
                                   Peers::Ticket ticket) {
  beast::tcp_stream stream(std::move(socket));
  const PeerLeave leave{server, ticket};  // after the stream, so it runs before the socket closes
  beast::flat_buffer buffer;
  bool authenticated = false;
  for (;;) {
    // A connection that has shown the token may idle between requests; the header of a request
    // must then come whole within the deadline of its first octet.
    if (authenticated && buffer.size() == 0) {
      stream.expires_after(kHttpIdleTimeout);
      auto [idle_ec, n] = co_await stream.async_read_some(buffer.prepare(kMaxHttpRequestHeader),
                                                          asio::as_tuple(asio::use_awaitable));
      if (idle_ec) co_return;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHttpRequestHeader);
    parser.body_limit(kMaxHttpRequestBody);
    stream.expires_after(server->options.request_header_deadline);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::header_limit) {
      co_await refuse_unread(stream, http::status::request_header_fields_too_large,
                             "Request header fields too large\n");
      co_return;
    }
    if (ec == http::error::body_limit) {
      co_await refuse_unread(stream, http::status::payload_too_large, "Request body too large\n");
      co_return;
    }
    if (ec) co_return;
    auto req = parser.release();

    http::response<http::string_body> res;
    switch (admit(req, server->keys())) {
      case Admission::HostNotServed: {
        auto host = req.find(http::field::host);
        std::string name = host == req.end() ? std::string("(none)") : std::string(host->value());
        res =
            plain_response(req, http::status::misdirected_request,
                           "Host not served: " + name + " (start with --allow-host NAME to serve a name)\n");
        break;
      }
      case Admission::Unauthorized:
        res =
            plain_response(req, http::status::unauthorized,
                           websocket::is_upgrade(req) ? "Unauthorized\n"
                                                      : "Unauthorized: open the address printed at start\n");
        break;
      case Admission::ForeignOrigin:
        res = plain_response(req, http::status::forbidden, "Forbidden\n");
        break;
      case Admission::MethodNotAllowed:
        res = plain_response(req, http::status::method_not_allowed, "Method not allowed\n");
        break;
      case Admission::Bridge: {
        server->peers.authenticated(ticket);
        stream.expires_never();
        auto session = std::make_shared<WsSession>(stream.release_socket(), server);
        co_await session->run(std::move(req));
        co_return;
      }
      case Admission::Files: {
        if (!authenticated) server->peers.authenticated(ticket);
        authenticated = true;
        std::string_view file = path_of(req.target()).substr(1);
        if (file.empty()) file = "index.html";
        const Asset* asset = server->assets(file);
        if (asset == nullptr) {
          res = plain_response(req, http::status::not_found, "Not found\n");
        } else {
          bool token_in_query = !query_param(req.target(), "token").empty();
          res = asset_response(req, *asset, *server, token_in_query);
        }
        break;
      }
    }
    bool keep_alive = res.keep_alive();
    stream.expires_after(kHttpIdleTimeout);
    auto [write_ec, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void log_escaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("Bridge session ended by an exception: {}", ex.what());
  }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> accept_loop(std::shared_ptr<BridgeServer::Impl> server) {
  bool failing = false;  // the last accept failed: its error was logged once
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(
        asio::make_strand(server->acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
      if (!failing)
        spdlog::error("Bridge accept error: {} (trying again every {} ms)", ec.message(),
                      kAcceptErrorPause.count());
      failing = true;
      // Out of descriptors, a connection that never showed the token makes room for this one.
      if (out_of_descriptors(ec)) server->peers.evict_oldest_unauthenticated();
      asio::steady_timer pause(server->acceptor.get_executor(), kAcceptErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (failing) spdlog::info("Bridge accepting connections again");
    failing = false;
    auto ticket = server->peers.admit(socket.native_handle(), server->options);
    auto executor = socket.get_executor();
    if (!ticket) {
      // Every place is held by pages that showed the token: this one is told so and closed.
      asio::co_spawn(executor, refuse_connection(std::move(socket)), log_escaped);
      continue;
    }
    // An answer often follows an event frame at once; without this the answer would wait for the
    // page's acknowledgement of the event, tens of milliseconds with delayed acknowledgements.
    boost::system::error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    asio::co_spawn(executor, http_session(std::move(socket), server, *ticket), log_escaped);
  }
}

}  // namespace

// ---- BridgeServer ------------------------------------------------------------------------------

std::expected<tcp::endpoint, std::string> parse_listen_address(std::string_view text) {
  const auto parts = dnp3::split_host_port(text);
  if (!parts) return std::unexpected("expected ADDR:PORT, got '" + std::string(text) + "'");
  const auto port = dnp3::parse_port(parts->port);
  if (!port) return std::unexpected("invalid port '" + std::string(parts->port) + "'");
  const auto address = dnp3::parse_ip_literal(parts->host, dnp3::HostForm::Any);
  if (!address)
    return std::unexpected("invalid IP address '" + std::string(dnp3::strip_brackets(parts->host)) + "'");
  return tcp::endpoint(*address, *port);
}

std::string asset_cookie_name(std::uint16_t port) {
  return "tavrin_assets_" + std::to_string(port);
}

bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed) {
  std::string_view name = host_header;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !dnp3::parse_port(rest.substr(1)))) return false;
    return dnp3::parse_ip_literal(name.substr(0, close + 1), dnp3::HostForm::Any).has_value();
  }
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    if (!dnp3::parse_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  if (dnp3::parse_ip_literal(name, dnp3::HostForm::Bracketed)) return true;
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with('.')) lower.pop_back();
  // Browsers resolve these to loopback themselves, whatever a resolver says.
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  return std::ranges::find(allowed, lower) != allowed.end();
}

Admission admit(const http::request<http::string_body>& req, const ServerKeys& keys) {
  auto host = req.find(http::field::host);
  if (host == req.end() || !host_allowed(host->value(), *keys.allowed_hosts)) return Admission::HostNotServed;
  const std::string_view from_query = query_param(req.target(), "token");
  const bool token_in_query = !from_query.empty() && tokens_equal(from_query, keys.token);
  if (websocket::is_upgrade(req)) {
    // The bridge takes the token only from its own address: a cookie is sent by the browser to
    // every port of the host, so it must never be enough to drive devices.
    if (path_of(req.target()) != kBridgePath || !token_in_query) return Admission::Unauthorized;
    return origin_allowed(req) ? Admission::Bridge : Admission::ForeignOrigin;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) return Admission::MethodNotAllowed;
  // The interface's files: the token in the address, or the file cookie once it has left it.
  if (!from_query.empty()) return token_in_query ? Admission::Files : Admission::Unauthorized;
  auto cookie = req.find(http::field::cookie);
  if (cookie == req.end()) return Admission::Unauthorized;
  const std::string_view from_cookie = cookie_value(cookie->value(), keys.asset_cookie);
  return !from_cookie.empty() && tokens_equal(from_cookie, keys.asset_key) ? Admission::Files
                                                                           : Admission::Unauthorized;
}

std::string make_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device device;  // the kernel's random source on Linux
  std::string token;
  // 32 characters of 6 bits each: 192 bits.
  for (int i = 0; i < 32; ++i) token += kAlphabet[device() & 63];
  return token;
}

BridgeServer::BridgeServer(std::shared_ptr<Impl> impl, std::uint16_t port, std::string token,
                           std::string host_text)
    : impl_(std::move(impl)), port_(port), token_(std::move(token)), host_text_(std::move(host_text)) {}

std::expected<std::shared_ptr<BridgeServer>, std::string> BridgeServer::start(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint, CallHandler calls,
    AssetLookup assets, std::string token, ServeOptions options) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());

  auto impl = std::make_shared<Impl>(std::move(acceptor));
  impl->calls = std::move(calls);
  impl->assets = std::move(assets);
  impl->token = token;
  impl->asset_key = make_token();
  impl->asset_cookie = asset_cookie_name(bound.port());
  impl->options = std::move(options);

  std::string host_text;
  if (bound.address().is_unspecified()) {
    host_text = "127.0.0.1";
  } else if (bound.address().is_v6()) {
    host_text = "[" + bound.address().to_string() + "]";
  } else {
    host_text = bound.address().to_string();
  }
  auto server = std::make_shared<BridgeServer>(impl, bound.port(), std::move(token), std::move(host_text));
  asio::co_spawn(executor, accept_loop(impl), asio::detached);  // accept_loop catches nothing that can throw
  return server;
}

std::string BridgeServer::url() const {
  return "http://" + host_text_ + ":" + std::to_string(port_) + "/?token=" + token_;
}

void BridgeServer::broadcast(std::string_view event, const Json& payload) {
  std::string text = event_message(event, payload);
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    for (const auto& weak : impl_->sessions) {
      if (auto session = weak.lock()) targets.push_back(std::move(session));
    }
  }
  for (auto& session : targets) session->send(text);
}

std::size_t BridgeServer::queued_octets() const {
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->queued_total;
}

void BridgeServer::stop() {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    impl_->stopped = true;
    for (const auto& weak : impl_->sessions) {
      if (auto session = weak.lock()) targets.push_back(std::move(session));
    }
    impl_->sessions.clear();
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& session : targets) session->close();
}

}  // namespace app
