#include "dnp3/client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
constexpr std::string_view kClearRestart = "DNP3 clear restart timeout (5s)";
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

bool is_unsolicited(const AppResponse& response) {
  return response.header.function == static_cast<std::uint8_t>(FunctionCode::UnsolicitedResponse);
}

void note_stale(MasterWatch& watch, const AppResponse& response) {
  if (is_unsolicited(response)) {
    watch.unsolicited_response();
  } else {
    watch.late_response(response.header.control.seq);
  }
}

// A late answer to an earlier request, or an unsolicited one, is never the answer awaited.
bool is_stale(const AppResponse& response, std::uint8_t seq) {
  if (is_unsolicited(response)) {
    spdlog::warn("Ignoring unsolicited response (seq {}) while awaiting the response to request {}",
                 response.header.control.seq, seq);
    return true;
  }
  if (response.header.function == static_cast<std::uint8_t>(FunctionCode::Response) &&
      response.header.control.seq != (seq & kAppSeqMask)) {
    spdlog::warn("Ignoring response to request {} while awaiting the response to request {}",
                 response.header.control.seq, seq);
    return true;
  }
  return false;
}

// The function's name as the master's texts write it.
std::string function_text(const WireProfile& profile, std::uint8_t function) {
  const auto* const info = profile.function_info(function);
  return std::string(info != nullptr ? info->name : "Unknown");
}

const Dnp3PointValue* find_point(const PointMap& points, const WireProfile& profile, const Dnp3Point& tag) {
  const auto [group, variation] = profile.tag_filing(tag.group, tag.variation);
  return points.find(PointKey{group, variation, tag.index});
}

