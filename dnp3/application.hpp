#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnp3/object_header.hpp"

namespace dnp3 {

// Every fragment header is 4 octets: function, control, then two octets that are the internal
// indications in responses and zero in requests.
inline constexpr std::size_t kFragmentHeaderSize = 4;
inline constexpr std::uint8_t kAppControlFirFin = 0xC0;
inline constexpr std::uint8_t kAppSeqMask = 0x0F;

// Object groups the system sends or reads.
namespace group {
inline constexpr std::uint8_t kBinaryInput = 1;
inline constexpr std::uint8_t kBinaryOutput = 10;
inline constexpr std::uint8_t kBinaryCommand = 12;
inline constexpr std::uint8_t kCounter = 20;
inline constexpr std::uint8_t kFrozenCounter = 21;
inline constexpr std::uint8_t kAnalogInput = 30;
inline constexpr std::uint8_t kAnalogInputEvent = 32;
inline constexpr std::uint8_t kAnalogOutputStatus = 40;
inline constexpr std::uint8_t kAnalogOutputCommand = 41;
inline constexpr std::uint8_t kTime = 50;
inline constexpr std::uint8_t kRestartDelay = 52;
inline constexpr std::uint8_t kClassData = 60;
}  // namespace group

// Group 60 variation c + 1 asks for class c: variation 1 for class 0 (every static point), 2 to 4
// for the events of classes 1 to 3.
inline constexpr std::uint8_t kClass0Variation = 1;
inline constexpr std::uint8_t kHighestEventClass = 3;

// The variation of a binary group whose points are packed one bit each.
inline constexpr std::uint8_t kPackedVariation = 1;

// Binary command (group 12 variation 1) fields as the master sends them.
inline constexpr std::uint8_t kControlCodeOn = 0x01;
inline constexpr std::uint8_t kControlCodeOff = 0x02;
inline constexpr std::uint32_t kControlOnTimeMs = 1000;
inline constexpr std::uint32_t kControlOffTimeMs = 0;

// The largest index a one-octet index prefix can carry.
inline constexpr std::uint16_t kMaxOneOctetIndex = 255;

// IIN1 bits an outstation reports.
namespace iin1 {
inline constexpr std::uint8_t kDeviceRestart = 0x02;
inline constexpr std::uint8_t kNeedTime = 0x10;
inline constexpr std::uint8_t kClass1Events = 0x20;
inline constexpr std::uint8_t kClass2Events = 0x40;
inline constexpr std::uint8_t kClass3Events = 0x80;
}  // namespace iin1

enum class FunctionCode : std::uint8_t {
  Read = 1,
  Write = 2,
  Select = 3,
  Operate = 4,
  DirectOperate = 5,
  DirectOperateNoAck = 6,
  Freeze = 7,
  FreezeClear = 8,
  FreezeAtTime = 9,
  ColdRestart = 13,
  WarmRestart = 14,
  EnableUnsolicited = 20,
  DisableUnsolicited = 21,
  Response = 129,
  UnsolicitedResponse = 130,
};

struct ParseError {
  std::string message;
  bool operator==(const ParseError&) const = default;
};

// "ASDU too short: {n} bytes": the text for a fragment too short for its header.
ParseError fragment_too_short(std::size_t length);

// ---- Fragment headers and typed fragments
// ------------------------------------------------------------------------------

// The application control octet's fields; the same bits in every profile so far.
struct AppControl {
  bool fir = true;
  bool fin = true;
  bool con = false;
  bool uns = false;
  std::uint8_t seq = 0;  // four bits
  bool operator==(const AppControl&) const = default;
};

namespace app_control {
inline constexpr std::uint8_t kFir = 0x80;
inline constexpr std::uint8_t kFin = 0x40;
inline constexpr std::uint8_t kCon = 0x20;
inline constexpr std::uint8_t kUns = 0x10;
inline constexpr std::uint8_t kSeqMask = 0x0F;
}  // namespace app_control

constexpr std::uint8_t pack_app_control(const AppControl& c) {
  return static_cast<std::uint8_t>((c.fir ? app_control::kFir : 0) | (c.fin ? app_control::kFin : 0) |
                                   (c.con ? app_control::kCon : 0) | (c.uns ? app_control::kUns : 0) |
                                   (c.seq & app_control::kSeqMask));
}

constexpr AppControl unpack_app_control(std::uint8_t octet) {
  return {(octet & app_control::kFir) != 0, (octet & app_control::kFin) != 0,
          (octet & app_control::kCon) != 0, (octet & app_control::kUns) != 0,
          static_cast<std::uint8_t>(octet & app_control::kSeqMask)};
}

// The internal indications an outstation reports, by meaning. A profile maps them to its bits; a
// profile without a bit for one never sets it.
struct Indications {
  bool all_stations = false;
  bool class1_events = false;
  bool class2_events = false;
  bool class3_events = false;
  bool need_time = false;
  bool local_control = false;
  bool device_trouble = false;
  bool device_restart = false;
  bool function_not_supported = false;
  bool object_unknown = false;
  bool parameter_error = false;
  bool event_buffer_overflow = false;
  bool already_executing = false;
  bool config_corrupt = false;
  bool operator==(const Indications&) const = default;
};

enum class AppDirection : std::uint8_t { Request, Response };

// A fragment's header as read or to be written.
struct AppHeader {
  std::uint8_t function = 0;
  AppControl control;
  // The indication octets as written; a request carries them only where the profile's header has
  // room for them (and then they are zero).
  std::uint8_t iin1 = 0;
  std::uint8_t iin2 = 0;
  bool operator==(const AppHeader&) const = default;
};

// One function code of a profile with its names.
struct FunctionInfo {
  std::uint8_t code = 0;
  std::string_view name;   // e.g. "DirectOperate": the name the master's error texts use
  std::string_view label;  // e.g. "Direct operate": the name the trace shows
};

// A request fragment read into its parts; the objects view the fragment.
struct AppRequest {
  AppHeader header;
  std::vector<ObjectHeader> objects;
  WalkResult walk;  // where reading the objects ended, and why
  // Every octet after the header, as written: where the objects lie.
  std::span<const std::uint8_t> body;
};

// A response fragment read into its parts; the objects view the fragment.
struct AppResponse {
  AppHeader header;
  Indications iin;
  std::vector<ObjectHeader> objects;
  WalkResult walk;
};

// The function code for an octet, or "Unknown function code: 0x{HH}".
std::expected<FunctionCode, ParseError> function_code_from_u8(std::uint8_t octet);

// Display name, e.g. "UnsolicitedResponse".
std::string_view function_name(FunctionCode code);

// One object header of a response with its data.
struct ParsedObject {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  std::uint8_t prefix_size = 0;  // octets of index before each point: 0, 1 (0x17) or 2 (0x28)
  // Every octet from the end of the object header to the end of the fragment; it may run on into
  // the objects that follow. A view, never a copy: a response of many small objects would otherwise
  // hold the rest of its fragment once per object. It looks into the fragment the response was
  // parsed from (see parse_response_asdu).
  std::span<const std::uint8_t> data;

