#include "dnp3/server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/diagnosis.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint8_t kResponseFunction = static_cast<std::uint8_t>(FunctionCode::Response);
constexpr std::uint8_t kIin2 = 0x00;
constexpr std::uint8_t kStaticBinaryVariation = 2;
constexpr std::uint8_t kStaticAnalogVariation = 4;
constexpr std::uint8_t kStaticCounterVariation = 1;
constexpr std::uint8_t kRestartDelayGroup = 52;
constexpr std::uint8_t kRestartDelayVariation = 1;
constexpr std::uint8_t kBinaryOn = 0x01;
constexpr std::uint8_t kBinaryOff = 0x00;
// Types of up to this many points are described with one-octet start and stop.
constexpr std::size_t kMaxOneOctetRange = 256;
// Parts of up to this many events are described with a one-octet count.
constexpr std::size_t kMaxOneOctetCount = 255;
constexpr std::uint8_t kControlCodeMask = 0x03;

// Request layout: the first object header, and a direct operate's first point.
constexpr std::size_t kFunctionOffset = 0;
constexpr std::size_t kControlOffset = 1;
constexpr std::size_t kGroupOffset = 4;
constexpr std::size_t kVariationOffset = 5;
constexpr std::size_t kQualifierOffset = 6;
constexpr std::size_t kCountOffset = 7;
// Fragments of this size or less carry no request.
constexpr std::size_t kMinRequestSize = 3;
constexpr std::uint8_t kFirstEventClassVariation = 2;  // group 60 variation 2 is class 1
constexpr std::uint8_t kLastEventClassVariation = 4;

// Link frames.
constexpr std::uint8_t kLinkStatusData[] = {0x0B, 0x00};
constexpr std::uint8_t kLinkResetData[] = {kAppControlFirFin, 0x01};

// ---- Texts ---------------------------------------------------------------------------------------
// Every log entry and diagnostic line of the outstation.
namespace text {
std::string master_connected(const tcp::endpoint& peer) {
  const auto address = peer.address();
  return address.is_v6() ? fmt::format("Master connected from [{}]:{}", address.to_string(), peer.port())
                         : fmt::format("Master connected from {}:{}", address.to_string(), peer.port());
}
constexpr std::string_view kLinkReset = "Link reset received, status sent";
std::string received_function(std::uint8_t function, std::uint8_t seq) {
  return fmt::format("Received function 0x{:02X} (seq {})", function, seq);
}
std::string event_scan(std::uint8_t event_class, std::size_t count) {
  return fmt::format("Class {} event scan -> {} events", event_class, count);
}
constexpr std::string_view kTimeSync = "Time sync received (Group 50)";
constexpr std::string_view kFreeze = "Counter freeze received";
constexpr std::string_view kColdRestart = "Cold restart received";
constexpr std::string_view kWarmRestart = "Warm restart received";
constexpr std::string_view kMasterDisconnected = "Master disconnected";
constexpr std::string_view kServerStopped = "Server stopped";
std::string frame_ignored(const Dnp3Frame& frame, const ConnectionContext& context) {
  return fmt::format("Frame from {} to {} ignored: expected master {} to outstation {}", frame.source,
                     frame.destination, context.master_address, context.outstation_address);
}
constexpr std::string_view kCouldNotResolve = "could not resolve to any address";

void listening(std::string_view address) {
  spdlog::info("DNP3 outstation listening on {}", address);
}
void accept_error(const boost::system::error_code& ec) {
  spdlog::error("Accept error: {}", ec.message());
}
void shutting_down() {
  spdlog::info("Outstation server shutting down");
}
void link_status_failed(const boost::system::error_code& ec) {
  spdlog::debug("Failed to send link status: {}", ec.message());
}
void response_failed(const boost::system::error_code& ec) {
  spdlog::debug("Failed to send response: {}", ec.message());
}
void task_failed(std::string_view task, std::string_view what) {
  spdlog::error("{} ended by an exception: {}", task, what);
}
}  // namespace text

