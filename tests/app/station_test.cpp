// Station files as engineers write them by hand, and a running station served to the project's
// master on loopback.

#include "app/station.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.hpp"
#include "app/station_run.hpp"
#include "dnp3/client.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A folder of its own for the station file and the template files beside it.
class StationFolder {
 public:
  // To be built inside a running test, because the folder takes that test's name. The process id
  // separates parallel runs, and removing the folder first clears what an earlier process with the
  // same id may have left.
  StationFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("tavrin-station-") + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // The overload with an error code reports a failure instead of throwing, so cleaning up cannot
  // throw out of the destructor.
  ~StationFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // The tests do not write this file: they hand its content over as text. The path gives the name
  // used in errors and the folder in which relative template names are looked up.
  std::filesystem::path station() const { return path_ / "station.json"; }
  // Binary mode keeps the bytes as given, and the temporary stream closes the file before the
  // function returns.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// The indexes leave gaps on purpose of the counts: the analog at index 14 needs 15 analog inputs
// although it is the only one, and the binary at index 0 needs one.
constexpr std::string_view kTwoPointTemplate = R"({"id": "pump", "name": "Pump", "description": "A pump",
  "points": [
    {"key": "flow", "label": "Flow", "group": 30, "variation": 5, "index": 14, "base": 12.5, "variance": 1,
     "noise": 0.1, "periodMs": 1000},
    {"key": "run", "label": "Running", "group": 1, "variation": 2, "index": 0, "base": 1, "variance": 0,
     "noise": 0, "periodMs": 100, "isBool": true}]})";

TEST(StationFile, ReadsEveryFieldWithDefaultsAndTemplates) {
  StationFolder folder;
  // Written first, because reading the station also reads the template files it names.
  folder.write("pump.json", std::string(kTwoPointTemplate));
  const auto station = read_station(R"({"outstations": [
      {"name": "feeder-1", "profile": "ieee1815", "bind_addr": "127.0.0.1", "port": 20001,
       "master_address": 3, "outstation_address": 30, "analog_count": 4, "binary_count": 1,
       "counter_count": 8, "analog_deadband": 0.5, "counter_deadband": 2, "template": "feeder",
       "tick_ms": 250},
      {"name": "pump-7", "port": 20002, "template": "pump.json"},
      {"name": "spare"}]})",
                                    folder.station());
  // An assertion and not an expectation, since the lines below reach into the result, which is
  // there only on success.
  ASSERT_TRUE(station) << station.error();
  ASSERT_EQ(station->size(), 3u);

  const auto& feeder = (*station)[0];
  EXPECT_EQ(feeder.name, "feeder-1");
  EXPECT_EQ(feeder.config.profile, "ieee1815");
  EXPECT_EQ(feeder.config.bind_addr, "127.0.0.1");
  EXPECT_EQ(feeder.config.port, 20001);
  EXPECT_EQ(feeder.config.master_address, 3);
  EXPECT_EQ(feeder.config.outstation_address, 30);
  EXPECT_EQ(feeder.config.analog_deadband, 0.5);
  EXPECT_EQ(feeder.config.counter_deadband, 2.0);
  ASSERT_TRUE(feeder.simulated);
  EXPECT_EQ(feeder.simulated->id, "feeder");
  EXPECT_EQ(feeder.simulated->points.size(), 16u);
  EXPECT_EQ(feeder.tick_ms, 250u);
  // Raised to what the feeder needs (10 analog, 2 binary), never lowered (8 counters).
  EXPECT_EQ(feeder.config.analog_count, 10);
  EXPECT_EQ(feeder.config.binary_count, 2);
  EXPECT_EQ(feeder.config.counter_count, 8);

  const auto& pump = (*station)[1];
  ASSERT_TRUE(pump.simulated);
  EXPECT_EQ(pump.simulated->name, "Pump");
  // The entry names a template but no tick, so the default tick applies.
  EXPECT_EQ(pump.tick_ms, kDefaultStationTickMs);
  EXPECT_EQ(pump.config.analog_count, 15) << "the template's analog at index 14";

  const auto& spare = (*station)[2];
  EXPECT_FALSE(spare.simulated);
  // `spare` gives nothing but its name, so its whole configuration has to equal a freshly built
  // one.
  dnp3::OutstationConfig defaults;
  EXPECT_EQ(spare.config, defaults);
}

