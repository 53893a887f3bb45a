#pragma once
// One connection's link: the socket, the frames read off it and written to it, the fragments they
// carry, the trace of both directions and the deadline of every wait. The master and the outstation
// each speak through one; the codecs it uses (datalink, transport) never see the socket.
//
// A channel speaks for one pair of link addresses, its first end. An outstation's channel may speak
// for more (several outstations behind one port, as a gateway's): each end keeps its own frame count,
// transport sequence and fragment in progress, and a frame of the peer goes to the end its addresses
// name.
//
// Everything of a channel runs on its connection's strand.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnp3/datalink.hpp"
#include "dnp3/trace.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/wire_profile.hpp"

namespace dnp3 {

// Which end of the link the channel is: it decides the direction bit of what is sent, which frames
// are taken as the peer's, and which link services are answered.
enum class LinkRole : std::uint8_t { Master, Outstation };

// Why a read or a write of the channel failed.
enum class LinkFailure : std::uint8_t {
  TimedOut,          // the deadline passed; the connection is still open
  HeaderReadFailed,  // the stream ended or failed before a frame's first octets were in
  BodyReadFailed,    // the stream ended or failed in the middle of a frame
  WriteFailed,       // the stream failed while octets were written
  BadStart,          // octets that start no frame
  BadFrame,          // a frame that failed its check or did not decode
  EmptyFrame,        // a frame of the peer that carries no transport header
  Stopped,           // the owner asked to stop before the next frame
};

struct LinkError {
  LinkFailure failure = LinkFailure::TimedOut;
  boost::system::error_code error{};       // the stream's error, where one ended the transfer
  std::span<const std::uint8_t> octets{};  // BadStart, BadFrame: what was read, valid until the next read
  std::string message{};                   // BadFrame: the decoder's text
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

// What the channel tells its owner about the frames it passes on the way to a fragment.
class LinkObserver {
 public:
  virtual void frame_received() {}
  // A frame of the peer's direction whose addresses are not this link's; it is skipped.
  virtual void foreign_frame(const Dnp3Frame& /*frame*/) {}
  // The peer asked for a link reset and the link status went out.
  virtual void link_reset_answered() {}
  // A frame of the peer for end `end` (0 on a channel of one end) is taken, before the link service
  // it asks for is answered.
  virtual void routed(std::size_t /*end*/) {}
  // Asked before each frame is read: true ends the read with Stopped (the owner stops, or has
  // something to send first).
  virtual bool stopping() const { return false; }

 protected:
  ~LinkObserver() = default;
};

class LinkChannel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  // The socket must be connected; it is switched to non-blocking transfers, so octets go straight to
  // and from it while it can take or give them. `local` and `peer` are the link addresses. The
  // profile must outlive the channel (find_wire_profile's instances do).
  LinkChannel(boost::asio::ip::tcp::socket socket, const WireProfile& profile, LinkRole role,
              std::uint16_t local, std::uint16_t peer, std::shared_ptr<FrameTracer> tracer = nullptr);
  LinkChannel(const LinkChannel&) = delete;
  LinkChannel& operator=(const LinkChannel&) = delete;
  ~LinkChannel();

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  LinkRole role() const { return role_; }
  const WireProfile& profile() const { return *profile_; }

  // Another pair of link addresses the channel speaks for; returns its end. For an outstation's
  // channel only, before its first read: `local` must differ from every other end's.
  std::size_t add_end(std::uint16_t local, std::uint16_t peer);
  // The peer's frames to `end` are foreign from now on (its outstation has stopped).
  void close_end(std::size_t end);

  // One frame off the stream, whatever its addresses; valid until the next read. Octets of a frame
  // whose read gave up at the deadline stay for the next read to go on from, so the stream never
  // falls out of step.
  boost::asio::awaitable<LinkResult<const Dnp3Frame*>> read_frame(Clock::time_point deadline,
                                                                  LinkObserver& observer);
  // One complete fragment from the frames the peer sent to this end, answering the link services
  // the peer asks for on the way. The fragment views a buffer of the channel, valid until the next
  // read.
  boost::asio::awaitable<LinkResult<std::span<const std::uint8_t>>> read_fragment(Clock::time_point deadline,
                                                                                  LinkObserver& observer);
  // Whether the last fragment read was sent to every outstation rather than to this one.
  bool last_fragment_broadcast() const { return last_broadcast_; }
  // The end the last fragment read came to; for a broadcast, the first end whose peer sent it.
  std::size_t last_fragment_end() const { return last_end_; }
  // The next fragment starts from its first segment: a fragment in progress is dropped.
  void restart_fragment();

