/*
 * Implements the WireProfile interface for standard DNP3 by translating between the program's own
 * frame, header and request types and those of the ieee1815 functions, which do the octet work.
 * Incoming octets go through decode_frame, view_segment and read_app_header; outgoing requests go
 * through build_request, then the transport and frame encoders. Two tables built at start-up,
 * kKinds and the kCatalogue made from it, describe the objects and are shared by every profile
 * instance. The profile itself keeps no state, so sequence numbers, times and outstation state
 * come in as arguments. Objects are matched to tags by point type, which is why each kind also
 * carries the group its values are filed under.
 */
#include "dnp3/profile_ieee1815.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "dnp3/database.hpp"
#include "dnp3/ieee1815_application.hpp"
#include "dnp3/ieee1815_link.hpp"
#include "dnp3/ieee1815_objects.hpp"
#include "dnp3/ieee1815_outstation.hpp"
#include "dnp3/ieee1815_requests.hpp"
#include "dnp3/ieee1815_transport.hpp"

namespace dnp3 {
namespace {

namespace std1815 = ieee1815;

// ---- Objects ----------------------------------------------------------------------------------
// The standard catalogue (ieee1815_objects) told in the walker's terms, worked out by the compiler.

constexpr ValueForm value_form(const std1815::ObjectInfo& info) {
  using L = std1815::Layout;
  using V = std1815::ValueKind;
  // The layout decides first, and the kind of value is looked at only for Layout::Point. Packed,
  // command, time and delay objects therefore get their form whatever info.value says.
  switch (info.layout) {
    case L::PackedBits:
      return ValueForm::PackedBit;
    case L::PackedDoubleBits:
      return ValueForm::PackedDoubleBit;
    case L::Crob:
      return ValueForm::Crob;
    case L::Time:
    case L::Cto:
      return ValueForm::Time48;
    case L::Delay:
      return ValueForm::U16;
    // Analog commands share one layout, so the variation picks the number format: 1 gives S32, 2
    // gives S16, 3 gives F32 and anything else F64. The request encoder for OperateAnalog lets
    // through the same four variations.
    case L::AnalogCommand:
      switch (info.variation) {
        case 1:
          return ValueForm::S32;
        case 2:
          return ValueForm::S16;
        case 3:
          return ValueForm::F32;
        default:
          return ValueForm::F64;
      }
    case L::ClassData:
    case L::Any:
      return ValueForm::None;
    // Leaves the switch for the second one below, which tells ordinary points apart by their
    // value.
    case L::Point:
      break;
  }
  switch (info.value) {
    // A single-bit or double-bit state has no value octets of its own here; the form says that it
    // sits inside the flags octet.
    case V::StateBit:
      return ValueForm::FlagsBit7;
    case V::DoubleBitPair:
      return ValueForm::FlagsDoubleBit;
    case V::U16:
      return ValueForm::U16;
    case V::U32:
      return ValueForm::U32;
    case V::I16:
      return ValueForm::S16;
    case V::I32:
      return ValueForm::S32;
    case V::F32:
      return ValueForm::F32;
    case V::F64:
      return ValueForm::F64;
    case V::None:
      break;
  }
  // Reached by a point object that carries no value.
  return ValueForm::None;
}

// The static group a point type's values are kept under, whatever variation or event group reported
// them: a tag finds its point by type and index.
constexpr std::uint8_t filed_group(PointType type) {
  switch (type) {
    case PointType::BinaryInput:
      return std1815::group::kBinaryInput;
    case PointType::DoubleBitInput:
      return std1815::group::kDoubleBitInput;
    case PointType::BinaryOutput:
      return std1815::group::kBinaryOutput;
    case PointType::Counter:
      return std1815::group::kCounter;
    case PointType::FrozenCounter:
      return std1815::group::kFrozenCounter;
    case PointType::AnalogInput:
      return std1815::group::kAnalogInput;
    case PointType::AnalogOutput:
      return std1815::group::kAnalogOutputStatus;
    case PointType::None:
      break;
  }
  // Zero stands for "not filed under a point type"; tag_filing tests for it and then leaves the
  // group as it was.
  return 0;
}

// Translates one catalogue entry. The response size equals the object size, and the filed
// variation is 0 for every kind, so values reported in different variations of a type share one
// filing key. Only delay objects get a unit: 1000 ms per count reads as "s", any other scale as
// "ms". Control blocks and analog commands are marked as having a status, which command_refusal
// relies on.
constexpr ObjectKind kind_of(const std1815::ObjectInfo& info) {
  // Packed objects take 1 or 2 bits a point; 0 in packed_bits marks an object that is not packed.
  const bool packed =
      info.layout == std1815::Layout::PackedBits || info.layout == std1815::Layout::PackedDoubleBits;
  const PointType type = info.type;
  return {.group = info.group,
          .variation = info.variation,
          .size = info.size,
          .response_size = info.size,
          .packed_bits = static_cast<std::uint8_t>(!packed                                      ? 0
                                                   : info.layout == std1815::Layout::PackedBits ? 1
                                                                                                : 2),
          .flags = info.flags,
          .value = value_form(info),
          .time = info.time == std1815::TimeKind::Absolute48   ? TimeForm::Absolute48
                  : info.time == std1815::TimeKind::Relative16 ? TimeForm::Relative16
                                                               : TimeForm::None,
          .status = info.layout == std1815::Layout::Crob || info.layout == std1815::Layout::AnalogCommand,
          .type = type,
          .filed_group = filed_group(type),
          .filed_variation = 0,
          .label = info.label,
          .unit = info.layout != std1815::Layout::Delay ? ""
                  : info.delay_unit_ms == 1000          ? "s"
                                                        : "ms"};
}

// Must stay defined before kCatalogue: objects in one source file are initialised in the order
// they are defined, and kCatalogue is constructed from this vector. It is const, so its elements
// do not move after start-up.
const std::vector<ObjectKind> kKinds = [] {
  std::vector<ObjectKind> kinds;
  for (const auto& info : std1815::object_catalogue()) kinds.push_back(kind_of(info));
  return kinds;
}();

// The qualifier codes this profile's catalogue is given: ranges, all points, plain counts and
// counts with index prefixes, the last three kinds but "all" in one-octet and two-octet widths.
constexpr std::uint8_t kQualifiers[] = {
    std1815::qualifier::kStartStop8,
    std1815::qualifier::kStartStop16,
    std1815::qualifier::kAll,
    std1815::qualifier::kCount8,
    std1815::qualifier::kCount16,
    std1815::qualifier::kCountPrefixed8,
    std1815::qualifier::kCountPrefixed16,
};

const ObjectCatalogue kCatalogue{kKinds, kQualifiers, true};

// ---- Link -------------------------------------------------------------------------------------

std1815::LinkFrame to_link(const Dnp3Frame& frame) {
  // Only header fields are copied and link.data stays empty, so classifying or naming a frame does
  // not copy its payload. The one flag that is FCV in a primary frame and DFC in a secondary one
  // goes by the name fcv in Dnp3Frame and fcv_dfc in LinkFrame.
  std1815::LinkFrame link;
  link.dir = frame.dir;
  link.prm = frame.prm;
  link.fcb = frame.fcb;
  link.fcv_dfc = frame.fcv;
  link.function = frame.function;
  link.destination = frame.destination;
  link.source = frame.source;
  return link;
}

// Stops the build if a frame of this profile could be longer than the program-wide bound, on which
// code outside the profile may size its storage.
static_assert(std1815::kMaxFrameSize <= kLargestFrameSize);

// How long a pulse the master asks for lasts.
constexpr std::uint32_t kPulseOnMs = 1000;

// Has no data members and only const methods, so nothing carries over from one call to the next
// and one instance can serve several connections.
class Ieee1815Profile final : public WireProfile {
 public:
  std::string_view name() const override { return "ieee1815"; }

