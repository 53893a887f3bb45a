#include "app/serve.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr std::string_view kToken = "test-token-0123456789abcdefghijkl";

const Asset kIndex{"index.html", "text/html; charset=utf-8", "<!doctype html><div id=\"root\"></div>"};

// A bridge server on loopback with an echoing back end, run by its own thread.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallHandler calls = [this](std::string name, Json args, Caller caller,
                               std::function<void(CommandResult)> done) {
      handle(std::move(name), std::move(args), std::move(caller), std::move(done));
    };
    AssetLookup assets = [](std::string_view path) -> const Asset* {
      return path == "index.html" ? &kIndex : nullptr;
    };
    auto started = BridgeServer::start(server_context_.get_executor(),
                                       tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), calls, assets,
                                       std::string(kToken), options());
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
    thread_ = std::thread([this] { server_context_.run(); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    server_context_.stop();
    thread_.join();
  }

  // The back end: echoes each call, or fails the call named "fail".
  virtual void handle(std::string name, Json args, Caller, std::function<void(CommandResult)> done) {
    if (name == "fail") return done(std::unexpected(std::string("It failed")));
    Json echo = Json::object();
    echo["cmd"] = name;
    echo["args"] = args;
    done(echo);
  }

  virtual ServeOptions options() const {
    ServeOptions options;
    options.allowed_hosts = {"lab-pc"};
    return options;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  http::response<http::string_body> get(const std::string& target,
                                        std::optional<std::string> cookie = std::nullopt,
                                        std::optional<std::string> host_header = std::nullopt) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_header.value_or(host()));
    if (cookie) req.set(http::field::cookie, *cookie);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  // Opens a bridge connection; returns the handshake error, if any, with the HTTP status seen.
  struct Upgrade {
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    beast::error_code ec;
    unsigned status = 0;
  };
  Upgrade open_bridge(asio::io_context& ioc, const std::string& target,
                      std::optional<std::string> origin = std::nullopt,
                      std::optional<std::string> cookie = std::nullopt,
                      std::optional<std::string> host_header = std::nullopt) {
    Upgrade up;
    up.ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    up.ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    up.ws->set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
      if (cookie) req.set(http::field::cookie, *cookie);
    }));
    websocket::response_type res;
    up.ws->handshake(res, host_header.value_or(host()), target, up.ec);
    up.status = res.result_int();
    return up;
  }

  static Json read_json(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  // The asset cookie the server hands out with a page opened by the token.
  std::string asset_cookie() {
    auto res = get("/?token=" + std::string(kToken));
    std::string set = std::string(res[http::field::set_cookie]);
    return set.substr(0, set.find(';'));
  }
  asio::io_context server_context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(server_context_);
  std::shared_ptr<BridgeServer> server_;
  std::thread thread_;
};

TEST_F(ServeTest, UrlNamesLoopbackPortAndToken) {
  EXPECT_EQ(server_->url(),
            "http://127.0.0.1:" + std::to_string(server_->port()) + "/?token=" + std::string(kToken));
}

TEST_F(ServeTest, PageNeedsTheTokenFromQueryThenTheAssetCookie) {
  struct Case {
    std::string target;
    std::optional<std::string> cookie;
    unsigned status;
  };
  const std::string token(kToken);
  const std::string cookie = asset_cookie();
  const std::string name = asset_cookie_name(server_->port());
  const Case cases[] = {
      {"/", std::nullopt, 401},
      {"/?token=wrong", std::nullopt, 401},
      {"/?token=" + token.substr(0, token.size() - 1), std::nullopt, 401},
      {"/?token=" + token, std::nullopt, 200},
      {"/index.html?token=" + token, std::nullopt, 200},
      {"/", cookie, 200},
      {"/", "other=1; " + cookie, 200},
      {"/", name + "=nope", 401},
      // The bridge token is no cookie value: a cookie carrying it opens nothing.
      {"/", "tavrin_token=" + token, 401},
      {"/", name + "=" + token, 401},
      {"/", asset_cookie_name(server_->port() + 1) + cookie.substr(name.size()), 401},
      {"/missing.js?token=" + token, std::nullopt, 404},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, c.cookie);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
  }
}

