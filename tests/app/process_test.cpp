// The real executable as a user starts it: `--serve` end to end over HTTP and WebSocket, a station
// run headless, the message it gives when there is no display, and the program without its window
// module.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// The port and token of the address the program prints first.
std::optional<std::pair<std::uint16_t, std::string>> served_address(const std::string& line) {
  const std::string prefix = "Serving DNP3 Tavrin at http://127.0.0.1:";
  const auto port_end = line.find("/?token=");
  if (!line.starts_with(prefix) || port_end == std::string::npos) return std::nullopt;
  return std::pair{
      static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), port_end - prefix.size()))),
      line.substr(port_end + 8)};
}

// The processor time a process has used, user and system, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // After the name: state, then ten more fields before user and system time.
  for (int i = 0; i < 11; ++i) fields >> field;
  fields >> user >> system;
  return user + system;
}

// Out of descriptors, the server neither spins on its failing accept nor stays deaf: it waits
// between tries, and answers at once when the connections that took the descriptors are gone.
TEST(Executable, OutOfDescriptorsItWaitsThenAnswersOnceConnectionsClose) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker needs descriptors of its own to look at an object's type; with
  // none left it reports a false error inside the logging and stops the program. The plain build
  // runs this test.
  GTEST_SKIP() << "out of descriptors, the sanitizers cannot check the program";