  std::size_t frame_size(std::uint8_t length_octet) const override {
    return std1815::frame_size_for_length(length_octet);
  }

  std::expected<void, FrameError> decode_frame(std::span<const std::uint8_t> octets,
                                               Dnp3Frame& frame) const override {
    // The caller's data storage is lent to the decoder, so a kept frame allocates nothing.
    std1815::LinkFrame link;
    link.data.swap(frame.data);
    const auto decoded = std1815::decode_frame_into(octets, link);
    // Swapped back before the result is tested, so the caller regains its storage on failure too.
    // The data then holds whatever the decoder left in it, and must not be read as a payload.
    frame.data.swap(link.data);
    // On failure the header fields of the caller's frame keep their earlier values.
    if (!decoded) return std::unexpected(FrameError{decoded.error().message});
    // The fields are copied one by one because to_frame returns a frame with empty data; assigning
    // it whole would throw away the payload just swapped back.
    const Dnp3Frame header = to_frame(link);
    frame.dir = header.dir;
    frame.prm = header.prm;
    frame.fcb = header.fcb;
    frame.fcv = header.fcv;
    frame.function = header.function;
    frame.destination = header.destination;
    frame.source = header.source;
    return {};
  }

  void encode_frame(const Dnp3Frame& frame, std::vector<std::uint8_t>& out) const override {
    // The payload is passed beside the header, since to_link leaves it out.
    std1815::encode_frame_into(to_link(frame), frame.data, out);
  }

