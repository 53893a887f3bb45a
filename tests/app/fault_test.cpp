// Faults from the outside, through the real dispatcher and raw sockets: an outstation that closes
// in the middle of a frame, a master that vanishes without closing, a port in use, a length octet
// below 5, ten thousand random frames, half-written frames. After each the back end must still
// answer commands and serve a fresh master whose poll succeeds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/server.hpp"
#include "dnp3/transport.hpp"
#include "support/backend.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_support;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint16_t kMasterAddress = 1;
constexpr std::uint16_t kOutstationAddress = 10;

// The back end answers commands, and a fresh master connects to its outstation on `port` and polls
// it; the poll must see a value written just before.
void expect_serves_a_fresh_master(Backend& backend, std::uint16_t port) {
  SCOPED_TRACE("fresh master");
  EXPECT_EQ(backend.call("outstation_write_analog", R"({"index": 0, "value": 4.5})"), kNull);
  EXPECT_TRUE(backend.call("outstation_read_points").starts_with("= [[4.5,"));
  ASSERT_EQ(backend.call("connect", connect_args(port)), kNull);
  const std::string polled = backend.call("read_tags", kReadArgs);
  EXPECT_TRUE(polled.starts_with("= [") && polled.find("\"value\":4.5}") != std::string::npos) << polled;
  EXPECT_EQ(backend.call("disconnect"), kNull);
}

// ---- Raw sockets with bounded waits ---------------------------------------------------------------

class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&&) = delete;
  ~RawSocket() { close(); }

  static RawSocket connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return RawSocket(fd);
  }

  void send(std::span<const std::uint8_t> octets) {
    std::size_t sent = 0;
    while (sent < octets.size()) {
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWaitBound).count())) != 1) {
        throw std::runtime_error("send timed out");
      }
      const auto n = ::send(fd_, octets.data() + sent, octets.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Exactly `size` octets, or nothing when the peer closes or the bound passes first.
  std::optional<Octets> read_exact(std::size_t size, std::chrono::milliseconds bound = kWaitBound) {
    Octets octets(size);
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (got < size) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      const auto n = ::recv(fd_, octets.data() + got, size - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return octets;
  }

  std::optional<dnp3::Dnp3Frame> read_frame() {
    auto head = read_exact(dnp3::kFrameHeaderSize);
    if (!head) return std::nullopt;
    auto rest = read_exact(dnp3::frame_remainder_length((*head)[2]));
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    auto frame = dnp3::decode(*head);
    if (!frame) return std::nullopt;
    return *frame;
  }

  // Whether the peer ends the connection within the bound (reading and dropping what comes first).
  bool closed_by_peer() {
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    std::array<std::uint8_t, 512> sink{};
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const auto n = ::recv(fd_, sink.data(), sink.size(), 0);
      if (n <= 0) return true;
    }
    return false;
  }

  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const { return port_; }

  std::optional<RawSocket> accept() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWaitBound).count())) != 1)
      return std::nullopt;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return RawSocket(fd);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// ---- Frames -------------------------------------------------------------------------------------

Octets frame_octets(const Octets& data, bool from_master, std::uint16_t destination, std::uint16_t source) {
  dnp3::Dnp3Frame frame;
  frame.data = data;
  frame.destination = destination;
  frame.source = source;
  frame.dir = from_master;
  frame.fcb = true;
  frame.fcv = true;
  frame.function = 0;
  return dnp3::encode(frame);
}

// One request fragment in one frame from the configured master.
Octets request_frame(const Octets& fragment) {
  Octets data{static_cast<std::uint8_t>(dnp3::transport_header::kFir | dnp3::transport_header::kFin)};
  data.insert(data.end(), fragment.begin(), fragment.end());
  return frame_octets(data, true, kOutstationAddress, kMasterAddress);
}

Octets link_reset() {
  return dnp3::encode(dnp3::build_link_reset_frame(kMasterAddress, kOutstationAddress));
}

// A raw master on the project's outstation, past the link reset.
RawSocket raw_master(std::uint16_t port) {
  auto master = RawSocket::connect_to(port);
  master.send(link_reset());
  if (!master.read_frame()) throw std::runtime_error("no link status");
  return master;
}

// The response fragment that follows on `socket`, reassembled.
std::optional<Octets> read_response(RawSocket& socket) {
  dnp3::TransportReassembler reassembler;
  for (;;) {
    auto frame = socket.read_frame();
    if (!frame) return std::nullopt;
    auto segment = dnp3::read_transport_segment(frame->data);
    if (!segment) continue;
    if (auto fragment = reassembler.process(std::move(*segment))) return fragment;
  }
}

// ---- Faults -------------------------------------------------------------------------------------

