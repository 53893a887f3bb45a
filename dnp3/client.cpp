#include "dnp3/client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "dnp3/address.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// The data of a link reset: the form the outstation recognises, with all of dir, fcb and fcv set.
constexpr std::array<std::uint8_t, 2> kLinkResetData{0xC0, 0x01};
constexpr std::uint8_t kMasterLinkFunction = 0;

// Every frame the master sends carries these fields; the outstation tells a link reset from data
// by the data alone.
Dnp3Frame master_frame(std::uint16_t master_address, std::uint16_t outstation_address,
                       std::vector<std::uint8_t> data) {
  return Dnp3Frame{
      .data = std::move(data),
      .destination = outstation_address,
      .source = master_address,
      .dir = true,
      .fcb = true,
      .fcv = true,
      .function = kMasterLinkFunction,
  };
}

// Every text the master's operations can time out with.
namespace timeout_text {
constexpr std::string_view kConnect = "DNP3 connection timeout (5s)";
constexpr std::string_view kLinkReset = "DNP3 link reset timeout (5s)";
constexpr std::string_view kRead = "DNP3 read timeout (5s)";
constexpr std::string_view kEventScan = "DNP3 event scan timeout (5s)";
constexpr std::string_view kTimeSync = "DNP3 time sync timeout (5s)";
constexpr std::string_view kFreeze = "DNP3 freeze timeout (5s)";
constexpr std::string_view kRestart = "DNP3 restart timeout (5s)";
constexpr std::string_view kDirectOperate = "DNP3 direct operate timeout (5s)";
constexpr std::string_view kAnalogDirectOperate = "DNP3 analog direct operate timeout (5s)";
}  // namespace timeout_text

constexpr std::string_view kInvalidAddressReason = "invalid IP address syntax";