  LinkFunction classify(const Dnp3Frame& frame) const override {
    switch (std1815::classify(to_link(frame))) {
      case std1815::LinkService::UserData:
        return LinkFunction::UserData;
      case std1815::LinkService::ResetLinkStates:
        return LinkFunction::ResetLinkStates;
      case std1815::LinkService::TestLinkStates:
        return LinkFunction::TestLink;
      case std1815::LinkService::RequestLinkStatus:
        return LinkFunction::RequestLinkStatus;
      case std1815::LinkService::Ack:
        return LinkFunction::Ack;
      case std1815::LinkService::Nack:
        return LinkFunction::Nack;
      case std1815::LinkService::LinkStatus:
        return LinkFunction::LinkStatus;
      // A peer's "not supported" reply and a function code nobody knows end up as the same result,
      // so callers cannot tell the two apart.
      case std1815::LinkService::NotSupported:
      case std1815::LinkService::UnknownFunction:
        break;
    }
    return LinkFunction::NotSupported;
  }

  // Builds the frames that carry no user data. The interface takes source before destination while
  // the ieee1815 helpers take destination first, so the two are exchanged in every call below;
  // keep that order when adding a case.
  std::optional<Dnp3Frame> link_frame(LinkFunction function, std::uint16_t source, std::uint16_t destination,
                                      bool from_master) const override {
    using PF = std1815::PrimaryFunction;
    using SF = std1815::SecondaryFunction;
    std1815::LinkFrame link;
    switch (function) {
      case LinkFunction::ResetLinkStates:
        link = std1815::primary_frame(PF::ResetLinkStates, from_master, destination, source);
        break;
      case LinkFunction::TestLink:
        link = std1815::primary_frame(PF::TestLinkStates, from_master, destination, source);
        break;
      case LinkFunction::RequestLinkStatus:
        link = std1815::primary_frame(PF::RequestLinkStatus, from_master, destination, source);
        break;
      case LinkFunction::Ack:
        link = std1815::secondary_frame(SF::Ack, from_master, destination, source);
        break;
      case LinkFunction::Nack:
        link = std1815::secondary_frame(SF::Nack, from_master, destination, source);
        break;
      case LinkFunction::LinkStatus:
        link = std1815::secondary_frame(SF::LinkStatus, from_master, destination, source);
        break;
      case LinkFunction::NotSupported:
        link = std1815::secondary_frame(SF::NotSupported, from_master, destination, source);
        break;
      // User data has no fixed frame to return; data_frame supplies the header for it. Callers
      // must check the optional before using it.
      case LinkFunction::UserData:
        return std::nullopt;
    }
    return to_frame(link);
  }

  // Either end reports its link status when asked (a device's keep-alive reaches the master so)
  // and acknowledges confirmed user data, which the peer would otherwise send again; an outstation
  // acknowledges a reset and a link test.
  std::optional<LinkFunction> link_answer(const Dnp3Frame& frame, bool at_master) const override {
    // Only primary frames are answered. Replying to a secondary frame, itself an answer, could
    // keep both ends answering each other without end.
    if (!frame.prm) return std::nullopt;
    using PF = std1815::PrimaryFunction;
    // The function is a raw number from the wire. One that matches no case falls through to the
    // end and gets no answer.
    switch (static_cast<PF>(frame.function)) {
      case PF::RequestLinkStatus:
        return LinkFunction::LinkStatus;
      case PF::ConfirmedUserData:
        return LinkFunction::Ack;
      case PF::ResetLinkStates:
      case PF::TestLinkStates:
        // A master leaves a reset or a link test from the other end unanswered.
        if (!at_master) return LinkFunction::Ack;
        break;
      case PF::UnconfirmedUserData:
        break;
    }
    return std::nullopt;
  }
  // Over TCP the link needs no reset; a device that wants one still gets its answer.
  bool master_resets_link() const override { return false; }
  bool is_broadcast(std::uint16_t destination) const override { return std1815::is_broadcast(destination); }
  // Test link states and confirmed user data both carry a valid frame count bit.
  bool counts_frames(const Dnp3Frame& frame) const override {
    using PF = std1815::PrimaryFunction;
    const auto function = static_cast<PF>(frame.function);
    // prm has to be tested along with fcv, because in a secondary frame the same field holds the
    // flow control bit and says nothing about frame counting.
    return frame.prm && frame.fcv && (function == PF::ConfirmedUserData || function == PF::TestLinkStates);
  }