void put_log(ConnectionContext& context, std::uint8_t function_code, std::string message) {
  // A closed queue (nobody reading any more) drops the entry; the server goes on.
  context.log.send(OutstationLogEntry{now_ms(), function_code, std::move(message)});
}

// ---- Wire helpers --------------------------------------------------------------------------------

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_f32(std::vector<std::uint8_t>& out, double value) {
  put_u32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

// Appends one 32-bit number per value, growing the buffer once rather than octet by octet.
template <class Convert>
void put_u32_values(std::vector<std::uint8_t>& out, const std::vector<double>& values, Convert convert) {
  const std::size_t start = out.size();
  out.resize(start + 4 * values.size());
  std::uint8_t* p = out.data() + start;
  for (const double value : values) {
    const std::uint32_t bits = convert(value);
    p[0] = static_cast<std::uint8_t>(bits);
    p[1] = static_cast<std::uint8_t>(bits >> 8);
    p[2] = static_cast<std::uint8_t>(bits >> 16);
    p[3] = static_cast<std::uint8_t>(bits >> 24);
    p += 4;
  }
}

std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t offset) {
  return static_cast<std::uint16_t>(in[offset] | in[offset + 1] << 8);
}

void put_header(std::vector<std::uint8_t>& out, std::uint8_t seq, std::uint8_t iin1) {
  out.push_back(kResponseFunction);
  out.push_back(static_cast<std::uint8_t>(kAppControlFirFin | (seq & kAppSeqMask)));
  out.push_back(iin1);
  out.push_back(kIin2);
}

// The header of all n points of one type, from index 0.
void put_range_header(std::vector<std::uint8_t>& out, std::uint8_t object_group, std::uint8_t variation,
                      std::size_t n) {
  out.push_back(object_group);
  out.push_back(variation);
  const auto stop = static_cast<std::uint16_t>(n - 1);
  if (n <= kMaxOneOctetRange) {
    out.push_back(kQualifierStartStop8);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(stop));
  } else {
    out.push_back(kQualifierStartStop16);
    put_u16(out, 0);
    put_u16(out, stop);
  }
}

void put_event_value(std::vector<std::uint8_t>& out, const OutstationEvent& event) {
  switch (event.group) {
    case group::kBinaryInput:
      out.push_back(binary_event_octet(event.value));
      break;
    case group::kAnalogInput:
      put_f32(out, event.value);
      break;
    default:
      put_u32(out, counter_to_u32(event.value));
      break;
  }
}

std::uint8_t event_variation(std::uint8_t event_group) {
  switch (event_group) {
    case group::kBinaryInput:
      return kStaticBinaryVariation;
    case group::kAnalogInput:
      return kStaticAnalogVariation;
    default:
      return kStaticCounterVariation;
  }
}

// One object holding every event of `event_group`, in their order.
void put_event_part(std::vector<std::uint8_t>& out, std::span<const OutstationEvent> events,
                    std::uint8_t event_group) {
  std::size_t count = 0;
  std::uint16_t highest_index = 0;
  for (const auto& event : events) {
    if (event.group != event_group) continue;
    ++count;
    highest_index = std::max(highest_index, event.index);
  }
  if (count == 0) return;
  const bool one_octet = count <= kMaxOneOctetCount && highest_index <= kMaxOneOctetIndex;
  out.push_back(event_group);
  out.push_back(event_variation(event_group));
  if (one_octet) {
    out.push_back(kQualifierCountPrefixed8);
    out.push_back(static_cast<std::uint8_t>(count));
  } else {
    out.push_back(kQualifierCountPrefixed16);
    put_u16(out, static_cast<std::uint16_t>(count));
  }
  for (const auto& event : events) {
    if (event.group != event_group) continue;
    if (one_octet) {
      out.push_back(static_cast<std::uint8_t>(event.index));
    } else {
      put_u16(out, event.index);
    }
    put_event_value(out, event);
  }
}

bool changed(double now, double before) {
  // A difference that is not a number compares false: no change.
  return std::fabs(now - before) > kChangeThreshold;
}

}  // namespace

// ---- Point database ------------------------------------------------------------------------------