std::string describe(const boost::system::error_code& ec) {
  // Every read of the master is exact-length, so the end of the stream always comes too early.
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

std::unexpected<ProtocolError> read_failed(std::string detail) {
  return std::unexpected(ProtocolError::read_failed(std::move(detail)));
}

// Runs one exchange step with every wait ending `bound` from now; the Timeout that results names
// the operation with `text`.
template <class T>
awaitable<Result<T>> bounded(Dnp3Inner& inner, awaitable<Result<T>> step, std::chrono::milliseconds bound,
                             std::string_view text) {
  struct Lift {
    Dnp3Inner& inner;
    ~Lift() { inner.deadline = Dnp3Inner::Clock::time_point::max(); }
  } lift{inner};
  inner.deadline = Dnp3Inner::Clock::now() + bound;
  auto result = co_await std::move(step);
  if (!result && result.error().kind == protocol::ErrorKind::Timeout) {
    co_return std::unexpected(ProtocolError::timeout(std::string(text)));
  }
  co_return result;
}

void note_stale(MasterWatch& watch, const ParsedResponse& response) {
  if (response.function == FunctionCode::UnsolicitedResponse) {
    watch.unsolicited_response();
  } else {
    watch.late_response(response.seq);
  }
}

// A late answer to an earlier request, or an unsolicited one, is never the answer awaited.
bool is_stale(const ParsedResponse& response, std::uint8_t seq) {
  if (response.function == FunctionCode::UnsolicitedResponse) {
    spdlog::warn("Ignoring unsolicited response (seq {}) while awaiting the response to request {}",
                 response.seq, seq);
    return true;
  }
  if (response.function == FunctionCode::Response && response.seq != (seq & kAppSeqMask)) {
    spdlog::warn("Ignoring response to request {} while awaiting the response to request {}", response.seq,
                 seq);
    return true;
  }
  return false;
}

std::optional<double> find_value(const PointMap& points, const Dnp3Point& tag) {
  const auto* found = points.find(PointKey{tag.group, tag.variation, tag.index});
  if (found == nullptr) return std::nullopt;
  return found->value;
}

std::uint32_t pack(const PointKey& key) {
  return std::uint32_t{key.group} << 24 | std::uint32_t{key.variation} << 16 | key.index;
}

std::uint32_t pack(const Dnp3PointValue& point) {
  return pack(PointKey{point.group, point.variation, point.index});
}

constexpr std::size_t kMinPointSlots = 16;
// Object counts are the outstation's word; room for more than this is only made as points arrive.
constexpr std::size_t kMaxPointsAtOnce = 1 << 16;
// Fibonacci hashing spreads the consecutive indices of one object over the whole table.
constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;

// One value per tag, NaN where the response held none.
std::vector<Dnp3Value> match_all(const std::vector<Dnp3Point>& tags, const PointMap& points) {
  std::vector<Dnp3Value> values;
  values.reserve(tags.size());
  for (const auto& tag : tags) {
    values.push_back({tag, find_value(points, tag).value_or(std::numeric_limits<double>::quiet_NaN())});
  }
  return values;
}

// Values only for the tags the response holds.
std::vector<Dnp3Value> match_found(const std::vector<Dnp3Point>& tags, const PointMap& points) {
  std::vector<Dnp3Value> values;
  for (const auto& tag : tags) {
    if (const auto value = find_value(points, tag)) values.push_back({tag, *value});
  }
  return values;
}

awaitable<Result<void>> send_request(Dnp3Inner& inner, const std::vector<std::uint8_t>& request,
                                     std::string_view timeout) {
  co_return co_await bounded(inner, inner.send_asdu(request), inner.timeouts.response, timeout);
}

// The points of the answer to a read; `timeout` names the operation.
awaitable<Result<const PointMap*>> poll(Dnp3Inner& inner, std::uint8_t seq,
                                        const std::vector<std::uint8_t>& request, std::string_view timeout) {
  if (auto sent = co_await send_request(inner, request, timeout); !sent)
    co_return std::unexpected(sent.error());
  co_return co_await bounded(inner, inner.read_response_objects(seq), inner.timeouts.response, timeout);
}

// The integrity poll's exchange, the one the interface repeats every interval.
awaitable<Result<const PointMap*>> integrity_poll(Dnp3Inner& inner, std::uint8_t seq) {
  if (auto sent = co_await bounded(inner, inner.send_integrity_poll(seq), inner.timeouts.response,
                                   timeout_text::kRead);
      !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return co_await bounded(inner, inner.read_response_objects(seq), inner.timeouts.response,
                             timeout_text::kRead);
}

// An exchange whose answer must be a Response and is otherwise not looked at.
awaitable<Result<void>> confirm(Dnp3Inner& inner, std::uint8_t seq, const std::vector<std::uint8_t>& request,
                                std::string_view timeout, std::string_view what) {
  if (auto sent = co_await send_request(inner, request, timeout); !sent)
    co_return std::unexpected(sent.error());
  auto response = co_await bounded(inner, inner.receive_response(seq), inner.timeouts.response, timeout);
  if (!response) co_return std::unexpected(response.error());
  if (response->function != FunctionCode::Response) {
    co_return read_failed("Expected RESPONSE for " + std::string(what) + ", got " +
                          std::string(function_name(response->function)));
  }
  co_return Result<void>{};
}

// Any complete fragment answers a direct operate, except one that is plainly the answer to
// another request. Read failures are reported inside `failed`.
awaitable<Result<void>> receive_operate_answer(Dnp3Inner& inner, std::uint8_t seq, std::string_view failed) {
  for (;;) {
    auto fragment = co_await inner.receive_asdu();
    if (!fragment) {
      if (fragment.error().kind == protocol::ErrorKind::Timeout) co_return std::unexpected(fragment.error());
      co_return std::unexpected(
          ProtocolError::write_failed(std::string(failed) + fragment.error().to_string()));
    }
    if (const auto parsed = parse_response_asdu(*fragment); parsed && is_stale(*parsed, seq)) {
      note_stale(inner.watch, *parsed);
      continue;
    }
    co_return Result<void>{};
  }
}

awaitable<Result<void>> operate(Dnp3Inner& inner, std::uint8_t seq, const std::vector<std::uint8_t>& request,
                                std::string_view timeout, std::string_view failed) {
  if (auto sent = co_await send_request(inner, request, timeout); !sent)
    co_return std::unexpected(sent.error());
  co_return co_await bounded(inner, receive_operate_answer(inner, seq, failed), inner.timeouts.response,
                             timeout);
}

// A connect that failed before the connection existed, handed to the diagnosis.
ProtocolError connect_failed(const MasterMonitor& monitor, const tcp::endpoint& endpoint,
                             const Dnp3Config& config, ProtocolError error) {
  return MasterWatch(monitor.diagnosis, endpoint_text(endpoint), config.master_address,
                     config.outstation_address)
      .failed(std::move(error), MasterStage::Connect);
}

// TCP connect, link reset and its reply; runs on the new connection's strand.
awaitable<Result<std::unique_ptr<Dnp3Client>>> open_connection(tcp::endpoint endpoint, Dnp3Config config,
                                                               Dnp3Timeouts timeouts, MasterMonitor monitor) {
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer timer(socket.get_executor(), timeouts.connect);
  const auto connected =
      co_await (socket.async_connect(endpoint, kUseAwaitable) || timer.async_wait(kUseAwaitable));
  if (connected.index() == 1) {
    co_return std::unexpected(connect_failed(monitor, endpoint, config,
                                             ProtocolError::timeout(std::string(timeout_text::kConnect))));
  }
  if (const auto [ec] = std::get<0>(connected); ec) {
    co_return std::unexpected(
        connect_failed(monitor, endpoint, config,
                       ProtocolError::connection_failed("DNP3 connection failed: " + describe(ec))));
  }
  Dnp3Inner inner(std::move(socket), config.master_address, config.outstation_address, timeouts, monitor);
  if (auto sent =
          co_await bounded(inner, inner.send_link_reset(), timeouts.response, timeout_text::kLinkReset);
      !sent) {
    co_return std::unexpected(inner.watch.failed(sent.error(), MasterStage::LinkReset));
  }
  // Any well-formed frame answers the reset, whoever it claims to come from.
  if (auto reply =
          co_await bounded(inner, inner.receive_frame(), timeouts.response, timeout_text::kLinkReset);
      !reply) {
    co_return std::unexpected(inner.watch.failed(reply.error(), MasterStage::LinkReset));
  }
  if (monitor.diagnosis) monitor.diagnosis->clear();
  co_return std::make_unique<Dnp3Client>(std::move(inner));
}

}  // namespace

Dnp3Frame build_link_reset_frame(std::uint16_t master_address, std::uint16_t outstation_address) {
  return master_frame(master_address, outstation_address, {kLinkResetData.begin(), kLinkResetData.end()});
}

// ---- PointMap ---------------------------------------------------------------------------------

void PointMap::reserve(std::size_t points) {
  std::size_t capacity = kMinPointSlots;
  while (capacity < 2 * points) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::uint32_t old_stamp = std::exchange(stamp_, 1);
  size_ = 0;
  for (const auto& slot : old) {
    if (slot.stamp == old_stamp) insert_or_assign(slot.point);
  }
}

void PointMap::clear() {
  size_ = 0;
  if (++stamp_ != 0) return;
  // After four thousand million clears the stamps start again, from slots that hold nothing.
  for (auto& slot : slots_) slot.stamp = 0;
  stamp_ = 1;
}

std::size_t PointMap::home(std::uint32_t packed) const {
  const int bits = std::countr_zero(slots_.size());
  return static_cast<std::size_t>((packed * kHashMultiplier) >> (64 - bits));
}

void PointMap::insert_or_assign(const Dnp3PointValue& point) {
  if (2 * (size_ + 1) > slots_.size()) reserve(size_ + 1);
  const std::uint32_t packed = pack(point);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(packed);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!used(slot)) {
      slot = {point, stamp_};
      ++size_;
      return;
    }
    if (pack(slot.point) == packed) {
      slot.point = point;
      return;
    }
  }
}

