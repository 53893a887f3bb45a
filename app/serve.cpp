#include "app/serve.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <deque>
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

constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxHttpRequestBody = 64 * 1024;
constexpr std::string_view kBridgePath = "/bridge";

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

std::string reply_message(const Json& id, const CommandResult& result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = result.has_value();
  if (result) {
    reply["result"] = *result;
  } else {
    reply["error"] = result.error();
  }
  return write_json(reply);
}

std::string event_message(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  return write_json(message);
}

// ---- Shared server state ---------------------------------------------------------------------

class WsSession;

struct BridgeServer::Impl {
  tcp::acceptor acceptor;
  CallHandler calls;
  AssetLookup assets;
  std::string token;
  std::string asset_key;     // the cookie's value: opens the interface's files, never the bridge
  std::string asset_cookie;  // the cookie's name, which carries the port
  ServeOptions options;
  std::mutex sessions_mutex;
  std::set<std::weak_ptr<WsSession>, std::owner_less<std::weak_ptr<WsSession>>> sessions;
  bool stopped = false;

  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}

  // The bridge takes the token only from its own address: a cookie is sent by the browser to
  // every port of the host, so it must never be enough to drive devices.
  bool bridge_authorised(const http::request<http::string_body>& req) const {
    std::string_view from_query = query_param(req.target(), "token");
    return !from_query.empty() && tokens_equal(from_query, token);
  }

  // The interface's files: the token in the address, or the asset cookie once it has left it.
  bool files_authorised(const http::request<http::string_body>& req) const {
    std::string_view from_query = query_param(req.target(), "token");
    if (!from_query.empty()) return tokens_equal(from_query, token);
    auto cookie = req.find(http::field::cookie);
    if (cookie == req.end()) return false;
    std::string_view from_cookie = cookie_value(cookie->value(), asset_cookie);
    return !from_cookie.empty() && tokens_equal(from_cookie, asset_key);
  }

  bool host_allowed(const http::request<http::string_body>& req) const {
    auto host = req.find(http::field::host);
    return host != req.end() && app::host_allowed(host->value(), options.allowed_hosts);
  }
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
    std::lock_guard lock(server_->sessions_mutex);
    server_->sessions.erase(weak_from_this());
  }

  // Queues one text frame; safe from any thread. A page too far behind is closed instead.
  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->dropped_) return;
      self->queued_bytes_ += text.size();
      if (self->queued_bytes_ > self->server_->options.max_queued_per_page) return self->drop_page();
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
    server_->calls(std::move(call->name), std::move(call->args),
                   [self = shared_from_this(), id = call->id](CommandResult result) {
                     self->send(reply_message(id, result));
                   });
  }

  // The page does not read what it is sent. A close frame would queue behind the rest, so the
  // connection itself is closed: the read loop ends and the page's memory goes with it. The frame
  // being written stays until its write has failed.
  void drop_page() {
    dropped_ = true;
    spdlog::warn("Bridge page closed: more than {} octets waited for it",
                 server_->options.max_queued_per_page);
    if (writing_) {
      outbox_.erase(std::next(outbox_.begin()), outbox_.end());
    } else {
      outbox_.clear();
    }
    queued_bytes_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queued_bytes_ -= std::min(self->queued_bytes_, self->outbox_.front().size());
                      self->outbox_.pop_front();
                      if (ec) {
                        self->outbox_.clear();
                        self->queued_bytes_ = 0;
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
  std::size_t queued_bytes_ = 0;  // octets in outbox_
  bool writing_ = false;
  bool dropped_ = false;  // closed for falling behind; nothing more is queued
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

asio::awaitable<void> http_session(tcp::socket socket, std::shared_ptr<BridgeServer::Impl> server) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxHttpRequestBody);
    stream.expires_after(kHttpIdleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto req = parser.release();
    std::string_view path = path_of(req.target());

    http::response<http::string_body> res;
    if (!server->host_allowed(req)) {
      auto host = req.find(http::field::host);
      std::string name = host == req.end() ? std::string("(none)") : std::string(host->value());
      res = plain_response(req, http::status::misdirected_request,
                           "Host not served: " + name + " (start with --allow-host NAME to serve a name)\n");
    } else if (websocket::is_upgrade(req)) {
      if (path != kBridgePath || !server->bridge_authorised(req)) {
        res = plain_response(req, http::status::unauthorized, "Unauthorized\n");
      } else if (!origin_allowed(req)) {
        res = plain_response(req, http::status::forbidden, "Forbidden\n");
      } else {
        stream.expires_never();
        auto session = std::make_shared<WsSession>(stream.release_socket(), server);
        co_await session->run(std::move(req));
        co_return;
      }
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res = plain_response(req, http::status::method_not_allowed, "Method not allowed\n");
    } else if (!server->files_authorised(req)) {
      res = plain_response(req, http::status::unauthorized,
                           "Unauthorized: open the address printed at start\n");
    } else {
      std::string_view file = path.substr(1);
      if (file.empty()) file = "index.html";
      const Asset* asset = server->assets(file);
      if (asset == nullptr) {
        res = plain_response(req, http::status::not_found, "Not found\n");
      } else {
        bool token_in_query = !query_param(req.target(), "token").empty();
        res = asset_response(req, *asset, *server, token_in_query);
      }
    }
    bool keep_alive = res.keep_alive();
    auto [write_ec, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<BridgeServer::Impl> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(
        asio::make_strand(server->acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
      spdlog::error("Bridge accept error: {}", ec.message());
      continue;
    }
    // An answer often follows an event frame at once; without this the answer would wait for the
    // page's acknowledgement of the event, tens of milliseconds with delayed acknowledgements.
    boost::system::error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, http_session(std::move(socket), server), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        spdlog::error("Bridge session ended by an exception: {}", ex.what());
      }
    });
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