TEST_F(ServeTest, TokenInQuerySetsAnHttpOnlyCookieWithoutTheTokenAndTheIndexIsServed) {
  auto res = get("/?token=" + std::string(kToken));
  EXPECT_EQ(res.body(), kIndex.body);
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  std::string set = std::string(res[http::field::set_cookie]);
  EXPECT_TRUE(set.starts_with(asset_cookie_name(server_->port()) + "=")) << set;
  EXPECT_EQ(set.find(kToken), std::string::npos) << set;
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
}

// What another service on the same host may have seen: the cookie. It opens no bridge.
TEST_F(ServeTest, BridgeTakesTheTokenOnlyFromItsAddress) {
  asio::io_context ioc;
  const std::string cookie = asset_cookie();
  for (const std::string& held : {cookie, "tavrin_token=" + std::string(kToken)}) {
    auto up = open_bridge(ioc, "/bridge", std::nullopt, held);
    EXPECT_TRUE(up.ec) << held;
    EXPECT_EQ(up.status, 401u) << held;
  }
}

// A name the user did not allow may be a rebound one: refused before the token is even looked at.
TEST_F(ServeTest, OnlyAddressesLoopbackNamesAndAllowedHostsAreServed) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    unsigned status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"[::1]:" + port, 200},
      {"192.168.1.20:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST", 200},
      {"app.localhost:" + port, 200},
      {"lab-pc:" + port, 200},
      {"Lab-PC.:" + port, 200},
      {"evil.example:" + port, 421},
      {"evil.example", 421},
      {"localhost.evil.example", 421},
      {"lab-pc.evil.example", 421},
      {"127.0.0.1:x", 421},
      {"[::1", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    auto res = get("/?token=" + std::string(kToken), std::nullopt, c.host);
    EXPECT_EQ(res.result_int(), c.status) << c.host;
  }
  asio::io_context ioc;
  auto up = open_bridge(ioc, "/bridge?token=" + std::string(kToken), "http://evil.example:" + port,
                        std::nullopt, "evil.example:" + port);
  EXPECT_TRUE(up.ec);
  EXPECT_EQ(up.status, 421u);
}

TEST_F(ServeTest, BridgeRefusesBadTokenAndForeignOrigin) {
  asio::io_context ioc;
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    unsigned status;
  };
  const Case cases[] = {
      {"/bridge", std::nullopt, 401},
      {"/bridge?token=wrong", std::nullopt, 401},
      {"/other?token=" + std::string(kToken), std::nullopt, 401},
      {"/bridge?token=" + std::string(kToken), "http://evil.example", 403},
      {"/bridge?token=" + std::string(kToken), "http://127.0.0.1:1", 403},
  };
  for (const auto& c : cases) {
    auto up = open_bridge(ioc, c.target, c.origin);
    EXPECT_TRUE(up.ec) << c.target;
    EXPECT_EQ(up.status, c.status) << c.target;
  }
  auto ok = open_bridge(ioc, "/bridge?token=" + std::string(kToken), "http://" + host());
  EXPECT_FALSE(ok.ec) << ok.ec.message();
}

TEST_F(ServeTest, CallsAreAnsweredWithTheirId) {
  asio::io_context ioc;
  auto up = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(up.ec) << up.ec.message();
  auto& ws = *up.ws;
  ws.write(asio::buffer(std::string(R"({"id":7,"cmd":"echo","args":{"a":[1,2]}})")));
  EXPECT_EQ(read_json(ws), Json::parse(R"({"id":7,"ok":true,"result":{"cmd":"echo","args":{"a":[1,2]}}})"));
  ws.write(asio::buffer(std::string(R"({"id":8,"cmd":"fail"})")));
  EXPECT_EQ(read_json(ws), Json::parse(R"({"id":8,"ok":false,"error":"It failed"})"));
}