Dnp3Value value_of(const Dnp3Point& tag, const Dnp3PointValue& point) {
  return {tag, point.value, point.flags, point.time_ms};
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
std::vector<Dnp3Value> match_all(const std::vector<Dnp3Point>& tags, const PointMap& points,
                                 const WireProfile& profile) {
  std::vector<Dnp3Value> values;
  values.reserve(tags.size());
  for (const auto& tag : tags) {
    const auto* const point = find_point(points, profile, tag);
    values.push_back(point != nullptr ? value_of(tag, *point)
                                      : Dnp3Value{tag, std::numeric_limits<double>::quiet_NaN()});
  }
  return values;
}

// Values only for the tags the response holds.
std::vector<Dnp3Value> match_found(const std::vector<Dnp3Point>& tags, const PointMap& points,
                                   const WireProfile& profile) {
  std::vector<Dnp3Value> values;
  for (const auto& tag : tags) {
    if (const auto* const point = find_point(points, profile, tag)) values.push_back(value_of(tag, *point));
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
  co_return co_await bounded(inner,
                             inner.read_answer(
                                 seq, [](const AppResponse&) {}, what),
                             inner.timeouts.response, timeout);
}

// The indications of an answer that refuse the request, by their names; empty when none does.
std::string refusal_text(const WireProfile& profile, const AppResponse& response) {
  constexpr std::size_t kIin2 = 8;
  const std::pair<bool, std::size_t> refusals[] = {
      {response.iin.function_not_supported, kIin2 + 0},
      {response.iin.object_unknown, kIin2 + 1},
      {response.iin.parameter_error, kIin2 + 2},
  };
  std::string names;
  for (const auto& [set, bit] : refusals) {
    if (!set) continue;
    if (!names.empty()) names += ", ";
    names += profile.indication_names()[bit];
  }
  return names;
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
    const auto parsed = inner.profile->parse_response(*fragment);
    if (parsed && is_stale(*parsed, seq)) {
      if (auto aside = co_await inner.set_aside(*parsed); !aside) co_return std::unexpected(aside.error());
      continue;
    }
    if (!parsed) co_return Result<void>{};
    if (auto confirmed = co_await inner.confirm_fragment(*parsed); !confirmed) co_return confirmed;
    if (auto noted = inner.take_indications(*parsed); !noted) co_return noted;
    if (const auto refused = inner.profile->command_refusal(*parsed))
      co_return std::unexpected(ProtocolError::protocol("Operate refused by the outstation: " + *refused));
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

// A command by direct operate, or with `select` by select and then, once the select was answered
// without a refusal, operate of the same object.
template <class Command>
awaitable<Result<void>> operate_in_steps(Dnp3Inner& inner, Command command, bool select,
                                         std::string_view timeout, std::string_view failed) {
  if (select) {
    command.mode = request::OperateMode::Select;
    const std::uint8_t seq = inner.take_seq();
    const MasterRequest selecting = command;
    if (auto selected = co_await operate(inner, seq, inner.request(selecting, seq), timeout, failed);
        !selected)
      co_return selected;
    command.mode = request::OperateMode::Operate;
  }
  const std::uint8_t seq = inner.take_seq();
  const MasterRequest operating = command;
  co_return co_await operate(inner, seq, inner.request(operating, seq), timeout, failed);
}

// A connect that failed before the connection existed, handed to the diagnosis.
ProtocolError connect_failed(const MasterMonitor& monitor, const tcp::endpoint& endpoint,
                             const Dnp3Config& config, ProtocolError error, MasterCause cause) {
  MasterWatch watch(monitor.diagnosis, endpoint_text(endpoint), config.master_address,
                    config.outstation_address);
  watch.ended_by(cause);
  return watch.failed(std::move(error), MasterStage::Connect);
}

// TCP connect, link reset and its reply; runs on the new connection's strand.
awaitable<Result<std::unique_ptr<Dnp3Client>>> open_connection(tcp::endpoint endpoint, Dnp3Config config,
                                                               const WireProfile& profile,
                                                               Dnp3Timeouts timeouts, MasterMonitor monitor) {
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer timer(socket.get_executor(), timeouts.connect);
  const auto connected =
      co_await (socket.async_connect(endpoint, kUseAwaitable) || timer.async_wait(kUseAwaitable));
  if (connected.index() == 1) {
    co_return std::unexpected(connect_failed(monitor, endpoint, config,
                                             ProtocolError::timeout(std::string(timeout_text::kConnect)),
                                             MasterCause::ConnectTimedOut));
  }
  if (const auto [ec] = std::get<0>(connected); ec) {
    co_return std::unexpected(
        connect_failed(monitor, endpoint, config,
                       ProtocolError::connection_failed("DNP3 connection failed: " + describe(ec)),
                       MasterCause::ConnectRefused));
  }
  Dnp3Inner inner(std::move(socket), config.master_address, config.outstation_address, timeouts, monitor,
                  profile);
  if (!profile.master_resets_link()) {
    if (monitor.diagnosis) monitor.diagnosis->clear();
    co_return std::make_unique<Dnp3Client>(std::move(inner));
  }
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
  return *dialect_profile().link_frame(LinkFunction::ResetLinkStates, master_address, outstation_address,
                                       true);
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

namespace {

// What the channel sees on the way to an answer goes to the connection's watch; frames for other
// addresses go to the log as well.
class MasterLinkObserver final : public LinkObserver {
 public:
  explicit MasterLinkObserver(Dnp3Inner& inner) : inner_(inner) {}

  void frame_received() override { inner_.watch.frame_received(); }
  void foreign_frame(const Dnp3Frame& frame) override {
    spdlog::warn("Ignoring frame from {} to {}: expected outstation {} to master {}", frame.source,
                 frame.destination, inner_.outstation_address, inner_.master_address);
    inner_.watch.foreign_frame(frame.source, frame.destination);
  }

 private:
  Dnp3Inner& inner_;
};

}  // namespace

Dnp3Inner::Dnp3Inner(tcp::socket stream, std::uint16_t master_address, std::uint16_t outstation_address,
                     Dnp3Timeouts timeouts, const MasterMonitor& monitor, const WireProfile& profile)
    : channel_(std::make_unique<LinkChannel>(std::move(stream), profile, LinkRole::Master, master_address,
                                             outstation_address, monitor.tracer)),
      stream(channel_->socket()),
      profile(&profile),
      master_address(master_address),
      outstation_address(outstation_address),
      timeouts(timeouts),
      procedures_(profile.master_procedures()),
      on_unsolicited_(monitor.unsolicited) {
  boost::system::error_code ignored;
  if (monitor.diagnosis) {
    watch = MasterWatch(monitor.diagnosis, endpoint_text(this->stream.remote_endpoint(ignored)),
                        master_address, outstation_address);
  }
  // Requests and answers are a few octets each; without this every poll would wait on the
  // coalescing of small writes.
  this->stream.set_option(tcp::no_delay(true), ignored);
}

std::uint8_t Dnp3Inner::take_seq() {
  const std::uint8_t seq = app_seq;
  app_seq = (app_seq + 1) & kAppSeqMask;
  return seq;
}

ProtocolError Dnp3Inner::read_error(const LinkError& error) {
  switch (error.failure) {
    case LinkFailure::TimedOut:
      watch.ended_by(MasterCause::TimedOut);
      return ProtocolError::timeout({});
    case LinkFailure::HeaderReadFailed:
      watch.ended_by(MasterCause::StreamClosed);
      return ProtocolError::read_failed("Read frame header failed: " + describe(error.error));
    case LinkFailure::BodyReadFailed:
      watch.ended_by(MasterCause::StreamClosed);
      return ProtocolError::read_failed("Read frame body failed: " + describe(error.error));
    case LinkFailure::WriteFailed:
      watch.ended_by(MasterCause::SendFailed);
      return ProtocolError::read_failed("Send ASDU failed: " + describe(error.error));
    case LinkFailure::BadStart:
      watch.bad_start(error.octets);
      watch.ended_by(MasterCause::BadStart);
      return ProtocolError::read_failed("Invalid DNP3 start bytes");
    case LinkFailure::BadFrame:
      watch.bad_frame(error.octets, error.message);
      watch.ended_by(MasterCause::BadFrame);
      return ProtocolError::read_failed(error.message);
    case LinkFailure::EmptyFrame:
      watch.ended_by(MasterCause::Other);
      return ProtocolError::read_failed("Empty frame data");
    case LinkFailure::Stopped:  // a master's reads are never asked to stop
      break;
  }
  return ProtocolError::read_failed({});
}

awaitable<Result<void>> Dnp3Inner::send_link_reset() {
  tx_.clear();
  profile->encode_frame(
      *profile->link_frame(LinkFunction::ResetLinkStates, master_address, outstation_address, true), tx_);
  co_return co_await send_frames(tx_, {}, true);
}

awaitable<Result<void>> Dnp3Inner::send_asdu(std::span<const std::uint8_t> fragment) {
  tx_.clear();
  channel_->frame_fragment(fragment, tx_);
  co_return co_await send_frames(tx_, fragment, false);
}

awaitable<Result<void>> Dnp3Inner::send_integrity_poll(std::uint8_t seq) {
  auto& poll = integrity_polls_[seq & kAppSeqMask];
  if (poll.wire.empty()) {
    poll.fragment = request(request::IntegrityPoll{}, seq);
    channel_->frame_fragment(poll.fragment, poll.wire);
  }
  co_return co_await send_frames(poll.wire, poll.fragment, false);
}

awaitable<Result<void>> Dnp3Inner::send_frames(std::span<const std::uint8_t> octets,
                                               std::span<const std::uint8_t> fragment, bool link_reset) {
  if (!link_reset) {
    if (const auto header = profile->read_app_header(fragment, AppDirection::Request))
      watch.request_sent(header->function, header->control.seq);
  }
  const auto sent = co_await channel_->write_frames(octets, deadline);
  if (sent) co_return Result<void>{};
  if (sent.error().failure == LinkFailure::TimedOut) {
    watch.ended_by(MasterCause::TimedOut);
    co_return std::unexpected(ProtocolError::timeout({}));
  }
  watch.ended_by(MasterCause::SendFailed);
  if (link_reset) {
    co_return std::unexpected(
        ProtocolError::connection_failed("Send link reset failed: " + describe(sent.error().error)));
  }
  co_return read_failed("Send ASDU failed: " + describe(sent.error().error));
}

awaitable<Result<Dnp3Frame>> Dnp3Inner::receive_frame() {
  MasterLinkObserver observer(*this);
  auto frame = co_await channel_->read_frame(deadline, observer);
  if (!frame) co_return std::unexpected(read_error(frame.error()));
  co_return **frame;
}

awaitable<Result<std::vector<std::uint8_t>>> Dnp3Inner::receive_asdu() {
  auto fragment = co_await receive_fragment();
  if (!fragment) co_return std::unexpected(std::move(fragment.error()));
  co_return std::vector<std::uint8_t>(fragment->begin(), fragment->end());
}

awaitable<Result<std::span<const std::uint8_t>>> Dnp3Inner::receive_fragment() {
  // Every answer starts from no fragment in progress.
  channel_->restart_fragment();
  MasterLinkObserver observer(*this);
  auto fragment = co_await channel_->read_fragment(deadline, observer);
  if (!fragment) co_return std::unexpected(read_error(fragment.error()));
  co_return *fragment;
}

awaitable<Result<AppResponse>> Dnp3Inner::receive_response(std::uint8_t seq) {
  for (;;) {
    auto fragment = co_await receive_fragment();
    if (!fragment) co_return std::unexpected(std::move(fragment.error()));
    auto response = profile->parse_response(*fragment);
    if (!response) co_return read_failed("ASDU parse error: " + response.error().message);
    // Without knowing the qualifier the next header cannot be found; what came before stands.
    if (response->walk.end == WalkEnd::UnsupportedQualifier)
      warn_unsupported_qualifier((*fragment)[response->walk.offset + 2]);
    if (is_stale(*response, seq)) {
      if (auto aside = co_await set_aside(*response); !aside) co_return std::unexpected(aside.error());
      continue;
    }
    if (auto confirmed = co_await confirm_fragment(*response); !confirmed)
      co_return std::unexpected(confirmed.error());
    co_return std::move(*response);
  }
}

awaitable<Result<void>> Dnp3Inner::confirm_fragment(const AppResponse& response) {
  if (!procedures_.confirm_fragments || !response.header.control.con) co_return Result<void>{};
  const request::Confirm confirm{response.header.control.uns};
  auto fragment = request(confirm, response.header.control.seq);
  co_return co_await send_asdu(fragment);
}

awaitable<Result<void>> Dnp3Inner::set_aside(const AppResponse& response) {
  note_stale(watch, response);
  if (auto confirmed = co_await confirm_fragment(response); !confirmed) co_return confirmed;
  if (is_unsolicited(response) && on_unsolicited_) {
    std::vector<DecodedPoint> points;
    profile->response_points(response, points);
    if (!points.empty()) on_unsolicited_(std::move(points));
  }
  co_return Result<void>{};
}

Result<void> Dnp3Inner::take_indications(const AppResponse& answer) {
  if (procedures_.clear_restart && answer.iin.device_restart) restart_seen_ = true;
  if (!procedures_.refusals_fail) return {};
  if (const auto refused = refusal_text(*profile, answer); !refused.empty())
    return std::unexpected(ProtocolError::protocol("Request refused by the outstation: " + refused));
  return {};
}

awaitable<Result<void>> Dnp3Inner::read_answer(std::uint8_t seq,
                                               const std::function<void(const AppResponse&)>& take,
                                               std::string_view what) {
  std::uint8_t expected = seq;
  for (;;) {
    auto response = co_await receive_response(expected);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->header.function != static_cast<std::uint8_t>(FunctionCode::Response)) {
      const std::string expected =
          what.empty() ? "Expected RESPONSE" : "Expected RESPONSE for " + std::string(what);
      co_return read_failed(expected + ", got " + function_text(*profile, response->header.function));
    }
    if (auto noted = take_indications(*response); !noted) co_return noted;
    take(*response);
    if (!procedures_.confirm_fragments || response->header.control.fin) co_return Result<void>{};
    // Each further fragment of one answer carries the next sequence number.
    expected = static_cast<std::uint8_t>((response->header.control.seq + 1) & kAppSeqMask);
  }
}

awaitable<Result<const PointMap*>> Dnp3Inner::read_response_objects(std::uint8_t seq) {
  points_.clear();
  const bool quality = profile->catalogue().reports_quality;
  auto read = co_await read_answer(seq, [&](const AppResponse& response) {
    std::size_t announced = points_.size();
    for (const auto& object : response.objects) announced += object.count;
    points_.reserve(std::min<std::size_t>(announced, kMaxPointsAtOnce));
    std::optional<std::uint64_t> common;
    for (const auto& object : response.objects) {
      if (const auto time = profile->common_time(object)) {
        common = time;
        continue;
      }
      for_each_filed_point(object, quality, common, scratch_,
                           [&](const Dnp3PointValue& point) { points_.insert_or_assign(point); });
    }
  });
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return &points_;
}

awaitable<Result<std::vector<DecodedPoint>>> Dnp3Inner::read_response_points(std::uint8_t seq) {
  std::vector<DecodedPoint> points;
  auto read = co_await read_answer(
      seq, [&](const AppResponse& response) { profile->response_points(response, points); });
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return points;
}

awaitable<Result<void>> Dnp3Inner::clear_restart_if_seen() {
  if (!std::exchange(restart_seen_, false)) co_return Result<void>{};
  const std::uint8_t seq = take_seq();
  const auto fragment = request(request::ClearRestart{}, seq);
  if (auto sent = co_await send_asdu(fragment); !sent) co_return sent;
  auto read = co_await read_answer(seq, [](const AppResponse&) {});
  // The write's own answer may still say so, before the device has taken it in.
  restart_seen_ = false;
  co_return read;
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
  const WireProfile* const profile = find_wire_profile(config.profile);
  if (profile == nullptr) {
    co_return std::unexpected(ProtocolError::invalid_config("Unknown wire profile '" + config.profile + "'"));
  }
  co_return co_await asio::co_spawn(
      strand, open_connection(*endpoint, std::move(config), *profile, timeouts, std::move(monitor)),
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
        if (!result) {
          guard->watch.failed(result.error(), MasterStage::Exchange);
          co_return result;
        }
        // The operation stands whatever the clearing's fate; a failed clearing is tried again after
        // the next answer that still says so.
        if (guard->restart_pending()) {
          if (auto cleared = co_await bounded(*guard, guard->clear_restart_if_seen(),
                                              guard->timeouts.response, timeout_text::kClearRestart);
              !cleared) {
            spdlog::warn("Clearing the device-restart indication failed: {}", cleared.error().to_string());
          }
        }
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

awaitable<Result<std::vector<DecodedPoint>>> Dnp3Client::read_all() {
  co_return co_await locked<std::vector<DecodedPoint>>(
      [](Dnp3Inner& connection) -> awaitable<Result<std::vector<DecodedPoint>>> {
        const std::uint8_t seq = connection.take_seq();
        if (auto sent = co_await bounded(connection, connection.send_integrity_poll(seq),
                                         connection.timeouts.response, timeout_text::kRead);
            !sent) {
          co_return std::unexpected(sent.error());
        }
        auto points = co_await bounded(connection, connection.read_response_points(seq),
                                       connection.timeouts.response, timeout_text::kRead);
        if (!points) co_return std::unexpected(points.error());
        // By type and index; of a point reported twice (an event, then its present value) the
        // last report stands.
        std::ranges::stable_sort(*points, {},
                                 [](const DecodedPoint& p) { return std::pair(p.type, p.index); });
        std::vector<DecodedPoint> kept;
        kept.reserve(points->size());
        for (auto& point : *points) {
          if (!kept.empty() && kept.back().type == point.type && kept.back().index == point.index) {
            kept.back() = point;
          } else {
            kept.push_back(point);
          }
        }
        co_return kept;
      });
}

awaitable<Result<std::vector<Dnp3Value>>> Dnp3Client::read(const std::vector<Dnp3Point>& tags) {
  co_return co_await locked<std::vector<Dnp3Value>>(
      [&tags](Dnp3Inner& connection) -> awaitable<Result<std::vector<Dnp3Value>>> {
        const std::uint8_t seq = connection.take_seq();
        const auto points = co_await integrity_poll(connection, seq);
        if (!points) co_return std::unexpected(points.error());
        co_return match_all(tags, **points, *connection.profile);
      });
}

awaitable<Result<std::vector<Dnp3Value>>> Dnp3Client::scan_events(std::uint8_t event_class,
                                                                  const std::vector<Dnp3Point>& tags) {
  co_return co_await locked<std::vector<Dnp3Value>>(
      [&tags, event_class](Dnp3Inner& connection) -> awaitable<Result<std::vector<Dnp3Value>>> {
        const std::uint8_t seq = connection.take_seq();
        const auto points =
            co_await poll(connection, seq, connection.request(request::EventScan{event_class}, seq),
                          timeout_text::kEventScan);
        if (!points) co_return std::unexpected(points.error());
        co_return match_found(tags, **points, *connection.profile);
      });
}

awaitable<Result<void>> Dnp3Client::write(const Dnp3Point& tag, const Dnp3Value& value, bool select,
                                          request::BinaryControl control) {
  // Negative zero switches off too; NaN switches on.
  const bool on = value.value != 0.0;
  const request::OperateBinary command{tag.index, on, control};
  co_return co_await locked<void>([command, select](Dnp3Inner& connection) -> awaitable<Result<void>> {
    co_return co_await operate_in_steps(connection, command, select, timeout_text::kDirectOperate,
                                        "DNP3 direct operate failed: ");
  });
}

awaitable<Result<void>> Dnp3Client::write_analog(std::uint16_t index, double value, std::uint8_t variation,
                                                 bool select) {
  const request::OperateAnalog command{index, value, variation};
  co_return co_await locked<void>([command, select](Dnp3Inner& connection) -> awaitable<Result<void>> {
    co_return co_await operate_in_steps(connection, command, select, timeout_text::kAnalogDirectOperate,
                                        "DNP3 analog direct operate failed: ");
  });
}

awaitable<Result<void>> Dnp3Client::time_sync() {
  co_return co_await locked<void>([](Dnp3Inner& connection) -> awaitable<Result<void>> {
    std::uint64_t ahead_ms = 0;
    if (connection.profile->master_procedures().measure_delay) {
      // Over a link of unknown delay: the round trip of a delay measurement, less the time the
      // outstation says it took, halved, is how far behind the written time arrives.
      const std::uint8_t seq = connection.take_seq();
      const auto sent_ms = now_ms();
      if (auto sent = co_await send_request(connection, connection.request(request::DelayMeasurement{}, seq),
                                            timeout_text::kTimeSync);
          !sent) {
        co_return std::unexpected(sent.error());
      }
      auto measured = co_await bounded(connection,
                                       connection.read_answer(
                                           seq,
                                           [&](const AppResponse& answer) {
                                             ahead_ms =
                                                 connection.profile->time_ahead_ms(sent_ms, now_ms(), answer);
                                           },
                                           "delay measurement"),
                                       connection.timeouts.response, timeout_text::kTimeSync);
      if (!measured) co_return std::unexpected(measured.error());
    }
    const std::uint8_t seq = connection.take_seq();
    co_return co_await confirm(connection, seq,
                               connection.request(request::TimeSync{now_ms() + ahead_ms}, seq),
                               timeout_text::kTimeSync, "time sync");
  });
}

awaitable<Result<void>> Dnp3Client::freeze_counters() {
  co_return co_await locked<void>([](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await confirm(connection, seq, connection.request(request::FreezeCounters{}, seq),
                               timeout_text::kFreeze, "freeze");
  });
}

awaitable<Result<void>> Dnp3Client::send_restart(Restart kind) {
  co_return co_await locked<void>([kind](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    const MasterRequest restart =
        kind == Restart::Cold ? MasterRequest{request::ColdRestart{}} : MasterRequest{request::WarmRestart{}};
    co_return co_await confirm(connection, seq, connection.request(restart, seq), timeout_text::kRestart,
                               "restart");
  });
}

}  // namespace dnp3