// The station's built-in templates are a second copy of the interface's; read from the interface's
// source, each point must be the same.
TEST(StationFile, BuiltInTemplatesAreTheInterfaces) {
  // The path is set by the build. A failed open stops the test here, so a missing source is
  // reported by its path and not as a difference in the number of templates.
  std::ifstream in(TAVRIN_BUILT_IN_TEMPLATES_TS);
  ASSERT_TRUE(in) << TAVRIN_BUILT_IN_TEMPLATES_TS;
  // Matches a whole line such as `id: 'feeder',`. The quoted text may hold anything but a single
  // quote, so an escaped quote would not match.
  const std::regex field(R"(^\s*(id|name|description): '([^']*)',$)");
  // Ten groups: the key and label, the three whole numbers, the base, variance and noise, the
  // period, and last the text between the optional braces. The pattern covers the full line, so a
  // point has to stand on one line.
  const std::regex point(
      R"(^\s*point\('([^']*)', '([^']*)', (\d+), (\d+), (\d+), ([-\d.]+), ([-\d.]+), ([-\d.]+), (\d+)(?:, \{([^}]*)\})?\),$)");
  // Splits the text between the braces into pairs of a key and a value, the value either quoted or
  // a bare word or number.
  const std::regex limit(R"((\w+): ('[^']*'|[-\w.]+))");
  std::vector<dnp3::SimDnp3Profile> interface_templates;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, field)) {
      // An `id` line opens a new template, and the lines after it fill the last one opened, so in
      // the source the id has to come first.
      if (match[1] == "id") interface_templates.emplace_back();
      ASSERT_FALSE(interface_templates.empty()) << line;
      auto& profile = interface_templates.back();
      (match[1] == "id" ? profile.id : match[1] == "name" ? profile.name : profile.description) = match[2];
      continue;
    }
    // Lines of any other form are passed over. A point written in a form the pattern does not know
    // is also passed over, but the comparison at the end then finds it missing.
    if (!std::regex_match(line, match, point)) continue;
    ASSERT_FALSE(interface_templates.empty()) << line;
    dnp3::SimDnp3PointDef def;
    def.key = match[1];
    def.label = match[2];
    def.group = static_cast<std::uint8_t>(std::stoi(match[3]));
    def.variation = static_cast<std::uint8_t>(std::stoi(match[4]));
    def.index = static_cast<std::uint16_t>(std::stoi(match[5]));
    def.base = std::stod(match[6]);
    def.variance = std::stod(match[7]);
    def.noise = std::stod(match[8]);
    def.period_ms = std::stoull(match[9]);
    // A copy that outlives the loop, because the iterators point into it. Without braces in the
    // line the group is empty and the loop does not run, so the optional fields keep their
    // defaults.
    const std::string limits = match[10];
    for (auto l = std::sregex_iterator(limits.begin(), limits.end(), limit); l != std::sregex_iterator();
         ++l) {
      const std::string key = (*l)[1];
      const std::string value = (*l)[2];
      if (key == "min") def.min = std::stod(value);
      if (key == "max") def.max = std::stod(value);
      if (key == "decimals") def.decimals = static_cast<std::uint32_t>(std::stoul(value));
      // Cuts off the quotes: `'kV'` has four characters, so `substr(1, 2)` leaves `kV`.
      if (key == "unit") def.unit = value.substr(1, value.size() - 2);
      if (key == "isBool") def.is_bool = value == "true";
    }
    interface_templates.back().points.push_back(std::move(def));
  }
  // Checked before the loop, which uses one index for both lists.
  ASSERT_EQ(interface_templates.size(), built_in_templates().size());
  for (std::size_t i = 0; i < interface_templates.size(); ++i) {
    EXPECT_EQ(interface_templates[i], built_in_templates()[i]) << interface_templates[i].id;
    // Two templates that are both empty would compare equal, so the points have to be there as
    // well.
    EXPECT_FALSE(interface_templates[i].points.empty()) << interface_templates[i].id;
  }
}