#endif
  ChildProcess program(
      {"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" --serve --listen 127.0.0.1:0", TAVRIN_EXECUTABLE});
  const auto line = program.read_line(kWaitBound);
  ASSERT_TRUE(line) << "no first line; stderr: " << program.err_text();
  const auto address = served_address(*line);
  ASSERT_TRUE(address) << *line;
  const auto [port, token] = *address;

  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    held.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // the server has met the limit by now
  const long before = cpu_ticks(program.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(program.pid()) - before;
  // A failing accept tried again at once takes a whole core for the whole second.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) * 3 / 10) << "clock ticks used in one second";

  for (int fd : held) ::close(fd);
  asio::io_context io;
  std::optional<unsigned> status;
  asio::co_spawn(io, get(port, "/?token=" + token),
                 [&](std::exception_ptr e, http::response<http::string_body> response) {
                   if (!e) status = response.result_int();
                 });
  io.run_for(1s);
  EXPECT_EQ(status, 200u) << "no answer within a second of the connections closing";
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
  const std::vector<std::string> every_option = {"--serve",        "--listen",  "--station",
                                                 "--status-every", "--version", "--help"};
  const Case cases[] = {
      {{"--help"}, 0, every_option, {}},
      {{"-h"}, 0, every_option, {}},
      {{"--version"}, 0, {"DNP3 Tavrin " TAVRIN_VERSION "\n"}, {}},
      {{"--frobnicate"}, 2, {}, {"unknown option '--frobnicate'", "--serve", "--listen", "--version"}},
      {{"serve"}, 2, {}, {"unknown option 'serve'", "Usage:"}},
      {{"--listen", "127.0.0.1:0"}, 2, {}, {"--listen only applies with --serve"}},
      {{"--serve", "--listen"}, 2, {}, {"--listen needs an address"}},
      {{"--serve", "--listen", "nowhere"}, 2, {}, {"invalid --listen address"}},
      {{"--station"}, 2, {}, {"--station needs a station file"}},
      {{"--station", "/nonexistent/station.json"},
       2,
       {},
       {"/nonexistent/station.json: cannot read the file: No such file or directory"}},
      {{"--station=/nonexistent/s.json"}, 2, {}, {"/nonexistent/s.json: cannot read the file"}},
      {{"--station", "s.json", "--serve"}, 2, {}, {"--station runs without the interface"}},
      {{"--status-every", "5"}, 2, {}, {"--status-every only applies with --station"}},
      {{"--station", "s.json", "--status-every"}, 2, {}, {"--status-every needs a number of seconds"}},
      {{"--station", "s.json", "--status-every", "0"}, 2, {}, {"invalid --status-every '0'"}},
      {{"--station", "s.json", "--status-every=1.5"}, 2, {}, {"invalid --status-every '1.5'"}},
      {{"--station", "s.json", "--status-every", "86401"}, 2, {}, {"expected whole seconds from 1 to 86400"}},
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

// A station file's outstations without window or browser: a line for each once all listen, the
// status lines asked for, and a clean end on SIGTERM while a master is connected.
TEST(Executable, StationRunsHeadlessAndEndsOnSigtermWithAConnectionOpen) {
  const auto file =
      std::filesystem::temp_directory_path() / ("tavrin-station-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"outstations": [
      {"name": "feeder-1", "profile": "ieee1815", "bind_addr": "127.0.0.1", "port": 0,
       "outstation_address": 10, "template": "feeder", "tick_ms": 20},
      {"name": "spare", "bind_addr": "127.0.0.1", "port": 0, "outstation_address": 11}]})";
  ChildProcess program({TAVRIN_EXECUTABLE, "--station", file.string(), "--status-every", "1"});
  const std::regex listening(R"(^(\S+) (\S+) listening on 127\.0\.0\.1:(\d+) as (\d+)$)");
  std::vector<std::uint16_t> ports;
  struct Expected {
    const char* name;
    const char* profile;
    const char* address;
  };
  for (const auto& [name, profile, address] :
       {Expected{"feeder-1", "ieee1815", "10"}, Expected{"spare", "tavrin", "11"}}) {
    const auto line = program.read_line(kWaitBound);
    ASSERT_TRUE(line) << "no line for " << name << "; stderr: " << program.err_text();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, listening)) << *line;
    EXPECT_EQ(match[1], name);
    EXPECT_EQ(match[2], profile);
    EXPECT_EQ(match[4], address);
    ports.push_back(static_cast<std::uint16_t>(std::stoi(match[3])));
  }
  std::filesystem::remove(file);

  asio::io_context io;
  tcp::socket master(io);
  master.connect(tcp::endpoint(asio::ip::address_v4::loopback(), ports[0]));
  // The feeder's ticks make events nobody polls; the connection counts once it is accepted.
  std::optional<std::string> status;
  for (int i = 0; i < 5; ++i) {
    status = program.read_line(kWaitBound);
    ASSERT_TRUE(status) << "no status line; stderr: " << program.err_text();
    if (status->starts_with("status: outstations 2, connections 1, ")) break;
  }
  const std::regex summary(
      R"(^status: outstations 2, connections 1, requests \d+, events buffered (\d+), dropped \d+$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*status, match, summary)) << *status;
  EXPECT_NE(match[1], "0") << *status;

  program.signal(SIGTERM);
  const auto exit_status = program.wait_exit(3s);
  ASSERT_TRUE(exit_status) << "still running 3 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*exit_status))
      << "ended by signal " << (WIFSIGNALED(*exit_status) ? WTERMSIG(*exit_status) : 0);
  EXPECT_EQ(WIFEXITED(*exit_status) ? WEXITSTATUS(*exit_status) : -1, 0) << program.err_text();
  EXPECT_EQ(program.err_text(), "");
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

// The window's toolkit is a module of its own: `--serve` runs without it and never maps the
// toolkit, and the window, without it, says what is missing and what still works.
class LoneExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-lone-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::filesystem::copy_file(TAVRIN_EXECUTABLE, folder_ / "dnp3-tavrin");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string program() const { return (folder_ / "dnp3-tavrin").string(); }

  std::filesystem::path folder_;
};

TEST_F(LoneExecutableTest, ServeRunsWithoutTheWindowModuleAndMapsNoToolkit) {
  ChildProcess program({this->program(), "--serve", "--listen", "127.0.0.1:0"});
  const auto line = program.read_line(kWaitBound);
  ASSERT_TRUE(line && line->starts_with("Serving DNP3 Tavrin at ")) << "stderr: " << program.err_text();
  std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  ASSERT_NE(text.str().find("/dnp3-tavrin"), std::string::npos) << "the maps of the program were read";
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "dnp3-tavrin-window"}) {
    EXPECT_EQ(text.str().find(library), std::string::npos) << library << " is mapped";
  }
  program.signal(SIGTERM);
  const auto status = program.wait_exit(kWaitBound);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(LoneExecutableTest, WindowWithoutItsModuleNamesTheModuleAndServe) {
  ChildProcess program({this->program()});
  const auto status = program.wait_exit(kWaitBound);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string& error = program.err_text();
  EXPECT_NE(error.find("the window module dnp3-tavrin-window.so is missing (looked for " + folder_.string() +
                       "/dnp3-tavrin-window.so, "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("`dnp3-tavrin --serve`"), std::string::npos) << error;
  EXPECT_EQ(program.out_text(), "");
}

}  // namespace
