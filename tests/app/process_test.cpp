// The real executable as a user starts it: `--serve` end to end over HTTP and WebSocket, and the
// message it gives when there is no display.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/child_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Json = nlohmann::json;
using tavrin::test::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kWaitBound = 10s;

// Runs a client coroutine to its end on a fresh io_context, within the bound.
template <class Task>
void run_client(Task task) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr escaped;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    finished = true;
    escaped = e;
  });
  io.run_for(kWaitBound);
  ASSERT_TRUE(finished) << "the client did not finish within the bound";
  if (escaped) std::rethrow_exception(escaped);
}

asio::awaitable<http::response<http::string_body>> get(std::uint16_t port, std::string target) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return response;
}

TEST(Executable, ServesTheInterfaceAndTheBridgeThenEndsOnSigterm) {
  ChildProcess program({TAVRIN_EXECUTABLE, "--serve", "--listen", "127.0.0.1:0"});
  const auto line = program.read_line(kWaitBound);
  ASSERT_TRUE(line) << "no first line; stderr: " << program.err_text();
  const std::string prefix = "Serving DNP3 Tavrin at http://127.0.0.1:";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  const auto port_end = line->find("/?token=", prefix.size());
  ASSERT_NE(port_end, std::string::npos) << *line;
  const std::string port_text = line->substr(prefix.size(), port_end - prefix.size());
  ASSERT_TRUE(!port_text.empty() && port_text.find_first_not_of("0123456789") == std::string::npos) << *line;
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
  const std::string token = line->substr(port_end + 8);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << "URL-safe: " << token;
  EXPECT_GE(token.size(), 22u) << "at least 128 bits";

  // The client only talks; the checks follow once it is done.
  std::vector<unsigned> statuses;
  http::response<http::string_body> page;
  const std::vector<Json> calls = {
      {{"id", 1}, {"cmd", "sim_read_values"}, {"args", Json::object()}},
      {{"id", 2},
       {"cmd", "outstation_start"},
       {"args", {{"config", {{"port", 0}, {"bind_addr", "127.0.0.1"}}}}}},
      {{"id", 3}, {"cmd", "outstation_write_analog"}, {"args", {{"index", 2}, {"value", 1.25}}}},
      {{"id", 4}, {"cmd", "outstation_read_points"}, {"args", Json::object()}},
      {{"id", 5}, {"cmd", "Connect"}, {"args", Json::object()}},
  };
  const std::vector<std::string> refused_targets = {"/", "/?token=" + token + "x"};
  std::vector<Json> answers;
  run_client([&]() -> asio::awaitable<void> {
    page = co_await get(port, "/?token=" + token);
    for (const std::string& target : refused_targets) {
      statuses.push_back((co_await get(port, target)).result_int());
    }
    websocket::stream<beast::tcp_stream> bridge(co_await asio::this_coro::executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    co_await bridge.next_layer().async_connect(endpoint, asio::use_awaitable);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string target = "/bridge?token=" + token;
    co_await bridge.async_handshake(host, target, asio::use_awaitable);
    for (const Json& call : calls) {
      const std::string text = call.dump();
      co_await bridge.async_write(asio::buffer(text), asio::use_awaitable);
      beast::flat_buffer buffer;
      co_await bridge.async_read(buffer, asio::use_awaitable);
      answers.push_back(Json::parse(beast::buffers_to_string(buffer.data())));
    }
  });
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_TRUE(std::string(page[http::field::content_type]).starts_with("text/html"));
  EXPECT_NE(page.body().find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(statuses, (std::vector<unsigned>{401, 401}));
  EXPECT_EQ(answers, (std::vector<Json>{
                         Json::parse(R"({"id": 1, "ok": false, "error": "No profile loaded"})"),
                         Json::parse(R"({"id": 2, "ok": true, "result": null})"),
                         Json::parse(R"({"id": 3, "ok": true, "result": null})"),
                         Json::parse(R"({"id": 4, "ok": true, "result": [[0, 0, 1.25, 0, 0, 0, 0, 0, 0, 0],
                            [false, false, false, false, false, false, false, false, false, false],
                            [0, 0, 0, 0]]})"),
                         Json::parse(R"({"id": 5, "ok": false, "error": "Command Connect not found"})"),
                     }));

  // A running outstation and an open page do not keep it from ending cleanly.
  program.signal(SIGTERM);
  const auto status = program.wait_exit(3s);
  ASSERT_TRUE(status) << "still running 3 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.err_text();
}

// A test harness stops the program as soon as it has read the address: that must be a clean end too.
TEST(Executable, SigtermRightAfterTheFirstLineEndsCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    ChildProcess program({TAVRIN_EXECUTABLE, "--serve", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(program.read_line(kWaitBound)) << program.err_text();
    program.signal(signal);
    const auto status = program.wait_exit(3s);
    ASSERT_TRUE(status) << "still running 3 s after signal " << signal;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "signal " << signal << ": " << (WIFSIGNALED(*status) ? "killed by the signal" : "exit code") << " "
        << (WIFEXITED(*status) ? WEXITSTATUS(*status) : WTERMSIG(*status));
  }
}

// What the command line answers before anything starts: the exit code and what goes where.
TEST(Executable, CommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> out;  // each appears in standard output
    std::vector<std::string> err;  // each appears in standard error
  };
  const std::vector<std::string> every_option = {"--serve", "--listen", "--version", "--help"};
  const Case cases[] = {
      {{"--help"}, 0, every_option, {}},
      {{"-h"}, 0, every_option, {}},
      {{"--version"}, 0, {"DNP3 Tavrin " TAVRIN_VERSION "\n"}, {}},
      {{"--frobnicate"}, 2, {}, {"unknown option '--frobnicate'", "--serve", "--listen", "--version"}},
      {{"serve"}, 2, {}, {"unknown option 'serve'", "Usage:"}},
      {{"--listen", "127.0.0.1:0"}, 2, {}, {"--listen only applies with --serve"}},
      {{"--serve", "--listen"}, 2, {}, {"--listen needs an address"}},
      {{"--serve", "--listen", "nowhere"}, 2, {}, {"invalid --listen address"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TAVRIN_EXECUTABLE};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess program(argv);
    const auto status = program.wait_exit(kWaitBound);
    const std::string label = ::testing::PrintToString(c.arguments);
    ASSERT_TRUE(status) << label << ": still running";
    ASSERT_TRUE(WIFEXITED(*status)) << label;
    EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << label << "\n" << program.err_text();
    for (const auto& text : c.out) EXPECT_NE(program.out_text().find(text), std::string::npos) << label;
    for (const auto& text : c.err) EXPECT_NE(program.err_text().find(text), std::string::npos) << label;
    // Help and version are answers the user asked for; errors never go to standard output.
    EXPECT_EQ(c.exit_code == 0 ? program.err_text() : program.out_text(), "") << label;
  }
}

TEST(Executable, WithoutADisplayItNamesServe) {
  ChildProcess program({TAVRIN_EXECUTABLE}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  const auto status = program.wait_exit(kWaitBound);
  ASSERT_TRUE(status) << "still running without a display";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(program.err_text().find("--serve"), std::string::npos) << program.err_text();
  EXPECT_EQ(program.out_text(), "");
}

}  // namespace
