#include "dnp3/link_channel.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "dnp3/application.hpp"

namespace dnp3 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// Frames an outstation reads straight from the socket before its task lets others on its strand run.
constexpr std::size_t kOutstationFramesPerTurn = 64;

// Reads what the socket holds at once, until `filled` reaches `size`. False when the socket holds
// nothing more yet and the read must wait; true when done, with `error` set if the stream failed. Kept
// out of the coroutines so that octets already there cost no suspension point at all.
bool fill_at_once(tcp::socket& socket, std::uint8_t* buffer, std::size_t& filled, std::size_t size,
                  boost::system::error_code& error) {
  while (filled < size) {
    boost::system::error_code ec;
    filled += socket.read_some(asio::buffer(buffer + filled, size - filled), ec);
    if (!ec) continue;
    if (ec == asio::error::would_block) return false;
    error = ec;
    return true;
  }
  return true;
}

}  // namespace

LinkChannel::LinkChannel(tcp::socket socket, const WireProfile& profile, LinkRole role, std::uint16_t local,
                         std::uint16_t peer, std::shared_ptr<FrameTracer> tracer)
    : socket_(std::move(socket)),
      profile_(&profile),
      role_(role),
      local_(local),
      peer_(peer),
      tap_(std::move(tracer), role == LinkRole::Master ? TraceEnd::Master : TraceEnd::Outstation, &profile),
      timer_(socket_.get_executor()),
      frames_per_turn_(role == LinkRole::Outstation ? kOutstationFramesPerTurn : 0) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  scratch_ = frame_template();
}

Dnp3Frame LinkChannel::frame_template() const {
  return profile_->data_frame(local_, peer_, role_ == LinkRole::Master);
}

// ---- Transfers -----------------------------------------------------------------------------------