const Dnp3PointValue* PointMap::find(const PointKey& key) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t packed = pack(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(packed);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!used(slot)) return nullptr;
    if (pack(slot.point) == packed) return &slot.point;
  }
}

// ---- Dnp3Inner ---------------------------------------------------------------------------------

Dnp3Inner::Dnp3Inner(tcp::socket stream, std::uint16_t master_address, std::uint16_t outstation_address,
                     Dnp3Timeouts timeouts, const MasterMonitor& monitor)
    : stream(std::move(stream)),
      master_address(master_address),
      outstation_address(outstation_address),
      timeouts(timeouts),
      tap(monitor.tracer, TraceEnd::Master),
      timer_(this->stream.get_executor()) {
  boost::system::error_code ignored;
  if (monitor.diagnosis) {
    watch = MasterWatch(monitor.diagnosis, endpoint_text(this->stream.remote_endpoint(ignored)),
                        master_address, outstation_address);
  }
  // Requests and answers are a few octets each; without this every poll would wait on the
  // coalescing of small writes.
  this->stream.set_option(tcp::no_delay(true), ignored);
  this->stream.non_blocking(true, ignored);
}

std::uint8_t Dnp3Inner::take_seq() {
  const std::uint8_t seq = app_seq;
  app_seq = (app_seq + 1) & kAppSeqMask;
  return seq;
}