OutstationState::OutstationState(std::size_t binary_count, std::size_t analog_count,
                                 std::size_t counter_count)
    : binary_inputs(binary_count, false),
      analog_inputs(analog_count, 0.0),
      counters(counter_count, 0.0),
      prev_binary_inputs(binary_count, false),
      prev_analog_inputs(analog_count, 0.0),
      prev_counters(counter_count, 0.0) {}

void record_event(OutstationState& state, std::uint8_t event_class, std::uint8_t event_group,
                  std::uint16_t index, double value, std::uint64_t timestamp) {
  ++state.event_sequence;  // wraps after 4294967295
  state.events.push_back(
      OutstationEvent{event_class, event_group, index, value, timestamp, state.event_sequence});
  if (state.events.size() > kMaxBufferedEvents) state.events.pop_front();
}

void detect_events(OutstationState& state) {
  detect_events(state, now_ms());
}

namespace {

// Compares a list of values with its copy block by block: blocks whose octets are identical cannot
// hold a change and are skipped, so a quiet database costs little more than a memory compare. A
// block that differs is compared point by point, then copied.
template <class Record>
void scan_values(const std::vector<double>& values, std::vector<double>& previous, Record record) {
  constexpr std::size_t kBlock = 64;
  const std::size_t n = values.size();
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t length = std::min(kBlock, n - start);
    if (std::memcmp(&values[start], &previous[start], length * sizeof(double)) == 0) continue;
    for (std::size_t i = start; i < start + length; ++i) {
      if (changed(values[i], previous[i])) record(i);
    }
    std::memcpy(&previous[start], &values[start], length * sizeof(double));
  }
}

}  // namespace

void detect_events(OutstationState& state, std::uint64_t timestamp) {
  // Recording while comparing gives the same events as collecting first: each event takes the
  // present value, and afterwards every copy equals its list.
  scan_values(state.analog_inputs, state.prev_analog_inputs, [&](std::size_t i) {
    record_event(state, kAnalogEventClass, group::kAnalogInput, static_cast<std::uint16_t>(i),
                 state.analog_inputs[i], timestamp);
  });
  // Packed booleans compare a word at a time; only walk them when something differs.
  if (state.binary_inputs != state.prev_binary_inputs) {
    for (std::size_t i = 0; i < state.binary_inputs.size(); ++i) {
      if (state.binary_inputs[i] != state.prev_binary_inputs[i]) {
        record_event(state, kBinaryEventClass, group::kBinaryInput, static_cast<std::uint16_t>(i),
                     state.binary_inputs[i] ? 1.0 : 0.0, timestamp);
      }
    }
    state.prev_binary_inputs = state.binary_inputs;  // same size: copies in place
  }
  scan_values(state.counters, state.prev_counters, [&](std::size_t i) {
    record_event(state, kCounterEventClass, group::kCounter, static_cast<std::uint16_t>(i), state.counters[i],
                 timestamp);
  });
}

std::vector<OutstationEvent> drain_events(OutstationState& state, std::uint8_t event_class) {
  std::vector<OutstationEvent> drained;
  std::deque<OutstationEvent> kept;
  for (auto& event : state.events) {
    if (event.class_ == event_class) {
      drained.push_back(event);
    } else {
      kept.push_back(event);
    }
  }
  if (!drained.empty()) state.events = std::move(kept);
  return drained;
}

void apply_restart(OutstationState& state, bool cold) {
  state.device_restart = true;
  state.events.clear();
  state.event_sequence = 0;
  if (cold) state.time_synced = false;
}

// ---- Response builders ---------------------------------------------------------------------------

