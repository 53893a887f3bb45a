/*
 * Finds wire profiles by name and holds the parts of WireProfile that are written once over its
 * virtual methods. Parsing reads the fragment header through the profile, then walks the objects
 * with the profile's catalogue and collects them in a request or response. event_class_read,
 * writes_time, operate_command and response_points work on that collected list, so they need a
 * parsed fragment first. Going out, frame_fragment cuts a fragment into encoded frames in one
 * buffer. The only state kept here is the shared set of profiles, built on first use.
 */
#include "dnp3/wire_profile.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "dnp3/datalink.hpp"
#include "dnp3/profile_dialect.hpp"
#include "dnp3/profile_ieee1815.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {

namespace {

// Pairs a name with a plain function pointer, which lets the table be constexpr and makes no
// profile until one is asked for.
struct ProfileEntry {
  std::string_view name;
  std::unique_ptr<WireProfile> (*make)();
};

// Every profile a connection can choose, the default first.
constexpr ProfileEntry kProfiles[] = {
    {kDefaultWireProfile, make_dialect_profile},
    {"ieee1815", make_ieee1815_profile},
};

}  // namespace

// Makes a separate instance on each call, owned by the caller, unlike find_wire_profile.
std::unique_ptr<WireProfile> make_wire_profile(std::string_view name) {
  for (const auto& entry : kProfiles) {
    if (entry.name == name) return entry.make();
  }
  return nullptr;
}

std::expected<const WireProfile*, std::string> wire_profile_for(std::string_view name) {
  if (const WireProfile* profile = find_wire_profile(name)) return profile;
  return std::unexpected("Unknown wire profile '" + std::string(name) + "'");
}

const WireProfile* find_wire_profile(std::string_view name) {
  // A function-local static is initialised once even when several threads arrive together, and the
  // pointers handed out stay good until the program's statics are destroyed.
  static const auto shared = [] {
    std::vector<std::unique_ptr<WireProfile>> made;
    for (const auto& entry : kProfiles) made.push_back(entry.make());
    return made;
  }();
  for (const auto& profile : shared) {
    // Matches what the profile calls itself, while make_wire_profile matches the table's key, so a
    // new entry must use the same name in both places.
    if (profile->name() == name) return profile.get();
  }
  return nullptr;
}

std::vector<std::string_view> wire_profile_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : kProfiles) names.push_back(entry.name);
  return names;
}

// The dialect's blocks: sixteen octets from the length octet on, each followed by its check.
std::vector<WireProfile::CheckedBlock> WireProfile::checked_blocks(std::size_t size) const {
  std::vector<CheckedBlock> blocks;
  // A block needs at least one octet besides its check, which also keeps the subtraction below
  // from wrapping. With 21 octets after the header, the first block covers 16 and its check takes
  // 2; the 3 left give a block of 1 octet and its check.
  for (std::size_t p = kFrameHeaderSize; size > p + kCheckSize;) {
    const std::size_t length = std::min(kCheckBlockSize, size - p - kCheckSize);
    blocks.push_back({p, length});
    p += length + kCheckSize;
  }
  return blocks;
}

std::uint16_t WireProfile::block_check(std::span<const std::uint8_t> octets) const {
  return crc16(octets);
}

std::span<const std::string_view, 8> WireProfile::flag_names(PointType /*type*/) const {
  // Static because the returned span refers to it after the call ends.
  static constexpr std::array<std::string_view, 8> kNone{};
  return kNone;
}