  // Turns on the optional steps of a master's conversation. The requests that go with confirming,
  // clearing the restart indication, measuring the delay and recording the time are encoded by the
  // fragment_for overloads at the end of the class.
  MasterProcedures master_procedures() const override {
    return {.confirm_fragments = true,
            .clear_restart = true,
            .refusals_fail = true,
            .measure_delay = true,
            .lan_time = true,
            .every_event = true};
  }
  // A tag finds its point by type and index: any group of the type, whatever the variation.
  std::pair<std::uint8_t, std::uint8_t> tag_filing(std::uint8_t group,
                                                   std::uint8_t variation) const override {
    // The first kind of the group settles the answer, so a variation absent from the catalogue is
    // still filed with its group. A binary input event, for example, is filed as the static binary
    // input group with variation 0.
    for (const auto& kind : kKinds) {
      if (kind.group == group && kind.filed_group != 0) return {kind.filed_group, kind.filed_variation};
    }
    // A group that is unknown or has no point type keeps its own group and variation as the key.
    return {group, variation};
  }
  // Half the round trip less the processing time the outstation reports in its delay object.
  std::uint64_t time_ahead_ms(std::uint64_t sent_ms, std::uint64_t received_ms,
                              const AppResponse& answer) const override {
    // An answer without a readable delay object counts as a processing time of 0, which leaves
    // half the round trip. With 1000 sent, 1100 received and 20 ms reported, the result is (100 -
    // 20) / 2 = 40 ms.
    return std1815::propagation_delay_ms(sent_ms, received_ms, reported_delay_ms(answer).value_or(0));
  }
  std::optional<std::uint32_t> reported_delay_ms(const AppResponse& answer) const override {
    for (const auto& object : answer.objects) {
      const auto* const info = std1815::find_object(object.group, object.variation);
      // The layout is checked rather than a variation number, so both coarse and fine delay
      // objects pass, and the catalogue entry tells the decoder which scale applies.
      if (info == nullptr || info->layout != std1815::Layout::Delay) continue;
      // A delay object that cannot be decoded does not end the search; a later one may still
      // supply the value.
      if (const auto delay = std1815::decode_delay_ms(*info, object.points())) return delay;
    }
    return std::nullopt;
  }

  // The first echoed command whose status octet (its last) is not success.
  std::optional<std::string> command_refusal(const AppResponse& answer) const override {
    std::optional<std::string> refusal;
    for (const auto& object : answer.objects) {
      // A null kind means the object was not matched to a catalogue entry, so nothing says where a
      // status would be. Objects without a status, such as plain points, are skipped too.
      if (object.kind == nullptr || !object.kind->status) continue;
      for_each_point(object, [&](std::uint16_t, std::span<const std::uint8_t> octets, std::uint8_t) {
        // The callback cannot stop the walk, so the test of refusal keeps the first failure from
        // being overwritten by later ones. The test for empty octets must come before back(),
        // which needs at least one element.
        if (refusal || octets.empty() || octets.back() == 0) return;
        // The number follows the name, so a status of 4 gives the name for 4 and then " (4)";
        // codes that share a name stay distinct.
        refusal = std::string(std1815::command_status_name(octets.back())) + " (" +
                  std::to_string(octets.back()) + ")";
      });
      if (refusal) break;
    }
    // An empty result means no echoed command reported a failure. It is also what an answer
    // without any command objects gives, so it does not prove that a command was echoed.
    return refusal;
  }