TEST(StationFile, BadFilesAreRefusedNamingTheFileTheOutstationAndTheField) {
  StationFolder folder;
  // Three template files that each fail in their own way: no `points`, text that breaks off, and
  // an index too high. Index 65535 fits in 16 bits, but counting from 0 it needs 65536 inputs, one
  // more than the limit.
  folder.write("no_points.json", R"({"id": "x", "name": "X", "description": ""})");
  folder.write("broken.json", "{\"id\": ");
  folder.write("huge_index.json", R"({"id": "x", "name": "X", "description": "", "points": [
    {"key": "k", "label": "K", "group": 30, "variation": 5, "index": 65535, "base": 0, "variance": 0,
     "noise": 0, "periodMs": 10}]})");
  struct Case {
    std::string content;
    std::string error;  // with FILE and DIR standing for the station file and its folder
    // Turned off where the JSON parser's own words follow, so the test does not depend on their
    // wording.
    bool whole = true;  // false: the error starts with this text
  };
  const Case cases[] = {
      {"{\"outstations\": [", "FILE: not JSON: ", false},
      {"[]", "FILE: expected a JSON object with the list `outstations`"},
      {"{}", "FILE: missing field `outstations`"},
      {R"({"outstations": [], "outstations": []})", "FILE: duplicate field `outstations`"},
      {R"({"outstation": []})", "FILE: unknown field `outstation` (a station file has only `outstations`)"},
      {R"({"outstations": {}})", "FILE: field `outstations`: expected a list of outstations"},
      {R"({"outstations": []})", "FILE: field `outstations`: the list is empty"},
      {R"({"outstations": [5]})", "FILE: outstation 1: expected a JSON object"},
      {R"({"outstations": [{"port": 1}]})", "FILE: outstation 1: missing field `name`"},
      {R"({"outstations": [{"name": ""}]})",
       "FILE: outstation 1: field `name`: expected a name that is not empty"},
      {R"({"outstations": [{"name": "relay 1"}]})",
       "FILE: outstation 1: field `name`: expected a name without spaces or control characters"},
      {R"({"outstations": [{"name": 7}]})",
       "FILE: outstation 1: field `name`: invalid type: integer `7`, expected a string"},
      {R"({"outstations": [{"name": "a"}, {"name": "b", "port": 70000}]})",
       "FILE: outstation 2 `b`: field `port`: invalid value: integer `70000`, expected u16"},
      {R"({"outstations": [{"name": "a", "profile": "modbus"}]})",
       "FILE: outstation 1 `a`: field `profile`: invalid value: string \"modbus\", expected `tavrin` or "
       "`ieee1815`"},
      {R"({"outstations": [{"name": "a", "analog_deadband": -0.5}]})",
       "FILE: outstation 1 `a`: field `analog_deadband`: invalid value: floating point `-0.5`, expected a "
       "number "
       "of 0 or more"},
      {R"({"outstations": [{"name": "a", "bind_addr": 1}]})",
       "FILE: outstation 1 `a`: field `bind_addr`: invalid type: integer `1`, expected a string"},
      {R"({"outstations": [{"name": "a", "outstation_adress": 4}]})",
       "FILE: outstation 1 `a`: unknown field `outstation_adress`"},
      {R"({"outstations": [{"name": "a", "port": 1, "port": 2}]})",
       "FILE: outstation 1 `a`: duplicate field `port`"},
      {R"({"outstations": [{"name": "a", "name": "b"}]})", "FILE: outstation 1: duplicate field `name`"},
      {R"({"outstations": [{"name": "a"}, {"name": "a", "port": 20001}]})",
       "FILE: outstation 2 `a`: field `name`: the name is already used by outstation 1"},
      {R"({"outstations": [{"name": "a", "port": 20001}, {"name": "b", "port": 20001}]})",
       "FILE: outstation 2 `b`: field `outstation_address`: address 10 is already used by outstation 1 on "
       "the same port 20001 (outstations sharing a port need addresses of their own)"},
      {R"({"outstations": [{"name": "a", "port": 20001, "outstation_address": 10},
          {"name": "b", "port": 20001, "outstation_address": 11},
          {"name": "c", "port": 20001, "outstation_address": 10}]})",
       "FILE: outstation 3 `c`: field `outstation_address`: address 10 is already used by outstation 1 on "
       "the same port 20001 (outstations sharing a port need addresses of their own)"},
      {R"({"outstations": [{"name": "a", "port": 20001, "profile": "ieee1815"},
          {"name": "b", "port": 20001, "outstation_address": 11}]})",
       "FILE: outstation 2 `b`: field `profile`: `tavrin` differs from `ieee1815` of outstation 1 on the "
       "same port 20001 (outstations sharing a port speak one profile)"},
      {R"({"outstations": [{"name": "a", "port": 20001},
          {"name": "b", "bind_addr": "127.0.0.1", "port": 20001, "outstation_address": 11}]})",
       "FILE: outstation 2 `b`: field `bind_addr`: `127.0.0.1` overlaps `0.0.0.0` of outstation 1 on the "
       "same port 20001 (an address of every interface takes the port on all of them)"},
      {R"({"outstations": [{"name": "a", "bind_addr": "127.0.0.1", "port": 20001},
          {"name": "b", "bind_addr": "::", "port": 20001, "outstation_address": 11}]})",
       "FILE: outstation 2 `b`: field `bind_addr`: `::` overlaps `127.0.0.1` of outstation 1 on the same "
       "port 20001 (an address of every interface takes the port on all of them)"},
      {R"({"outstations": [{"name": "a", "tick_ms": 100}]})",
       "FILE: outstation 1 `a`: field `tick_ms`: a tick needs a `template` to drive"},
      {R"({"outstations": [{"name": "a", "template": "feeder", "tick_ms": 0}]})",
       "FILE: outstation 1 `a`: field `tick_ms`: invalid value: integer `0`, expected a tick of at least 1 "
       "ms"},
      {R"({"outstations": [{"name": "a", "template": "feeder", "tick_ms": 86400001}]})",
       "FILE: outstation 1 `a`: field `tick_ms`: invalid value: integer `86400001`, expected a tick of at "
       "most "
       "86400000 ms (one day)"},
      {R"({"outstations": [{"name": "a", "template": 5}]})",
       "FILE: outstation 1 `a`: field `template`: invalid type: integer `5`, expected a string"},
      {R"({"outstations": [{"name": "a", "template": ""}]})",
       "FILE: outstation 1 `a`: field `template`: expected a built-in template's id or a template file's "
       "path"},
      {R"({"outstations": [{"name": "a", "template": "missing.json"}]})",
       "FILE: outstation 1 `a`: field `template`: DIR/missing.json: cannot read the file: No such file or "
       "directory"},
      {R"({"outstations": [{"name": "a", "template": "no_points.json"}]})",
       "FILE: outstation 1 `a`: field `template`: template file DIR/no_points.json: missing field `points`"},
      {R"({"outstations": [{"name": "a", "template": "broken.json"}]})",
       "FILE: outstation 1 `a`: field `template`: template file DIR/broken.json: not JSON: ", false},
      {R"({"outstations": [{"name": "a", "template": "huge_index.json"}]})",
       "FILE: outstation 1 `a`: field `template`: the template needs 65536 analog inputs, more than the "
       "65535 an "
       "outstation can have"},
  };
  // The search goes on behind the text just put in, so a replacement that contains the searched
  // word is not replaced again and the loop ends.
  const auto replace_all = [](std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  for (const auto& c : cases) {
    const auto read = read_station(c.content, folder.station());
    // Stops at the first content that is accepted, because there is no error to compare in that
    // case.
    ASSERT_FALSE(read) << c.content;
    std::string expected = replace_all(c.error, "FILE", folder.station().string());
    expected = replace_all(expected, "DIR", folder.path().string());
    if (c.whole) {
      EXPECT_EQ(read.error(), expected) << c.content;
    } else {
      EXPECT_TRUE(read.error().starts_with(expected)) << read.error();
    }
  }
}