// A fake outstation answers the link reset, then sends only the first octets of its answer to the
// poll and closes. The poll fails with the read error; the master's slot still answers, and a new
// connection to the real outstation polls.
TEST(Faults, OutstationClosingInTheMiddleOfAFrame) {
  struct Case {
    std::size_t octets_sent;
    std::string error;
  };
  const Case cases[] = {
      {0, "! Read failed: Read frame header failed: early eof"},
      {2, "! Read failed: Read frame header failed: early eof"},
      {3, "! Read failed: Read frame body failed: early eof"},
      {12, "! Read failed: Read frame body failed: early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octets_sent);
    Backend backend;
    const std::uint16_t port = start_outstation(backend);
    RawListener fake;
    auto connecting = backend.start("connect", connect_args(fake.port()));
    auto peer = fake.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->read_frame());
    peer->send(dnp3::build_link_status_response(kOutstationAddress, kMasterAddress));
    ASSERT_EQ(outcome(Backend::await(connecting)), kNull);

    auto polling = backend.start("read_tags", kReadArgs);
    auto request = peer->read_frame();
    ASSERT_TRUE(request);
    const Octets answer = request_frame(dnp3::build_ack_response(0));  // any whole frame to cut short
    peer->send(std::span(answer).first(c.octets_sent));
    peer->close();
    EXPECT_EQ(outcome(Backend::await(polling)), c.error);
    // The broken connection stays in the slot and keeps failing, without hanging.
    EXPECT_TRUE(backend.call("read_tags", kReadArgs).starts_with("! Read failed: "));
    expect_serves_a_fresh_master(backend, port);
  }
}

// A page queues calls behind a device that stays silent, then closes: its calls still waiting for
// their turn end at once, and the device hears none of them. Another page's disconnect then ends
// the exchange under way instead of queueing behind it, and the calls a third page still has
// queued fail as not connected, without an exchange each.
TEST(Faults, ALeavingPagesQueuedCallsEndAndDisconnectDoesNotQueue) {
  Backend backend(test_timeouts(5000ms));  // each exchange with the silent device lasts 5 s
  RawListener device;
  auto connecting = backend.start("connect", connect_args(device.port()));
  auto peer = device.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->read_frame());
  peer->send(dnp3::build_link_status_response(kOutstationAddress, kMasterAddress));
  ASSERT_EQ(outcome(Backend::await(connecting)), kNull);

  CallerPresence leaving;
  CallerPresence staying;
  std::vector<std::future<CommandResult>> left_behind;
  auto at_the_device = backend.start("cold_restart", "{}", leaving.caller());
  ASSERT_TRUE(peer->read_frame());
  for (int i = 0; i < 20; ++i) left_behind.push_back(backend.start("cold_restart", "{}", leaving.caller()));
  std::vector<std::future<CommandResult>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(backend.start("read_tags", kReadArgs, staying.caller()));

  leaving.leave();
  for (auto& call : left_behind) {
    EXPECT_EQ(outcome(Backend::await(call)), "! Cancelled: the page that made the call has closed");
  }
  EXPECT_FALSE(peer->read_exact(1, 300ms)) << "the device heard another request";

  auto disconnecting = backend.start("disconnect");
  ASSERT_EQ(disconnecting.wait_for(1s), std::future_status::ready) << "disconnect queued behind the calls";
  EXPECT_EQ(outcome(disconnecting.get()), kNull);
  EXPECT_EQ(outcome(Backend::await(at_the_device)), "! Not connected");
  for (auto& call : queued) EXPECT_EQ(outcome(Backend::await(call)), "! Not connected");
  EXPECT_TRUE(peer->closed_by_peer());
  EXPECT_EQ(backend.call("read_tags", kReadArgs), "! Not connected");
}

// A name service that answers only once the test lets it, as a stalled one would; each lookup it
// answers gives loopback.
class HeldNameService : public std::enable_shared_from_this<HeldNameService> {
 public:
  dnp3::HostResolver resolver() {
    return [self = shared_from_this()](
               const std::string&,
               std::uint16_t port) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
      std::unique_lock lock(self->mutex_);
      ++self->waiting_;
      self->changed_.notify_all();
      self->changed_.wait(lock, [&] { return self->released_; });
      return std::vector{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)};
    };
  }
  bool waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return waiting_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

// Lookups of a listen address's host name that hang hold no thread of the back end: with more of
// them waiting than the pool has threads, other calls are answered, and each hanging start gives
// up at its bound. Once the name service answers, a name starts the outstation.
TEST(Faults, AStalledNameServiceHoldsUpOnlyTheStartsThatWaitForIt) {
  Backend backend;
  auto names = std::make_shared<HeldNameService>();
  backend.state().resolver = names->resolver();
  backend.state().resolve_bound = 500ms;
  const std::string config = R"({"config": {"port": 0, "bind_addr": "plc.lab"}})";
  std::vector<std::future<CommandResult>> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(backend.start("outstation_start", config));
  ASSERT_TRUE(names->waiting(2));
  EXPECT_EQ(backend.call("outstation_read_points"), "! Outstation not running");
  for (auto& start : starts) {
    EXPECT_EQ(outcome(Backend::await(start)), "! Resolving 'plc.lab' timed out (0.5s)");
  }
  names->release();
  EXPECT_EQ(backend.call("outstation_start", config), kNull);
  EXPECT_TRUE(backend.call("outstation_read_points").starts_with("= [["));
}