  std::optional<std::uint64_t> common_time(const ObjectHeader& object) const override {
    if (object.group != std1815::group::kCto) return std::nullopt;
    const auto points = object.points();
    // Without this test the subtraction below would wrap around for a short object and the read
    // would start far outside it.
    if (points.size() < std1815::kTime48Size) return std::nullopt;
    // The time is taken from the end of the points, so an index prefix before it does no harm:
    // with 6 octets the read starts at 0, with 7 it starts at 1.
    return std1815::read_time48(points.data() + (points.size() - std1815::kTime48Size));
  }

  // Returns a header with empty data, which the caller fills with a transport segment. The
  // unconfirmed service is used, so no link acknowledgement is expected for it.
  Dnp3Frame data_frame(std::uint16_t source, std::uint16_t destination, bool from_master) const override {
    return to_frame(std1815::primary_frame(std1815::PrimaryFunction::UnconfirmedUserData, from_master,
                                           destination, source));
  }

  std::size_t max_segment_payload() const override { return std1815::kMaxSegmentPayload; }
  std::uint8_t pack_transport(const TransportHeader& header) const override {
    return std1815::transport_header_octet(header.fir, header.fin, header.seq);
  }
  // A receiver finds a fragment's first segment by its FIR bit; a sequence running on across
  // fragments keeps an analyser from joining the segments of two responses.
  bool transport_sequence_runs_on() const override { return true; }
  TransportHeader unpack_transport(std::uint8_t octet) const override {
    return {(octet & std1815::transport_header::kFir) != 0, (octet & std1815::transport_header::kFin) != 0,
            static_cast<std::uint8_t>(octet & std1815::transport_header::kSeqMask)};
  }
  std::optional<TransportSegmentView> view_segment(std::span<const std::uint8_t> frame_data) const override {
    return std1815::view_segment(frame_data);
  }

  // Control first, then the function; a response follows them with its two indication octets.
  AppHeaderLayout app_header_layout(AppDirection direction) const override {
    // The middle numbers are the offsets of the function (1) and the control octet (0), and the
    // last is where the indications start. They must agree with the order in which
    // write_app_header appends.
    if (direction == AppDirection::Request) return {std1815::kRequestHeaderSize, 1, 0, std::nullopt};
    return {std1815::kResponseHeaderSize, 1, 0, 2};
  }

  std::expected<AppHeader, ParseError> read_app_header(std::span<const std::uint8_t> fragment,
                                                       AppDirection direction) const override {
    // The direction has to come from the caller, as it decides which parser runs and how many
    // octets are needed. For a request the two indication octets keep their default values.
    AppHeader header;
    if (direction == AppDirection::Request) {
      const auto view = std1815::parse_request_header(fragment);
      if (!view) return std::unexpected(ParseError{view.error().message});
      // The control octet is put together again and unpacked by the shared helper, so that both
      // profiles hand out the same control type.
      header.control = unpack_app_control(view->header.control.octet());
      header.function = view->header.function;
      return header;
    }
    const auto view = std1815::parse_response_header(fragment);
    if (!view) return std::unexpected(ParseError{view.error().message});
    header.control = unpack_app_control(view->header.control.octet());
    header.function = view->header.function;
    header.iin1 = view->header.iin.iin1;
    header.iin2 = view->header.iin.iin2;
    return header;
  }

  void write_app_header(const AppHeader& header, AppDirection direction,
                        std::vector<std::uint8_t>& out) const override {
    out.push_back(pack_app_control(header.control));
    out.push_back(header.function);
    // A request ends after two octets. Adding indications to it would make the receiver read them
    // as the start of an object header.
    if (direction == AppDirection::Response) {
      out.push_back(header.iin1);
      out.push_back(header.iin2);
    }
  }

  Indications indications(std::uint8_t first, std::uint8_t second) const override {
    namespace iin1 = std1815::iin1;
    namespace iin2 = std1815::iin2;
    // Decodes each known bit by its mask. A bit without a member in Indications is dropped here,
    // so decoding and encoding again does not necessarily give the same octets.
    const auto has = [](std::uint8_t octet, std::uint8_t bit) { return (octet & bit) != 0; };
    return {.all_stations = has(first, iin1::kBroadcast),
            .class1_events = has(first, iin1::kClass1Events),
            .class2_events = has(first, iin1::kClass2Events),
            .class3_events = has(first, iin1::kClass3Events),
            .need_time = has(first, iin1::kNeedTime),
            .local_control = has(first, iin1::kLocalControl),
            .device_trouble = has(first, iin1::kDeviceTrouble),
            .device_restart = has(first, iin1::kDeviceRestart),
            .function_not_supported = has(second, iin2::kNoFunctionCodeSupport),
            .object_unknown = has(second, iin2::kObjectUnknown),
            .parameter_error = has(second, iin2::kParameterError),
            .event_buffer_overflow = has(second, iin2::kEventBufferOverflow),
            .already_executing = has(second, iin2::kAlreadyExecuting),
            .config_corrupt = has(second, iin2::kConfigCorrupt)};
  }

