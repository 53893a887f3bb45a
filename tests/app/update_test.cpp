// The signed self-update against a local update server on loopback, with key pairs made by minisign
// for each run: the check, the signature rules, the atomic replacement and the relaunch, and the
// three update commands through the real dispatcher.

#include "app/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"

namespace app::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---- Files and minisign --------------------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp fills in the six X's inside the string it is given, so the pattern has to be a
  // writable std::string and holds the real directory name only after the call. A failure throws,
  // so no test goes on with a directory that does not exist.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps the destructor from throwing. Whatever the tests put into the
  // directory, such as keys, signatures and copied programs, goes with it.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, not as an error, so a comparison against
// known contents is what shows that a file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Takes three octets at a time as one 24-bit group and writes it as four 6-bit letters, with '='
// for each octet the last group lacks. For "ab" the group is 0x616200, whose parts 24, 22 and 8
// give "YWI" and then one '='. Empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned octet comes before the shift because char may be signed: an octet of
    // 0x80 or more would otherwise be sign-extended and set bits outside its own place in the
    // group.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// The command goes through the shell, which is what makes the redirections work. With input from
// /dev/null the tool cannot sit waiting for an answer at a prompt, and any status other than zero
// becomes an exception that names the command.
void run_tool(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
    throw std::runtime_error("failed: " + command + " (scripts/setup installs minisign)");
  }
}

// A throwaway minisign key pair without a password, made for this run only.
class KeyPair {
 public:
  // Each pair in one directory needs its own name, because the name decides both file names.
  // OnlyAReleaseTheKeyVouchesForIsOffered makes a second pair beside the fixture's "release" pair
  // this way.
  KeyPair(const TempDir& dir, std::string name)
      : public_(dir / (name + ".pub")), secret_(dir / (name + ".key")) {
    run_tool("minisign -G -W -p " + public_.string() + " -s " + secret_.string());
  }
  // The form the build setting takes: base64 of the public-key file.
  std::string public_key() const { return base64(read_file(public_)); }

  // The form the manifest carries: base64 of the signature file, whose trusted comment vouches for
  // the release (`comment`). `legacy` signs the file itself ("Ed") instead of its BLAKE2b-512 digest
  // ("ED").
  std::string sign(const fs::path& file, bool legacy = false,
                   std::string_view comment = "version:1.3.0 target:linux arch:x86_64") const {
    // The signature file is named after the signed file, so signing the same file again overwrites
    // the earlier signature. Callers can still collect several signatures of one file, because
    // each call returns the contents as a string. The comment is put between single quotes for the
    // shell and so must not contain one.
    fs::path signature = file.string() + ".minisig";
    run_tool("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret_.string() + " -m " +
             file.string() + " -x " + signature.string() + " -t '" + std::string(comment) + "'");
    return base64(read_file(signature));
  }
  // Signs with a trusted comment that names the given version, for tests in which the manifest and
  // the signature must agree on a version other than 1.3.0, or must disagree on purpose.
  std::string sign_release(const fs::path& file, std::string_view version) const {
    return sign(file, false, "version:" + std::string(version) + " target:linux arch:x86_64");
  }

 private:
  fs::path public_;
  fs::path secret_;
};

// ---- A local update server -----------------------------------------------------------------------

struct Reply {
  // How the answer states its body length: Exact gives the true Content-Length, Absent gives none
  // so that the closed connection marks the end, Overstated announces more than it sends, and
  // Trickle announces the true length but sends it slowly.
  enum class Length { Exact, Absent, Overstated, Trickle };
  int status = 200;
  std::string body;
  Length length = Length::Exact;
};

