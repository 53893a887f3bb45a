#include "dnp3/application.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>

namespace dnp3 {
namespace {

// Every text this layer produces: the two parse errors and the one warning.
namespace text {

ParseError asdu_too_short(std::size_t length) {
  return {fmt::format("ASDU too short: {} bytes", length)};
}

ParseError unknown_function(std::uint8_t octet) {
  return {fmt::format("Unknown function code: 0x{:02X}", octet)};
}

void warn_unsupported_qualifier(std::uint8_t qualifier) {
  spdlog::warn("Unsupported qualifier: 0x{:02X}", qualifier);
}

}  // namespace text

// Offsets within the fragment header.
constexpr std::size_t kFunctionOffset = 0;
constexpr std::size_t kControlOffset = 1;
constexpr std::size_t kIin1Offset = 2;

// An object header is group, variation and qualifier, then the qualifier's range fields.
constexpr std::size_t kObjectHeaderPrefix = 3;
// The smallest fragment that can hold an object header with a range field.
constexpr std::size_t kMinFragmentWithObjects = 7;

// How the range fields of a qualifier read, and how long they are.
struct Range {
  std::size_t size = 0;  // octets after group, variation, qualifier
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  std::uint8_t prefix_size = 0;
};

std::uint16_t read_u16(std::span<const std::uint8_t> octets, std::size_t offset) {
  return static_cast<std::uint16_t>(octets[offset] | octets[offset + 1] << 8);
}

std::uint16_t count_from_start_stop(std::uint16_t start, std::uint16_t stop) {
  return static_cast<std::uint16_t>(stop - start + 1);
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::vector<std::uint8_t> request_header(FunctionCode function, std::uint8_t seq, std::size_t capacity) {
  std::vector<std::uint8_t> out;
  out.reserve(capacity);
  out.push_back(static_cast<std::uint8_t>(function));
  out.push_back(static_cast<std::uint8_t>(kAppControlFirFin | (seq & kAppSeqMask)));
  out.push_back(0x00);
  out.push_back(0x00);
  return out;
}

// The header of a one-point object addressed by index: one index octet while it suffices, two
// beyond that so no index is cut short.
void append_single_point_header(std::vector<std::uint8_t>& out, std::uint8_t object_group,
                                std::uint8_t variation, std::uint16_t index) {
  out.push_back(object_group);
  out.push_back(variation);
  if (index <= kMaxOneOctetIndex) {
    out.push_back(kQualifierCountPrefixed8);
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(index));
  } else {
    out.push_back(kQualifierCountPrefixed16);
    append_u16(out, 1);
    append_u16(out, index);
  }
}

}  // namespace

std::expected<FunctionCode, ParseError> function_code_from_u8(std::uint8_t octet) {
  switch (static_cast<FunctionCode>(octet)) {
    case FunctionCode::Read:
    case FunctionCode::Write:
    case FunctionCode::Select:
    case FunctionCode::Operate:
    case FunctionCode::DirectOperate:
    case FunctionCode::DirectOperateNoAck:
    case FunctionCode::Freeze:
    case FunctionCode::FreezeClear:
    case FunctionCode::FreezeAtTime:
    case FunctionCode::ColdRestart:
    case FunctionCode::WarmRestart:
    case FunctionCode::EnableUnsolicited:
    case FunctionCode::DisableUnsolicited:
    case FunctionCode::Response:
    case FunctionCode::UnsolicitedResponse:
      return static_cast<FunctionCode>(octet);
  }
  return std::unexpected(text::unknown_function(octet));
}

std::string_view function_name(FunctionCode code) {
  switch (code) {
    case FunctionCode::Read:
      return "Read";
    case FunctionCode::Write:
      return "Write";
    case FunctionCode::Select:
      return "Select";
    case FunctionCode::Operate:
      return "Operate";
    case FunctionCode::DirectOperate:
      return "DirectOperate";
    case FunctionCode::DirectOperateNoAck:
      return "DirectOperateNoAck";
    case FunctionCode::Freeze:
      return "Freeze";
    case FunctionCode::FreezeClear:
      return "FreezeClear";
    case FunctionCode::FreezeAtTime:
      return "FreezeAtTime";
    case FunctionCode::ColdRestart:
      return "ColdRestart";
    case FunctionCode::WarmRestart:
      return "WarmRestart";
    case FunctionCode::EnableUnsolicited:
      return "EnableUnsolicited";
    case FunctionCode::DisableUnsolicited:
      return "DisableUnsolicited";
    case FunctionCode::Response:
      return "Response";
    case FunctionCode::UnsolicitedResponse:
      return "UnsolicitedResponse";
  }
  return "Unknown";
}

std::size_t object_point_size(std::uint8_t object_group, std::uint8_t variation) {
  switch (object_group) {
    case group::kBinaryInput:
    case group::kBinaryOutput:
      return variation == 2 ? 1 : 0;
    case group::kBinaryCommand:
      return variation == 1 ? 1 : 0;
    case group::kCounter:
    case group::kFrozenCounter:
      switch (variation) {
        case 1:
          return 4;
        case 2:
          return 2;
        case 5:
          return 4;
        default:
          return 0;
      }
    case group::kAnalogInput:
      switch (variation) {
        case 1:
        case 3:
        case 4:
        case 6:
          return 4;
        case 2:
          return 2;
        default:
          return 0;
      }
    case group::kAnalogInputEvent:
    case group::kAnalogOutputStatus:
      switch (variation) {
        case 1:
        case 3:
          return 4;
        case 2:
          return 2;
        case 4:
          return 8;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

std::size_t object_length(std::uint8_t object_group, std::uint8_t variation, std::uint16_t count,
                          std::uint8_t prefix_size) {
  const bool packed = (object_group == group::kBinaryInput || object_group == group::kBinaryOutput) &&
                      variation == kPackedVariation;
  if (packed) return (std::size_t{count} + 7) / 8;
  return (object_point_size(object_group, variation) + prefix_size) * std::size_t{count};
}

std::expected<ParsedResponse, ParseError> parse_response_asdu(std::span<const std::uint8_t> fragment) {
  const std::size_t n = fragment.size();
  if (n < kFragmentHeaderSize) return std::unexpected(text::asdu_too_short(n));
  const auto function = function_code_from_u8(fragment[kFunctionOffset]);
  if (!function) return std::unexpected(function.error());

  ParsedResponse response;
  response.function = *function;
  response.seq = fragment[kControlOffset] & kAppSeqMask;
  for (std::size_t bit = 0; bit < response.iin1.size(); ++bit) {
    response.iin1[bit] = (fragment[kIin1Offset] >> bit & 1) != 0;
  }
  if (n < kMinFragmentWithObjects) return response;

  std::size_t p = kFragmentHeaderSize;
  while (p + kObjectHeaderPrefix <= n) {
    const std::uint8_t object_group = fragment[p];
    const std::uint8_t variation = fragment[p + 1];
    const std::uint8_t qualifier = fragment[p + 2];
    const std::size_t fields = p + kObjectHeaderPrefix;  // first range octet

    Range range;
    switch (qualifier) {
      case kQualifierStartStop8:
        range.size = 2;
        if (fields + range.size > n) return response;
        range.start = fragment[fields];
        range.count = count_from_start_stop(range.start, fragment[fields + 1]);
        break;
      case kQualifierStartStop16:
        range.size = 4;
        if (fields + range.size > n) return response;
        range.start = read_u16(fragment, fields);
        range.count = count_from_start_stop(range.start, read_u16(fragment, fields + 2));
        break;
      case kQualifierCount8:
        range.size = 1;
        if (fields + range.size > n) return response;
        range.count = fragment[fields];
        break;
      case kQualifierCountPrefixed8:
        range.size = 1;
        if (fields + range.size > n) return response;
        range.count = fragment[fields];
        range.prefix_size = 1;
        break;
      case kQualifierCountPrefixed16:
        range.size = 2;
        if (fields + range.size > n) return response;
        range.count = read_u16(fragment, fields);
        range.prefix_size = 2;
        break;
      default:
        // Without knowing the qualifier the next header cannot be found; what came before stands.
        text::warn_unsupported_qualifier(qualifier);
        return response;
    }

    const std::size_t data_start = fields + range.size;
    const auto data = fragment.subspan(data_start);
    response.objects.push_back(
        ParsedObject{object_group, variation, range.start, range.count, range.prefix_size, data});
    const std::size_t length = object_length(object_group, variation, range.count, range.prefix_size);
    p = length > n - data_start ? n : data_start + length;
  }
  return response;
}

std::expected<ParsedResponse, ParseError> parse_response_asdu(std::vector<std::uint8_t>&& fragment) {
  // The views are taken before the octets move into the response; moving a vector keeps its octets
  // where they are.
  auto response = parse_response_asdu(std::span<const std::uint8_t>(fragment));
  if (response) response->owned_ = std::move(fragment);
  return response;
}

bool ParsedObject::operator==(const ParsedObject& other) const {
  return group == other.group && variation == other.variation && start == other.start &&
         count == other.count && prefix_size == other.prefix_size && std::ranges::equal(data, other.data);
}

ParsedResponse::ParsedResponse(const ParsedResponse& other)
    : function(other.function),
      seq(other.seq),
      iin1(other.iin1),
      objects(other.objects),
      owned_(other.owned_) {
  // Views into the other response's own fragment move over to this copy of it.
  const auto* const from = other.owned_.data();
  const std::less_equal<const std::uint8_t*> not_after;
  for (auto& object : objects) {
    const auto* const at = object.data.data();
    if (!other.owned_.empty() && not_after(from, at) && not_after(at, from + other.owned_.size())) {
      object.data = std::span<const std::uint8_t>(owned_).subspan(static_cast<std::size_t>(at - from),
                                                                  object.data.size());
    }
  }
}

ParsedResponse& ParsedResponse::operator=(const ParsedResponse& other) {
  if (this != &other) *this = ParsedResponse(other);
  return *this;
}

std::vector<std::uint8_t> build_read_request(std::uint8_t seq, std::uint8_t object_group,
                                             std::uint8_t variation) {
  auto out = request_header(FunctionCode::Read, seq, 8);
  out.insert(out.end(), {object_group, variation, kQualifierCount8, 0x01});
  return out;
}

std::vector<std::uint8_t> build_integrity_poll_request(std::uint8_t seq) {
  return build_read_request(seq, group::kClassData, 1);
}

std::vector<std::uint8_t> build_event_scan_request(std::uint8_t seq, std::uint8_t event_class) {
  // Class c is variation c + 1 of the class data group; anything else asks for class 0.
  constexpr std::uint8_t kHighestClass = 3;
  const std::uint8_t variation =
      event_class <= kHighestClass ? static_cast<std::uint8_t>(event_class + 1) : 1;
  return build_read_request(seq, group::kClassData, variation);
}

std::vector<std::uint8_t> build_freeze_request(std::uint8_t seq) {
  auto out = request_header(FunctionCode::Freeze, seq, 8);
  out.insert(out.end(), {group::kCounter, 0x00, kQualifierCount8, 0x00});
  return out;
}

std::vector<std::uint8_t> build_time_sync_request(std::uint8_t seq) {
  return build_time_sync_request(seq, now_ms());
}

std::vector<std::uint8_t> build_time_sync_request(std::uint8_t seq, std::uint64_t epoch_ms) {
  auto out = request_header(FunctionCode::Write, seq, 16);
  out.insert(out.end(), {group::kTime, 0x01, kQualifierCount8, 0x01});
  append_u64(out, epoch_ms);
  return out;
}

std::vector<std::uint8_t> build_cold_restart_request(std::uint8_t seq) {
  return request_header(FunctionCode::ColdRestart, seq, kFragmentHeaderSize);
}

std::vector<std::uint8_t> build_warm_restart_request(std::uint8_t seq) {
  return request_header(FunctionCode::WarmRestart, seq, kFragmentHeaderSize);
}

std::vector<std::uint8_t> build_direct_operate_binary(std::uint8_t seq, std::uint16_t index, bool on) {
  auto out = request_header(FunctionCode::DirectOperate, seq, 21);
  append_single_point_header(out, group::kBinaryCommand, 0x01, index);
  // Control code, count 1, on-time, off-time; this command object carries no status octet.
  out.push_back(on ? kControlCodeOn : kControlCodeOff);
  out.push_back(0x01);
  append_u32(out, kControlOnTimeMs);
  append_u32(out, kControlOffTimeMs);
  return out;
}

std::vector<std::uint8_t> build_analog_output_direct_operate(std::uint8_t seq, std::uint16_t index,
                                                             double value) {
  auto out = request_header(FunctionCode::DirectOperate, seq, 16);
  append_single_point_header(out, group::kAnalogOutputCommand, 0x03, index);
  append_u32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
  out.push_back(0x00);  // status
  return out;
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace dnp3