  std::pair<std::uint8_t, std::uint8_t> indication_octets(const Indications& iin) const override {
    namespace iin1 = std1815::iin1;
    namespace iin2 = std1815::iin2;
    // The inverse of indications(): a new indication has to be added to both methods, or it will
    // be lost in one direction. The typed zero keeps both branches of the conditional an octet.
    const auto bit = [](bool on, std::uint8_t value) { return on ? value : std::uint8_t{0}; };
    // Combining octets with | yields an int, so the result is cast back to one octet.
    const auto first = static_cast<std::uint8_t>(
        bit(iin.all_stations, iin1::kBroadcast) | bit(iin.class1_events, iin1::kClass1Events) |
        bit(iin.class2_events, iin1::kClass2Events) | bit(iin.class3_events, iin1::kClass3Events) |
        bit(iin.need_time, iin1::kNeedTime) | bit(iin.local_control, iin1::kLocalControl) |
        bit(iin.device_trouble, iin1::kDeviceTrouble) | bit(iin.device_restart, iin1::kDeviceRestart));
    const auto second = static_cast<std::uint8_t>(
        bit(iin.function_not_supported, iin2::kNoFunctionCodeSupport) |
        bit(iin.object_unknown, iin2::kObjectUnknown) | bit(iin.parameter_error, iin2::kParameterError) |
        bit(iin.event_buffer_overflow, iin2::kEventBufferOverflow) |
        bit(iin.already_executing, iin2::kAlreadyExecuting) | bit(iin.config_corrupt, iin2::kConfigCorrupt));
    return {first, second};
  }

  std::span<const FunctionInfo> functions() const override { return std1815::function_infos(); }

  bool is_response_function(std::uint8_t function) const override {
    return function == static_cast<std::uint8_t>(std1815::Function::Response) ||
           function == static_cast<std::uint8_t>(std1815::Function::UnsolicitedResponse);
  }

  const ObjectCatalogue& catalogue() const override { return kCatalogue; }

  std::optional<bool> control_turns_on(std::uint8_t code) const override {
    return std1815::control_turns_on(code);
  }

  // A database starts out under this profile with its restart indication raised, as if the device
  // had just come up. ClearRestart is the request a master uses to have it lowered.
  void prepare_database(OutstationState& state) const override { state.device_restart = true; }

  // An object that the catalogue does not know counts as reporting no events.
  bool reports_events(const ObjectHeader& object) const override {
    const auto* info = std1815::find_object(object.group, object.variation);
    return info != nullptr && info->event;
  }

  std::unique_ptr<OutstationSession> outstation_session(ConnectionContext& context) const override {
    return std1815::make_outstation_session(context);
  }

  std::span<const std::string_view, 16> indication_names() const override {
    return std1815::indication_bit_names();
  }