template <class Start>
awaitable<LinkChannel::Transfer> LinkChannel::bounded_transfer(Start start, std::size_t& moved,
                                                               Clock::time_point deadline) {
  // The run time's own read or write, not a readiness wait: it looks at the socket again under its
  // lock before it sleeps, so octets (or room) that come between our look and the wait are never
  // missed while another thread of the pool watches the sockets.
  if (deadline == kNoDeadline) {
    const auto [ec, n] = co_await start(kUseAwaitable);
    moved = n;
    co_return Transfer{ec};
  }
  if (Clock::now() >= deadline) co_return Transfer{{}, true};
  timer_.expires_at(deadline);
  const auto [order, ec, n, expired] =
      co_await asio::experimental::make_parallel_group(start(asio::deferred),
                                                       timer_.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Octets the transfer moved just before the deadline won are kept all the same.
  moved = n;
  if (order[0] == 1) co_return Transfer{{}, true};
  co_return Transfer{ec};
}

awaitable<LinkChannel::Transfer> LinkChannel::fill(std::size_t size, Clock::time_point deadline,
                                                   bool wait_first) {
  while (rx_filled_ < size) {
    const auto rest = asio::buffer(rx_.data() + rx_filled_, size - rx_filled_);
    if (!wait_first) {
      boost::system::error_code ec;
      rx_filled_ += socket_.read_some(rest, ec);
      if (!ec) continue;
      if (ec != asio::error::would_block) co_return Transfer{ec};
    }
    wait_first = false;
    std::size_t got = 0;
    const auto waited = co_await bounded_transfer(
        [&](auto token) { return socket_.async_read_some(rest, token); }, got, deadline);
    rx_filled_ += got;
    if (waited.error || waited.timed_out) co_return waited;
  }
  co_return Transfer{};
}

awaitable<LinkChannel::Transfer> LinkChannel::write_all(std::span<const std::uint8_t> octets,
                                                        Clock::time_point deadline) {
  std::size_t written = 0;
  while (written < octets.size()) {
    const auto rest = asio::buffer(octets.data() + written, octets.size() - written);
    boost::system::error_code ec;
    written += socket_.write_some(rest, ec);
    if (!ec) continue;
    if (ec != asio::error::would_block) co_return Transfer{ec};
    std::size_t moved = 0;
    const auto waited = co_await bounded_transfer(
        [&](auto token) { return socket_.async_write_some(rest, token); }, moved, deadline);
    written += moved;
    if (waited.error || waited.timed_out) co_return waited;
  }
  co_return Transfer{};
}

// ---- Reading -------------------------------------------------------------------------------------

awaitable<LinkResult<const Dnp3Frame*>> LinkChannel::read_frame(Clock::time_point deadline,
                                                                LinkObserver& observer) {
  // Right after a write the peer has rarely answered yet: waiting at once spares a read that would
  // find nothing. Every so many frames an outstation's read goes through the run time as well.
  const bool take_turn = frames_per_turn_ != 0 && ++frames_since_turn_ % frames_per_turn_ == 0;
  const bool wait_first = std::exchange(wait_first_, false) || take_turn;
  // Octets already in rx_ belong to a frame whose read gave up half-way: they are taken as its start.
  Transfer header;
  if (wait_first || !fill_at_once(socket_, rx_.data(), rx_filled_, kFrameHeaderSize, header.error)) {
    header = co_await fill(kFrameHeaderSize, deadline, true);
  }
  if (header.timed_out) {
    co_return std::unexpected(LinkError{LinkFailure::TimedOut});
  } else if (header.error) {
    co_return std::unexpected(LinkError{LinkFailure::HeaderReadFailed, header.error});
  }
  if (rx_[0] != kStartOctet1 || rx_[1] != kStartOctet2) {
    const std::span<const std::uint8_t> head(rx_.data(), kFrameHeaderSize);
    if (tap_.on()) tap_.record(TraceDir::Rx, head, socket_);
    rx_filled_ = 0;
    co_return std::unexpected(LinkError{LinkFailure::BadStart, {}, head});
  }
  // Exactly the rest of this frame, never into the next one.
  const std::size_t size = profile_->frame_size(rx_[2]);
  Transfer body;
  if (!fill_at_once(socket_, rx_.data(), rx_filled_, size, body.error))
    body = co_await fill(size, deadline, true);
  if (body.timed_out) {
    co_return std::unexpected(LinkError{LinkFailure::TimedOut});
  } else if (body.error) {
    co_return std::unexpected(LinkError{LinkFailure::BodyReadFailed, body.error});
  }
  rx_filled_ = 0;
  const std::span<const std::uint8_t> octets(rx_.data(), size);
  if (tap_.on()) tap_.record(TraceDir::Rx, octets, socket_);
  if (auto decoded = profile_->decode_frame(octets, frame_); !decoded) {
    co_return std::unexpected(
        LinkError{LinkFailure::BadFrame, {}, octets, std::move(decoded.error().message)});
  }
  observer.frame_received();
  co_return &frame_;
}

awaitable<LinkResult<void>> LinkChannel::answer_link_service(const Dnp3Frame& frame, LinkObserver& observer) {
  const bool at_master = role_ == LinkRole::Master;
  const auto answer = profile_->link_answer(frame, at_master);
  if (!answer) co_return LinkResult<void>{};
  const auto reply = profile_->link_frame(*answer, local_, peer_, at_master);
  if (!reply) co_return LinkResult<void>{};
  tx_.clear();
  profile_->encode_frame(*reply, tx_);
  if (auto sent = co_await write_frames(tx_, kNoDeadline); !sent) co_return std::unexpected(sent.error());
  if (profile_->classify(frame) == LinkFunction::ResetLinkStates) observer.link_reset_answered();
  co_return LinkResult<void>{};
}

awaitable<LinkResult<std::span<const std::uint8_t>>> LinkChannel::read_fragment(Clock::time_point deadline,
                                                                                LinkObserver& observer) {
  for (;;) {
    if (observer.stopping()) co_return std::unexpected(LinkError{LinkFailure::Stopped});
    auto received = co_await read_frame(deadline, observer);
    if (!received) co_return std::unexpected(std::move(received.error()));
    const Dnp3Frame& frame = **received;
    // An outstation hears only masters; a frame another outstation sent is not for it.
    if (role_ == LinkRole::Outstation && !frame.dir) continue;
    if (frame.source != peer_ || frame.destination != local_) {
      observer.foreign_frame(frame);
      continue;
    }
    if (auto answered = co_await answer_link_service(frame, observer); !answered)
      co_return std::unexpected(std::move(answered.error()));
    // Link services carry no segment, answered or not.
    if (profile_->classify(frame) != LinkFunction::UserData) continue;
    const auto segment = profile_->view_segment(frame.data);
    if (!segment) {
      // A master waits for an answer, and an empty frame in its place is a fault of the peer; an
      // outstation waits for whatever comes next.
      if (role_ == LinkRole::Master) co_return std::unexpected(LinkError{LinkFailure::EmptyFrame});
      continue;
    }
    if (const auto fragment = reassembler_.process(*segment)) co_return *fragment;
  }
}

void LinkChannel::restart_fragment() {
  // An idle reassembler is as good as a new one and keeps its room.
  if (reassembler_.in_progress()) reassembler_ = TransportReassembler{};
}

// ---- Writing -------------------------------------------------------------------------------------

void LinkChannel::frame_fragment(std::span<const std::uint8_t> fragment, std::vector<std::uint8_t>& out) {
  profile_->frame_fragment(fragment, scratch_, out);
}

// Not a coroutine itself: the write's own is all a response costs.
awaitable<LinkResult<void>> LinkChannel::write_fragment(std::span<const std::uint8_t> fragment,
                                                        Clock::time_point deadline) {
  tx_.clear();
  frame_fragment(fragment, tx_);
  return write_frames(tx_, deadline);
}

awaitable<LinkResult<void>> LinkChannel::write_frames(std::span<const std::uint8_t> octets,
                                                      Clock::time_point deadline) {
  if (tap_.on()) tap_.record(TraceDir::Tx, octets, socket_);
  // The peer's answer cannot be there before its request has gone.
  wait_first_ = true;
  // In one system call whenever the socket has room for every octet; only the rest is waited for.
  boost::system::error_code ec;
  const std::size_t written = socket_.write_some(asio::buffer(octets), ec);
  if (!ec && written == octets.size()) co_return LinkResult<void>{};
  if (ec && ec != asio::error::would_block)
    co_return std::unexpected(LinkError{LinkFailure::WriteFailed, ec});
  const auto sent = co_await write_all(octets.subspan(written), deadline);
  if (sent.timed_out) co_return std::unexpected(LinkError{LinkFailure::TimedOut});
  if (sent.error) co_return std::unexpected(LinkError{LinkFailure::WriteFailed, sent.error});
  co_return LinkResult<void>{};
}

}  // namespace dnp3