// A master goes silent without closing its connection, idle or with half a frame sent. Commands
// are still answered while it hangs there; the stop ends its connection, frees the port, and a new
// server on the same port serves a fresh master.
TEST(Faults, MasterVanishingWithoutClosingIsFreedByTheStop) {
  // Octets of a poll sent before going silent. A stop that meets octets just arrived used to be
  // missed, so the mid-frame case runs several times.
  std::vector<std::size_t> sent{0, 2};
  sent.insert(sent.end(), 20, 7);
  for (const std::size_t half_frame : sent) {
    SCOPED_TRACE(half_frame);
    Backend backend;
    const std::uint16_t port = start_outstation(backend);
    auto vanished = raw_master(port);
    const Octets poll = request_frame(dnp3::build_integrity_poll_request(0));
    vanished.send(std::span(poll).first(half_frame));

    // The stop may meet the octets as they arrive, or find the read waiting for the rest.
    auto stopping = backend.start("outstation_stop");
    EXPECT_TRUE(backend.call("outstation_read_points").starts_with("= [[") ||
                backend.call("outstation_read_points") == "! Outstation not running");
    EXPECT_EQ(outcome(Backend::await(stopping)), kNull);
    EXPECT_TRUE(backend.events().saw("Master disconnected"));
    EXPECT_TRUE(backend.events().saw("Server stopped"));
    EXPECT_TRUE(vanished.closed_by_peer());
    ASSERT_EQ(backend.call("outstation_start", outstation_config(port)), kNull);
    expect_serves_a_fresh_master(backend, port);
    if (HasFailure()) break;  // one stuck server is enough to see; each costs the full wait bounds
  }
}

TEST(Faults, PortInUseFailsCleanlyAndAnotherPortServes) {
  Backend backend;
  RawListener holder;
  EXPECT_EQ(backend.call("outstation_start", outstation_config(holder.port())), "! Address already in use");
  EXPECT_EQ(backend.call("outstation_read_points"), "! Outstation not running");
  EXPECT_EQ(backend.events().count("Server stopped"), 0u);
  expect_serves_a_fresh_master(backend, start_outstation(backend));
}

// A length octet below 5 cannot be a frame: the outstation ends that connection; the master fails
// that exchange with the decoder's text.
TEST(Faults, LengthOctetBelowFive) {
  struct Case {
    std::uint8_t length;
    std::string master_error;  // the frame is shorter than any frame can be
  };
  const Case cases[] = {
      {0, "! Read failed: Frame too short: 3 bytes"},
      {1, "! Read failed: Frame too short: 6 bytes"},
      {4, "! Read failed: Frame too short: 9 bytes"},
  };
  for (const auto& [length, master_error] : cases) {
    SCOPED_TRACE(static_cast<int>(length));
    Backend backend;
    const std::uint16_t port = start_outstation(backend);
    Octets bad{dnp3::kStartOctet1, dnp3::kStartOctet2, length};
    bad.resize(dnp3::kFrameHeaderSize + dnp3::frame_remainder_length(length), 0x00);
    {
      auto master = raw_master(port);
      master.send(bad);
      EXPECT_TRUE(master.closed_by_peer());
      EXPECT_TRUE(backend.events().saw("Master disconnected"));
    }
    {
      RawListener fake;
      auto connecting = backend.start("connect", connect_args(fake.port()));
      auto peer = fake.accept();
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->read_frame());
      peer->send(dnp3::build_link_status_response(kOutstationAddress, kMasterAddress));
      ASSERT_EQ(outcome(Backend::await(connecting)), kNull);
      auto polling = backend.start("read_tags", kReadArgs);
      ASSERT_TRUE(peer->read_frame());
      peer->send(bad);
      EXPECT_EQ(outcome(Backend::await(polling)), master_error);
    }
    expect_serves_a_fresh_master(backend, port);
  }
}