std::uint32_t counter_to_u32(double value) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (!(value > 0.0)) return 0;  // also not-a-number
  if (value >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::uint8_t binary_event_octet(double value) {
  return value >= 0.5 ? kBinaryOn : kBinaryOff;
}

std::uint8_t static_iin1(const OutstationState& state) {
  std::uint8_t iin = 0;
  for (const auto& event : state.events) {
    switch (event.class_) {
      case kAnalogEventClass:
        iin |= iin1::kClass1Events;
        break;
      case kCounterEventClass:
        iin |= iin1::kClass2Events;
        break;
      case kBinaryEventClass:
        iin |= iin1::kClass3Events;
        break;
      default:
        break;
    }
  }
  if (state.device_restart) iin |= iin1::kDeviceRestart;
  if (!state.time_synced) iin |= iin1::kNeedTime;
  return iin;
}

std::vector<std::uint8_t> build_ack_response(std::uint8_t seq) {
  std::vector<std::uint8_t> out;
  out.reserve(kFragmentHeaderSize);
  put_header(out, seq, 0x00);
  return out;
}

void build_read_response_into(const OutstationState& state, std::uint8_t seq,
                              std::vector<std::uint8_t>& out) {
  out.clear();
  constexpr std::size_t kLongRangeHeader = 7;
  out.reserve(kFragmentHeaderSize + 3 * kLongRangeHeader + state.binary_inputs.size() +
              4 * (state.analog_inputs.size() + state.counters.size()));
  put_header(out, seq, static_iin1(state));
  if (!state.binary_inputs.empty()) {
    put_range_header(out, group::kBinaryInput, kStaticBinaryVariation, state.binary_inputs.size());
    for (const bool on : state.binary_inputs) out.push_back(on ? kBinaryOn : kBinaryOff);
  }
  if (!state.analog_inputs.empty()) {
    put_range_header(out, group::kAnalogInput, kStaticAnalogVariation, state.analog_inputs.size());
    put_u32_values(out, state.analog_inputs,
                   [](double v) { return std::bit_cast<std::uint32_t>(static_cast<float>(v)); });
  }
  if (!state.counters.empty()) {
    put_range_header(out, group::kCounter, kStaticCounterVariation, state.counters.size());
    put_u32_values(out, state.counters, counter_to_u32);
  }
}

std::vector<std::uint8_t> build_read_response(const OutstationState& state, std::uint8_t seq) {
  std::vector<std::uint8_t> out;
  build_read_response_into(state, seq, out);
  return out;
}

void build_event_response_into(std::uint8_t seq, std::span<const OutstationEvent> events,
                               std::vector<std::uint8_t>& out) {
  out.clear();
  put_header(out, seq, 0x00);
  put_event_part(out, events, group::kBinaryInput);
  put_event_part(out, events, group::kAnalogInput);
  put_event_part(out, events, group::kCounter);
}

std::vector<std::uint8_t> build_event_response(std::uint8_t seq, std::span<const OutstationEvent> events) {
  std::vector<std::uint8_t> out;
  build_event_response_into(seq, events, out);
  return out;
}

std::vector<std::uint8_t> handle_direct_operate(Database& database, std::span<const std::uint8_t> request,
                                                std::uint8_t seq) {
  const std::size_t n = request.size();
  // The two-octet form (count and index of two octets each) is what the master sends for indices
  // beyond 255; every other qualifier is read as the one-octet form.
  const bool wide = n > kQualifierOffset && request[kQualifierOffset] == kQualifierCountPrefixed16;
  const std::size_t field_size = wide ? 2 : 1;
  const std::size_t index_offset = kCountOffset + field_size;
  if (n < index_offset) return build_ack_response(seq);
  const std::uint16_t count = wide ? get_u16(request, kCountOffset) : request[kCountOffset];
  if (count == 0) return build_ack_response(seq);

  const std::size_t value_offset = index_offset + field_size;
  std::uint16_t index = 0;
  if (n >= value_offset) index = wide ? get_u16(request, index_offset) : request[index_offset];

  {
    std::lock_guard lock(database.mutex);
    auto& state = database.state;
    switch (request[kGroupOffset]) {
      case group::kAnalogOutputCommand: {
        if (index >= state.analog_inputs.size()) break;
        double value = state.analog_inputs[index];
        if (n >= value_offset + 4) {
          std::uint32_t bits = 0;
          for (std::size_t k = 0; k < 4; ++k) bits |= std::uint32_t{request[value_offset + k]} << (8 * k);
          value = std::bit_cast<float>(bits);
        }
        state.analog_inputs[index] = value;
        // The copy follows the operate, so the next detection pass does not record it again.
        state.prev_analog_inputs[index] = value;
        record_event(state, kAnalogEventClass, group::kAnalogInput, index, value, now_ms());
        break;
      }
      case group::kBinaryCommand: {
        const bool on = n >= value_offset + 1 && (request[value_offset] & kControlCodeMask) == kControlCodeOn;
        if (index >= state.binary_inputs.size()) break;
        if (state.binary_inputs[index] == on) break;
        state.binary_inputs[index] = on;
        state.prev_binary_inputs[index] = on;
        record_event(state, kBinaryEventClass, group::kBinaryInput, index, on ? 1.0 : 0.0, now_ms());
        break;
      }
      default:
        break;
    }
  }
  return build_ack_response(seq);
}

std::vector<std::uint8_t> build_restart_response(std::uint8_t seq, bool cold) {
  std::vector<std::uint8_t> out;
  out.reserve(12);
  put_header(out, seq, iin1::kDeviceRestart);
  out.insert(out.end(), {kRestartDelayGroup, kRestartDelayVariation, kQualifierCount8, 0x01});
  put_u32(out, cold ? kColdRestartDelayMs : kWarmRestartDelayMs);
  return out;
}

std::vector<std::uint8_t> build_link_status_response(std::uint16_t source, std::uint16_t destination) {
  Dnp3Frame frame;
  frame.data.assign(std::begin(kLinkStatusData), std::end(kLinkStatusData));
  frame.destination = destination;
  frame.source = source;
  frame.dir = false;
  frame.fcb = true;
  frame.fcv = true;
  frame.function = 0;
  return encode(frame);
}

// ---- Server --------------------------------------------------------------------------------------

bool answer_request(std::span<const std::uint8_t> fragment, ConnectionContext& context,
                    std::vector<std::uint8_t>& response) {
  const std::uint8_t function = fragment[kFunctionOffset];
  const std::uint8_t seq = fragment[kControlOffset] & kAppSeqMask;
  put_log(context, function, text::received_function(function, seq));
  auto& database = *context.database;

  switch (static_cast<FunctionCode>(function)) {
    case FunctionCode::Read: {
      const std::uint8_t object_group = fragment.size() > kGroupOffset ? fragment[kGroupOffset] : 0;
      const std::uint8_t variation = fragment.size() > kVariationOffset ? fragment[kVariationOffset] : 1;
      if (object_group == group::kClassData && variation >= kFirstEventClassVariation &&
          variation <= kLastEventClassVariation) {
        const auto event_class = static_cast<std::uint8_t>(variation - 1);
        std::vector<OutstationEvent> events;
        {
          std::lock_guard lock(database.mutex);
          events = drain_events(database.state, event_class);
        }
        put_log(context, function, text::event_scan(event_class, events.size()));
        build_event_response_into(seq, events, response);
      } else {
        std::lock_guard lock(database.mutex);
        build_read_response_into(database.state, seq, response);
      }
      return true;
    }
    case FunctionCode::Write:
      if (fragment.size() > kGroupOffset && fragment[kGroupOffset] == group::kTime) {
        {
          std::lock_guard lock(database.mutex);
          database.state.time_synced = true;
        }
        put_log(context, function, std::string(text::kTimeSync));
      }
      response = build_ack_response(seq);
      return true;
    case FunctionCode::DirectOperate: {
      // Changes written before the operate get their events first, in their own hold of the lock.
      std::unique_lock lock(database.mutex);
      detect_events(database.state);
      lock.unlock();
      response = handle_direct_operate(database, fragment, seq);
      return true;
    }
    case FunctionCode::Freeze:
    case FunctionCode::FreezeClear:
      put_log(context, function, std::string(text::kFreeze));
      response = build_ack_response(seq);
      return true;
    case FunctionCode::ColdRestart:
    case FunctionCode::WarmRestart: {
      const bool cold = static_cast<FunctionCode>(function) == FunctionCode::ColdRestart;
      {
        std::lock_guard lock(database.mutex);
        apply_restart(database.state, cold);
      }
      put_log(context, function, std::string(cold ? text::kColdRestart : text::kWarmRestart));
      response = build_restart_response(seq, cold);
      return true;
    }
    case FunctionCode::EnableUnsolicited:
    case FunctionCode::DisableUnsolicited:
      response = build_ack_response(seq);
      return true;
    default:
      return false;
  }
}

namespace {

// Cuts a response into segments and appends each as a frame to `wire`, so the whole response goes
// out in one write. `frame` is scratch space kept by the connection.
void frame_response(std::span<const std::uint8_t> fragment, const ConnectionContext& context,
                    Dnp3Frame& frame, std::vector<std::uint8_t>& wire) {
  wire.clear();
  // Room for every frame up front, so appending frame after frame never moves the buffer.
  const std::size_t segments = (fragment.size() + kMaxSegmentPayload - 1) / kMaxSegmentPayload;
  wire.reserve(segments * kMaxFrameSize);
  frame.destination = context.master_address;
  frame.source = context.outstation_address;
  frame.dir = false;
  frame.fcb = true;
  frame.fcv = true;
  frame.function = 0;
  std::uint8_t seq = 0;
  for (std::size_t offset = 0; offset < fragment.size(); offset += kMaxSegmentPayload) {
    const auto piece = fragment.subspan(offset, std::min(kMaxSegmentPayload, fragment.size() - offset));
    std::uint8_t header = seq & transport_header::kSeqMask;
    if (offset == 0) header |= transport_header::kFir;
    if (offset + piece.size() == fragment.size()) header |= transport_header::kFin;
    frame.data.clear();
    frame.data.push_back(header);
    frame.data.insert(frame.data.end(), piece.begin(), piece.end());
    encode_into(frame, wire);
    seq = static_cast<std::uint8_t>((seq + 1) & transport_header::kSeqMask);
  }
}

// Reads exactly `buffer.size()` octets. Octets the socket already holds are taken at once, without a
// trip through the run time; only when it holds none does the read wait, and that wait goes through
// the run time's own read, which looks again under its lock, so octets that arrive in between are
// never missed. `expect_wait` skips the first look where octets are unlikely to be there yet.
asio::awaitable<boost::system::error_code> read_exact(tcp::socket& socket, std::span<std::uint8_t> buffer,
                                                      bool expect_wait = false) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto rest = asio::buffer(buffer.data() + filled, buffer.size() - filled);
    if (!expect_wait) {
      boost::system::error_code ec;
      filled += socket.read_some(rest, ec);
      if (!ec) continue;
      if (ec != asio::error::would_block) co_return ec;
    }
    expect_wait = false;
    auto [wait_error, got] = co_await socket.async_read_some(rest,
                                                              asio::as_tuple(asio::use_awaitable));
    filled += got;
    if (wait_error) co_return wait_error;
  }
  co_return boost::system::error_code{};
}