template <class Start>
awaitable<Dnp3Inner::Transfer> Dnp3Inner::bounded_transfer(Start start, std::size_t& moved) {
  // The run time's own read or write, not a readiness wait: it looks at the socket again under its
  // lock before it sleeps, so octets (or room) that come between our look and the wait are never
  // missed while another thread of the pool watches the sockets.
  if (deadline == Clock::time_point::max()) {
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

awaitable<Dnp3Inner::Transfer> Dnp3Inner::fill_frame(std::size_t size) {
  // Right after a request the answer cannot have come yet: waiting at once spares a read that
  // would find nothing.
  bool wait_first = std::exchange(answer_pending_, false);
  while (rx_filled_ < size) {
    const auto rest = asio::buffer(rx_.data() + rx_filled_, size - rx_filled_);
    if (!wait_first) {
      boost::system::error_code ec;
      rx_filled_ += stream.read_some(rest, ec);
      if (!ec) continue;
      if (ec != asio::error::would_block) co_return Transfer{ec};
    }
    wait_first = false;
    std::size_t got = 0;
    const auto waited =
        co_await bounded_transfer([&](auto token) { return stream.async_read_some(rest, token); }, got);
    rx_filled_ += got;
    if (waited.error || waited.timed_out) co_return waited;
  }
  co_return Transfer{};
}

awaitable<Dnp3Inner::Transfer> Dnp3Inner::write_all(std::span<const std::uint8_t> octets) {
  std::size_t written = 0;
  while (written < octets.size()) {
    const auto rest = asio::buffer(octets.data() + written, octets.size() - written);
    boost::system::error_code ec;
    written += stream.write_some(rest, ec);
    if (!ec) continue;
    if (ec != asio::error::would_block) co_return Transfer{ec};
    std::size_t moved = 0;
    const auto waited =
        co_await bounded_transfer([&](auto token) { return stream.async_write_some(rest, token); }, moved);
    written += moved;
    if (waited.error || waited.timed_out) co_return waited;
  }
  co_return Transfer{};
}

awaitable<Result<void>> Dnp3Inner::send_link_reset() {
  tx_.clear();
  encode_into(build_link_reset_frame(master_address, outstation_address), tx_);
  if (tap.on()) tap.record(TraceDir::Tx, tx_, stream);
  const auto sent = co_await write_all(tx_);
  if (sent.timed_out) co_return std::unexpected(ProtocolError::timeout({}));
  if (sent.error) {
    co_return std::unexpected(
        ProtocolError::connection_failed("Send link reset failed: " + describe(sent.error)));
  }
  answer_pending_ = true;
  co_return Result<void>{};
}

awaitable<Result<void>> Dnp3Inner::send_asdu(std::span<const std::uint8_t> fragment) {
  tx_.clear();
  frame_asdu(fragment, tx_);
  co_return co_await send_wire(tx_);
}

awaitable<Result<void>> Dnp3Inner::send_integrity_poll(std::uint8_t seq) {
  auto& wire = integrity_polls_[seq & kAppSeqMask];
  if (wire.empty()) frame_asdu(build_integrity_poll_request(seq), wire);
  co_return co_await send_wire(wire);
}

awaitable<Result<void>> Dnp3Inner::send_wire(std::span<const std::uint8_t> octets) {
  // The request's function and sequence follow the first frame's transport header.
  constexpr std::size_t kFirstFragmentOctet = kFrameHeaderSize + kLinkHeaderBodySize + 1;
  if (octets.size() > kFirstFragmentOctet + 1) watch.request_sent(octets.subspan(kFirstFragmentOctet, 2));
  if (tap.on()) tap.record(TraceDir::Tx, octets, stream);
  const auto sent = co_await write_all(octets);
  if (sent.timed_out) co_return std::unexpected(ProtocolError::timeout({}));
  if (sent.error) co_return read_failed("Send ASDU failed: " + describe(sent.error));
  answer_pending_ = true;
  co_return Result<void>{};
}

void Dnp3Inner::frame_asdu(std::span<const std::uint8_t> fragment, std::vector<std::uint8_t>& out) const {
  const auto segments = segment_asdu(fragment);
  // Room for every frame at once, so a long request costs one allocation at most.
  std::size_t wire_size = 0;
  for (const auto& segment : segments) {
    const auto length = static_cast<std::uint8_t>(kLinkHeaderBodySize + 1 + segment.data.size());
    wire_size += kFrameHeaderSize + frame_remainder_length(length);
  }
  out.reserve(out.size() + wire_size);
  Dnp3Frame frame = master_frame(master_address, outstation_address, {});
  for (const auto& segment : segments) {
    frame.data.clear();
    frame.data.push_back(transport_header_octet(segment));
    frame.data.insert(frame.data.end(), segment.data.begin(), segment.data.end());
    encode_into(frame, out);
  }
}

awaitable<Result<Dnp3Frame>> Dnp3Inner::receive_frame() {
  auto frame = co_await receive_frame_in_place();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return **frame;
}

awaitable<Result<const Dnp3Frame*>> Dnp3Inner::receive_frame_in_place() {
  // Octets already in rx_ belong to a frame whose read gave up half-way: they are taken as its start.
  if (const auto header = co_await fill_frame(kFrameHeaderSize); header.timed_out) {
    co_return std::unexpected(ProtocolError::timeout({}));
  } else if (header.error) {
    co_return read_failed("Read frame header failed: " + describe(header.error));
  }
  if (rx_[0] != kStartOctet1 || rx_[1] != kStartOctet2) {
    const std::span<const std::uint8_t> head(rx_.data(), kFrameHeaderSize);
    watch.bad_start(head);
    if (tap.on()) tap.record(TraceDir::Rx, head, stream);
    rx_filled_ = 0;
    co_return read_failed("Invalid DNP3 start bytes");
  }
  const std::size_t size = kFrameHeaderSize + frame_remainder_length(rx_[2]);
  if (const auto body = co_await fill_frame(size); body.timed_out) {
    co_return std::unexpected(ProtocolError::timeout({}));
  } else if (body.error) {
    co_return read_failed("Read frame body failed: " + describe(body.error));
  }
  rx_filled_ = 0;
  const std::span<const std::uint8_t> octets(rx_.data(), size);
  if (tap.on()) tap.record(TraceDir::Rx, octets, stream);
  if (auto decoded = decode_into(octets, frame_); !decoded) {
    watch.bad_frame(octets, decoded.error().message);
    co_return read_failed(std::move(decoded.error().message));
  }
  watch.frame_received();
  co_return &frame_;
}

awaitable<Result<std::vector<std::uint8_t>>> Dnp3Inner::receive_asdu() {
  auto fragment = co_await receive_fragment();
  if (!fragment) co_return std::unexpected(std::move(fragment.error()));
  co_return std::vector<std::uint8_t>(fragment->begin(), fragment->end());
}

awaitable<Result<std::span<const std::uint8_t>>> Dnp3Inner::receive_fragment() {
  // Every call starts from no fragment in progress; an idle reassembler is as good as a new one
  // and keeps its room.
  if (reassembler_.in_progress()) reassembler_ = TransportReassembler{};
  for (;;) {
    auto received = co_await receive_frame_in_place();
    if (!received) co_return std::unexpected(std::move(received.error()));
    const Dnp3Frame& frame = **received;
    if (frame.source != outstation_address || frame.destination != master_address) {
      spdlog::warn("Ignoring frame from {} to {}: expected outstation {} to master {}", frame.source,
                   frame.destination, outstation_address, master_address);
      watch.foreign_frame(frame.source, frame.destination);
      continue;
    }
    const auto segment = view_transport_segment(frame.data);
    if (!segment) co_return read_failed("Empty frame data");
    if (const auto fragment = reassembler_.process(*segment)) co_return *fragment;
  }
}

awaitable<Result<ParsedResponse>> Dnp3Inner::receive_response(std::uint8_t seq) {
  for (;;) {
    auto fragment = co_await receive_fragment();
    if (!fragment) co_return std::unexpected(std::move(fragment.error()));
    auto response = parse_response_asdu(*fragment);
    if (!response) co_return read_failed("ASDU parse error: " + response.error().message);
    if (is_stale(*response, seq)) {
      note_stale(watch, *response);
      continue;
    }
    co_return std::move(*response);
  }
}

awaitable<Result<const PointMap*>> Dnp3Inner::read_response_objects(std::uint8_t seq) {
  auto response = co_await receive_response(seq);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->function != FunctionCode::Response) {
    co_return read_failed("Expected RESPONSE, got " + std::string(function_name(response->function)));
  }
  std::size_t announced = 0;
  for (const auto& object : response->objects) announced += object.count;
  points_.clear();
  points_.reserve(std::min<std::size_t>(announced, kMaxPointsAtOnce));
  for (const auto& object : response->objects) {
    for (const auto& point : parse_objects(object.group, object.variation, object.start, object.count,
                                           object.prefix_size, object.data)) {
      points_.insert_or_assign(point);
    }
  }
  co_return &points_;
}

// ---- Dnp3Client --------------------------------------------------------------------------------

Dnp3Client::Dnp3Client(Dnp3Inner connection)
    : Dnp3Client(connection.stream.get_executor(), std::move(connection)) {}

Dnp3Client::Dnp3Client(asio::any_io_executor executor, Dnp3Inner connection)
    : inner(std::move(connection)), executor_(std::move(executor)) {}

awaitable<Result<std::unique_ptr<Dnp3Client>>> Dnp3Client::connect(Dnp3Config config, Dnp3Timeouts timeouts,
                                                                   MasterMonitor monitor) {
  const std::string address = config.host + ":" + std::to_string(config.port);
  // Any fault of the text is the same fault to the user: the host is not an address literal.
  const auto endpoint = parse_socket_address(address, HostForm::Bracketed);
  if (!endpoint) {
    co_return std::unexpected(ProtocolError::invalid_config("Invalid address '" + address +
                                                            "': " + std::string(kInvalidAddressReason)));
  }
  // The connection lives on its own strand: the halves of a bounded wait may otherwise complete
  // on two threads of the pool at once. Over the io_context's own executor the strand fits inside
  // the type-erased executor that every socket operation copies; over any other it would cost a
  // heap block per copy.
  const auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor strand;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    strand = asio::make_strand(*io);
  } else {
    strand = asio::make_strand(executor);
  }
  co_return co_await asio::co_spawn(
      strand, open_connection(*endpoint, std::move(config), timeouts, std::move(monitor)),
      asio::use_awaitable);
}

