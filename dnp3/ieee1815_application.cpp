/*
 * Reads and writes the fixed octets at the front of application fragments and turns function codes
 * and indication bits into text. Three constant tables drive the text: one for functions and one
 * for each indication octet, and the lookups scan them in order. Parsing checks the size first,
 * then splits a fragment into a decoded header and a view of the octets behind it, or returns an
 * error whose message is built in one place. Nothing here keeps state between calls.
 */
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

// The order matters as well as the masks: indication_bit_names takes an entry's position as its
// bit number, while iin_names tests the mask. Entry n must therefore hold the mask 1 << n.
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

// Same ordering rule as the first octet's table. The order also decides which name
// iin2_request_error reports when several error bits are set. The last two masks are written as
// numbers because iin2 has no constants for them.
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

// Lookup compares codes one by one, so the gap between 33 and 129 needs no filler entries.
constexpr FunctionInfo kFunctions[] = {
    {0, "CONFIRM", "Confirm"},
    {1, "READ", "Read"},
    {2, "WRITE", "Write"},
    {3, "SELECT", "Select"},
    {4, "OPERATE", "Operate"},
    {5, "DIRECT_OPERATE", "Direct operate"},
    {6, "DIRECT_OPERATE_NR", "Direct operate, no acknowledgement"},
    {7, "IMMED_FREEZE", "Immediate freeze"},
    {8, "IMMED_FREEZE_NR", "Immediate freeze, no acknowledgement"},
    {9, "FREEZE_CLEAR", "Freeze and clear"},
    {10, "FREEZE_CLEAR_NR", "Freeze and clear, no acknowledgement"},
    {11, "FREEZE_AT_TIME", "Freeze at time"},
    {12, "FREEZE_AT_TIME_NR", "Freeze at time, no acknowledgement"},
    {13, "COLD_RESTART", "Cold restart"},
    {14, "WARM_RESTART", "Warm restart"},
    {15, "INITIALIZE_DATA", "Initialize data"},
    {16, "INITIALIZE_APPL", "Initialize application"},
    {17, "START_APPL", "Start application"},
    {18, "STOP_APPL", "Stop application"},
    {19, "SAVE_CONFIG", "Save configuration"},
    {20, "ENABLE_UNSOLICITED", "Enable unsolicited"},
    {21, "DISABLE_UNSOLICITED", "Disable unsolicited"},
    {22, "ASSIGN_CLASS", "Assign class"},
    {23, "DELAY_MEASURE", "Delay measurement"},
    {24, "RECORD_CURRENT_TIME", "Record current time"},
    {25, "OPEN_FILE", "Open file"},
    {26, "CLOSE_FILE", "Close file"},
    {27, "DELETE_FILE", "Delete file"},
    {28, "GET_FILE_INFO", "Get file information"},
    {29, "AUTHENTICATE_FILE", "Authenticate file"},
    {30, "ABORT_FILE", "Abort file"},
    {31, "ACTIVATE_CONFIG", "Activate configuration"},
    {32, "AUTH_REQUEST", "Authentication request"},
    {33, "AUTH_REQUEST_NO_ACK", "Authentication request, no acknowledgement"},
    {129, "RESPONSE", "Response"},
    {130, "UNSOLICITED_RESPONSE", "Unsolicited response"},
    {131, "AUTH_RESPONSE", "Authentication response"},
};

}  // namespace

// Relies on no table entry being named "UNKNOWN", the text function_name falls back to.
bool is_known_function(std::uint8_t octet) {
  return function_name(octet) != "UNKNOWN";
}

std::span<const FunctionInfo> function_infos() {
  return kFunctions;
}

std::string_view function_name(std::uint8_t octet) {
  for (const auto& info : kFunctions) {
    if (info.code == octet) return info.name;
  }
  return "UNKNOWN";
}

std::span<const std::string_view, 16> indication_bit_names() {
  // Static storage keeps the returned span valid after the call; the array is filled once, at
  // compile time.
  static constexpr std::array<std::string_view, 16> kNames = [] {
    std::array<std::string_view, 16> names{};
    for (std::size_t bit = 0; bit < 8; ++bit) {
      names[bit] = kIin1Names[bit].second;
      // The second octet's bits follow the first's, so index 7 is DEVICE_RESTART and index 8 is
      // NO_FUNC_CODE_SUPPORT.
      names[8 + bit] = kIin2Names[bit].second;
    }
    return names;
  }();
  return kNames;
}

// Names come out lowest bit first, the first octet before the second: iin1 0x90 with iin2 0x02
// gives "NEED_TIME, DEVICE_RESTART, OBJECT_UNKNOWN".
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
    // The mask skips bits that report a condition rather than a refusal: iin2 0x0C gives
    // "PARAMETER_ERROR", while 0x08 alone gives an empty name.
    if ((bit & iin2::kRequestErrors) != 0 && iin.has2(bit)) return name;
  }
  return {};
}

std::expected<RequestView, AppError> parse_request_header(std::span<const std::uint8_t> fragment) {
  if (fragment.size() < kRequestHeaderSize) return std::unexpected(text::short_request(fragment.size()));
  RequestView view;
  view.header.control = AppControl::from_octet(fragment[0]);
  view.header.function = fragment[1];
  // The view borrows the fragment's memory, so the fragment must outlive it. A fragment of exactly
  // two octets leaves it empty.
  view.objects = fragment.subspan(kRequestHeaderSize);
  return view;
}

std::expected<ResponseView, AppError> parse_response_header(std::span<const std::uint8_t> fragment) {
  if (fragment.size() < kResponseHeaderSize) return std::unexpected(text::short_response(fragment.size()));
  const std::uint8_t function = fragment[1];
  // Code 131 is refused here too, although the function table names it.
  if (function != static_cast<std::uint8_t>(Function::Response) &&
      function != static_cast<std::uint8_t>(Function::UnsolicitedResponse)) {
    return std::unexpected(text::not_a_response(function));
  }
  ResponseView view;
  view.header.control = AppControl::from_octet(fragment[0]);
  view.header.function = function;
  // Octets 2 and 3 are the indications in wire order: C0 81 80 00 is a response with sequence 0,
  // DEVICE_RESTART set and no objects.
  view.header.iin = {fragment[2], fragment[3]};
  view.objects = fragment.subspan(kResponseHeaderSize);
  return view;
}

// Appends without clearing `out`, so the objects can be pushed straight after the header. The
// control octet keeps only the low four bits of the sequence.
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
