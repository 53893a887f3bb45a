#include "dnp3/link_channel.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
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

// Room offered to each read of the socket: a response of many frames comes in with one system call
// rather than two per frame.
constexpr std::size_t kReadRoom = 16 * 1024;

}  // namespace

LinkChannel::LinkChannel(tcp::socket socket, const WireProfile& profile, LinkRole role, std::uint16_t local,
                         std::uint16_t peer, std::shared_ptr<FrameTracer> tracer)
    : socket_(std::move(socket)),
      profile_(&profile),
      role_(role),
      tap_(std::move(tracer), role == LinkRole::Master ? TraceEnd::Master : TraceEnd::Outstation, profile),
      deadline_(std::make_shared<Deadline>(socket_)),
      reader_(profile, Resync::WholeHeader),
      frames_per_turn_(role == LinkRole::Outstation ? kOutstationFramesPerTurn : 0) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  add_end(local, peer);
}

Dnp3Frame LinkChannel::frame_template(const End& end) const {
  return profile_->data_frame(end.local, end.peer, role_ == LinkRole::Master);
}

std::size_t LinkChannel::add_end(std::uint16_t local, std::uint16_t peer) {
  End& end = ends_.emplace_back();
  end.local = local;
  end.peer = peer;
  end.scratch = frame_template(end);
  return ends_.size() - 1;
}

void LinkChannel::close_end(std::size_t end) {
  ends_.at(end).open = false;
}

std::optional<std::size_t> LinkChannel::route(const Dnp3Frame& frame, bool broadcast) const {
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    const End& end = ends_[i];
    if (end.open && frame.source == end.peer && (broadcast || frame.destination == end.local)) return i;
  }
  return std::nullopt;
}

// ---- Transfers -----------------------------------------------------------------------------------

LinkChannel::~LinkChannel() {
  // A wake-up of the deadline's timer already on its way finds the state gone and does nothing.
  deadline_->timer.cancel();
}

LinkChannel::Deadline::Deadline(tcp::socket& watched) : socket(&watched), timer(watched.get_executor()) {}

void LinkChannel::Deadline::arm(Clock::time_point deadline) {
  waiting_until = deadline;
  hit = false;
  // A wake-up due at or before this deadline comes anyway and looks again then.
  if (armed && armed_for <= deadline) return;
  set(deadline);
}

void LinkChannel::Deadline::set(Clock::time_point expiry) {
  armed = true;
  armed_for = expiry;
  timer.expires_at(expiry);
  const std::uint64_t current = ++generation;
  timer.async_wait([weak = weak_from_this(), current](boost::system::error_code ec) {
    const auto state = weak.lock();
    // Replaced by a nearer deadline, or the channel is gone.
    if (ec == asio::error::operation_aborted || !state || state->generation != current) return;
    state->woken();
  });
}

void LinkChannel::Deadline::woken() {
  armed = false;
  if (waiting_until == kNoDeadline) return;
  if (Clock::now() < waiting_until) {
    // The transfer waiting now has a later deadline than the one this wake-up was set for.
    set(waiting_until);
    return;
  }
  hit = true;
  boost::system::error_code ignored;
  socket->cancel(ignored);
}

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
  // One timer per connection, set again only when a deadline comes nearer than the one it is set
  // for: a wait that ends in time costs no timer operation.
  deadline_->arm(deadline);
  const auto [ec, n] = co_await start(kUseAwaitable);
  deadline_->waiting_until = kNoDeadline;
  // Octets the transfer moved just before the deadline won are kept all the same.
  moved = n;
  if (std::exchange(deadline_->hit, false)) co_return Transfer{{}, true};
  co_return Transfer{ec};
}