template <class T, class Body>
awaitable<Result<T>> Dnp3Client::locked(Body body) {
  co_return co_await asio::co_spawn(
      executor_,
      [this, body = std::move(body)]() -> awaitable<Result<T>> {
        auto guard = co_await inner.lock();
        guard->watch.begin();
        auto result = co_await body(*guard);
        if (!result) guard->watch.failed(result.error(), MasterStage::Exchange);
        co_return result;
      },
      asio::use_awaitable);
}

awaitable<Result<void>> Dnp3Client::disconnect() {
  co_return co_await locked<void>([](Dnp3Inner& connection) -> awaitable<Result<void>> {
    boost::system::error_code ec;
    connection.stream.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(ProtocolError::protocol("Shutdown error: " + ec.message()));
    co_return Result<void>{};
  });
}

awaitable<Result<std::vector<Dnp3Value>>> Dnp3Client::read(const std::vector<Dnp3Point>& tags) {
  co_return co_await locked<std::vector<Dnp3Value>>(
      [&tags](Dnp3Inner& connection) -> awaitable<Result<std::vector<Dnp3Value>>> {
        const std::uint8_t seq = connection.take_seq();
        const auto points = co_await integrity_poll(connection, seq);
        if (!points) co_return std::unexpected(points.error());
        co_return match_all(tags, **points);
      });
}