TEST_F(ServeTest, MalformedMessagesGetAnErrorAndTheSessionGoesOn) {
  asio::io_context ioc;
  auto up = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(up.ec) << up.ec.message();
  auto& ws = *up.ws;
  struct Case {
    std::string message;
    Json id;
    std::string error_start;
  };
  const Case cases[] = {
      {"not json", nullptr, "Invalid message: not JSON"},
      {"[1,2]", nullptr, "Invalid message: expected a JSON object"},
      {R"({"cmd":"echo"})", nullptr, "Invalid message: missing integer `id`"},
      {R"({"id":"x","cmd":"echo"})", nullptr, "Invalid message: missing integer `id`"},
      {R"({"id":3})", 3, "Invalid message: missing string `cmd`"},
      {R"({"id":4,"cmd":"echo","args":[1]})", 4, "Invalid message: `args` must be a JSON object"},
  };
  for (const auto& c : cases) {
    ws.write(asio::buffer(c.message));
    Json reply = read_json(ws);
    EXPECT_EQ(reply["id"], c.id) << c.message;
    EXPECT_EQ(reply["ok"], false) << c.message;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_start)) << reply.dump();
  }
  ws.write(asio::buffer(std::string(R"({"id":9,"cmd":"echo"})")));
  EXPECT_EQ(read_json(ws)["ok"], true);
}

TEST_F(ServeTest, OversizedFrameClosesOnlyThatPage) {
  asio::io_context ioc;
  auto big = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  auto other = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(big.ec);
  ASSERT_FALSE(other.ec);
  std::string huge = R"({"id":1,"cmd":"echo","args":{"x":")" + std::string(2 * 1024 * 1024, 'a') + "\"}}";
  beast::error_code ec;
  big.ws->write(asio::buffer(huge), ec);
  // The server closes while the page may still be writing, so the page sees either the close frame
  // (with its reason) or a broken connection; either way that page is done.
  beast::flat_buffer buffer;
  if (!ec) big.ws->read(buffer, ec);
  EXPECT_TRUE(ec);
  if (ec == websocket::error::closed) {
    EXPECT_EQ(big.ws->reason().code, websocket::close_code::too_big);
  }

  other.ws->write(asio::buffer(std::string(R"({"id":2,"cmd":"echo"})")));
  EXPECT_EQ(read_json(*other.ws)["id"], 2);
}

TEST_F(ServeTest, BroadcastReachesEveryPage) {
  asio::io_context ioc;
  auto a = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  auto b = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(a.ec);
  ASSERT_FALSE(b.ec);
  // A round trip on each makes sure both sessions are registered before the broadcast.
  for (auto* up : {&a, &b}) {
    up->ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo"})")));
    read_json(*up->ws);
  }
  Json payload = Json::object();
  payload["message"] = "Master connected from 127.0.0.1:5000";
  server_->broadcast("outstation-log", payload);
  for (auto* up : {&a, &b}) {
    EXPECT_EQ(
        read_json(*up->ws),
        Json::parse(
            R"({"event":"outstation-log","payload":{"message":"Master connected from 127.0.0.1:5000"}})"));
  }
}

// A server that lets little wait for each page, so a test reaches the limit quickly.
class SlowPageTest : public ServeTest {
 protected:
  static constexpr std::size_t kLimit = 256 * 1024;
  ServeOptions options() const override {
    ServeOptions options = ServeTest::options();
    options.max_queued_per_page = kLimit;
    return options;
  }
};