awaitable<LinkChannel::Transfer> LinkChannel::read_more(Clock::time_point deadline, bool wait_first) {
  const auto room = reader_.prepare(kReadRoom);
  if (!wait_first) {
    // Straight from the socket while it holds octets: no suspension, no pass through the run time.
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
    reader_.commit(got);
    if (!ec) co_return Transfer{};
    if (ec != asio::error::would_block) co_return Transfer{ec};
  }
  std::size_t got = 0;
  const auto waited = co_await bounded_transfer(
      [&](auto token) { return socket_.async_read_some(asio::buffer(room.data(), room.size()), token); }, got,
      deadline);
  reader_.commit(got);
  co_return waited;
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
  bool wait_first = std::exchange(wait_first_, false) || take_turn;
  if (take_turn && reader_.wanted() == 0) {
    // A frame is in already; the others on the strand get their turn all the same.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
  // Octets already in the reader are the start of the next frame (read with the last one, or left by
  // a read that gave up at its deadline).
  for (;;) {
    auto next = reader_.next();
    switch (next.status) {
      case FrameReader::Status::Frame:
        if (tap_.on()) tap_.record(TraceDir::Rx, next.octets, socket_);
        observer.frame_received();
        co_return next.frame;
      case FrameReader::Status::BadStart:
        if (tap_.on()) tap_.record(TraceDir::Rx, next.octets, socket_);
        co_return std::unexpected(LinkError{LinkFailure::BadStart, {}, next.octets});
      case FrameReader::Status::BadFrame:
        if (tap_.on()) tap_.record(TraceDir::Rx, next.octets, socket_);
        co_return std::unexpected(
            LinkError{LinkFailure::BadFrame, {}, next.octets, std::move(next.error.message)});
      case FrameReader::Status::NeedMore:
        break;
    }
    // Whether the frame's first octets (start and length) were in before the stream ended.
    const bool in_frame = reader_.buffered() >= kFrameHeaderSize;
    const auto read = co_await read_more(deadline, std::exchange(wait_first, false));
    if (read.timed_out) co_return std::unexpected(LinkError{LinkFailure::TimedOut});
    if (read.error) {
      co_return std::unexpected(
          LinkError{in_frame ? LinkFailure::BodyReadFailed : LinkFailure::HeaderReadFailed, read.error});
    }
  }
}

awaitable<LinkResult<void>> LinkChannel::answer_link_service(const Dnp3Frame& frame, const End& end,
                                                             LinkObserver& observer) {
  const bool at_master = role_ == LinkRole::Master;
  const auto answer = profile_->link_answer(frame, at_master);
  if (!answer) co_return LinkResult<void>{};
  const auto reply = profile_->link_frame(*answer, end.local, end.peer, at_master);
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
    // An outstation takes what is sent to every outstation as well, and answers none of it.
    const bool broadcast = role_ == LinkRole::Outstation && profile_->is_broadcast(frame.destination);
    const auto routed = route(frame, broadcast);
    if (!routed) {
      observer.foreign_frame(frame);
      continue;
    }
    observer.routed(*routed);
    End& end = ends_[*routed];
    if (!broadcast) {
      if (auto answered = co_await answer_link_service(frame, end, observer); !answered)
        co_return std::unexpected(std::move(answered.error()));
    }
    const LinkFunction function = profile_->classify(frame);
    bool repeat = false;
    if (function == LinkFunction::ResetLinkStates) {
      // After a reset the peer's next counted frame carries a set frame count bit.
      end.expected_fcb = true;
    } else if (profile_->counts_frames(frame)) {
      // A test link counts as well as confirmed data: both move the bit the next frame must carry.
      repeat = end.expected_fcb && frame.fcb != *end.expected_fcb;
      if (!repeat) end.expected_fcb = !frame.fcb;
    }
    // Link services carry no segment, answered or not.
    if (function != LinkFunction::UserData) continue;
    // A repeat of a frame whose acknowledgement was lost has been acknowledged again, and its segment
    // was taken the first time.
    if (repeat) continue;
    const auto segment = profile_->view_segment(frame.data);
    if (!segment) {
      // A master waits for an answer, and an empty frame in its place is a fault of the peer; an
      // outstation waits for whatever comes next.
      if (role_ == LinkRole::Master) co_return std::unexpected(LinkError{LinkFailure::EmptyFrame});
      continue;
    }
    if (const auto fragment = end.reassembler.process(*segment)) {
      last_broadcast_ = broadcast;
      last_end_ = *routed;
      co_return *fragment;
    }
  }
}

void LinkChannel::restart_fragment() {
  // An idle reassembler is as good as a new one and keeps its room.
  for (End& end : ends_) {
    if (end.reassembler.in_progress()) end.reassembler = TransportReassembler{};
  }
}

// ---- Writing -------------------------------------------------------------------------------------

void LinkChannel::frame_fragment(std::span<const std::uint8_t> fragment, std::vector<std::uint8_t>& out) {
  End& end = ends_.front();
  profile_->frame_fragment(fragment, end.scratch, out, end.tx_transport_seq);
}

// Not a coroutine itself: the write's own is all a response costs.
awaitable<LinkResult<void>> LinkChannel::write_fragment(std::span<const std::uint8_t> fragment,
                                                        Clock::time_point deadline, std::size_t end) {
  tx_.clear();
  End& from = ends_[end];
  profile_->frame_fragment(fragment, from.scratch, tx_, from.tx_transport_seq);
  return write_frames(tx_, deadline);
}

awaitable<LinkResult<bool>> LinkChannel::send_link_service(LinkFunction function, std::size_t end) {
  const End& from = ends_[end];
  const auto frame = profile_->link_frame(function, from.local, from.peer, role_ == LinkRole::Master);
  if (!frame) co_return false;
  tx_.clear();
  profile_->encode_frame(*frame, tx_);
  if (auto sent = co_await write_frames(tx_, kNoDeadline); !sent) co_return std::unexpected(sent.error());
  co_return true;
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
