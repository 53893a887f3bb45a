#include "dnp3/handlers.hpp"

#include <spdlog/spdlog.h>

#include <bit>
#include <mutex>
#include <string_view>
#include <utility>

#include "dnp3/application.hpp"
#include "dnp3/bytes.hpp"
#include "dnp3/responses.hpp"

namespace dnp3 {
namespace {

constexpr std::uint8_t kControlCodeMask = 0x03;

// Request layout: the first object header, and a direct operate's first point.
constexpr std::size_t kFunctionOffset = 0;
constexpr std::size_t kControlOffset = 1;
constexpr std::size_t kGroupOffset = 4;
constexpr std::size_t kVariationOffset = 5;
constexpr std::size_t kQualifierOffset = 6;
constexpr std::size_t kCountOffset = 7;
constexpr std::uint8_t kFirstEventClassVariation = 2;  // group 60 variation 2 is class 1
constexpr std::uint8_t kLastEventClassVariation = 4;

// ---- Texts ---------------------------------------------------------------------------------------
// Every log entry the request handlers put.
namespace text {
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
}  // namespace text

using bytes::u16_at;

// ---- Handlers, one per function code -------------------------------------------------------------
// Each builds the answer to its request into `response`.

// A class 1 to 3 read drains that class's events; any other read answers with the whole database.
void handle_read(std::span<const std::uint8_t> fragment, std::uint8_t seq, ConnectionContext& context,
                 std::vector<std::uint8_t>& response) {
  auto& database = *context.database;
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
    context.put_log(fragment[kFunctionOffset], text::event_scan(event_class, events.size()));
    build_event_response_into(seq, events, response);
  } else {
    std::lock_guard lock(database.mutex);
    build_read_response_into(database.state, seq, response);
  }
}

// A write of the time marks the database synchronised; every write is acknowledged.
void handle_write(std::span<const std::uint8_t> fragment, std::uint8_t seq, ConnectionContext& context,
                  std::vector<std::uint8_t>& response) {
  if (fragment.size() > kGroupOffset && fragment[kGroupOffset] == group::kTime) {
    {
      std::lock_guard lock(context.database->mutex);
      context.database->state.time_synced = true;
    }
    context.put_log(fragment[kFunctionOffset], std::string(text::kTimeSync));
  }
  response = build_ack_response(seq);
}

void handle_operate(std::span<const std::uint8_t> fragment, std::uint8_t seq, ConnectionContext& context,
                    std::vector<std::uint8_t>& response) {
  auto& database = *context.database;
  // Changes written before the operate get their events first, in their own hold of the lock.
  std::unique_lock lock(database.mutex);
  detect_events(database.state);
  lock.unlock();
  response = handle_direct_operate(database, fragment, seq);
}

void handle_freeze(std::span<const std::uint8_t> fragment, std::uint8_t seq, ConnectionContext& context,
                   std::vector<std::uint8_t>& response) {
  context.put_log(fragment[kFunctionOffset], std::string(text::kFreeze));
  response = build_ack_response(seq);
}

void handle_restart(std::span<const std::uint8_t> fragment, std::uint8_t seq, ConnectionContext& context,
                    std::vector<std::uint8_t>& response) {
  const std::uint8_t function = fragment[kFunctionOffset];
  const bool cold = static_cast<FunctionCode>(function) == FunctionCode::ColdRestart;
  {
    std::lock_guard lock(context.database->mutex);
    apply_restart(context.database->state, cold);
  }
  context.put_log(function, std::string(cold ? text::kColdRestart : text::kWarmRestart));
  response = build_restart_response(seq, cold);
}

// Unsolicited responses are never sent; enabling or disabling them is acknowledged all the same.
void handle_unsolicited_control(std::span<const std::uint8_t>, std::uint8_t seq, ConnectionContext&,
                                std::vector<std::uint8_t>& response) {
  response = build_ack_response(seq);
}

using Handler = void (*)(std::span<const std::uint8_t> fragment, std::uint8_t seq, ConnectionContext& context,
                         std::vector<std::uint8_t>& response);

// The handler of a function code, or none for a request that goes unanswered.
Handler handler_for(FunctionCode function) {
  switch (function) {
    case FunctionCode::Read:
      return handle_read;
    case FunctionCode::Write:
      return handle_write;
    case FunctionCode::DirectOperate:
      return handle_operate;
    case FunctionCode::Freeze:
    case FunctionCode::FreezeClear:
      return handle_freeze;
    case FunctionCode::ColdRestart:
    case FunctionCode::WarmRestart:
      return handle_restart;
    case FunctionCode::EnableUnsolicited:
    case FunctionCode::DisableUnsolicited:
      return handle_unsolicited_control;
    default:
      return nullptr;
  }
}

}  // namespace

void ConnectionContext::put_log(std::uint8_t function_code, std::string message) {
  log.send(OutstationLogEntry{now_ms(), function_code, std::move(message)});
}

bool answer_request(std::span<const std::uint8_t> fragment, ConnectionContext& context,
                    std::vector<std::uint8_t>& response) {
  const std::uint8_t function = fragment[kFunctionOffset];
  const std::uint8_t seq = fragment[kControlOffset] & kAppSeqMask;
  context.put_log(function, text::received_function(function, seq));
  const Handler handler = handler_for(static_cast<FunctionCode>(function));
  if (handler == nullptr) return false;
  handler(fragment, seq, context, response);
  return true;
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
  const std::uint16_t count = wide ? u16_at(request, kCountOffset) : request[kCountOffset];
  if (count == 0) return build_ack_response(seq);

  const std::size_t value_offset = index_offset + field_size;
  std::uint16_t index = 0;
  if (n >= value_offset) index = wide ? u16_at(request, index_offset) : request[index_offset];

  {
    std::lock_guard lock(database.mutex);
    auto& state = database.state;
    switch (request[kGroupOffset]) {
      case group::kAnalogOutputCommand: {
        if (index >= state.analog_inputs.size()) break;
        double value = state.analog_inputs[index];
        if (n >= value_offset + 4) {
          value = std::bit_cast<float>(bytes::u32_at(request, value_offset));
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

}  // namespace dnp3
