#include "dnp3/handlers.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "dnp3/application.hpp"
#include "dnp3/outstation_text.hpp"
#include "dnp3/responses.hpp"

namespace dnp3 {
namespace {

namespace text = outstation_text;

// ---- Handlers, one per function code -------------------------------------------------------------
// Each builds the answer to its request, as the connection's profile reads it, into `response`.

// A class 1 to 3 read drains that class's events; any other read answers with the whole database.
void handle_read(const AppRequest& request, ConnectionContext& context, std::vector<std::uint8_t>& response) {
  auto& database = *context.database;
  const std::uint8_t seq = request.header.control.seq;
  if (const auto event_class = context.profile->event_class_read(request)) {
    std::vector<OutstationEvent> events;
    {
      std::lock_guard lock(database.mutex);
      events = drain_events(database.state, *event_class);
    }
    context.put_log(request.header.function, text::event_scan(*event_class, events.size()));
    build_event_response_into(seq, events, response);
  } else {
    std::lock_guard lock(database.mutex);
    build_read_response_into(database.state, seq, response);
  }
}

// A write of the time marks the database synchronised; every write is acknowledged.
void handle_write(const AppRequest& request, ConnectionContext& context,
                  std::vector<std::uint8_t>& response) {
  if (context.profile->writes_time(request)) {
    {
      std::lock_guard lock(context.database->mutex);
      context.database->state.time_synced = true;
    }
    context.put_log(request.header.function, std::string(text::kTimeSync));
  }
  response = build_ack_response(request.header.control.seq);
}

void handle_operate(const AppRequest& request, ConnectionContext& context,
                    std::vector<std::uint8_t>& response) {
  auto& database = *context.database;
  // Changes written before the operate get their events first, in their own hold of the lock.
  {
    std::lock_guard lock(database.mutex);
    detect_events(database.state);
  }
  if (const auto command = context.profile->operate_command(request)) apply_operate(database, *command);
  response = build_ack_response(request.header.control.seq);
}

void handle_freeze(const AppRequest& request, ConnectionContext& context,
                   std::vector<std::uint8_t>& response) {
  context.put_log(request.header.function, std::string(text::kFreeze));
  response = build_ack_response(request.header.control.seq);
}

void handle_restart(const AppRequest& request, ConnectionContext& context,
                    std::vector<std::uint8_t>& response) {
  const bool cold = static_cast<FunctionCode>(request.header.function) == FunctionCode::ColdRestart;
  {
    std::lock_guard lock(context.database->mutex);
    apply_restart(context.database->state, cold);
  }
  context.put_log(request.header.function, std::string(cold ? text::kColdRestart : text::kWarmRestart));
  response = build_restart_response(request.header.control.seq, cold);
}

// Unsolicited responses are never sent; enabling or disabling them is acknowledged all the same.
void handle_unsolicited_control(const AppRequest& request, ConnectionContext&,
                                std::vector<std::uint8_t>& response) {
  response = build_ack_response(request.header.control.seq);
}

using Handler = void (*)(const AppRequest& request, ConnectionContext& context,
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

// The operated input takes the command's state, and its copy follows, so the next detection pass
// does not record the change again. The caller holds the database's lock.
void apply(OutstationState& state, const command::Analog& command) {
  const std::uint16_t index = command.index;
  if (index >= state.analog_inputs.size()) return;
  const double value = command.value.value_or(state.analog_inputs[index]);
  state.analog_inputs[index] = value;
  state.prev_analog_inputs[index] = value;
  // Recorded even when the value stays as it was: the master asked for it.
  record_event(state, kAnalogEventClass, group::kAnalogInput, index, value, now_ms());
}

void apply(OutstationState& state, const command::Binary& command) {
  const std::uint16_t index = command.index;
  if (index >= state.binary_inputs.size() || state.binary_inputs[index] == command.on) return;
  state.binary_inputs[index] = command.on;
  state.prev_binary_inputs[index] = command.on;
  record_event(state, kBinaryEventClass, group::kBinaryInput, index, command.on ? 1.0 : 0.0, now_ms());
}

// Fragments of this size or less carry no request.
constexpr std::size_t kMinRequestSize = 3;

class DialectOutstationSession final : public OutstationSession {
 public:
  explicit DialectOutstationSession(ConnectionContext& context) : context_(context) {}

  bool receive(std::span<const std::uint8_t> fragment, bool /*broadcast*/, Clock::time_point /*now*/,
               std::vector<std::uint8_t>& out) override {
    if (fragment.size() <= kMinRequestSize) return false;
    return answer_request(fragment, context_, out, request_);
  }

 private:
  ConnectionContext& context_;
  AppRequest request_;  // every request is read into this one, so its list of objects keeps its room
};

}  // namespace

std::unique_ptr<OutstationSession> make_dialect_outstation_session(ConnectionContext& context) {
  return std::make_unique<DialectOutstationSession>(context);
}

void ConnectionContext::put_log(std::uint8_t function_code, std::string message) {
  log.send(OutstationLogEntry{now_ms(), function_code, std::move(message)});
}

bool answer_request(std::span<const std::uint8_t> fragment, ConnectionContext& context,
                    std::vector<std::uint8_t>& response) {
  AppRequest request;
  return answer_request(fragment, context, response, request);
}

bool answer_request(std::span<const std::uint8_t> fragment, ConnectionContext& context,
                    std::vector<std::uint8_t>& response, AppRequest& request) {
  if (!context.profile->parse_request_into(fragment, request)) return false;
  const std::uint8_t function = request.header.function;
  const std::uint8_t seq = request.header.control.seq;
  context.put_log_with(function,
                       [&](std::string& message) { text::write_received_function(message, function, seq); });
  const Handler handler = handler_for(static_cast<FunctionCode>(function));
  if (handler == nullptr) return false;
  handler(request, context, response);
  return true;
}

void apply_operate(Database& database, const OperateCommand& command) {
  std::lock_guard lock(database.mutex);
  std::visit([&](const auto& c) { apply(database.state, c); }, command);
}

std::vector<std::uint8_t> handle_direct_operate(Database& database, std::span<const std::uint8_t> request,
                                                std::uint8_t seq) {
  const auto& profile = dialect_profile();
  if (const auto parsed = profile.parse_request(request)) {
    if (const auto command = profile.operate_command(*parsed)) apply_operate(database, *command);
  }
  return build_ack_response(seq);
}

}  // namespace dnp3
