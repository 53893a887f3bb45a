#include "dnp3/link_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "dnp3/ieee1815_link.hpp"
#include "dnp3/profile_dialect.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;

Dnp3Frame link_reset_frame() {
  return *dialect_profile().link_frame(LinkFunction::ResetLinkStates, kMaster, kOutstation, true);
}

// Counts what the channel reports.
struct Seen final : LinkObserver {
  void frame_received() override { ++frames; }
  void foreign_frame(const Dnp3Frame& frame) override { foreign.push_back(frame.source); }
  void link_reset_answered() override { ++resets; }
  int frames = 0;
  int resets = 0;
  std::vector<std::uint16_t> foreign;
};

// A channel of one role over loopback, with a plain blocking socket as its peer.
struct Link {
  Link(LinkRole role, std::uint16_t local, std::uint16_t remote,
       const WireProfile& profile = dialect_profile()) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    channel = std::make_unique<LinkChannel>(acceptor.accept(), profile, role, local, remote);
  }

  void send(std::span<const std::uint8_t> octets) {
    asio::write(peer, asio::buffer(octets.data(), octets.size()));
  }

  Octets receive(std::size_t n) {
    Octets octets(n);
    asio::read(peer, asio::buffer(octets));
    return octets;
  }

  // Runs one step of the channel to its end; `between` runs once the step waits for octets. Only
  // to the step's end: the channel's deadline timer stays set after a read that ended in time.
  template <class T>
  T run(asio::awaitable<T> step, const std::function<void()>& between = {}) {
    auto done = asio::co_spawn(io, std::move(step), asio::use_future);
    io.restart();
    if (between) {
      io.poll();
      between();
    }
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (io.run_one() == 0) break;
    }
    return done.get();
  }

  static LinkChannel::Clock::time_point soon(std::chrono::milliseconds bound = 5s) {
    return LinkChannel::Clock::now() + bound;
  }

  asio::io_context io;
  tcp::socket peer{io};
  std::unique_ptr<LinkChannel> channel;
};

// The frames a peer of `source` sends a fragment in, built by the codecs alone.
Octets frames_of(std::span<const std::uint8_t> fragment, std::uint16_t source, std::uint16_t destination,
                 bool dir) {
  Octets wire;
  for (const auto& segment : segment_asdu(fragment)) {
    Dnp3Frame frame{{}, destination, source, dir, true, true, 0};
    frame.data.push_back(transport_header_octet(segment));
    frame.data.insert(frame.data.end(), segment.data.begin(), segment.data.end());
    encode_into(frame, wire);
  }
  return wire;
}

Octets counting(std::size_t n) {
  Octets octets(n);
  for (std::size_t i = 0; i < n; ++i) octets[i] = static_cast<std::uint8_t>(i * 7);
  return octets;
}

// Whatever the stream's cut, the fragment of two frames comes out whole, and the channel's own
// segmenting gives the same octets as the codecs.
TEST(LinkChannel, FragmentSplitAtEveryOffsetIsReadWhole) {
  Link link(LinkRole::Master, kMaster, kOutstation);
  const Octets fragment = counting(300);
  const Octets wire = frames_of(fragment, kOutstation, kMaster, false);
  Link outstation_side(LinkRole::Outstation, kOutstation, kMaster);
  Octets framed;
  outstation_side.channel->frame_fragment(fragment, framed);
  EXPECT_EQ(framed, wire);

  Seen seen;
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    link.send(std::span(wire).first(cut));
    const auto got = link.run(link.channel->read_fragment(Link::soon(), seen),
                              [&] { link.send(std::span(wire).subspan(cut)); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Octets(got->begin(), got->end()), fragment);
  }
  EXPECT_EQ(seen.frames, 2 * static_cast<int>(wire.size() + 1));
}

// A read that gives up at its deadline in the middle of a frame leaves the stream in step.
TEST(LinkChannel, ReadCutOffAtTheDeadlineGoesOnWhereItStopped) {
  Link link(LinkRole::Master, kMaster, kOutstation);
  const Octets wire = frames_of(counting(20), kOutstation, kMaster, false);
  Seen seen;
  link.send(std::span(wire).first(5));
  const auto cut_off = link.run(link.channel->read_frame(Link::soon(30ms), seen));
  ASSERT_FALSE(cut_off.has_value());
  EXPECT_EQ(cut_off.error().failure, LinkFailure::TimedOut);
  link.send(std::span(wire).subspan(5));
  const auto frame = link.run(link.channel->read_frame(Link::soon(), seen));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(encode(**frame), wire);
}