// Outstations of one address and port are told apart by their addresses; on another address, or on
// port 0 (a port of each one's own), the same address is no clash.
TEST(StationFile, OutstationsShareAPortByAddress) {
  const auto station = read_station(R"({"outstations": [
      {"name": "a", "bind_addr": "127.0.0.1", "port": 20001, "profile": "ieee1815", "outstation_address": 10},
      {"name": "b", "bind_addr": "127.0.0.1", "port": 20001, "profile": "ieee1815", "outstation_address": 11,
       "master_address": 2},
      {"name": "c", "port": 20001, "bind_addr": "127.0.0.2", "outstation_address": 10},
      {"name": "d", "port": 0}, {"name": "e", "port": 0}]})",
                                    "station.json");
  ASSERT_TRUE(station) << station.error();
  EXPECT_EQ(station->size(), 5u);
}

// The example the README points at reads as it says: four outstations, two of them behind one port,
// one driven by the custom template beside it.
TEST(StationFile, TheExampleStationReads) {
  // The macro has to be a string literal, as it is joined with the file name at compile time.
  const auto station = load_station_file(TAVRIN_EXAMPLES_DIR "/station.json");
  ASSERT_TRUE(station) << station.error();
  ASSERT_EQ(station->size(), 4u);
  const auto& feeder = (*station)[0];
  const auto& transformer = (*station)[1];
  EXPECT_EQ(feeder.name, "feeder-1");
  // These two are the pair behind one port, so their addresses must differ for the file to be
  // accepted.
  EXPECT_EQ(feeder.config.port, transformer.config.port);
  EXPECT_NE(feeder.config.outstation_address, transformer.config.outstation_address);
  EXPECT_TRUE((*station)[2].simulated.has_value());
}