// The result points into the profile's own function table, so the caller does not own it.
const FunctionInfo* WireProfile::function_info(std::uint8_t code) const {
  for (const auto& info : functions()) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

std::vector<std::uint8_t> WireProfile::request(const MasterRequest& request, std::uint8_t seq) const {
  std::vector<std::uint8_t> out;
  build_request(request, seq, out);
  return out;
}

std::expected<void, ParseError> WireProfile::parse_request_into(std::span<const std::uint8_t> fragment,
                                                                AppRequest& request) const {
  auto header = read_app_header(fragment, AppDirection::Request);
  if (!header) return std::unexpected(std::move(header.error()));
  request.header = *header;
  // clear drops the old objects but keeps the list's capacity, which is what makes reusing one
  // request cheap.
  request.objects.clear();
  const std::size_t header_size = app_header_size(AppDirection::Request);
  // subspan with an offset past the end is undefined, so a header size larger than the fragment is
  // held to its end and gives an empty body.
  request.body = fragment.subspan(std::min(header_size, fragment.size()));
  // The outcome of the walk is stored, not returned: only a bad header makes this function fail,
  // so a caller that needs to know how the object walk went must look at request.walk.
  request.walk = walk_objects(fragment, header_size, catalogue(), Sizing::Layout,
                              [&](const ObjectHeader& object) { request.objects.push_back(object); });
  return {};
}

std::expected<void, ParseError> WireProfile::parse_response_into(std::span<const std::uint8_t> fragment,
                                                                 AppResponse& response) const {
  auto header = read_app_header(fragment, AppDirection::Response);
  if (!header) return std::unexpected(std::move(header.error()));
  response.header = *header;
  response.iin = indications(header->iin1, header->iin2);
  response.objects.clear();
  // As with requests, the walk's outcome is left in response.walk and does not turn into an error
  // here.
  response.walk =
      walk_objects(fragment, app_header_size(AppDirection::Response), catalogue(), Sizing::ResponseStep,
                   [&](const ObjectHeader& object) { response.objects.push_back(object); });
  return {};
}

std::expected<AppRequest, ParseError> WireProfile::parse_request(
    std::span<const std::uint8_t> fragment) const {
  AppRequest request;
  if (auto parsed = parse_request_into(fragment, request); !parsed)
    return std::unexpected(std::move(parsed.error()));
  return request;
}

std::expected<AppResponse, ParseError> WireProfile::parse_response(
    std::span<const std::uint8_t> fragment) const {
  AppResponse response;
  if (auto parsed = parse_response_into(fragment, response); !parsed)
    return std::unexpected(std::move(parsed.error()));
  return response;
}

std::optional<std::uint8_t> WireProfile::event_class_read(const AppRequest& request) const {
  // Class 0 anywhere in the read asks for every static point, whatever classes come with it.
  const auto class_data = [](const ObjectHeader& object, std::uint8_t variation) {
    return object.group == group::kClassData && object.variation == variation;
  };
  if (request.objects.empty() || std::ranges::any_of(request.objects, [&](const ObjectHeader& object) {
        return class_data(object, kClass0Variation);
      })) {
    return std::nullopt;
  }
  // Only the first object decides from here on: a read of class 1 followed by class 2 gives 1, and
  // one that starts with another group gives nothing.
  const auto& first = request.objects.front();
  if (first.group != group::kClassData || first.variation <= kClass0Variation ||
      first.variation > kClass0Variation + kHighestEventClass) {
    return std::nullopt;
  }
  // Event classes follow class 0 in the variation numbers, so the difference is the class: two
  // above kClass0Variation is class 2.
  return static_cast<std::uint8_t>(first.variation - kClass0Variation);
}

bool WireProfile::writes_time(const AppRequest& request) const {
  return !request.objects.empty() && request.objects.front().group == group::kTime;
}

std::optional<OperateCommand> WireProfile::operate_command(const AppRequest& request) const {
  if (request.objects.empty()) return std::nullopt;
  const ObjectHeader& object = request.objects.front();
  std::uint16_t index = 0;
  std::span<const std::uint8_t> octets;
  bool first = true;
  const auto points =
      for_each_point(object, [&](std::uint16_t i, std::span<const std::uint8_t> o, std::uint8_t) {
        // The walker calls this for each point; exchange lets the first call through and turns the
        // later ones away, so a command naming several points acts on the first alone.
        if (!std::exchange(first, false)) return;
        index = i;
        octets = o;
      });
  // With no point visited, index and octets still hold their initial values and must not be read
  // as a command.
  if (points == 0) return std::nullopt;
  const DecodedPoint point = read_point(*object.kind, octets);
  if (object.group == group::kBinaryCommand && object.kind->value == ValueForm::Crob) {
    // For a control relay output block the decoded value is the control code, not a state, so the
    // profile has to say whether it means on or off.
    const auto on = control_turns_on(static_cast<std::uint8_t>(point.value));
    if (!on) return std::nullopt;
    return command::Binary{index, *on};
  }
  if (object.group == group::kAnalogOutputCommand) return command::Analog{index, point.value};
  return std::nullopt;
}

void WireProfile::response_points(const AppResponse& response, std::vector<DecodedPoint>& out) const {
  // Carried from object to object: a common time applies to the objects after it until another
  // replaces it, and objects before the first get none. The object that sets it adds no points of
  // its own.
  std::optional<std::uint64_t> common;
  for (const auto& object : response.objects) {
    if (const auto time = common_time(object)) {
      common = time;
      continue;
    }
    decode_points(object, out, common);
  }
}

void WireProfile::frame_fragment(std::span<const std::uint8_t> fragment, Dnp3Frame& frame,
                                 std::vector<std::uint8_t>& wire, std::uint8_t& seq) const {
  const std::size_t payload = max_segment_payload();
  // Room for every frame up front, so appending frame after frame never moves the buffer.
  const std::size_t segments = (fragment.size() + payload - 1) / payload;
  wire.reserve(wire.size() + segments * kMaxFrameSize);
  // Overrides whatever the caller passed in, even for an empty fragment, which produces no frames.
  if (!transport_sequence_runs_on()) seq = 0;
  for (std::size_t offset = 0; offset < fragment.size(); offset += payload) {
    const auto piece = fragment.subspan(offset, std::min(payload, fragment.size() - offset));
    // A fragment that fits in one segment has both flags set.
    const TransportHeader header{offset == 0, offset + piece.size() == fragment.size(), seq};
    frame.data.clear();
    frame.data.push_back(pack_transport(header));
    frame.data.insert(frame.data.end(), piece.begin(), piece.end());
    // Appends to wire, so octets already there stay in front and the frames follow in sending
    // order.
    encode_frame(frame, wire);
    // Advanced after each frame, 63 going back to 0, so the caller's variable ends at the number
    // for the next fragment when the sequence runs on.
    seq = static_cast<std::uint8_t>((seq + 1) & transport_header::kSeqMask);
  }
}

}  // namespace dnp3