// The connection's one deadline timer: a read whose deadline is nearer than the one the timer is
// set for still ends at its own, and a read with a later deadline outlives the wake-up set for an
// earlier read that ended in time.
TEST(LinkChannel, EachReadEndsAtItsOwnDeadline) {
  Link link(LinkRole::Master, kMaster, kOutstation);
  const Octets wire = frames_of(counting(20), kOutstation, kMaster, false);
  Seen seen;
  const auto send_wire = [&] { link.send(wire); };
  // Each first read waits for its octets, which sets the timer for its deadline.
  ASSERT_TRUE(link.run(link.channel->read_frame(Link::soon(5s), seen), send_wire).has_value());
  const auto started = LinkChannel::Clock::now();
  const auto nearer = link.run(link.channel->read_frame(Link::soon(30ms), seen));
  ASSERT_FALSE(nearer.has_value());
  EXPECT_EQ(nearer.error().failure, LinkFailure::TimedOut);
  EXPECT_LT(LinkChannel::Clock::now() - started, 2s);

  ASSERT_TRUE(link.run(link.channel->read_frame(Link::soon(40ms), seen), send_wire).has_value());
  // The timer goes off at the first read's deadline, while this one waits for octets sent later.
  asio::steady_timer later(link.io, 120ms);
  later.async_wait([&](boost::system::error_code) { link.send(wire); });
  const auto outlived = link.run(link.channel->read_frame(Link::soon(2s), seen));
  ASSERT_TRUE(outlived.has_value()) << static_cast<int>(outlived.error().failure);
  EXPECT_EQ(encode(**outlived), wire);
}

// An outstation answers a link reset with its status, skips frames of other outstations silently
// and reports frames for other addresses, then hands on the request.
TEST(LinkChannel, OutstationAnswersLinkResetAndSkipsOthersFrames) {
  Link link(LinkRole::Outstation, kOutstation, kMaster);
  const Octets request = counting(8);
  Octets wire = encode(link_reset_frame());
  const Octets other_outstation = frames_of(request, kMaster, kOutstation, false);
  const Octets other_master = frames_of(request, 3, kOutstation, true);
  wire.insert(wire.end(), other_outstation.begin(), other_outstation.end());
  wire.insert(wire.end(), other_master.begin(), other_master.end());
  const Octets mine = frames_of(request, kMaster, kOutstation, true);
  wire.insert(wire.end(), mine.begin(), mine.end());
  link.send(wire);

  Seen seen;
  const auto got = link.run(link.channel->read_fragment(Link::soon(), seen));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Octets(got->begin(), got->end()), request);
  EXPECT_EQ(seen.resets, 1);
  EXPECT_EQ(seen.foreign, std::vector<std::uint16_t>{3});
  const Octets status =
      encode(*dialect_profile().link_frame(LinkFunction::LinkStatus, kOutstation, kMaster, false));
  EXPECT_EQ(link.receive(status.size()), status);
}

// What ends a read, by what the peer sends.
TEST(LinkChannel, FailuresAreNamed) {
  struct Case {
    const char* name;
    LinkRole role;
    Octets octets;
    bool close = false;
    LinkFailure expected;
  };
  Octets corrupt = encode(link_reset_frame());
  corrupt.back() ^= 0xFF;
  const Case cases[] = {
      {"bad start", LinkRole::Master, {0x05, 0x65, 0x05}, false, LinkFailure::BadStart},
      {"bad check", LinkRole::Outstation, corrupt, false, LinkFailure::BadFrame},
      {"empty frame to a master", LinkRole::Master,
       encode(Dnp3Frame{{}, kMaster, kOutstation, false, true, true, 0}), false, LinkFailure::EmptyFrame},
      {"closed before a frame", LinkRole::Master, {}, true, LinkFailure::HeaderReadFailed},
      {"closed inside a frame",
       LinkRole::Outstation,
       {0x05, 0x64, 0x05, 0xC0},
       true,
       LinkFailure::BodyReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool master = c.role == LinkRole::Master;
    Link link(c.role, master ? kMaster : kOutstation, master ? kOutstation : kMaster);
    if (!c.octets.empty()) link.send(c.octets);
    if (c.close) link.peer.shutdown(tcp::socket::shutdown_send);
    Seen seen;
    const auto got = link.run(link.channel->read_fragment(Link::soon(), seen));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().failure, c.expected);
  }
}