// A page that never reads while events keep coming is closed once too much waits for it; a page
// that reads gets every event and keeps its connection.
TEST_F(SlowPageTest, PageThatStopsReadingIsClosedAndTheOthersGoOn) {
  constexpr int kBursts = 128;
  constexpr int kPerBurst = 32;
  constexpr int kEvents = kBursts * kPerBurst;  // 16 MiB in all, well past what sockets hold
  asio::io_context ioc;
  auto slow = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  auto good = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(slow.ec);
  ASSERT_FALSE(good.ec);
  for (auto* up : {&slow, &good}) {
    up->ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo"})")));
    read_json(*up->ws);
  }
  Json payload = Json::object();
  payload["text"] = std::string(4096, 'x');
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPerBurst; ++i) server_->broadcast("big", payload);
    // The good page keeps up, so only the slow page ever has much waiting.
    for (int i = 0; i < kPerBurst; ++i) ASSERT_EQ(read_json(*good.ws)["event"], "big");
  }
  good.ws->write(asio::buffer(std::string(R"({"id":2,"cmd":"echo"})")));
  EXPECT_EQ(read_json(*good.ws)["id"], 2);

  // The slow page now reads what reached it: far fewer than every event, then the end.
  auto reading = std::async(std::launch::async, [&] {
    int events = 0;
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (events < kEvents) {
      slow.ws->read(buffer, ec);
      if (ec) break;
      buffer.consume(buffer.size());
      ++events;
    }
    return events;
  });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::shutdown(slow.ws->next_layer().native_handle(), SHUT_RDWR);
    FAIL() << "the slow page's connection stayed open";
  }
  EXPECT_LT(reading.get(), kEvents);
}

// ---- Limits: what anyone who reaches the port may hold, and what slow pages may cost -------------

// A raw connection to the server that sends what it is given and reports when the server ends it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(const std::string& octets) { asio::write(socket_, asio::buffer(octets)); }

  // Whether the server closed the connection (or reset it) within `bound`; what it sent meanwhile
  // is kept in `received`.
  bool closed_within(std::chrono::milliseconds bound) { return read_within(bound, {}) == Read::Closed; }

  // Whether `marker` arrived within `bound`, the connection still open or not.
  bool received_within(std::string_view marker, std::chrono::milliseconds bound) {
    return read_within(bound, marker) == Read::Marker;
  }

  std::string received;

 private:
  enum class Read { Marker, Closed, TimedOut };

  // Reads into `received` until `marker` (never, when empty) is there, the connection ends or `bound`
  // passes.
  Read read_within(std::chrono::milliseconds bound, std::string_view marker) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (!marker.empty() && received.find(marker) != std::string::npos) return Read::Marker;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return Read::TimedOut;
      char chunk[4096];
      const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) return Read::Closed;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }

  asio::io_context ioc_;
  tcp::socket socket_;
};

class LimitsTest : public ServeTest {
 protected:
  static constexpr std::size_t kMaxConnections = 6;
  static constexpr std::size_t kMaxUnauthenticated = 3;
  static constexpr auto kHeaderDeadline = std::chrono::milliseconds(300);
  static constexpr auto kBound = std::chrono::seconds(5);  // far past every deadline above
  ServeOptions options() const override {
    ServeOptions options = ServeTest::options();
    options.max_connections = kMaxConnections;
    options.max_unauthenticated = kMaxUnauthenticated;
    options.unauthenticated_grace = std::chrono::milliseconds(0);
    options.request_header_deadline = kHeaderDeadline;
    return options;
  }

  std::string request(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }
};

// A client that sends nothing, or trickles a header it never ends, holds its connection no longer
// than the deadline; a whole request meanwhile is served.
TEST_F(LimitsTest, RequestHeaderMustArriveWithinItsDeadline) {
  RawClient silent(server_->port());
  RawClient trickling(server_->port());
  trickling.send("GET /?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: " + host() + "\r\n");
  EXPECT_EQ(get("/?token=" + std::string(kToken)).result_int(), 200u);
  EXPECT_TRUE(silent.closed_within(kBound));
  EXPECT_TRUE(trickling.closed_within(kBound));
  EXPECT_EQ(trickling.received, "");
}