TEST(StationFile, AMissingFileIsNamed) {
  // Here the path really is opened, unlike in the tests that pass the content as text.
  const auto read = load_station_file("/nonexistent/station.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "/nonexistent/station.json: cannot read the file: No such file or directory");
}

// ---- A running station ---------------------------------------------------------------------------

constexpr auto kBound = 10s;

// Port 0 lets the system choose, so tests can run side by side. The master address and the other
// counts keep their defaults, and a test that needs a fixed port changes it afterwards.
StationOutstation loopback(std::string name, std::string profile, std::uint16_t address,
                           std::uint16_t analog_count) {
  StationOutstation outstation;
  outstation.name = std::move(name);
  outstation.config.bind_addr = "127.0.0.1";
  outstation.config.port = 0;
  outstation.config.profile = std::move(profile);
  outstation.config.outstation_address = address;
  outstation.config.analog_count = analog_count;
  return outstation;
}

// Takes the port from the running member, since the configured one may be 0. The master address is
// fixed at 1, so for an outstation set up with another master the test has to change it in the
// returned configuration too.
dnp3::Dnp3Config master_of(const Station::Member& member) {
  dnp3::Dnp3Config config;
  config.id = member.name;
  config.host = "127.0.0.1";
  config.port = member.local_endpoint.port();
  config.master_address = 1;
  config.outstation_address = member.outstation_address;
  config.profile = member.profile;
  return config;
}

// The analog values one master reads from its outstation; empty when it gets no answer.
std::vector<double> read_analogs(const dnp3::Dnp3Config& master, std::chrono::milliseconds response = 2s) {
  // Blocks the calling thread until the poll is over or the bound runs out. The station must
  // therefore run on other threads, which the tests provide with `Runtime`.
  asio::io_context io;
  std::vector<double> analogs;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const dnp3::Dnp3Timeouts timeouts{.connect = 2s, .response = response};
        auto client = co_await dnp3::Dnp3Client::connect(master, timeouts);
        // A refused connection and a missing response both give an empty vector; a caller cannot
        // tell them apart.
        if (!client) co_return;
        auto points = co_await (*client)->read_all();
        if (points) {
          for (const auto& point : *points) {
            // The poll also brings binaries and counters, so the analogs are picked out, in the
            // order the points arrive.
            if (point.type == dnp3::PointType::AnalogInput) analogs.push_back(point.value);
          }
        }
        co_await (*client)->disconnect();
      },
      [](std::exception_ptr) {});
  io.run_for(kBound);
  return analogs;
}