awaitable<Result<std::vector<Dnp3Value>>> Dnp3Client::scan_events(std::uint8_t event_class,
                                                                  const std::vector<Dnp3Point>& tags) {
  co_return co_await locked<std::vector<Dnp3Value>>(
      [&tags, event_class](Dnp3Inner& connection) -> awaitable<Result<std::vector<Dnp3Value>>> {
        const std::uint8_t seq = connection.take_seq();
        const auto points = co_await poll(connection, seq, build_event_scan_request(seq, event_class),
                                          timeout_text::kEventScan);
        if (!points) co_return std::unexpected(points.error());
        co_return match_found(tags, **points);
      });
}

awaitable<Result<void>> Dnp3Client::write(const Dnp3Point& tag, const Dnp3Value& value) {
  // Negative zero switches off too; NaN switches on.
  const bool on = value.value != 0.0;
  const std::uint16_t index = tag.index;
  co_return co_await locked<void>([index, on](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await operate(connection, seq, build_direct_operate_binary(seq, index, on),
                               timeout_text::kDirectOperate, "DNP3 direct operate failed: ");
  });
}

awaitable<Result<void>> Dnp3Client::write_analog(std::uint16_t index, double value) {
  co_return co_await locked<void>([index, value](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await operate(connection, seq, build_analog_output_direct_operate(seq, index, value),
                               timeout_text::kAnalogDirectOperate, "DNP3 analog direct operate failed: ");
  });
}

awaitable<Result<void>> Dnp3Client::time_sync() {
  co_return co_await locked<void>([](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await confirm(connection, seq, build_time_sync_request(seq), timeout_text::kTimeSync,
                               "time sync");
  });
}

awaitable<Result<void>> Dnp3Client::freeze_counters() {
  co_return co_await locked<void>([](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await confirm(connection, seq, build_freeze_request(seq), timeout_text::kFreeze, "freeze");
  });
}

awaitable<Result<void>> Dnp3Client::send_restart(RequestBuilder build) {
  co_return co_await locked<void>([build](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await confirm(connection, seq, build(seq), timeout_text::kRestart, "restart");
  });
}

}  // namespace dnp3
