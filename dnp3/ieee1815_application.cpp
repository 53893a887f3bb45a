#include "dnp3/ieee1815_application.hpp"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <utility>

namespace dnp3::ieee1815 {
namespace {

// Every text this layer can put in front of a user.
namespace text {

AppError short_request(std::size_t size) {
  return {fmt::format("Request fragment too short: {} octets", size)};
}

AppError short_response(std::size_t size) {
  return {fmt::format("Response fragment too short: {} octets", size)};
}

AppError not_a_response(std::uint8_t function) {
  return {fmt::format("Not a response: function {} ({})", function, function_name(function))};
}

}  // namespace text

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 8> kIin1Names{{
    {iin1::kBroadcast, "BROADCAST"},
    {iin1::kClass1Events, "CLASS_1_EVENTS"},
    {iin1::kClass2Events, "CLASS_2_EVENTS"},
    {iin1::kClass3Events, "CLASS_3_EVENTS"},
    {iin1::kNeedTime, "NEED_TIME"},
    {iin1::kLocalControl, "LOCAL_CONTROL"},
    {iin1::kDeviceTrouble, "DEVICE_TROUBLE"},
    {iin1::kDeviceRestart, "DEVICE_RESTART"},
}};

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 8> kIin2Names{{
    {iin2::kNoFunctionCodeSupport, "NO_FUNC_CODE_SUPPORT"},
    {iin2::kObjectUnknown, "OBJECT_UNKNOWN"},
    {iin2::kParameterError, "PARAMETER_ERROR"},
    {iin2::kEventBufferOverflow, "EVENT_BUFFER_OVERFLOW"},
    {iin2::kAlreadyExecuting, "ALREADY_EXECUTING"},
    {iin2::kConfigCorrupt, "CONFIG_CORRUPT"},
    {0x40, "RESERVED_2"},
    {0x80, "RESERVED_1"},
}};

}  // namespace

bool is_known_function(std::uint8_t octet) {
  return function_name(octet) != "UNKNOWN";
}

std::string_view function_name(std::uint8_t octet) {
  switch (static_cast<Function>(octet)) {
    case Function::Confirm:
      return "CONFIRM";
    case Function::Read:
      return "READ";
    case Function::Write:
      return "WRITE";
    case Function::Select:
      return "SELECT";
    case Function::Operate:
      return "OPERATE";
    case Function::DirectOperate:
      return "DIRECT_OPERATE";
    case Function::DirectOperateNoAck:
      return "DIRECT_OPERATE_NR";
    case Function::ImmediateFreeze:
      return "IMMED_FREEZE";
    case Function::ImmediateFreezeNoAck:
      return "IMMED_FREEZE_NR";
    case Function::FreezeClear:
      return "FREEZE_CLEAR";
    case Function::FreezeClearNoAck:
      return "FREEZE_CLEAR_NR";
    case Function::FreezeAtTime:
      return "FREEZE_AT_TIME";
    case Function::FreezeAtTimeNoAck:
      return "FREEZE_AT_TIME_NR";
    case Function::ColdRestart:
      return "COLD_RESTART";
    case Function::WarmRestart:
      return "WARM_RESTART";
    case Function::InitializeData:
      return "INITIALIZE_DATA";
    case Function::InitializeApplication:
      return "INITIALIZE_APPL";
    case Function::StartApplication:
      return "START_APPL";
    case Function::StopApplication:
      return "STOP_APPL";
    case Function::SaveConfiguration:
      return "SAVE_CONFIG";
    case Function::EnableUnsolicited:
      return "ENABLE_UNSOLICITED";
    case Function::DisableUnsolicited:
      return "DISABLE_UNSOLICITED";
    case Function::AssignClass:
      return "ASSIGN_CLASS";
    case Function::DelayMeasurement:
      return "DELAY_MEASURE";
    case Function::RecordCurrentTime:
      return "RECORD_CURRENT_TIME";
    case Function::OpenFile:
      return "OPEN_FILE";
    case Function::CloseFile:
      return "CLOSE_FILE";
    case Function::DeleteFile:
      return "DELETE_FILE";
    case Function::GetFileInfo:
      return "GET_FILE_INFO";
    case Function::AuthenticateFile:
      return "AUTHENTICATE_FILE";
    case Function::AbortFile:
      return "ABORT_FILE";
    case Function::ActivateConfig:
      return "ACTIVATE_CONFIG";
    case Function::AuthenticateRequest:
      return "AUTH_REQUEST";
    case Function::AuthenticateRequestNoAck:
      return "AUTH_REQUEST_NO_ACK";
    case Function::Response:
      return "RESPONSE";
    case Function::UnsolicitedResponse:
      return "UNSOLICITED_RESPONSE";
    case Function::AuthenticateResponse:
      return "AUTH_RESPONSE";
  }
  return "UNKNOWN";
}

std::string iin_names(Iin iin) {
  std::string names;
  const auto add = [&names](std::string_view name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  for (const auto& [bit, name] : kIin1Names) {
    if (iin.has1(bit)) add(name);
  }
  for (const auto& [bit, name] : kIin2Names) {
    if (iin.has2(bit)) add(name);
  }
  return names;
}

std::string_view iin2_request_error(Iin iin) {
  for (const auto& [bit, name] : kIin2Names) {
    if ((bit & iin2::kRequestErrors) != 0 && iin.has2(bit)) return name;
  }
  return {};
}

std::expected<RequestView, AppError> parse_request_header(std::span<const std::uint8_t> fragment) {
  if (fragment.size() < kRequestHeaderSize) return std::unexpected(text::short_request(fragment.size()));
  RequestView view;
  view.header.control = AppControl::from_octet(fragment[0]);
  view.header.function = fragment[1];
  view.objects = fragment.subspan(kRequestHeaderSize);
  return view;
}

std::expected<ResponseView, AppError> parse_response_header(std::span<const std::uint8_t> fragment) {
  if (fragment.size() < kResponseHeaderSize) return std::unexpected(text::short_response(fragment.size()));
  const std::uint8_t function = fragment[1];
  if (function != static_cast<std::uint8_t>(Function::Response) &&
      function != static_cast<std::uint8_t>(Function::UnsolicitedResponse)) {
    return std::unexpected(text::not_a_response(function));
  }
  ResponseView view;
  view.header.control = AppControl::from_octet(fragment[0]);
  view.header.function = function;
  view.header.iin = {fragment[2], fragment[3]};
  view.objects = fragment.subspan(kResponseHeaderSize);
  return view;
}

void write_request_header(const RequestHeader& header, std::vector<std::uint8_t>& out) {
  out.push_back(header.control.octet());
  out.push_back(header.function);
}

void write_response_header(const ResponseHeader& header, std::vector<std::uint8_t>& out) {
  out.push_back(header.control.octet());
  out.push_back(header.function);
  out.push_back(header.iin.iin1);
  out.push_back(header.iin.iin2);
}

}  // namespace dnp3::ieee1815