// The analog values each master reads from its outstation, all connected at once: each connects,
// then each reads, then each disconnects. Empty for a master that gets no answer.
std::vector<std::vector<double>> read_together(const std::vector<dnp3::Dnp3Config>& masters,
                                               std::chrono::milliseconds response = 2s) {
  asio::io_context io;
  // Sized before anything runs, so a result is stored under its master's index and a master
  // without an answer leaves an empty entry there.
  std::vector<std::vector<double>> analogs(masters.size());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const dnp3::Dnp3Timeouts timeouts{.connect = 2s, .response = response};
        std::vector<std::unique_ptr<dnp3::Dnp3Client>> clients;
        // All connections are made before the first read. Otherwise the masters would follow one
        // another, and the test would say nothing about several of them being connected at once.
        for (const auto& master : masters) {
          auto client = co_await dnp3::Dnp3Client::connect(master, timeouts);
          // A failed connection is kept as a null pointer, so the clients stay in line with
          // `masters` and `analogs`.
          clients.push_back(client ? std::move(*client) : nullptr);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
          if (!clients[i]) continue;
          auto points = co_await clients[i]->read_all();
          if (!points) continue;
          for (const auto& point : *points) {
            if (point.type == dnp3::PointType::AnalogInput) analogs[i].push_back(point.value);
          }
        }
        // A loop of its own after the reads, so that no master leaves while another has yet to
        // ask.
        for (const auto& client : clients) {
          if (client) co_await client->disconnect();
        }
      },
      [](std::exception_ptr) {});
  io.run_for(kBound);
  return analogs;
}

// A port nobody listens on now.
std::uint16_t free_port() {
  // Binding to port 0 makes the system choose a number. The acceptor is closed when the function
  // returns, which frees the port for the station to take.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Tries to bind and lets go of the port again on return. `reuse_address` keeps old connections
// that are still being timed out from making the port look taken, while a listening socket still
// does on Linux. Each step runs only if the one before worked, so the first error is not
// overwritten.
bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Takes the lock because the station's threads use the same database. The value goes into the
// current and the previous array, so the two do not differ after the write. The index is not
// checked and has to be below the outstation's analog count.
void set_analog(const Station::Member& member, std::size_t index, double value) {
  std::lock_guard lock(member.database->mutex);
  member.database->state.analog_inputs[index] = value;
  member.database->state.prev_analog_inputs[index] = value;
}

// Sleeps 5 ms between tries and asks the condition before the clock, so one that already holds
// returns at once. The condition runs on the calling thread and must take any lock it needs
// itself.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Station, EachOutstationAnswersItsOwnMasterAndStopsAlone) {
  // Declared before the station, so it is destroyed after it and its threads are there for as long
  // as the station is.
  Runtime runtime;
  std::vector<StationOutstation> outstations;
  // The two differ in their number of analogs, so an answer from the wrong outstation shows in its
  // length as well as in its values.
  outstations.push_back(loopback("dialect", "tavrin", 10, 2));
  outstations.push_back(loopback("standard", "ieee1815", 20, 3));
  auto started = Station::start(runtime.executor(), std::move(outstations));
  ASSERT_TRUE(started) << started.error();
  // The first star opens the result, the second the pointer in it. The references to the station
  // and its members are good for as long as `started` lives.
  auto& station = **started;
  const auto& dialect = station.members()[0];
  const auto& standard = station.members()[1];
  EXPECT_NE(dialect.local_endpoint.port(), standard.local_endpoint.port());
  EXPECT_EQ(listening_line(dialect), "dialect tavrin listening on 127.0.0.1:" +
                                         std::to_string(dialect.local_endpoint.port()) + " as 10");
  // Set before the first poll, each at the last index, so the expected lists end with the value
  // and start with untouched zeros.
  set_analog(dialect, 1, 1.5);
  set_analog(standard, 2, 2.5);

  EXPECT_EQ(read_analogs(master_of(dialect)), (std::vector<double>{0, 1.5}));
  EXPECT_EQ(read_analogs(master_of(standard)), (std::vector<double>{0, 0, 2.5}));
  // A master that names the other outstation's address is not answered.
  auto stray = master_of(standard);
  // The stray master reaches the port of `standard`, which is address 20, but asks for address 10.
  // The connection can succeed, so it is the missing response that counts, and the short 300 ms
  // keeps the wait for it small.
  stray.outstation_address = dialect.outstation_address;
  EXPECT_TRUE(read_analogs(stray, 300ms).empty());

  // The result says whether this call stopped something, so an unknown name and a second stop both
  // give false.
  EXPECT_FALSE(station.stop("nobody"));
  EXPECT_TRUE(station.stop("dialect"));
  EXPECT_FALSE(station.stop("dialect")) << "stopped already";
  // `stop` may return before the outstation has wound down, so the test waits for the flag before
  // it polls the old port. The member can still be read afterwards, with its endpoint and
  // activity.
  ASSERT_TRUE(eventually([&] { return dialect.activity->stopped.load(); }));
  EXPECT_TRUE(read_analogs(master_of(dialect)).empty());
  EXPECT_EQ(read_analogs(master_of(standard)), (std::vector<double>{0, 0, 2.5}));

  // The summary counts the connections open now, and the station notices a master's leaving a
  // little after the master has gone, hence the wait.
  EXPECT_TRUE(eventually([&] { return station.summary().connections == 0; }));
  const auto summary = station.summary();
  // The stopped outstation no longer counts, although it is still among the members.
  EXPECT_EQ(summary.outstations, 1u);
  EXPECT_GE(summary.requests, 3u) << "a poll of each, and the standard one again";
}