// Ten thousand random frames that pass the frame check, on one connection: random control bits,
// addresses (mostly the right ones), transport headers, function codes and objects. The connection
// must survive all of them and still answer a proper poll at the end, in step.
TEST(Faults, TenThousandRandomFramesAtTheOutstation) {
  constexpr int kFrames = 10000;
  // Broken transport sequences are warned about by the thousand; nobody needs to read them here.
  struct Quiet {
    spdlog::level::level_enum was = spdlog::get_level();
    Quiet() { spdlog::set_level(spdlog::level::err); }
    ~Quiet() { spdlog::set_level(was); }
  } quiet;
  Backend backend;
  const std::uint16_t port = start_outstation(backend);
  auto master = raw_master(port);

  // Everything the outstation sends back is read at once, so its writes never stall; the last
  // complete response fragment is kept.
  std::optional<Octets> last_response;
  std::atomic<bool> reader_failed{false};
  std::thread reader([&] {
    dnp3::TransportReassembler reassembler;
    for (;;) {
      auto head = master.read_exact(dnp3::kFrameHeaderSize);
      if (!head) return;  // closed by the outstation after our end of stream
      auto rest = master.read_exact(dnp3::frame_remainder_length((*head)[2]));
      if (!rest) return;
      head->insert(head->end(), rest->begin(), rest->end());
      auto frame = dnp3::decode(*head);
      if (!frame) {
        reader_failed = true;
        return;
      }
      auto segment = dnp3::read_transport_segment(frame->data);
      if (!segment) continue;
      if (auto fragment = reassembler.process(std::move(*segment))) last_response = std::move(fragment);
    }
  });

  std::mt19937 random(20260101);
  auto octet = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  Octets batch;
  for (int i = 0; i < kFrames; ++i) {
    dnp3::Dnp3Frame frame;
    const std::size_t size = random() % (dnp3::kMaxFrameData + 1);
    for (std::size_t k = 0; k < size; ++k) frame.data.push_back(octet());
    // Requests of the functions the outstation acts on, with random objects after the header.
    if (size >= 2 && chance(70)) frame.data[1] = static_cast<std::uint8_t>(random() % 22);
    frame.destination = chance(90) ? kOutstationAddress : octet();
    frame.source = chance(90) ? kMasterAddress : octet();
    frame.dir = chance(90);
    frame.fcb = chance(80);
    frame.fcv = chance(80);
    frame.function = static_cast<std::uint8_t>(random() % 16);
    dnp3::encode_into(frame, batch);
    if (batch.size() > 16 * 1024) {
      master.send(batch);
      batch.clear();
    }
  }
  master.send(batch);
  constexpr std::uint8_t kFinalSeq = 9;
  master.send(request_frame(dnp3::build_integrity_poll_request(kFinalSeq)));
  master.shutdown_send();
  reader.join();

  EXPECT_FALSE(reader_failed) << "the outstation sent a frame that does not decode";
  ASSERT_TRUE(last_response);
  ASSERT_GE(last_response->size(), dnp3::kFragmentHeaderSize);
  EXPECT_EQ((*last_response)[0], static_cast<std::uint8_t>(dnp3::FunctionCode::Response));
  EXPECT_EQ((*last_response)[1] & dnp3::kAppSeqMask, kFinalSeq);
  // The connection ended only at our end of stream.
  EXPECT_TRUE(backend.events().saw("Master disconnected"));
  EXPECT_EQ(backend.events().count("Master disconnected"), 1u);
  expect_serves_a_fresh_master(backend, port);
}

// A frame written in two parts with a pause between is read whole, wherever it is cut; a frame cut
// short by a close ends only that connection.
TEST(Faults, HalfWrittenFrames) {
  Backend backend;
  const std::uint16_t port = start_outstation(backend);
  {
    auto master = raw_master(port);
    std::uint8_t seq = 0;
    const Octets sample = request_frame(dnp3::build_integrity_poll_request(0));
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8},
                                  std::size_t{10}, std::size_t{11}, sample.size() - 1}) {
      SCOPED_TRACE(cut);
      seq = static_cast<std::uint8_t>((seq + 1) & dnp3::kAppSeqMask);
      const Octets poll = request_frame(dnp3::build_integrity_poll_request(seq));
      master.send(std::span(poll).first(cut));
      EXPECT_FALSE(master.read_exact(1, 20ms)) << "answered before the frame was complete";
      master.send(std::span(poll).subspan(cut));
      auto response = read_response(master);
      ASSERT_TRUE(response);
      EXPECT_EQ((*response)[0], static_cast<std::uint8_t>(dnp3::FunctionCode::Response));
      EXPECT_EQ((*response)[1] & dnp3::kAppSeqMask, seq);
    }
  }
  EXPECT_TRUE(backend.events().saw("Master disconnected"));
  {
    auto master = raw_master(port);
    const Octets poll = request_frame(dnp3::build_integrity_poll_request(1));
    master.send(std::span(poll).first(poll.size() / 2));
  }
  EXPECT_TRUE(backend.events().saw("Master disconnected", 2));
  expect_serves_a_fresh_master(backend, port);
}

}  // namespace
}  // namespace app