  // Appends the frames that carry `fragment` to `out`, for a caller that keeps them to send again.
  void frame_fragment(std::span<const std::uint8_t> fragment, std::vector<std::uint8_t>& out);
  // Every frame of the fragment from `end`, in one write.
  boost::asio::awaitable<LinkResult<void>> write_fragment(std::span<const std::uint8_t> fragment,
                                                          Clock::time_point deadline, std::size_t end = 0);
  // The link-service frame `function` from `end` to its peer; false when the profile has no such
  // frame.
  boost::asio::awaitable<LinkResult<bool>> send_link_service(LinkFunction function, std::size_t end = 0);
  // Octets already framed (by frame_fragment or a link-service builder), in one write.
  boost::asio::awaitable<LinkResult<void>> write_frames(std::span<const std::uint8_t> octets,
                                                        Clock::time_point deadline);

 private:
  // How a transfer ended: complete, at the deadline, or with the stream's error.
  struct Transfer {
    boost::system::error_code error;
    bool timed_out = false;
  };

  // Reads what the socket has into the frame reader, at least one octet unless the read fails.
  // `wait_first` skips the first look at the socket, where octets are unlikely to be there yet.
  boost::asio::awaitable<Transfer> read_more(Clock::time_point deadline, bool wait_first);
  boost::asio::awaitable<Transfer> write_all(std::span<const std::uint8_t> octets,
                                             Clock::time_point deadline);
  // One transfer through the run time, for when the socket cannot take or give octets at once;
  // bounded by the deadline. `moved` counts the octets it moved, also when the deadline won.
  template <class Start>
  boost::asio::awaitable<Transfer> bounded_transfer(Start start, std::size_t& moved,
                                                    Clock::time_point deadline);
  // One pair of link addresses and what the link keeps for it.
  struct End {
    std::uint16_t local = 0;
    std::uint16_t peer = 0;
    bool open = true;
    Dnp3Frame scratch;  // the frame being encoded, its data kept between fragments
    std::uint8_t tx_transport_seq = 0;
    // The frame count bit the peer's next counted frame must carry to be new; unknown before a
    // reset.
    std::optional<bool> expected_fcb;
    TransportReassembler reassembler;
  };

  // Answers the link service the peer's frame to `end` asks for, if any.
  boost::asio::awaitable<LinkResult<void>> answer_link_service(const Dnp3Frame& frame, const End& end,
                                                               LinkObserver& observer);
  // The end a frame of the peer is for; none when its addresses are not this link's.
  std::optional<std::size_t> route(const Dnp3Frame& frame, bool broadcast) const;
  // The fields every frame `end` sends carries.
  Dnp3Frame frame_template(const End& end) const;

  // The deadline of the transfer waiting now, watched by one timer for the connection's life. The
  // timer is set only when a deadline comes nearer than the one it is set for, so a read that ends
  // in time costs no timer operation; when the timer goes off early it is set again for the
  // deadline waited for then. Shared with the timer's wake-up, which may come after the channel.
  struct Deadline : std::enable_shared_from_this<Deadline> {
    explicit Deadline(boost::asio::ip::tcp::socket& watched);
    // Before each wait: the transfer about to start must end by `deadline`.
    void arm(Clock::time_point deadline);
    void set(Clock::time_point expiry);
    void woken();

    boost::asio::ip::tcp::socket* socket;
    boost::asio::steady_timer timer;
    Clock::time_point waiting_until = kNoDeadline;  // kNoDeadline while no transfer waits
    Clock::time_point armed_for = kNoDeadline;
    bool armed = false;
    bool hit = false;              // the waiting transfer was cancelled at its deadline
    std::uint64_t generation = 0;  // of the timer's wait; an earlier wait's wake-up is stale
  };

  boost::asio::ip::tcp::socket socket_;
  const WireProfile* profile_;
  LinkRole role_;
  std::vector<End> ends_;
  TraceTap tap_;
  std::shared_ptr<Deadline> deadline_;
  // Every octet read goes through here: it holds what was read beyond the frame handed out, and
  // the start of a frame whose read gave up at its deadline.
  FrameReader reader_;
  // Set by a write: the peer's answer cannot be there yet, so the next read waits at once instead
  // of first trying the socket.
  bool wait_first_ = false;
  // Frames read since the last read that went through the run time (see frames_per_turn_).
  std::size_t frames_since_turn_ = 0;
  // A peer that sends without pause would otherwise never let this connection's task suspend, and
  // others on the same strand (a stop watcher) would wait for it: every so many frames the read goes
  // through the run time. Zero: never.
  std::size_t frames_per_turn_ = 0;
  bool last_broadcast_ = false;
  std::size_t last_end_ = 0;
  std::vector<std::uint8_t> tx_;
};

}  // namespace dnp3