  // The header's own check over its first eight octets, then the data in blocks of sixteen.
  std::vector<CheckedBlock> checked_blocks(std::size_t size) const override {
    std::vector<CheckedBlock> blocks;
    // Returns early for anything too short to hold a check and at least one octet before it; the
    // subtraction below would otherwise wrap around.
    if (size <= std1815::kCheckSize) return blocks;
    // min() covers a frame cut off inside its header: of 7 octets, the first 5 are taken as
    // checked and the last 2 as the check.
    blocks.push_back({0, std::min(std1815::kHeaderCheckedSize, size - std1815::kCheckSize)});
    // The condition adds instead of subtracting, so it cannot wrap. For 33 octets the header gives
    // {0, 8}, then p = 10 gives {10, 16} and p = 28 gives {28, 3}; p becomes 33 and the loop ends.
    // The positions leave out the check octets, which follow each block.
    for (std::size_t p = std1815::kHeaderSize; size > p + std1815::kCheckSize;) {
      const std::size_t length = std::min(std1815::kDataBlockSize, size - p - std1815::kCheckSize);
      blocks.push_back({p, length});
      p += length + std1815::kCheckSize;
    }
    return blocks;
  }
  std::uint16_t block_check(std::span<const std::uint8_t> octets) const override {
    return std1815::crc16_dnp(octets);
  }
  std::string_view link_function_name(const Dnp3Frame& frame) const override {
    return std1815::function_name(to_link(frame));
  }
  bool answers_carry_flow_control() const override { return true; }
  std::string_view function_trace_name(std::uint8_t function) const override {
    // Gives an empty view for an unknown function, so the caller can tell that there is no name
    // and show something else.
    return std1815::is_known_function(function) ? std1815::function_name(function) : std::string_view{};
  }
  std::span<const std::string_view, 8> flag_names(PointType type) const override {
    return std1815::flag_names(type);
  }
  std::string control_code_name(std::uint8_t code) const override { return std1815::control_code_name(code); }
  std::string_view command_status_name(std::uint8_t status) const override {
    return std1815::command_status_name(status);
  }

  // Appends to out without clearing it, so octets already there stay in front of the fragment.
  void build_request(const MasterRequest& request, std::uint8_t seq,
                     std::vector<std::uint8_t>& out) const override {
    // Confirms are written straight into the buffer, which spares them the temporary vector that
    // the other requests go through.
    if (const auto* confirm = std::get_if<request::Confirm>(&request)) {
      std1815::append_application_confirm(seq, confirm->unsolicited, out);
      return;
    }
    // Overload resolution picks the encoder, so a new alternative in MasterRequest does not
    // compile until a fragment_for accepts it.
    const auto fragment = std::visit([seq](const auto& r) { return fragment_for(r, seq); }, request);
    out.insert(out.end(), fragment.begin(), fragment.end());
  }

 private:
  // The reverse of to_link, and like it copies the header only; callers that need the payload must
  // move it themselves.
  static Dnp3Frame to_frame(const std1815::LinkFrame& link) {
    Dnp3Frame frame;
    frame.dir = link.dir;
    frame.prm = link.prm;
    frame.fcb = link.fcb;
    frame.fcv = link.fcv_dfc;
    frame.function = link.function;
    frame.destination = link.destination;
    frame.source = link.source;
    return frame;
  }

  static std::vector<std::uint8_t> fragment_for(const request::IntegrityPoll&, std::uint8_t seq) {
    return std1815::integrity_poll(seq);
  }
  static std::vector<std::uint8_t> fragment_for(const request::EventScan& scan, std::uint8_t seq) {
    // Classes 1 to 3 are scanned as events. Any other number, 0 for example, reads variation 1 of
    // the class data group, which in the standard is class 0, the static data.
    if (scan.event_class >= 1 && scan.event_class <= 3) return std1815::event_scan(seq, scan.event_class);
    return std1815::read_all(seq, std1815::group::kClassData, 1);
  }
  static std::vector<std::uint8_t> fragment_for(const request::ReadObjects& read, std::uint8_t seq) {
    return std1815::read_all(seq, read.group, read.variation);
  }
  static std::vector<std::uint8_t> fragment_for(const request::FreezeCounters&, std::uint8_t seq) {
    return std1815::immediate_freeze(seq);
  }
  // The write that ends a time sync; the delay measurement before it is a request of its own.
  static std::vector<std::uint8_t> fragment_for(const request::TimeSync& sync, std::uint8_t seq) {
    // The last recorded time goes with a preceding RecordCurrentTime request: both ends note the
    // moment of that message, and this write tells the outstation what the time was then. The
    // other write sets the clock directly.
    if (sync.last_recorded) return std1815::write_last_recorded_time(seq, sync.epoch_ms);
    return std1815::write_absolute_time(seq, sync.epoch_ms);
  }
  static std::vector<std::uint8_t> fragment_for(const request::ColdRestart&, std::uint8_t seq) {
    return std1815::cold_restart(seq);
  }
  static std::vector<std::uint8_t> fragment_for(const request::WarmRestart&, std::uint8_t seq) {
    return std1815::warm_restart(seq);
  }
  static constexpr std1815::Function operate_function(request::OperateMode mode) {
    switch (mode) {
      case request::OperateMode::Select:
        return std1815::Function::Select;
      case request::OperateMode::Operate:
        return std1815::Function::Operate;
      case request::OperateMode::DirectOperateNoAck:
        return std1815::Function::DirectOperateNoAck;
      case request::OperateMode::DirectOperate:
        break;
    }
    // DirectOperate is also the result for a mode value outside the enumeration.
    return std1815::Function::DirectOperate;
  }