// Answers each request from a table of paths, one connection at a time, and closes the connection.
class LocalServer {
 public:
  // Port 0 lets the system pick a free port, which base() reads back from the acceptor, so
  // parallel runs do not collide. The acceptor already listens when the constructor ends, so a
  // client that connects before the thread reaches accept is queued.
  LocalServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set before the wake-up connection, so serve() finds it set when
  // accept returns, and the join comes last, so the thread is gone before the members it uses are
  // destroyed. If the thread is still trickling a body, it sees the flag at its next octet, and
  // the wake-up connection waits in the queue until then.
  ~LocalServer() {
    // A last connection wakes the blocked accept, which then sees the stop.
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // Replaces any earlier reply for the path, which lets a test change the server's answer between
  // two checks without starting a new server. The lock is needed because the serving thread reads
  // the same table.
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  // Returns a copy made under the lock, so the caller can walk through it while the serving thread
  // goes on adding paths.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs on the server's own thread. Every socket operation reports through an error_code, since
  // an exception leaving the thread function would end the whole test process. A client that hangs
  // up early, as one may do on a download it refuses, therefore costs only its own connection.
  void serve() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (stopping_ || error) return;
      asio::streambuf request;
      // Reads up to the blank line that ends the request headers and ignores any body, which is
      // enough for GET. From a first line such as "GET /files/x HTTP/1.1" the two extractions
      // below take the method and the path.
      asio::read_until(socket, request, "\r\n\r\n", error);
      if (error) continue;
      std::istream lines(&request);
      std::string method, path;
      lines >> method >> path;
      Reply reply{404, "not here"};
      {
        // The path is recorded before the answer is sent, so once a client has its reply,
        // requests() already includes that request. The reply is copied out, so the lock is not
        // held during the slow writes that follow.
        std::lock_guard lock(mutex_);
        requests_.push_back(path);
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\nConnection: close\r\n";
      std::string body = reply.body;
      // A 204 answer has no body and must not carry a Content-Length, so it gets none even with
      // the default Exact length. Absent matches neither branch and goes out without the header
      // too.
      if ((reply.length == Reply::Length::Exact || reply.length == Reply::Length::Trickle) &&
          reply.status != 204) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      } else if (reply.length == Reply::Length::Overstated) {
        // Announces the whole body, sends half of it, then hangs up.
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        // Shortened only after the header was written: a body of 1000 octets is announced as 1000
        // and sent as 500, so the client sees the connection close too early.
        body.resize(body.size() / 2);
      }
      head += "\r\n";
      if (reply.length == Reply::Length::Trickle) {
        // Announces the whole body and sends it an octet every 50 ms, until the client hangs up.
        head += body.substr(0, 1);
        asio::write(socket, asio::buffer(head), error);
        // Starts at 1 because the first octet went out with the headers. The loop ends when the
        // body is sent, when a write fails because the client has gone, or when the server is
        // being destroyed.
        for (std::size_t i = 1; i < body.size() && !error && !stopping_; ++i) {
          std::this_thread::sleep_for(50ms);
          asio::write(socket, asio::buffer(body.data() + i, 1), error);
        }
        socket.shutdown(tcp::socket::shutdown_both, error);
        continue;
      }
      asio::write(socket, asio::buffer(head + body), error);
      socket.shutdown(tcp::socket::shutdown_both, error);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on the other
  // one.
  std::atomic<bool> stopping_{false};
  // Declared before the mutex and the tables but started only in the constructor's body, when all
  // members exist, so the thread never touches one that is not built yet.
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
};

// ---- The fixture ---------------------------------------------------------------------------------

constexpr std::string_view kEndpoint = "/update/linux/x86_64/1.2.2";
// These two paths are the only ones offer() routes; anything else gets the default 404. The
// endpoint path spells out the target, arch and current version that settings() uses, so changing
// one without the other makes every check miss its route.
constexpr std::string_view kArtefact = "/files/dnp3-tavrin-1.3.0";

// The fields of a release as the update server describes it. The notes and the date are fixed, so
// tests can compare them literally in the offer and in the command's answer.
std::string manifest(std::string_view version, const std::string& url, const std::string& signature) {
  Json json = Json::object();
  json["version"] = version;
  json["url"] = url;
  json["signature"] = signature;
  json["notes"] = "Faster polls";
  json["pub_date"] = "2025-03-01T12:00:00Z";
  return json.dump();
}

// One recorded restart request. The fixture's relaunch callback stores these instead of starting a
// program, since a real exec would replace the test process.
struct RelaunchCall {
  fs::path executable;
  std::vector<std::string> arguments;
};

// Holds one directory with the installed program, the new version and the release key, and a
// server to fetch from. Tests call an offer function first, then check, then install, and compare
// target_ with installed_ or update_ to see which program is in place.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : key_(dir_, "release") {
    // The "installed program": a copy of a real executable, with permissions of its own.
    fs::copy_file("/bin/true", target_);
    // Mode 0750 is unlikely to arise by default, so finding it again after an install shows that
    // the mode was carried over from the old file and not simply made anew.
    fs::permissions(target_, fs::perms(0750));
    installed_ = read_file(target_);
    // The new version: another real executable, so the replaced target can be run.
    fs::copy_file("/bin/false", artefact_);
    update_ = read_file(artefact_);
  }

  // Points the updater at the local server with the run's own key. The timeouts are short enough
  // for a hanging test to end in seconds, and tests that need other limits change the returned
  // copy.
  Settings settings() const {
    Settings s;
    s.server = server_.base();
    s.public_key = key_.public_key();
    s.target = "linux";
    s.arch = "x86_64";
    s.current_version = "1.2.2";
    s.connect_timeout = 2s;
    s.check_timeout = 5s;
    s.stall_timeout = 5s;
    return s;
  }

  // The callback keeps a pointer to the fixture and writes to relaunches_, so the updater must not
  // outlive the test. It reports success, which lets restart() return to the test so that the
  // recorded call can be examined.
  std::unique_ptr<Updater> updater(Settings s) {
    return std::make_unique<Updater>(
        std::move(s), target_, std::vector<std::string>{"dnp3-tavrin", "--flag"},
        [this](const fs::path& executable, const std::vector<std::string>& arguments) {
          relaunches_.push_back({executable, arguments});
          return std::expected<void, std::string>{};
        });
  }
  std::unique_ptr<Updater> updater() { return updater(settings()); }

  // Serves `version` with the artefact signed as given.
  void offer(std::string_view version, const std::string& signature, Reply artefact_reply) {
    server_.route(std::string(kEndpoint), Reply{200, manifest(version, server_.url(kArtefact), signature)});
    server_.route(std::string(kArtefact), std::move(artefact_reply));
  }
  // The manifest version and the signature's default trusted comment both say 1.3.0, and the
  // artefact is served unchanged, so this offer passes every rule. `legacy` changes only the way
  // the file is signed.
  void offer_good_update(bool legacy = false) {
    offer("1.3.0", key_.sign(artefact_, legacy), Reply{200, update_});
  }

  // Checks contents, mode and leftovers together, because a failed install could leave the program
  // intact and still drop a partly written file next to it. Names containing ".update-" are taken
  // as such leftovers; the keys and signature files in the same directory do not match.
  void expect_target_untouched() {
    EXPECT_EQ(read_file(target_), installed_);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
    // No temporary file is left beside it either.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    for (const auto& name : names) EXPECT_EQ(name.find(".update-"), std::string::npos) << name;
  }

  // The order of declaration is the order of construction: the directory must exist before the key
  // pair is written into it and before the two paths are formed, and the paths must be set before
  // the constructor's body copies files to them. Destruction runs backwards, so the directory goes
  // after the server has stopped.
  TempDir dir_;
  KeyPair key_;
  LocalServer server_;
  fs::path target_ = dir_ / "dnp3-tavrin";
  fs::path artefact_ = dir_ / "artefact";
  std::string installed_;
  std::string update_;
  std::vector<RelaunchCall> relaunches_;
};