// Two outstations on one port, each answering its own master while the other's is connected too;
// one stops and the other goes on serving on the same port, which is freed with the last.
TEST(Station, OutstationsSharingAPortAnswerTheirOwnMastersAndStopAlone) {
  for (const std::string profile : {"tavrin", "ieee1815"}) {
    // Both profiles go through the same body; the trace says which one a failure belongs to.
    SCOPED_TRACE(profile);
    Runtime runtime;
    const auto port = free_port();
    std::vector<StationOutstation> outstations;
    outstations.push_back(loopback("left", profile, 10, 2));
    outstations.push_back(loopback("right", profile, 11, 3));
    // Has the same address as `left`, but keeps port 0, so it shows that addresses are told apart
    // within a port and not across the station.
    outstations.push_back(loopback("alone", profile, 10, 1));
    outstations[0].config.port = port;
    outstations[1].config.port = port;
    // `right` expects master 2 while the others keep the default, which lets the test try a master
    // that is known on the port but belongs to another outstation.
    outstations[1].config.master_address = 2;
    auto started = Station::start(runtime.executor(), std::move(outstations));
    ASSERT_TRUE(started) << started.error();
    auto& station = **started;
    const auto& left = station.members()[0];
    const auto& right = station.members()[1];
    const auto& alone = station.members()[2];
    EXPECT_EQ(left.local_endpoint, right.local_endpoint);
    EXPECT_NE(alone.local_endpoint.port(), port);
    EXPECT_EQ(listening_line(right),
              "right " + profile + " listening on 127.0.0.1:" + std::to_string(port) + " as 11");
    set_analog(left, 1, 1.5);
    set_analog(right, 2, 2.5);
    const auto left_master = master_of(left);
    auto right_master = master_of(right);
    right_master.master_address = 2;

    // The zeros and lengths tell the outstations apart: two analogs ending in 1.5, three ending in
    // 2.5, and a single untouched one.
    EXPECT_EQ(read_together({left_master, right_master, master_of(alone)}),
              (std::vector<std::vector<double>>{{0, 1.5}, {0, 0, 2.5}, {0}}));
    // An address no outstation of the port has, or another outstation's master, gets no answer.
    auto unknown = left_master;
    // The port has addresses 10 and 11, so 12 belongs to nobody.
    unknown.outstation_address = 12;
    auto other_master = right_master;
    // Master 2 now asks address 10, which answers master 1. Both the port and the address exist,
    // and only the master's address is wrong.
    other_master.outstation_address = left.outstation_address;
    EXPECT_EQ(read_together({unknown, other_master}, 300ms), (std::vector<std::vector<double>>{{}, {}}));

    EXPECT_TRUE(station.stop("left"));
    ASSERT_TRUE(eventually([&] { return left.activity->stopped.load(); }));
    EXPECT_FALSE(right.activity->stopped.load());
    // `left` stays silent while `right` answers on the same port, so the empty list comes from the
    // stopped outstation and not from a closed port.
    EXPECT_EQ(read_together({left_master, right_master}, 300ms),
              (std::vector<std::vector<double>>{{}, {0, 0, 2.5}}));
    // `right` still listens here; the port is let go only after the last outstation on it has
    // stopped.
    EXPECT_FALSE(port_is_free(port));
    EXPECT_TRUE(station.stop("right"));
    EXPECT_TRUE(eventually([&] { return right.activity->stopped.load() && port_is_free(port); }));
    // These are totals, and they count a connection for an outstation only when its own master
    // reached it. `left` had its master once; the calls from master 2 and after the stop add
    // nothing. `right` was reached in the first and the last round, which makes 2.
    EXPECT_EQ(left.activity->connections.load(), 1u);
    EXPECT_EQ(right.activity->connections.load(), 2u);
  }
}