// A request too large to read gets its status instead of a reset connection.
TEST_F(LimitsTest, OversizeRequestsAreAnsweredWithTheirStatus) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::string target = "/?token=" + std::string(kToken);
  const Case cases[] = {
      {request(target, "X-Filler: " + std::string(20 * 1024, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    client.send(c.request);
    EXPECT_TRUE(client.closed_within(kBound));
    EXPECT_TRUE(client.received.starts_with(c.status_line)) << client.received.substr(0, 80);
  }
}

// Connections that never show the token cannot crowd out a page: past their cap the oldest of them
// is closed. The others stay.
TEST_F(LimitsTest, OldestUnauthenticatedConnectionMakesRoom) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kMaxUnauthenticated; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
  }
  // Each is registered once a request on a fresh connection is answered (they are accepted in turn).
  EXPECT_EQ(get("/?token=" + std::string(kToken)).result_int(), 200u);
  EXPECT_TRUE(idle[0]->closed_within(kBound));
  for (std::size_t i = 1; i < idle.size(); ++i) {
    EXPECT_FALSE(idle[i]->closed_within(std::chrono::milliseconds(50))) << i;
  }
}

// Pages that open together pass the cap of unauthenticated connections before the server has read
// their requests; none of them may be closed for it. Once the grace is over, an idle connection
// makes room again.
class GraceTest : public LimitsTest {
 protected:
  static constexpr auto kGrace = std::chrono::milliseconds(500);
  ServeOptions options() const override {
    ServeOptions options = LimitsTest::options();
    options.unauthenticated_grace = kGrace;
    return options;
  }
};

TEST_F(GraceTest, ABurstOfPagesPastTheUnauthenticatedCapAllOpen) {
  std::vector<std::unique_ptr<RawClient>> burst;
  for (std::size_t i = 0; i < kMaxConnections - 1; ++i) {
    burst.push_back(std::make_unique<RawClient>(server_->port()));
  }
  // Long enough for the server to accept them all, well inside the grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& client : burst) client->send(request("/?token=" + std::string(kToken)));
  for (std::size_t i = 0; i < burst.size(); ++i) {
    EXPECT_TRUE(burst[i]->received_within("\r\n\r\n", kBound)) << i;
    EXPECT_TRUE(burst[i]->received.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << burst[i]->received;
  }
}

TEST_F(GraceTest, AnIdleConnectionPastTheGraceStillMakesRoom) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kMaxUnauthenticated; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
  }
  std::this_thread::sleep_for(kGrace + std::chrono::milliseconds(100));
  EXPECT_EQ(get("/?token=" + std::string(kToken)).result_int(), 200u);
  EXPECT_TRUE(idle[0]->closed_within(kBound));
}

// Past the cap of all connections, with every place held by open pages, a new connection is told
// so; once a page closes there is room again.
TEST_F(LimitsTest, PastTheConnectionCapANewConnectionGets503) {
  asio::io_context ioc;
  std::vector<Upgrade> pages;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    pages.push_back(open_bridge(ioc, "/bridge?token=" + std::string(kToken)));
    ASSERT_FALSE(pages.back().ec) << i << ": " << pages.back().ec.message();
  }
  RawClient refused(server_->port());
  EXPECT_TRUE(refused.closed_within(kBound));
  EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.received;
  EXPECT_NE(refused.received.find("Too many connections"), std::string::npos);

  pages.back().ws->close(websocket::close_code::normal);
  unsigned status = 0;
  for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    try {
      status = get("/?token=" + std::string(kToken)).result_int();
    } catch (const std::exception&) {
      status = 0;  // refused while the page's connection was still ending
    }
    if (status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200u);
}