// ---- Versions ------------------------------------------------------------------------------------

TEST(UpdateVersion, ComparesNumericallyWithPreReleasesFirst) {
  struct Case {
    std::string_view a, b;
    int expected;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.2", 1},
      {"1.2.2", "1.2.2", 0},
      {"1.2.1", "1.2.2", -1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"v1.3.0", "1.3.0", 0},
      {"1.3.0-beta.1", "1.3.0", -1},
      {"1.3.0-beta.1", "1.2.2", 1},
      {"1.3.0-alpha", "1.3.0-beta", -1},
      {"1.3.0-beta.2", "1.3.0-beta.11", -1},
      {"1.3.0-1", "1.3.0-alpha", -1},
      {"1.3.0-beta", "1.3.0-beta.1", -1},
      {"1.3.0+build.7", "1.3.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(*b, *a), -c.expected) << c.b << " vs " << c.a;
  }
  // Beside missing, extra and empty parts, the list holds a number of twenty nines, which is
  // beyond what 64 bits can hold (about 1.8e19): it must be refused, not wrapped round to a small
  // version.
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "1.2.x", "1..3", "1.2.3-", "1.2.3-a..b", "one.two.three",
                               "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(UpdateAddress, HttpsEverywhereAndPlainHttpOnlyOnLoopback) {
  for (std::string_view good :
       {"https://updates.kestrune.com/x", "https://10.0.0.1/x", "http://127.0.0.1:8000/x",
        "http://127.1.2.3/x", "http://localhost:1/x", "http://[::1]:80/x"}) {
    EXPECT_TRUE(check_url(good)) << good;
  }
  for (std::string_view bad :
       {"http://updates.kestrune.com/x", "http://10.0.0.1/x", "http://127.0.0.1.nip.example/x",
        "http://[::2]/x", "ftp://127.0.0.1/x", "file:///bin/true", "not a url", ""}) {
    EXPECT_FALSE(check_url(bad)) << bad;
  }
}

// Checks the values compiled into the program, so a malformed key or address fails here and not on
// a user's machine. The current version is spelled out, so this test has to change together with
// the program's version.
TEST(UpdateSettings, BuiltInEndpointAndKey) {
  Settings s = built_in_settings();
  EXPECT_EQ(s.public_key.size(), 152u);
  EXPECT_TRUE(parse_public_key(s.public_key));
  EXPECT_TRUE(check_url(s.server));
  EXPECT_EQ(s.current_version, "1.2.2");
  EXPECT_EQ(s.target, "linux");
  EXPECT_EQ(endpoint_url(s), s.server + "/update/linux/" + s.arch + "/1.2.2");
  // A base address that already ends in a slash must not lead to a double one, so both forms give
  // the same path.
  s.server += "/";
  EXPECT_EQ(endpoint_url(s), s.server + "update/linux/" + s.arch + "/1.2.2");
}

// ---- The check -----------------------------------------------------------------------------------

TEST_F(UpdateTest, CheckOffersOnlyANewerVersion) {
  const std::string signature = key_.sign(artefact_);
  const std::string url = server_.url(kArtefact);
  // Signs for the same version the manifest names, so a refusal in these cases comes from
  // comparing versions and not from a mismatch between manifest and signature.
  auto release = [&](std::string_view version) {
    return manifest(version, url, key_.sign_release(artefact_, version));
  };
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> offered;
  };
  const Case cases[] = {
      {"no update", Reply{204, ""}, std::nullopt},
      {"newer", Reply{200, manifest("1.3.0", url, signature)}, "1.3.0"},
      {"newer patch, numerically", Reply{200, release("1.2.10")}, "1.2.10"},
      {"same version", Reply{200, release("1.2.2")}, std::nullopt},
      {"older", Reply{200, release("1.1.9")}, std::nullopt},
      {"pre-release of the same", Reply{200, release("1.2.2-rc.1")}, std::nullopt},
      {"unreadable answer", Reply{200, "{\"version\": 13"}, std::nullopt},
      {"unreadable version", Reply{200, manifest("latest", url, signature)}, std::nullopt},
      {"download over plain HTTP elsewhere",
       Reply{200, manifest("1.3.0", "http://updates.kestrune.com/x", signature)}, std::nullopt},
      {"unreadable signature", Reply{200, manifest("1.3.0", url, "bm90IGEgc2lnbmF0dXJl")}, std::nullopt},
      {"server error", Reply{500, "oops"}, std::nullopt},
  };
  auto u = updater();
  for (const auto& c : cases) {
    server_.route(std::string(kEndpoint), c.reply);
    auto offer = u->check_blocking();
    EXPECT_EQ(offer ? std::optional(offer->version) : std::nullopt, c.offered) << c.name;
    if (offer) {
      EXPECT_EQ(offer->notes, "Faster polls");
      EXPECT_EQ(offer->pub_date, "2025-03-01T12:00:00Z");
    }
  }
  auto requests = server_.requests();
  // One request per case, each to the endpoint, shows that a check reads only the manifest and
  // never starts the download.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& path : requests) EXPECT_EQ(path, kEndpoint);
}

