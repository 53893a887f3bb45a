#include "app/serve.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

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
    CallHandler calls = [](std::string name, Json args, std::function<void(CommandResult)> done) {
      if (name == "fail") return done(std::unexpected(std::string("It failed")));
      Json echo = Json::object();
      echo["cmd"] = name;
      echo["args"] = args;
      done(echo);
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