  // The control block for a command: latch on or off as the commanded state says, as a standard
  // master without a chosen control does; a pulse (trip and close are pulses too) lasts the times
  // asked for, else kPulseOnMs on and nothing off.
  static std1815::Crob crob_for(const request::OperateBinary& operate) {
    namespace code = std1815::control_code;
    using C = request::BinaryControl;
    // The members are code, count, on time, off time and status, so one operation is asked for and
    // the status goes out as 0. A trip without times becomes {kTrip | kPulseOn, 1, 1000, 0, 0}. An
    // explicit time of 0 is kept, since value_or replaces only a missing one.
    const auto pulse = [&](std::uint8_t c) {
      return std1815::Crob{c, 1, operate.pulse.on_ms.value_or(kPulseOnMs), operate.pulse.off_ms.value_or(0),
                           0};
    };
    switch (operate.control) {
      case C::PulseOn:
        return pulse(code::kPulseOn);
      case C::PulseOff:
        return pulse(code::kPulseOff);
      case C::Trip:
        // Trip and close are combined with the pulse code because they occupy separate bits of the
        // control octet.
        return pulse(code::kTrip | code::kPulseOn);
      case C::Close:
        return pulse(code::kClose | code::kPulseOn);
      case C::LatchOn:
        return {code::kLatchOn, 1, 0, 0, 0};
      case C::LatchOff:
        return {code::kLatchOff, 1, 0, 0, 0};
      case C::Default:
        break;
    }
    // The commanded state counts only here: with an explicit control, operate.on is ignored, so a
    // LatchOff goes out as such even if on is true.
    return {operate.on ? code::kLatchOn : code::kLatchOff, 1, 0, 0, 0};
  }

  static std::vector<std::uint8_t> fragment_for(const request::OperateBinary& operate, std::uint8_t seq) {
    return std1815::crob_request(seq, operate_function(operate.mode), operate.index, crob_for(operate));
  }
  static std::vector<std::uint8_t> fragment_for(const request::OperateAnalog& operate, std::uint8_t seq) {
    // Variations outside 1 to 4 become 3, the single-precision float: 0 and 5 both end up as 3.
    // The value is then encoded in that format, so a request that names no valid variation still
    // produces a command.
    const std::uint8_t variation = operate.variation >= 1 && operate.variation <= 4 ? operate.variation : 3;
    return std1815::analog_output_request(seq, operate_function(operate.mode), variation, operate.index,
                                          operate.value);
  }
  static std::vector<std::uint8_t> fragment_for(const request::DelayMeasurement&, std::uint8_t seq) {
    return std1815::delay_measurement(seq);
  }
  static std::vector<std::uint8_t> fragment_for(const request::RecordCurrentTime&, std::uint8_t seq) {
    return std1815::record_current_time(seq);
  }
  static std::vector<std::uint8_t> fragment_for(const request::ClearRestart&, std::uint8_t seq) {
    return std1815::clear_restart(seq);
  }
  // build_request deals with confirms before it visits, yet this overload is needed: std::visit
  // must compile for every alternative of the variant.
  static std::vector<std::uint8_t> fragment_for(const request::Confirm& confirm, std::uint8_t seq) {
    return std1815::application_confirm(seq, confirm.unsolicited);
  }
  static std::vector<std::uint8_t> fragment_for(const request::EnableUnsolicited&, std::uint8_t seq) {
    return std1815::enable_unsolicited(seq);
  }
  static std::vector<std::uint8_t> fragment_for(const request::DisableUnsolicited&, std::uint8_t seq) {
    return std1815::disable_unsolicited(seq);
  }
};

}  // namespace

// Each call makes a new object that the caller owns; all of them use the same catalogue.
std::unique_ptr<WireProfile> make_ieee1815_profile() {
  return std::make_unique<Ieee1815Profile>();
}

// Hands out the same object that catalogue() returns, for callers that have no profile at hand.
// The reference stays valid until the program ends.
const ObjectCatalogue& ieee1815_catalogue() {
  return kCatalogue;
}

}  // namespace dnp3