// In the standard framing each end answers the link services its peer asks for, in the order asked,
// and hands on the data of confirmed and unconfirmed frames alike; a master answers only what a
// device may ask of it.
TEST(LinkChannel, StandardLinkServicesAreAnsweredByEachEnd) {
  const WireProfile& standard = *find_wire_profile("ieee1815");
  using PF = ieee1815::PrimaryFunction;
  struct Case {
    const char* name;
    LinkRole role;
    std::vector<LinkFunction> asked;   // link services the peer sends first
    bool confirmed;                    // the data comes as confirmed user data
    std::vector<std::string> answers;  // what the channel sends back, in order
    int resets;
  };
  const Case cases[] = {
      {"outstation",
       LinkRole::Outstation,
       {LinkFunction::ResetLinkStates, LinkFunction::TestLink, LinkFunction::RequestLinkStatus},
       true,
       {"ACK", "ACK", "LINK_STATUS", "ACK"},
       1},
      {"master",
       LinkRole::Master,
       {LinkFunction::ResetLinkStates, LinkFunction::RequestLinkStatus},
       false,
       {"LINK_STATUS"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool at_master = c.role == LinkRole::Master;
    const std::uint16_t local = at_master ? kMaster : kOutstation;
    const std::uint16_t remote = at_master ? kOutstation : kMaster;
    Link link(c.role, local, remote, standard);
    Octets wire;
    for (const auto function : c.asked)
      standard.encode_frame(*standard.link_frame(function, remote, local, !at_master), wire);
    const Octets fragment = counting(20);
    Dnp3Frame data = standard.data_frame(remote, local, !at_master);
    if (c.confirmed) data.function = static_cast<std::uint8_t>(PF::ConfirmedUserData);
    standard.frame_fragment(fragment, data, wire);
    link.send(wire);

    Seen seen;
    const auto got = link.run(link.channel->read_fragment(Link::soon(), seen));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Octets(got->begin(), got->end()), fragment);
    EXPECT_EQ(seen.resets, c.resets);
    std::vector<std::string> answered;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const auto frame = ieee1815::decode_frame(link.receive(ieee1815::kHeaderSize));
      ASSERT_TRUE(frame.has_value()) << frame.error().message;
      EXPECT_EQ(frame->dir, at_master);
      EXPECT_EQ(frame->source, local);
      EXPECT_EQ(frame->destination, remote);
      answered.emplace_back(ieee1815::function_name(*frame));
    }
    EXPECT_EQ(answered, c.answers);
  }
}

// Test link states and confirmed user data share one frame count: after a reset and a test link, the
// next confirmed frame carries a clear bit and is taken; a repeat of it (its ACK lost) is acknowledged
// again but not taken twice.
TEST(LinkChannel, StandardFrameCountRunsThroughTestLinksAndSkipsRepeats) {
  const WireProfile& standard = *find_wire_profile("ieee1815");
  using PF = ieee1815::PrimaryFunction;
  Link link(LinkRole::Outstation, kOutstation, kMaster, standard);
  const auto counted = [&](PF function, bool fcb) {
    Dnp3Frame frame = standard.data_frame(kMaster, kOutstation, true);
    frame.function = static_cast<std::uint8_t>(function);
    frame.fcv = true;
    frame.fcb = fcb;
    return frame;
  };
  Octets wire;
  standard.encode_frame(*standard.link_frame(LinkFunction::ResetLinkStates, kMaster, kOutstation, true),
                        wire);
  Dnp3Frame test = counted(PF::TestLinkStates, true);
  test.data.clear();
  standard.encode_frame(test, wire);
  const Octets first = counting(12);
  const Octets second = counting(30);
  Dnp3Frame taken = counted(PF::ConfirmedUserData, false);
  standard.frame_fragment(first, taken, wire);
  Dnp3Frame repeated = counted(PF::ConfirmedUserData, false);
  standard.frame_fragment(first, repeated, wire);
  Dnp3Frame next_one = counted(PF::ConfirmedUserData, true);
  standard.frame_fragment(second, next_one, wire);
  link.send(wire);

  Seen seen;
  const auto got = link.run(link.channel->read_fragment(Link::soon(), seen));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Octets(got->begin(), got->end()), first);
  const auto next = link.run(link.channel->read_fragment(Link::soon(), seen));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Octets(next->begin(), next->end()), second);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto frame = ieee1815::decode_frame(link.receive(ieee1815::kHeaderSize));
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(ieee1815::function_name(*frame), "ACK");
  }
}

// A standard channel writes the standard framing: Wireshark's decoder and ours agree on it in the
// codec's own tests; here, every frame of a fragment checks and carries the transport bits.
TEST(LinkChannel, StandardFragmentIsFramedInTheStandard) {
  const WireProfile& standard = *find_wire_profile("ieee1815");
  Link link(LinkRole::Master, kMaster, kOutstation, standard);
  const Octets fragment = counting(300);
  Octets framed;
  link.channel->frame_fragment(fragment, framed);
  std::size_t at = 0;
  Octets joined;
  std::vector<std::uint8_t> transport;
  while (at < framed.size()) {
    const auto size = ieee1815::checked_frame_size(std::span(framed).subspan(at));
    ASSERT_TRUE(size.has_value());
    const auto frame = ieee1815::decode_frame(std::span(framed).subspan(at, *size));
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_TRUE(frame->dir);
    EXPECT_EQ(ieee1815::function_name(*frame), "UNCONFIRMED_USER_DATA");
    transport.push_back(frame->data.front());
    joined.insert(joined.end(), frame->data.begin() + 1, frame->data.end());
    at += *size;
  }
  EXPECT_EQ(joined, fragment);
  // FIR 0x40 on the first, FIN 0x80 on the last, sequence counting up.
  EXPECT_EQ(transport, (std::vector<std::uint8_t>{0x40, 0x81}));
}

}  // namespace
}  // namespace dnp3
