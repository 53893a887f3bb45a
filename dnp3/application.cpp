/*
 * Reads response fragments into ParsedResponse values and builds request fragments, leaving the
 * octet layout to a WireProfile; calls that name no profile use dialect_profile(). Parsing reads
 * the header, then walks the objects and records a view of each one's data. A response therefore
 * depends on its fragment's storage unless it has taken the fragment over, and copying has to
 * re-aim the views. The builders keep no sequence count: the caller supplies the number each time.
 */
#include "dnp3/application.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "dnp3/profile_dialect.hpp"

namespace dnp3 {
namespace {

// A poll's answer holds one object per point type, a few more with events.
constexpr std::size_t kUsualObjectCount = 8;

// Every text this layer produces: the two parse errors and the one warning.
namespace text {

ParseError asdu_too_short(std::size_t length) {
  return {fmt::format("ASDU too short: {} bytes", length)};
}

ParseError unknown_function(std::uint8_t octet) {
  // Padded to two hex digits, so octet 7 reads 0x07.
  return {fmt::format("Unknown function code: 0x{:02X}", octet)};
}

}  // namespace text

}  // namespace

void warn_unsupported_qualifier(std::uint8_t qualifier) {
  spdlog::warn("Unsupported qualifier: 0x{:02X}", qualifier);
}

// The text helpers are local to this source file; this gives other files the same wording.
ParseError fragment_too_short(std::size_t length) {
  return text::asdu_too_short(length);
}

std::expected<FunctionCode, ParseError> function_code_from_u8(std::uint8_t octet) {
  if (dialect_profile().function_info(octet) == nullptr)
    return std::unexpected(text::unknown_function(octet));
  // The enum has a fixed underlying type, so the cast is valid even for a code the profile lists
  // but the enum does not name.
  return static_cast<FunctionCode>(octet);
}

std::string_view function_name(FunctionCode code) {
  const auto* const info = dialect_profile().function_info(static_cast<std::uint8_t>(code));
  return info != nullptr ? info->name : "Unknown";
}

std::size_t object_point_size(std::uint8_t object_group, std::uint8_t variation) {
  const auto* const kind = dialect_catalogue().find(object_group, variation);
  return kind != nullptr ? kind->response_size : 0;
}

std::size_t object_length(std::uint8_t object_group, std::uint8_t variation, std::uint16_t count,
                          std::uint8_t prefix_size) {
  // An unknown pair goes on as a null kind, so object_data_length decides what length it gets.
  return object_data_length(dialect_catalogue().find(object_group, variation), Sizing::ResponseStep, count,
                            prefix_size);
}

std::expected<ParsedResponse, ParseError> parse_response_asdu(std::span<const std::uint8_t> fragment) {
  return parse_response_asdu(fragment, dialect_profile());
}

std::expected<ParsedResponse, ParseError> parse_response_asdu(std::span<const std::uint8_t> fragment,
                                                              const WireProfile& profile) {
  const auto header = profile.read_app_header(fragment, AppDirection::Response);
  if (!header) return std::unexpected(header.error());

  ParsedResponse response;
  // Room for a usual response's objects at once, rather than growing through one, two and four.
  response.objects.reserve(kUsualObjectCount);
  // No table lookup happens at this cast, so function_name keeps a fallback for codes the dialect
  // lacks.
  response.function = static_cast<FunctionCode>(header->function);
  response.seq = header->control.seq;
  for (std::size_t bit = 0; bit < response.iin1.size(); ++bit) {
    // The shift binds tighter than the mask, so each pass tests one bit: 0x90 sets entries 4 and
    // 7.
    response.iin1[bit] = (header->iin1 >> bit & 1) != 0;
  }
  // The walk starts after the header size this profile gives for responses, not after a fixed
  // offset. Each object stores a view, so no data octets are copied here.
  const auto walked =
      walk_objects(fragment, profile.app_header_size(AppDirection::Response), profile.catalogue(),
                   Sizing::ResponseStep, [&](const ObjectHeader& object) {
                     response.objects.push_back(ParsedObject{object.group, object.variation, object.start,
                                                             object.count, object.prefix_size, object.data});
                   });
  // Without knowing the qualifier the next header cannot be found; what came before stands.
  if (walked.end == WalkEnd::UnsupportedQualifier) warn_unsupported_qualifier(fragment[walked.offset + 2]);
  // However the walk ended, the result is a success holding the objects gathered so far.
  return response;
}

std::expected<AppRequest, ParseError> parse_request_asdu(std::span<const std::uint8_t> fragment) {
  return dialect_profile().parse_request(fragment);
}

std::expected<AppRequest, ParseError> parse_request_asdu(std::span<const std::uint8_t> fragment,
                                                         const WireProfile& profile) {
  return profile.parse_request(fragment);
}

std::expected<ParsedResponse, ParseError> parse_response_asdu(std::vector<std::uint8_t>&& fragment) {
  // The views are taken before the octets move into the response; moving a vector keeps its octets
  // where they are.
  auto response = parse_response_asdu(std::span<const std::uint8_t>(fragment));
  // Only a successful parse takes the vector; after an error the caller's octets are still in
  // place.
  if (response) response->owned_ = std::move(fragment);
  return response;
}

bool ParsedObject::operator==(const ParsedObject& other) const {
  // Data runs to the end of the fragment, so two objects with the same points but different octets
  // after them compare unequal.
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
  // The built-in comparison of pointers into unrelated arrays has no specified result;
  // std::less_equal orders them all. That matters because a view may point outside the owned
  // fragment.
  const std::less_equal<const std::uint8_t*> not_after;
  for (auto& object : objects) {
    const auto* const at = object.data.data();
    // Views outside the owned fragment are left as they are. The end position counts as inside, so
    // an empty view there moves over too. A 12-octet view starting at octet 8 of a 20-octet
    // fragment becomes subspan(8, 12) of the new copy.
    if (!other.owned_.empty() && not_after(from, at) && not_after(at, from + other.owned_.size())) {
      object.data = std::span<const std::uint8_t>(owned_).subspan(static_cast<std::size_t>(at - from),
                                                                  object.data.size());
    }
  }
}

ParsedResponse& ParsedResponse::operator=(const ParsedResponse& other) {
  // The copy is finished before anything here changes, so an allocation that throws leaves this
  // response intact. The move that follows keeps the copy's buffer, and with it the views just
  // re-aimed.
  if (this != &other) *this = ParsedResponse(other);
  return *this;
}

std::vector<std::uint8_t> build_read_request(std::uint8_t seq, std::uint8_t object_group,
                                             std::uint8_t variation) {
  return dialect_profile().request(request::ReadObjects{object_group, variation}, seq);
}

std::vector<std::uint8_t> build_integrity_poll_request(std::uint8_t seq) {
  return dialect_profile().request(request::IntegrityPoll{}, seq);
}

std::vector<std::uint8_t> build_event_scan_request(std::uint8_t seq, std::uint8_t event_class) {
  // The class number is passed on as given, with no range check at this point.
  return dialect_profile().request(request::EventScan{event_class}, seq);
}

std::vector<std::uint8_t> build_freeze_request(std::uint8_t seq) {
  return dialect_profile().request(request::FreezeCounters{}, seq);
}

std::vector<std::uint8_t> build_time_sync_request(std::uint8_t seq) {
  // The clock is read while the request is being built, so any wait before sending is not included
  // in the time it carries.
  return build_time_sync_request(seq, now_ms());
}

std::vector<std::uint8_t> build_time_sync_request(std::uint8_t seq, std::uint64_t epoch_ms) {
  return dialect_profile().request(request::TimeSync{epoch_ms}, seq);
}

std::vector<std::uint8_t> build_cold_restart_request(std::uint8_t seq) {
  return dialect_profile().request(request::ColdRestart{}, seq);
}

std::vector<std::uint8_t> build_warm_restart_request(std::uint8_t seq) {
  return dialect_profile().request(request::WarmRestart{}, seq);
}

std::vector<std::uint8_t> build_direct_operate_binary(std::uint8_t seq, std::uint16_t index, bool on) {
  return dialect_profile().request(request::OperateBinary{index, on}, seq);
}

std::vector<std::uint8_t> build_analog_output_direct_operate(std::uint8_t seq, std::uint16_t index,
                                                             double value) {
  return dialect_profile().request(request::OperateAnalog{index, value, 0}, seq);
}

std::uint64_t now_ms() {
  // The wall clock can be set back, so two readings may run backwards; do not measure intervals
  // with them.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Without this test a time before the epoch would wrap: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace dnp3