// Writes every octet, in one system call whenever the socket has room for them all.
asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, std::span<const std::uint8_t> octets) {
  boost::system::error_code ec;
  const std::size_t written = socket.write_some(asio::buffer(octets), ec);
  if (!ec && written == octets.size()) co_return ec;
  if (ec && ec != asio::error::would_block) co_return ec;
  auto [rest_error, rest] = co_await asio::async_write(socket, asio::buffer(octets.data() + written, octets.size() - written),
                                                       asio::as_tuple(asio::use_awaitable));
  co_return rest_error;
}

// Frames read straight from the socket before the connection's task lets others on its strand run.
constexpr std::size_t kFramesPerTurn = 64;

bool is_link_reset(const Dnp3Frame& frame) {
  return frame.fcb && frame.fcv && std::ranges::equal(frame.data, kLinkResetData);
}

}  // namespace

// g++ 12 reports the coroutine frame's own sized delete as mismatched with its new here (a known
// false report for Asio's awaitable frames); the frame is allocated and freed by Asio alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> handle_master_connection(tcp::socket& socket, ConnectionContext& context) {
  std::array<std::uint8_t, kMaxFrameSize> frame_octets{};
  TransportReassembler reassembler;
  std::vector<std::uint8_t> response;
  std::vector<std::uint8_t> wire;
  Dnp3Frame scratch;
  // Decoded into again for every frame, so its data keeps its room.
  Dnp3Frame received;
  bool mismatch_reported = false;
  bool answered_last = false;
  std::size_t frames_since_turn = 0;
  TraceTap tap(context.tracer, TraceEnd::Outstation);

  // Reads and writes go straight to the socket while it can take or give octets at once.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);

  while (!context.stopping) {
    // Right after an answer the master has rarely sent its next request yet. A master that sends
    // without pause would otherwise never let this task suspend, and the stop watcher on the same
    // strand would wait for it; every so many frames the read goes through the run time.
    const bool answered = std::exchange(answered_last, false);
    const bool take_turn = ++frames_since_turn % kFramesPerTurn == 0;
    if (co_await read_exact(socket, std::span(frame_octets.data(), kFrameHeaderSize), answered || take_turn)) {
      co_return;
    }
    if (frame_octets[0] != kStartOctet1 || frame_octets[1] != kStartOctet2) {
      const std::span<const std::uint8_t> head(frame_octets.data(), kFrameHeaderSize);
      if (tap.on()) tap.record(TraceDir::Rx, head, socket);
      context.end_hint = bad_start_hint(head);
      co_return;
    }
    // Exactly the rest of this frame, never into the next one.
    const std::size_t rest = frame_remainder_length(frame_octets[2]);
    if (co_await read_exact(socket, std::span(frame_octets.data() + kFrameHeaderSize, rest))) co_return;

    const std::span<const std::uint8_t> octets(frame_octets.data(), kFrameHeaderSize + rest);
    if (tap.on()) tap.record(TraceDir::Rx, octets, socket);
    if (auto decoded = decode_into(octets, received); !decoded) {
      context.end_hint = bad_frame_hint(octets, decoded.error().message);
      co_return;
    }
    const Dnp3Frame* frame = &received;
    if (!frame->dir) continue;
    if (frame->destination != context.outstation_address || frame->source != context.master_address) {
      // Said once per connection, so an engineer sees a wrong address without a flood.
      if (!mismatch_reported) {
        put_log(context, 0, text::frame_ignored(*frame, context));
        put_log(context, 0,
                address_mismatch_hint(frame->source, frame->destination, context.master_address,
                                      context.outstation_address));
        mismatch_reported = true;
      }
      continue;
    }

    if (is_link_reset(*frame)) {
      const auto status = build_link_status_response(context.outstation_address, context.master_address);
      if (tap.on()) tap.record(TraceDir::Tx, status, socket);
      if (const auto write_error = co_await write_all(socket, status)) {
        text::link_status_failed(write_error);
        co_return;
      }
      put_log(context, 0, std::string(text::kLinkReset));
      continue;
    }

    const auto segment = view_transport_segment(frame->data);
    if (!segment) continue;
    const auto fragment = reassembler.process(*segment);
    if (!fragment || fragment->size() <= kMinRequestSize) continue;

    if (!answer_request(*fragment, context, response)) continue;
    frame_response(response, context, scratch, wire);
    answered_last = true;
    if (tap.on()) tap.record(TraceDir::Tx, wire, socket);
    if (const auto write_error = co_await write_all(socket, wire)) text::response_failed(write_error);
  }
}
#pragma GCC diagnostic pop