// Pages that never read while events keep coming cost no more than the cap across all pages: the
// one with the most waiting is closed first. A page that reads gets every event.
class SlowPagesTest : public ServeTest {
 protected:
  static constexpr std::size_t kPerPage = 256 * 1024;
  static constexpr std::size_t kAllPages = 1024 * 1024;
  ServeOptions options() const override {
    ServeOptions options = ServeTest::options();
    options.max_queued_per_page = kPerPage;
    options.max_queued_all_pages = kAllPages;
    return options;
  }
};

TEST_F(SlowPagesTest, EightPagesThatNeverReadStayUnderTheCapAcrossPages) {
  constexpr int kSlowPages = 8;
  constexpr int kBursts = 320;
  // The reading page reads after each burst, so a burst must fit the cap for all nine pages at
  // once: otherwise the reading page could hold as much as any and be the one closed.
  constexpr int kPerBurst = 16;
  asio::io_context ioc;
  std::vector<Upgrade> slow;
  for (int i = 0; i < kSlowPages; ++i)
    slow.push_back(open_bridge(ioc, "/bridge?token=" + std::string(kToken)));
  auto good = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(good.ec);
  for (auto* up : {&good}) {
    up->ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo"})")));
    read_json(*up->ws);
  }
  for (auto& page : slow) {
    ASSERT_FALSE(page.ec);
    page.ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo"})")));
    read_json(*page.ws);
  }
  Json payload = Json::object();
  payload["text"] = std::string(4096, 'x');
  std::size_t most = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPerBurst; ++i) {
      server_->broadcast("big", payload);
      most = std::max(most, server_->queued_octets());
    }
    for (int i = 0; i < kPerBurst; ++i) ASSERT_EQ(read_json(*good.ws)["event"], "big");
  }
  EXPECT_LE(most, kAllPages);
  // The slow pages did fill what they may hold; a test that never got near the cap shows nothing.
  EXPECT_GT(most, kAllPages / 2);
  good.ws->write(asio::buffer(std::string(R"({"id":2,"cmd":"echo"})")));
  EXPECT_EQ(read_json(*good.ws)["id"], 2);
}

// A back end that keeps every call named "hold" waiting until the test answers it.
class HeldCallsTest : public ServeTest {
 protected:
  static constexpr std::size_t kMaxCalls = 4;
  ServeOptions options() const override {
    ServeOptions options = ServeTest::options();
    options.max_calls_per_page = kMaxCalls;
    return options;
  }
  void handle(std::string name, Json args, Caller caller, std::function<void(CommandResult)> done) override {
    if (name != "hold")
      return ServeTest::handle(std::move(name), std::move(args), std::move(caller), std::move(done));
    std::lock_guard lock(mutex_);
    held_.push_back({std::move(caller), std::move(done)});
    arrived_.notify_all();
  }
  bool held(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return held_.size() >= count; });
  }
  struct Held {
    Caller caller;
    std::function<void(CommandResult)> done;
  };
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Held> held_;
};

// Past its bound a page's next call is refused at once with the reason; other pages are not
// bound by it, and an answer makes room again.
TEST_F(HeldCallsTest, CallsInFlightPerPageAreBounded) {
  asio::io_context ioc;
  auto busy = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  auto other = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(busy.ec);
  ASSERT_FALSE(other.ec);
  for (std::size_t id = 1; id <= kMaxCalls; ++id) {
    busy.ws->write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"cmd":"hold"})"));
  }
  ASSERT_TRUE(held(kMaxCalls));
  busy.ws->write(asio::buffer(std::string(R"({"id":99,"cmd":"echo"})")));
  EXPECT_EQ(
      read_json(*busy.ws),
      Json::parse(
          R"({"id":99,"ok":false,"error":"Too many calls in flight from this page (4): wait for their answers before sending more"})"));
  other.ws->write(asio::buffer(std::string(R"({"id":7,"cmd":"echo"})")));
  EXPECT_EQ(read_json(*other.ws)["ok"], true);

  held_[0].done(Json("done"));
  EXPECT_EQ(read_json(*busy.ws), Json::parse(R"({"id":1,"ok":true,"result":"done"})"));
  busy.ws->write(asio::buffer(std::string(R"({"id":100,"cmd":"echo"})")));
  EXPECT_EQ(read_json(*busy.ws)["ok"], true);
  for (std::size_t i = 1; i < held_.size(); ++i) held_[i].done(Json(nullptr));
}