TEST_F(UpdateTest, CheckWithoutAServerIsNoUpdate) {
  Settings s = settings();
  {
    // A port that was just free: nothing listens there.
    asio::io_context io;
    // The port is free again when the probe closes at the end of the block, so the connection is
    // refused at once. Any failure to reach the server counts as no update and not as an error of
    // the check.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.server = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  EXPECT_FALSE(updater(s)->check_blocking());
  s.server = "http://updates.kestrune.com/dnp3-tavrin";  // refused before any connection
  EXPECT_FALSE(updater(s)->check_blocking());
}

// ---- Install -------------------------------------------------------------------------------------

TEST_F(UpdateTest, GoodUpdateReplacesTheExecutableAndRelaunchesIt) {
  // The first round leaves the new version in place, so each round puts the old program back. The
  // target is removed first because copy_file fails when the destination exists, and the recorded
  // relaunches are cleared so that each round can expect exactly one.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    fs::remove(target_);
    fs::copy_file("/bin/true", target_);
    fs::permissions(target_, fs::perms(0750));
    relaunches_.clear();
    offer_good_update(legacy);

    auto u = updater();
    ASSERT_TRUE(u->check_blocking());
    std::vector<DownloadProgress> events;
    auto installed = u->install_blocking([&](const DownloadProgress& p) { events.push_back(p); });
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(read_file(target_), update_);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
    // /bin/true exits with 0 and /bin/false with 1, so status 1 proves that the replaced file runs
    // and is the new program.
    EXPECT_EQ(WEXITSTATUS(std::system((target_.string() + " >/dev/null 2>&1").c_str())), 1)
        << "runs as the new program";

    // At least three events are needed: Started, one Progress or more, and Finished. The loop
    // below leaves out the first and the last, and the chunk lengths between them must add up to
    // the whole file, so no octet goes unreported or is counted twice.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadProgress::Kind::Started);
    EXPECT_EQ(events.front().content_length, update_.size());
    EXPECT_EQ(events.back().kind, DownloadProgress::Kind::Finished);
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadProgress::Kind::Progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, update_.size());

    EXPECT_TRUE(relaunches_.empty()) << "installing alone does not restart";
    ASSERT_TRUE(u->restart());
    ASSERT_EQ(relaunches_.size(), 1u);
    EXPECT_EQ(relaunches_[0].executable, target_);
    EXPECT_EQ(relaunches_[0].arguments, (std::vector<std::string>{"dnp3-tavrin", "--flag"}));
  }
}