namespace {

// Owned by the server task; the stop watcher reaches it only through a weak handle, on the same
// strand, so the task's end (and with it the log queue's close) never waits for the watcher.
struct ServerState {
  ServerState(tcp::acceptor bound, ConnectionContext connection_context)
      : acceptor(std::move(bound)), context(std::move(connection_context)) {}

  tcp::acceptor acceptor;
  ConnectionContext context;
  tcp::socket* serving = nullptr;  // the connection being served, if any
};

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

asio::awaitable<void> run_server(std::shared_ptr<ServerState> state, std::string address_text) {
  text::listening(address_text);
  auto& context = state->context;
  while (!context.stopping) {
    auto [accept_error, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (context.stopping) break;
    if (accept_error) {
      text::accept_error(accept_error);
      // An error that repeats (out of file descriptors) would otherwise spin a thread at full speed.
      asio::steady_timer pause(state->acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    // A poll is a small request answered by a small response: send each at once.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    put_log(context, 0, text::master_connected(peer));
    state->serving = &socket;
    co_await handle_master_connection(socket, context);
    state->serving = nullptr;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    put_log(context, 0, std::string(text::kMasterDisconnected));
    if (!context.end_hint.empty()) put_log(context, 0, std::exchange(context.end_hint, {}));
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  put_log(context, 0, std::string(text::kServerStopped));
}

// Waits for the stop signal, or for its sender to go, and then ends both the listening and the
// connection being served, so stopping frees the port at once.
asio::awaitable<void> watch_stop(std::weak_ptr<ServerState> weak_state, WatchReceiver stop) {
  for (;;) {
    const auto value = co_await stop.changed();
    if (!value || *value) break;
  }
  text::shutting_down();
  auto state = weak_state.lock();
  if (!state) co_return;
  state->context.stopping = true;
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  if (state->serving != nullptr) {
    // Cancelling reaches only a read still waiting: one whose octets have just arrived completes
    // as usual and the next read starts as if nothing happened, so a master gone silent in the
    // middle of a frame would hold the server for ever. After a shutdown every read ends.
    state->serving->shutdown(tcp::socket::shutdown_both, ignored);
    state->serving->cancel(ignored);
  }
}

auto log_escaped(std::string_view task) {
  return [task](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text::task_failed(task, e.what());
    } catch (...) {
      text::task_failed(task, "unknown exception");
    }
  };
}

// The listen address text "{bind_addr}:{port}" resolved to socket addresses.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_listen_address(asio::any_io_executor executor,
                                                                              const std::string& host,
                                                                              std::uint16_t port) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(bare, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  tcp::resolver resolver(executor);
  const auto results = resolver.resolve(bare, std::to_string(port), ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

std::expected<OutstationServerHandles, std::string> start_outstation_server(asio::any_io_executor executor,
                                                                            const OutstationConfig& config,
                                                                            std::shared_ptr<FrameTracer> tracer) {
  const std::string address_text = fmt::format("{}:{}", config.bind_addr, config.port);
  auto endpoints = resolve_listen_address(executor, config.bind_addr, config.port);
  if (!endpoints) return std::unexpected(endpoints.error());
  if (endpoints->empty()) return std::unexpected(std::string(text::kCouldNotResolve));

  // The server task and its stop watcher share one strand. Over the io_context's own executor the
  // strand fits inside a type-erased executor without a heap block, which every socket operation
  // copies.
  asio::any_io_executor strand;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    strand = asio::make_strand(*io);
  } else {
    strand = asio::make_strand(executor);
  }
  std::optional<tcp::acceptor> bound;
  std::string last_error;
  for (const auto& endpoint : *endpoints) {
    tcp::acceptor acceptor(strand);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    bound.emplace(std::move(acceptor));
    break;
  }
  if (!bound) return std::unexpected(last_error);

  boost::system::error_code ec;
  const auto local_endpoint = bound->local_endpoint(ec);
  auto database = std::make_shared<Database>(OutstationState(config));
  auto [log_tx, log_rx] = make_unbounded_queue<OutstationLogEntry>();
  auto [stop_tx, stop_rx] = make_watched_bool(false);

  auto state = std::make_shared<ServerState>(
      std::move(*bound), ConnectionContext{database, std::move(log_tx), config.outstation_address,
                                           config.master_address, false, std::move(tracer), {}});
  std::weak_ptr<ServerState> weak_state = state;
  asio::co_spawn(strand, run_server(std::move(state), address_text), log_escaped("Outstation server"));
  asio::co_spawn(strand, watch_stop(std::move(weak_state), std::move(stop_rx)),
                 log_escaped("Outstation stop watcher"));

  return OutstationServerHandles{std::move(database), std::move(log_rx), std::move(stop_tx), local_endpoint};
}

}  // namespace dnp3
