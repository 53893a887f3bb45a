#pragma once
// The standard (IEEE 1815) application layer's headers: a request starts with control and function,
// a response with control, function and the two internal-indication octets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnp3/application.hpp"

namespace dnp3::ieee1815 {

inline constexpr std::size_t kRequestHeaderSize = 2;
inline constexpr std::size_t kResponseHeaderSize = 4;
// The fragment size both ends accept unless configured otherwise.
inline constexpr std::size_t kDefaultMaxFragmentSize = 2048;

namespace app_control {
inline constexpr std::uint8_t kFir = 0x80;
inline constexpr std::uint8_t kFin = 0x40;
inline constexpr std::uint8_t kCon = 0x20;
inline constexpr std::uint8_t kUns = 0x10;
inline constexpr std::uint8_t kSeqMask = 0x0F;
}  // namespace app_control

constexpr std::uint8_t next_app_seq(std::uint8_t seq) {
  return (seq + 1) & app_control::kSeqMask;
}

enum class Function : std::uint8_t {
  Confirm = 0,
  Read = 1,
  Write = 2,
  Select = 3,
  Operate = 4,
  DirectOperate = 5,
  DirectOperateNoAck = 6,
  ImmediateFreeze = 7,
  ImmediateFreezeNoAck = 8,
  FreezeClear = 9,
  FreezeClearNoAck = 10,
  FreezeAtTime = 11,
  FreezeAtTimeNoAck = 12,
  ColdRestart = 13,
  WarmRestart = 14,
  InitializeData = 15,
  InitializeApplication = 16,
  StartApplication = 17,
  StopApplication = 18,
  SaveConfiguration = 19,
  EnableUnsolicited = 20,
  DisableUnsolicited = 21,
  AssignClass = 22,
  DelayMeasurement = 23,
  RecordCurrentTime = 24,
  OpenFile = 25,
  CloseFile = 26,
  DeleteFile = 27,
  GetFileInfo = 28,
  AuthenticateFile = 29,
  AbortFile = 30,
  ActivateConfig = 31,
  AuthenticateRequest = 32,
  AuthenticateRequestNoAck = 33,
  Response = 129,
  UnsolicitedResponse = 130,
  AuthenticateResponse = 131,
};

// Every function code the standard defines, with its name ("DIRECT_OPERATE") and label ("Direct
// operate"), in code order.
std::span<const FunctionInfo> function_infos();

// Whether the octet is a function code the standard defines.
bool is_known_function(std::uint8_t octet);
// The standard's name, e.g. "DIRECT_OPERATE"; "UNKNOWN" for codes it does not define.
std::string_view function_name(std::uint8_t octet);
inline std::string_view function_name(Function function) {
  return function_name(static_cast<std::uint8_t>(function));
}

// First internal-indication octet.
namespace iin1 {
inline constexpr std::uint8_t kBroadcast = 0x01;
inline constexpr std::uint8_t kClass1Events = 0x02;
inline constexpr std::uint8_t kClass2Events = 0x04;
inline constexpr std::uint8_t kClass3Events = 0x08;
inline constexpr std::uint8_t kNeedTime = 0x10;
inline constexpr std::uint8_t kLocalControl = 0x20;
inline constexpr std::uint8_t kDeviceTrouble = 0x40;
inline constexpr std::uint8_t kDeviceRestart = 0x80;
}  // namespace iin1

// Second internal-indication octet.
namespace iin2 {
inline constexpr std::uint8_t kNoFunctionCodeSupport = 0x01;
inline constexpr std::uint8_t kObjectUnknown = 0x02;
inline constexpr std::uint8_t kParameterError = 0x04;
inline constexpr std::uint8_t kEventBufferOverflow = 0x08;
inline constexpr std::uint8_t kAlreadyExecuting = 0x10;
inline constexpr std::uint8_t kConfigCorrupt = 0x20;
// The indications that say the request itself was refused.
inline constexpr std::uint8_t kRequestErrors = kNoFunctionCodeSupport | kObjectUnknown | kParameterError;
}  // namespace iin2

// Index of IIN1.7 (device restart) when the indications are written as points of group 80.
inline constexpr std::uint16_t kDeviceRestartIinIndex = 7;

struct Iin {
  std::uint8_t iin1 = 0;
  std::uint8_t iin2 = 0;
  bool operator==(const Iin&) const = default;

  bool has1(std::uint8_t bit) const { return (iin1 & bit) != 0; }
  bool has2(std::uint8_t bit) const { return (iin2 & bit) != 0; }
};

// Names of the first and second indication octets' bits, bit 0 first.
std::span<const std::string_view, 16> indication_bit_names();

// The names of the set indication bits, e.g. "DEVICE_RESTART, NEED_TIME"; empty when none is set.
std::string iin_names(Iin iin);
// The name of the first request error in IIN2 ("NO_FUNC_CODE_SUPPORT", "OBJECT_UNKNOWN",
// "PARAMETER_ERROR"), empty when there is none.
std::string_view iin2_request_error(Iin iin);

struct AppControl {
  bool fir = true;
  bool fin = true;
  bool con = false;
  bool uns = false;
  std::uint8_t seq = 0;
  bool operator==(const AppControl&) const = default;

  std::uint8_t octet() const {
    return static_cast<std::uint8_t>((fir ? app_control::kFir : 0) | (fin ? app_control::kFin : 0) |
                                     (con ? app_control::kCon : 0) | (uns ? app_control::kUns : 0) |
                                     (seq & app_control::kSeqMask));
  }
  static AppControl from_octet(std::uint8_t octet) {
    return {(octet & app_control::kFir) != 0, (octet & app_control::kFin) != 0,
            (octet & app_control::kCon) != 0, (octet & app_control::kUns) != 0,
            static_cast<std::uint8_t>(octet & app_control::kSeqMask)};
  }
};

struct RequestHeader {
  AppControl control;
  std::uint8_t function = 0;
  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  AppControl control;
  std::uint8_t function = static_cast<std::uint8_t>(Function::Response);
  Iin iin;
  bool operator==(const ResponseHeader&) const = default;
};

struct AppError {
  std::string message;
  bool operator==(const AppError&) const = default;
};

// The header of a request fragment and the object octets after it. A function the standard does
// not define still parses: the outstation answers it with IIN2 "no function code support".
struct RequestView {
  RequestHeader header;
  std::span<const std::uint8_t> objects;
};
std::expected<RequestView, AppError> parse_request_header(std::span<const std::uint8_t> fragment);

// The header of a response fragment (solicited or unsolicited) and the object octets after it.
// Any other function fails: the master reads nothing else from an outstation.
struct ResponseView {
  ResponseHeader header;
  std::span<const std::uint8_t> objects;
};
std::expected<ResponseView, AppError> parse_response_header(std::span<const std::uint8_t> fragment);

void write_request_header(const RequestHeader& header, std::vector<std::uint8_t>& out);
void write_response_header(const ResponseHeader& header, std::vector<std::uint8_t>& out);

}  // namespace dnp3::ieee1815