TEST(Station, SimulationsOfOneTickRunOnAndStopOneByOne) {
  Runtime runtime;
  std::vector<StationOutstation> outstations;
  for (const char* name : {"one", "two", "slow"}) {
    auto outstation = loopback(name, "tavrin", 10, 10);
    outstation.simulated = built_in_templates().front();
    // `one` and `two` tick every 5 ms. `slow` has a tick of one day, 24 × 3600 × 1000 ms, so
    // during the test it shows only what the start wrote.
    outstation.tick_ms = std::string_view(name) == "slow" ? 86'400'000 : 5;
    outstations.push_back(std::move(outstation));
  }
  auto started = Station::start(runtime.executor(), std::move(outstations));
  ASSERT_TRUE(started) << started.error();
  auto& station = **started;
  // Reads under the lock, because the simulation writes the same array from the station's threads.
  const auto voltage = [](const Station::Member& member) {
    std::lock_guard lock(member.database->mutex);
    return member.database->state.analog_inputs[0];
  };
  const auto& one = station.members()[0];
  const auto& two = station.members()[1];
  const auto& slow = station.members()[2];
  // The base value is written at the start, the first tick moves it.
  for (const auto* member : {&one, &two}) {
    const double base = 13.82;
    EXPECT_TRUE(eventually([&] { return voltage(*member) != base; })) << member->name;
  }
  EXPECT_TRUE(station.stop("one"));
  // Read after the stop has returned, and from then on the value must stay. Waiting for `two` to
  // move before the comparison gives a simulation that was still running the time to show itself.
  const double stopped_at = voltage(one);
  const double moving = voltage(two);
  EXPECT_TRUE(eventually([&] { return voltage(two) != moving; })) << "the other simulation goes on";
  EXPECT_EQ(voltage(one), stopped_at);
  EXPECT_NE(voltage(slow), 0.0) << "its base value is written at the start";
  // The simulated changes are recorded as events, and with no master polling here nothing collects
  // them.
  EXPECT_GT(station.summary().events_buffered, 0u);
}

TEST(Station, AnOutstationThatCannotListenIsNamed) {
  Runtime runtime;
  asio::io_context io;
  // This acceptor listens for the whole test, so the port stays taken while the station tries to
  // bind it.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  std::vector<StationOutstation> outstations;
  outstations.push_back(loopback("first", "tavrin", 10, 1));
  outstations.push_back(loopback("second", "tavrin", 10, 1));
  // `first` keeps port 0 and can listen, so the failure is that of `second` alone. One outstation
  // that cannot listen fails the whole start, and the error has to name that one.
  outstations[1].config.port = port;
  auto started = Station::start(runtime.executor(), std::move(outstations));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "outstation `second` cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": Address already in use");
}

}  // namespace
}  // namespace app