// Without a Content-Length the end of the body is the closed connection. The download must still
// succeed, with the total reported as unknown and not as zero.
TEST_F(UpdateTest, UnknownLengthStartsWithoutATotal) {
  offer("1.3.0", key_.sign(artefact_), Reply{200, update_, Reply::Length::Absent});
  auto u = updater();
  ASSERT_TRUE(u->check_blocking());
  std::vector<DownloadProgress> events;
  ASSERT_TRUE(u->install_blocking([&](const DownloadProgress& p) { events.push_back(p); }));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, DownloadProgress::Kind::Started);
  EXPECT_EQ(events.front().content_length, std::nullopt);
  EXPECT_EQ(read_file(target_), update_);
}

TEST_F(UpdateTest, BadDownloadsAreRefusedAndTheProgramStaysAsItWas) {
  const fs::path other = dir_ / "other";
  // The other file is signed by the right key with a valid trusted comment, so the check accepts
  // the offer and only the comparison with the downloaded bytes can refuse it.
  write_file(other, update_ + "!");
  std::string tampered = update_;
  // Flips a single bit and keeps the length, so neither the size nor the transfer gives the change
  // away; only the signature does.
  tampered[tampered.size() / 2] ^= 0x01;

  const std::string good_signature = key_.sign(artefact_);

  // Every case must pass the check and fail in the install. error_start is only the beginning of
  // the message, because the rest may depend on how the transfer broke off. The limit defaults to
  // 256 MiB, and two cases lower it to 1000 bytes: one where the announced length already exceeds
  // it, and one where only counting the received bytes can tell.
  struct Case {
    std::string name;
    std::string signature;
    Reply reply;
    std::string error_start;
    std::uint64_t max_download = 256ull * 1024 * 1024;
  };
  const Case cases[] = {
      {"tampered artefact", good_signature, Reply{200, tampered},
       "Update signature check failed: the file does not match its signature"},

      {"signature of another file", key_.sign(other), Reply{200, update_},
       "Update signature check failed: the file does not match its signature"},
      {"truncated download", good_signature, Reply{200, update_, Reply::Length::Overstated},
       "Update download failed: "},
      {"missing artefact", good_signature, Reply{404, "gone"}, "Update download failed: server answered 404"},
      {"announced too large", good_signature, Reply{200, update_},
       "Update download failed: larger than the limit of 1000 bytes", 1000},
      {"too large without a length", good_signature, Reply{200, update_, Reply::Length::Absent},
       "Update download failed: larger than the limit of 1000 bytes", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("1.3.0", c.signature, c.reply);
    Settings s = settings();
    s.max_download_bytes = c.max_download;
    auto u = updater(s);
    ASSERT_TRUE(u->check_blocking());
    auto installed = u->install_blocking({});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    expect_target_untouched();
  }
  EXPECT_TRUE(relaunches_.empty());
}

// The manifest is not signed, so everything it says about the release must match what the release
// key vouched for in the signature's trusted comment; otherwise nothing is offered or installed.
TEST_F(UpdateTest, OnlyAReleaseTheKeyVouchesForIsOffered) {
  KeyPair stranger(dir_, "stranger");
  const std::string url = server_.url(kArtefact);
  // The release's own signature file with its trusted comment changed afterwards.
  key_.sign(artefact_);
  // Has to be read right after the signing above, because the later calls in the table write to
  // the same file name. The replaced text, "version:1.3.0", is 13 characters long, and its
  // replacement has the same length.
  std::string altered = read_file(artefact_.string() + ".minisig");
  altered.replace(altered.find("version:1.3.0"), 13, "version:1.4.0");
  // The manifest of the altered case also says 1.4.0, so manifest and comment agree and only the
  // signature over the comment itself can expose the change. The stranger's case is the reverse:
  // its comment says all the right things, but the key is wrong.
  struct Case {
    std::string name;
    std::string offered_version;
    std::string signature;
  };
  const Case cases[] = {
      {"an old build offered as new (rollback)", "1.3.0", key_.sign_release(artefact_, "1.1.0")},
      {"the running version offered as new", "1.3.0", key_.sign_release(artefact_, "1.2.2")},
      {"another operating system's build", "1.3.0",
       key_.sign(artefact_, false, "version:1.3.0 target:windows arch:x86_64")},
      {"another processor's build", "1.3.0",
       key_.sign(artefact_, false, "version:1.3.0 target:linux arch:aarch64")},
      {"a comment that vouches for nothing", "1.3.0", key_.sign(artefact_, false, "dnp3-tavrin update")},
      {"a comment without the processor", "1.3.0", key_.sign(artefact_, false, "version:1.3.0 target:linux")},
      {"a trusted comment altered after signing", "1.4.0", base64(altered)},
      {"a comment signed by another key", "1.3.0", stranger.sign(artefact_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route(std::string(kEndpoint), Reply{200, manifest(c.offered_version, url, c.signature)});
    server_.route(std::string(kArtefact), Reply{200, update_});
    auto u = updater();
    EXPECT_FALSE(u->check_blocking());
    // A refused release must not be remembered: installing after the failed check gives the same
    // answer as if there had never been an offer.
    EXPECT_EQ(u->install_blocking({}), std::unexpected(std::string("No update available")));
    expect_target_untouched();
  }
  // Other words beside the three, such as minisign's time stamp, change nothing.
  offer("1.3.0", key_.sign(artefact_, false, "timestamp:1765000000 version:1.3.0 target:linux arch:x86_64"),
        Reply{200, update_});
  auto u = updater();
  ASSERT_TRUE(u->check_blocking());
  ASSERT_TRUE(u->install_blocking({}));
  // Two version words leave open which one the key vouched for, so the parser refuses the comment
  // instead of picking one.
  EXPECT_EQ(read_file(target_), update_);
  EXPECT_EQ(parse_signed_release("version:1 version:2 target:a arch:b").error(),
            "the trusted comment names version: twice");
}

// A download that keeps trickling in is given up at the total deadline, not only when it stalls.
TEST_F(UpdateTest, DownloadEndsAtItsTotalDeadline) {
  offer("1.3.0", key_.sign(artefact_), Reply{200, update_, Reply::Length::Trickle});
  Settings s = settings();
  s.download_timeout = 400ms;
  auto u = updater(s);
  ASSERT_TRUE(u->check_blocking());
  const auto started = std::chrono::steady_clock::now();
  auto installed = u->install_blocking({});
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Update download failed: ")) << installed.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  expect_target_untouched();
}

// The first install comes before any check and the second after a check that found nothing; both
// must give the same error without touching the program.
TEST_F(UpdateTest, InstallNeedsAnOfferAndAWritableDirectory) {
  auto u = updater();
  EXPECT_EQ(u->install_blocking({}), std::unexpected(std::string("No update available")));

  server_.route(std::string(kEndpoint), Reply{204, ""});
  EXPECT_FALSE(u->check_blocking());
  EXPECT_EQ(u->install_blocking({}), std::unexpected(std::string("No update available")));

  // A directory the program may not write to: the rename never happens, nothing is left behind.
  if (::geteuid() != 0) {
    offer_good_update();
    ASSERT_TRUE(u->check_blocking());
    // The offer is made before this line because signing writes its file into the same directory.
    // The mode is restored before the first assertion, since a failing ASSERT leaves the test at
    // once and the directory could then not be emptied.
    fs::permissions(dir_.path(), fs::perms(0555));
    auto installed = u->install_blocking({});
    fs::permissions(dir_.path(), fs::perms(0755));
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Cannot install the update: ")) << installed.error();
    expect_target_untouched();
  }
}

// ---- Signatures, directly ------------------------------------------------------------------------

TEST_F(UpdateTest, SignatureFormsAndKeyForms) {
  auto key = parse_public_key(key_.public_key());
  ASSERT_TRUE(key) << key.error();
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(update_.data()),
                                           update_.size());
  for (bool legacy : {false, true}) {
    auto signature = parse_signature(key_.sign(artefact_, legacy));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "version:1.3.0 target:linux arch:x86_64");
    EXPECT_TRUE(verify_signature(*key, *signature, data));
    EXPECT_FALSE(verify_signature(*key, *signature, data.first(data.size() - 1)));
  }
  for (std::string_view bad : {"", "!!!!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
    EXPECT_FALSE(parse_signature(bad)) << bad;
  }
}

// ---- Replacement and relaunch --------------------------------------------------------------------

TEST_F(UpdateTest, ReplacementFollowsALinkToTheProgram) {
  const fs::path link = dir_ / "link";
  fs::create_symlink(target_, link);
  const std::string bytes = "new program";
  ASSERT_TRUE(
      replace_file(link, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target_), bytes);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  EXPECT_FALSE(replace_file(dir_ / "missing", {}));
}

TEST(UpdateRelaunch, ExecStartsTheProgramWithTheArguments) {
  // A successful exec never returns, so it is tried in a child process whose exit status tells
  // what happened: 7 comes from the shell command, while 99 would mean that exec_relaunch came
  // back. _exit ends the child without running the test program's own exit handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    exec_relaunch("/bin/sh", {"sh", "-c", "exit 7"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // This call can run in the test process itself, because a failed exec leaves the caller running
  // and returns the reason.
  auto failed = exec_relaunch("/nonexistent/dnp3-tavrin", {"dnp3-tavrin"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot restart: /nonexistent/dnp3-tavrin: ")) << failed.error();
}

// The paths are compared part by part after ".." is resolved: /usr/local/../bin is really /usr/bin
// and so owned, /usr/bin/../local/bin is not, and /usrlocal merely begins with the same letters.
// /usr/local is left out because it is meant for software installed by hand. Relative and empty
// paths belong to nobody.
TEST(UpdateOwner, ThePackageManagerOwnsWhatLivesUnderUsr) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/dnp3-tavrin", true},
      {"/usr/lib/dnp3-tavrin/dnp3-tavrin", true},
      {"/usr/local/bin/dnp3-tavrin", false},
      {"/usr/local/../bin/dnp3-tavrin", true},
      {"/usr/bin/../local/bin/dnp3-tavrin", false},
      {"/usrlocal/dnp3-tavrin", false},
      {"/opt/dnp3-tavrin/dnp3-tavrin", false},
      {"/home/eng/build/app/dnp3-tavrin", false},
      {"usr/bin/dnp3-tavrin", false},
      {"", false},
  };
  for (const auto& [path, owned] : cases) EXPECT_EQ(managed_by_package(path), owned) << path;
}

// ---- The commands --------------------------------------------------------------------------------

class UpdateCommandsTest : public UpdateTest {
 protected:
  // Runs one command on an event loop of its own until it is finished or 10 s have passed. run_for
  // returns early when no work is left. The future is tested before get(), because get() on a
  // command that never finished would block forever; such a command becomes the error "no answer".
  CommandResult call(Dispatcher& dispatcher, std::string name) {
    asio::io_context io;
    auto result = asio::co_spawn(io, dispatcher.call(std::move(name), Json::object()), asio::use_future);
    io.run_for(10s);
    if (result.wait_for(0s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return result.get();
  }
};

TEST_F(UpdateCommandsTest, CheckInstallRestartThroughTheDispatcher) {
  offer_good_update();
  auto state = std::make_shared<AppState>();
  // The commands reach the updater through the shared state, so the dispatcher uses the fixture's
  // server, target and recording relaunch callback.
  state->updater = updater();
  std::vector<std::pair<std::string, Json>> events;
  std::mutex events_mutex;
  Dispatcher dispatcher(state, [&](std::string_view event, const Json& payload) {
    // The lock makes the list usable from whichever thread reports the progress, and the block
    // that reads the events takes it as well.
    std::lock_guard lock(events_mutex);
    events.emplace_back(std::string(event), payload);
  });

  auto checked = call(dispatcher, "update_check");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->dump(),
            R"({"version":"1.3.0","notes":"Faster polls","pub_date":"2025-03-01T12:00:00Z"})");

  auto installed = call(dispatcher, "update_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->is_null());
  EXPECT_EQ(read_file(target_), update_);
  {
    std::lock_guard lock(events_mutex);
    ASSERT_GE(events.size(), 3u);
    for (const auto& [name, payload] : events) EXPECT_EQ(name, "update-progress");
    // The events are compared as JSON text, since their names, field names and order are what a
    // listener receives. The chunk size depends on how the data arrives, so for Progress only its
    // type is checked.
    EXPECT_EQ(events.front().second.dump(),
              R"({"event":"Started","content_length":)" + std::to_string(update_.size()) + "}");
    EXPECT_EQ(events[1].second["event"], "Progress");
    EXPECT_TRUE(events[1].second["chunk_length"].is_number_unsigned());
    EXPECT_EQ(events.back().second.dump(), R"({"event":"Finished"})");
  }

  auto restarted = call(dispatcher, "app_restart");
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_EQ(relaunches_.size(), 1u);
  EXPECT_EQ(relaunches_[0].executable, target_);
}

TEST_F(UpdateCommandsTest, FailedInstallIsTheCommandsError) {
  // The four extra octets are included in the announced length, so the download itself completes
  // and the signature check is what fails. Its message must come out of the command unchanged.
  offer("1.3.0", key_.sign(artefact_), Reply{200, update_ + "tail"});
  auto state = std::make_shared<AppState>();
  state->updater = updater();
  Dispatcher dispatcher(state, [](std::string_view, const Json&) {});
  ASSERT_TRUE(call(dispatcher, "update_check"));
  auto installed = call(dispatcher, "update_install");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Update signature check failed: the file does not match its signature");
  expect_target_untouched();
}

// An AppState without an updater stands for this mode. The check answers null, as it does when
// there is nothing new, while install and restart are errors, and the empty request list shows
// that the server was never asked.
TEST_F(UpdateCommandsTest, NothingIsOfferedWhenServingToABrowser) {
  offer_good_update();
  Dispatcher dispatcher(std::make_shared<AppState>(), [](std::string_view, const Json&) {});
  auto checked = call(dispatcher, "update_check");
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->is_null());
  EXPECT_FALSE(call(dispatcher, "update_install"));
  EXPECT_FALSE(call(dispatcher, "app_restart"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(Dispatcher::knows("update_check"));
  // Command names are matched with regard to case.
  EXPECT_FALSE(Dispatcher::knows("Update_check"));
  EXPECT_EQ(call(dispatcher, "update_source"), Json("none"));
}

// The About dialog tells where new versions come from.
TEST_F(UpdateCommandsTest, TheSourceOfUpdatesFollowsHowTheCopyWasInstalled) {
  auto state = std::make_shared<AppState>();
  Dispatcher dispatcher(state, [](std::string_view, const Json&) {});
  state->package_managed = true;
  EXPECT_EQ(call(dispatcher, "update_source"), Json("package_manager"));
  state->package_managed = false;
  state->updater = updater();
  EXPECT_EQ(call(dispatcher, "update_source"), Json("self"));
}

}  // namespace
}  // namespace app::update