  // Equal fields and equal data octets, wherever the data lives.
  bool operator==(const ParsedObject& other) const;
};

struct ParsedResponse {
  FunctionCode function = FunctionCode::Response;
  std::uint8_t seq = 0;
  std::array<bool, 8> iin1{};  // bit 0 first
  std::vector<ParsedObject> objects;

  ParsedResponse() = default;
  // Moving keeps the owned fragment's octets where they are, so the objects' views stay valid.
  ParsedResponse(ParsedResponse&&) noexcept = default;
  ParsedResponse& operator=(ParsedResponse&&) noexcept = default;
  // A copy views its own copy of an owned fragment.
  ParsedResponse(const ParsedResponse& other);
  ParsedResponse& operator=(const ParsedResponse& other);

  // The fragment itself when it was handed over to parse_response_asdu; empty when the objects
  // view octets the caller keeps.
  const std::vector<std::uint8_t>& owned_fragment() const { return owned_; }

 private:
  friend std::expected<ParsedResponse, ParseError> parse_response_asdu(std::vector<std::uint8_t>&& fragment);
  std::vector<std::uint8_t> owned_;
};

// Octets per point used to step to the next object header; 0 for pairs the table does not know.
// Packed variations are not per point: see object_length.
std::size_t object_point_size(std::uint8_t group, std::uint8_t variation);

// Octets an object of `count` points occupies after its header: one bit per point for the packed
// variations, otherwise the point size plus its index prefix per point.
std::size_t object_length(std::uint8_t group, std::uint8_t variation, std::uint16_t count,
                          std::uint8_t prefix_size);

class WireProfile;

// "Unsupported qualifier: 0x{HH}" to the log: the objects after it cannot be read.
void warn_unsupported_qualifier(std::uint8_t qualifier);

// Parses the header and the object headers of a response fragment. An unsupported qualifier ends
// the object list with a warning; only a short fragment and an unknown function code fail.
// The objects' data views `fragment`, which the caller keeps alive and unchanged while it uses them.
std::expected<ParsedResponse, ParseError> parse_response_asdu(std::span<const std::uint8_t> fragment);
// The same in the wire profile a connection speaks.
std::expected<ParsedResponse, ParseError> parse_response_asdu(std::span<const std::uint8_t> fragment,
                                                              const WireProfile& profile);
// The same, for a fragment handed over: the response keeps it, so it may outlive the caller's scope.
std::expected<ParsedResponse, ParseError> parse_response_asdu(std::vector<std::uint8_t>&& fragment);

class WireProfile;
// A request fragment: its header and every object header, walked by the profile's catalogue. Only
// a fragment too short for its header fails; the objects view `fragment`. Without a profile, the
// system's own dialect.
std::expected<AppRequest, ParseError> parse_request_asdu(std::span<const std::uint8_t> fragment);
std::expected<AppRequest, ParseError> parse_request_asdu(std::span<const std::uint8_t> fragment,
                                                         const WireProfile& profile);

// ---- Request builders ------------------------------------------------------------------------
// Each takes the application sequence number first and uses its low four bits.

std::vector<std::uint8_t> build_read_request(std::uint8_t seq, std::uint8_t group, std::uint8_t variation);
std::vector<std::uint8_t> build_integrity_poll_request(std::uint8_t seq);
std::vector<std::uint8_t> build_event_scan_request(std::uint8_t seq, std::uint8_t event_class);
std::vector<std::uint8_t> build_freeze_request(std::uint8_t seq);
// Reads the system clock (milliseconds since the Unix epoch, 0 before it).
std::vector<std::uint8_t> build_time_sync_request(std::uint8_t seq);
std::vector<std::uint8_t> build_time_sync_request(std::uint8_t seq, std::uint64_t epoch_ms);
std::vector<std::uint8_t> build_cold_restart_request(std::uint8_t seq);
std::vector<std::uint8_t> build_warm_restart_request(std::uint8_t seq);
// Indices up to 255 use qualifier 0x17 with a one-octet index; larger ones 0x28 with two octets.
std::vector<std::uint8_t> build_direct_operate_binary(std::uint8_t seq, std::uint16_t index, bool on);
std::vector<std::uint8_t> build_analog_output_direct_operate(std::uint8_t seq, std::uint16_t index,
                                                             double value);

// Milliseconds since the Unix epoch from the wall clock, 0 before the epoch.
std::uint64_t now_ms();

}  // namespace dnp3