// A page that closes leaves its calls: each call's caller is seen to go, so work still waiting for
// its turn can be given up.
TEST_F(HeldCallsTest, APageThatClosesLeavesItsCalls) {
  asio::io_context ioc;
  auto page = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  auto staying = open_bridge(ioc, "/bridge?token=" + std::string(kToken));
  ASSERT_FALSE(page.ec);
  ASSERT_FALSE(staying.ec);
  page.ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"hold"})")));
  page.ws->write(asio::buffer(std::string(R"({"id":2,"cmd":"hold"})")));
  ASSERT_TRUE(held(2));
  staying.ws->write(asio::buffer(std::string(R"({"id":3,"cmd":"hold"})")));
  ASSERT_TRUE(held(3));
  for (const auto& call : held_) EXPECT_TRUE(call.caller.can_leave());
  page.ws->close(websocket::close_code::normal);

  asio::io_context watching;
  int gone = 0;
  for (auto& call : held_) {
    asio::co_spawn(watching, call.caller.gone(), [&](std::exception_ptr) { ++gone; });
  }
  watching.run_for(std::chrono::milliseconds(500));
  // Only the closed page's two calls; the staying page's caller is still there.
  EXPECT_EQ(gone, 2);
  for (auto& call : held_) call.done(Json(nullptr));
}

// A reply is written around its result's text; its bytes are those of the reply as one tree, for a
// result given as a tree or as text, and for an error whose text needs escaping.
TEST(ReplyMessageTest, IsTheTextOfTheReplyAsOneTree) {
  const auto as_tree = [](const Json& id, const CommandResult& result) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = result.has_value();
    if (result) {
      reply["result"] = *result;
    } else {
      reply["error"] = result.error();
    }
    return write_json(reply);
  };
  const Json result = Json::parse(R"([[1.5, null], [true], {"b": "x", "a": 0.1}])");
  const CommandResult failed = std::unexpected(std::string("Bad \"quote\" and \xFF octet"));
  for (const Json& id : {Json(7), Json(-1), Json(nullptr)}) {
    EXPECT_EQ(reply_message(id, CommandResult(result)), as_tree(id, result)) << id;
    EXPECT_EQ(reply_message(id, CommandAnswer::written(write_json(result))), as_tree(id, result)) << id;
    EXPECT_EQ(reply_message(id, CommandResult(Json(nullptr))), as_tree(id, Json(nullptr))) << id;
    EXPECT_EQ(reply_message(id, failed), as_tree(id, failed)) << id;
  }
}

TEST(ListenAddressTest, ParsesLiteralsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"127.0.0.1:8720", "127.0.0.1:8720"}, {"0.0.0.0:0", "0.0.0.0:0"},     {"[::1]:9000", "[::1]:9000"},
      {"localhost:8720", std::nullopt},     {"127.0.0.1", std::nullopt},    {"127.0.0.1:70000", std::nullopt},
      {"127.0.0.1:", std::nullopt},         {"127.0.0.1:8a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listen_address(c.text);
    if (!c.endpoint) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    std::ostringstream out;
    out << *parsed;
    EXPECT_EQ(out.str(), *c.endpoint);
  }
}

TEST(TokenTest, FreshUrlSafeAndLongEnough) {
  std::string a = make_token();
  std::string b = make_token();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size() * 6, 128u);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << a;
}

}  // namespace
}  // namespace app
