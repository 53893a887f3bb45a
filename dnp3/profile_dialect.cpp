#include "dnp3/profile_dialect.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <bit>

#include "dnp3/application.hpp"
#include "dnp3/bytes.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/handlers.hpp"
#include "dnp3/outstation_session.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {
namespace {

// ---- Objects ----------------------------------------------------------------------------------

constexpr ObjectKind packed(std::uint8_t g, PointType type, std::string_view label) {
  return {.group = g,
          .variation = kPackedVariation,
          .packed_bits = 1,
          .value = ValueForm::PackedBit,
          .type = type,
          .filed_group = g,
          .filed_variation = kPackedVariation,
          .label = label};
}

// A point of `size` octets holding a bare value, filed under `filed` (0 when the master keeps none).
constexpr ObjectKind bare(std::uint8_t g, std::uint8_t v, std::uint8_t size, ValueForm value, PointType type,
                          std::uint8_t filed_g, std::uint8_t filed_v, std::string_view label) {
  return {.group = g,
          .variation = v,
          .size = size,
          .response_size = size,
          .value = value,
          .type = type,
          .filed_group = filed_g,
          .filed_variation = filed_v,
          .label = label};
}

// An object the master sends or the outstation answers with but never reads points from. Its
// response figure is 0 except where the master's response reader was written with another.
constexpr ObjectKind unfiled(std::uint8_t g, std::uint8_t v, std::uint8_t size, std::uint8_t response_size,
                             ValueForm value, bool status, std::string_view label) {
  return {.group = g,
          .variation = v,
          .size = size,
          .response_size = response_size,
          .value = value,
          .status = status,
          .label = label};
}

constexpr ObjectKind with_unit(ObjectKind kind, std::string_view unit) {
  kind.unit = unit;
  return kind;
}

constexpr ObjectKind class_data(std::uint8_t v, std::string_view label) {
  return {.group = group::kClassData, .variation = v, .label = label};
}

using PT = PointType;
using VF = ValueForm;

// Every group and variation the dialect writes or reads. No object carries a flag octet or a time;
// the binary state is bit 0 of its octet.
constexpr ObjectKind kObjects[] = {
    packed(group::kBinaryInput, PT::BinaryInput, "Binary input, packed"),
    bare(group::kBinaryInput, 2, 1, VF::OctetBit0, PT::BinaryInput, group::kBinaryInput, 2, "Binary input"),
    packed(group::kBinaryOutput, PT::BinaryOutput, "Binary output, packed"),
    bare(group::kBinaryOutput, 2, 1, VF::OctetBit0, PT::BinaryOutput, group::kBinaryOutput, 2,
         "Binary output"),
    // Control code, count, on time, off time; the master's response reader counts it as one octet.
    unfiled(group::kBinaryCommand, 1, 10, 1, VF::Crob, false, "Control relay output block"),
    bare(group::kCounter, 1, 4, VF::U32, PT::Counter, group::kCounter, 1, "Counter, 32-bit"),
    bare(group::kCounter, 2, 2, VF::U16, PT::Counter, 0, 0, "Counter, 16-bit"),
    bare(group::kCounter, 5, 4, VF::U32, PT::Counter, group::kCounter, 1, "Counter, 32-bit"),
    bare(group::kFrozenCounter, 1, 4, VF::U32, PT::FrozenCounter, group::kCounter, 1,
         "Frozen counter, 32-bit"),
    bare(group::kFrozenCounter, 2, 2, VF::U16, PT::FrozenCounter, 0, 0, "Frozen counter, 16-bit"),
    bare(group::kFrozenCounter, 5, 4, VF::U32, PT::FrozenCounter, group::kCounter, 1,
         "Frozen counter, 32-bit"),
    bare(group::kAnalogInput, 1, 4, VF::S32, PT::AnalogInput, group::kAnalogInput, 3, "Analog input, 32-bit"),
    bare(group::kAnalogInput, 2, 2, VF::S16, PT::AnalogInput, 0, 0, "Analog input, 16-bit"),
    bare(group::kAnalogInput, 3, 4, VF::S32, PT::AnalogInput, group::kAnalogInput, 3, "Analog input, 32-bit"),
    bare(group::kAnalogInput, 4, 4, VF::F32, PT::AnalogInput, group::kAnalogInput, 4, "Analog input, float"),
    bare(group::kAnalogInput, 6, 4, VF::F32, PT::AnalogInput, group::kAnalogInput, 4, "Analog input, float"),
    bare(group::kAnalogInputEvent, 1, 4, VF::S32, PT::AnalogInput, group::kAnalogInputEvent, 1,
         "Analog input event, 32-bit"),
    bare(group::kAnalogInputEvent, 2, 2, VF::S16, PT::AnalogInput, group::kAnalogInputEvent, 2,
         "Analog input event, 16-bit"),
    bare(group::kAnalogInputEvent, 3, 4, VF::F32, PT::AnalogInput, group::kAnalogInputEvent, 3,
         "Analog input event, float"),
    bare(group::kAnalogInputEvent, 4, 8, VF::F64, PT::AnalogInput, group::kAnalogInputEvent, 4,
         "Analog input event, double"),
    bare(group::kAnalogOutputStatus, 1, 4, VF::S32, PT::AnalogOutput, group::kAnalogOutputStatus, 1,
         "Analog output status, 32-bit"),
    bare(group::kAnalogOutputStatus, 2, 2, VF::S16, PT::AnalogOutput, group::kAnalogOutputStatus, 2,
         "Analog output status, 16-bit"),
    bare(group::kAnalogOutputStatus, 3, 4, VF::F32, PT::AnalogOutput, group::kAnalogOutputStatus, 3,
         "Analog output status, float"),
    bare(group::kAnalogOutputStatus, 4, 8, VF::F64, PT::AnalogOutput, group::kAnalogOutputStatus, 4,
         "Analog output status, double"),
    // A float and a status octet.
    unfiled(group::kAnalogOutputCommand, 3, 5, 0, VF::F32, true, "Analog output, float"),
    unfiled(group::kTime, 1, 8, 0, VF::Time64, false, "Time and date"),
    with_unit(unfiled(group::kRestartDelay, 1, 4, 0, VF::U32, false, "Restart delay"), "ms"),
    class_data(1, "Class 0 data"),
    class_data(2, "Class 1 data"),
    class_data(3, "Class 2 data"),
    class_data(4, "Class 3 data"),
};

constexpr std::uint8_t kQualifiers[] = {kQualifierStartStop8, kQualifierStartStop16, kQualifierCount8,
                                        kQualifierCountPrefixed8, kQualifierCountPrefixed16};

constexpr ObjectCatalogue kCatalogue{kObjects, kQualifiers};

// ---- Functions --------------------------------------------------------------------------------

constexpr FunctionInfo kFunctions[] = {
    {1, "Read", "Read"},
    {2, "Write", "Write"},
    {3, "Select", "Select"},
    {4, "Operate", "Operate"},
    {5, "DirectOperate", "Direct operate"},
    {6, "DirectOperateNoAck", "Direct operate no ack"},
    {7, "Freeze", "Freeze"},
    {8, "FreezeClear", "Freeze clear"},
    {9, "FreezeAtTime", "Freeze at time"},
    {13, "ColdRestart", "Cold restart"},
    {14, "WarmRestart", "Warm restart"},
    {20, "EnableUnsolicited", "Enable unsolicited"},
    {21, "DisableUnsolicited", "Disable unsolicited"},
    {129, "Response", "Response"},
    {130, "UnsolicitedResponse", "Unsolicited response"},
};

// Names of the indication bits as this system's outstation sets them: only the first octet has any.
constexpr std::array<std::string_view, 16> kIndicationNames = {
    "Bit 0",          "Device restart", "Bit 2",      "Bit 3",      "Need time",  "Class 1 events",
    "Class 2 events", "Class 3 events", "IIN2 bit 0", "IIN2 bit 1", "IIN2 bit 2", "IIN2 bit 3",
    "IIN2 bit 4",     "IIN2 bit 5",     "IIN2 bit 6", "IIN2 bit 7"};

// ---- Link -------------------------------------------------------------------------------------

// The link services travel as data: the outstation tells a reset from user data by the data alone.
constexpr std::array<std::uint8_t, 2> kLinkResetData{kAppControlFirFin, 0x01};
constexpr std::array<std::uint8_t, 2> kLinkStatusData{0x0B, 0x00};
// Every frame of the dialect carries link function 0 with the frame count bits set.
constexpr std::uint8_t kLinkFunction = 0;

// Every fragment header is 4 octets: function, control, then the two indication octets (zero in
// requests).
constexpr std::size_t kHeaderSize = kFragmentHeaderSize;

constexpr std::uint8_t kAnalogCommandVariation = 3;
constexpr std::uint8_t kAnalogCommandStatus = 0x00;
constexpr std::uint8_t kCrobCount = 1;

// Requests the dialect's own master never sends, written in its layout with the standard's codes
// and objects.
constexpr std::uint8_t kConfirmFunction = 0;
constexpr std::uint8_t kDelayMeasurementFunction = 23;
constexpr std::uint8_t kRecordCurrentTimeFunction = 24;
constexpr std::uint8_t kInternalIndicationsGroup = 80;
constexpr std::uint8_t kDeviceRestartIndex = 7;
constexpr std::uint8_t kLastRecordedTimeVariation = 3;
// Trip and close ride on a pulse on.
constexpr std::uint8_t kControlCodeLatchOn = 0x03;
constexpr std::uint8_t kControlCodeLatchOff = 0x04;
constexpr std::uint8_t kControlCodeClose = 0x41;
constexpr std::uint8_t kControlCodeTrip = 0x81;

constexpr FunctionCode operate_function(request::OperateMode mode) {
  switch (mode) {
    case request::OperateMode::Select:
      return FunctionCode::Select;
    case request::OperateMode::Operate:
      return FunctionCode::Operate;
    case request::OperateMode::DirectOperateNoAck:
      return FunctionCode::DirectOperateNoAck;
    case request::OperateMode::DirectOperate:
      break;
  }
  return FunctionCode::DirectOperate;
}

// The control code a binary command carries: the commanded state's pulse unless a control is named.
constexpr std::uint8_t control_code(const request::OperateBinary& r) {
  using C = request::BinaryControl;
  switch (r.control) {
    case C::PulseOn:
      return kControlCodeOn;
    case C::PulseOff:
      return kControlCodeOff;
    case C::LatchOn:
      return kControlCodeLatchOn;
    case C::LatchOff:
      return kControlCodeLatchOff;
    case C::Trip:
      return kControlCodeTrip;
    case C::Close:
      return kControlCodeClose;
    case C::Default:
      break;
  }
  return r.on ? kControlCodeOn : kControlCodeOff;
}

// The dialect's outstation reads a request at fixed places after the header, whatever its
// qualifier says: group, variation and qualifier, then the count and the first point's index as
// one octet each, or two each under qualifier 0x28 (how the master addresses indices beyond 255),
// then the point's value. A request cut off inside these reads as far as it goes.
namespace request_at {
constexpr std::size_t kGroup = 0;
constexpr std::size_t kVariation = 1;
constexpr std::size_t kQualifier = 2;  // the count follows it
}  // namespace request_at
// The variation a read is taken to name when the request ends after its group.
constexpr std::uint8_t kVariationWhenCut = 1;
constexpr std::uint8_t kControlCodeMask = 0x03;

class DialectProfile final : public WireProfile {
 public:
  std::string_view name() const override { return kDefaultWireProfile; }

  std::size_t frame_size(std::uint8_t length_octet) const override {
    return kFrameHeaderSize + frame_remainder_length(length_octet);
  }
  std::expected<void, FrameError> decode_frame(std::span<const std::uint8_t> octets,
                                               Dnp3Frame& frame) const override {
    return decode_into(octets, frame);
  }
  void encode_frame(const Dnp3Frame& frame, std::vector<std::uint8_t>& out) const override {
    encode_into(frame, out);
  }

  LinkFunction classify(const Dnp3Frame& frame) const override {
    if (frame.dir && frame.fcb && frame.fcv && std::ranges::equal(frame.data, kLinkResetData)) {
      return LinkFunction::ResetLinkStates;
    }
    if (!frame.dir && std::ranges::equal(frame.data, kLinkStatusData)) return LinkFunction::LinkStatus;
    return LinkFunction::UserData;
  }

  std::optional<Dnp3Frame> link_frame(LinkFunction function, std::uint16_t source, std::uint16_t destination,
                                      bool from_master) const override {
    Dnp3Frame frame = data_frame(source, destination, from_master);
    switch (function) {
      case LinkFunction::ResetLinkStates:
        frame.data.assign(kLinkResetData.begin(), kLinkResetData.end());
        return frame;
      case LinkFunction::LinkStatus:
        frame.data.assign(kLinkStatusData.begin(), kLinkStatusData.end());
        return frame;
      default:
        return std::nullopt;
    }
  }

  // Only the master's reset is answered, with the link status; every other frame is data.
  std::optional<LinkFunction> link_answer(const Dnp3Frame& frame, bool at_master) const override {
    if (!at_master && classify(frame) == LinkFunction::ResetLinkStates) return LinkFunction::LinkStatus;
    return std::nullopt;
  }
  bool master_resets_link() const override { return true; }
  MasterProcedures master_procedures() const override { return {}; }
  // A tag names the very group and variation its point is filed under.
  std::pair<std::uint8_t, std::uint8_t> tag_filing(std::uint8_t group,
                                                   std::uint8_t variation) const override {
    return {group, variation};
  }

  Dnp3Frame data_frame(std::uint16_t source, std::uint16_t destination, bool from_master) const override {
    return Dnp3Frame{.data = {},
                     .destination = destination,
                     .source = source,
                     .dir = from_master,
                     .fcb = true,
                     .fcv = true,
                     .function = kLinkFunction};
  }

  std::size_t max_segment_payload() const override { return kMaxSegmentPayload; }

  std::uint8_t pack_transport(const TransportHeader& header) const override {
    std::uint8_t octet = header.seq & transport_header::kSeqMask;
    if (header.fir) octet |= transport_header::kFir;
    if (header.fin) octet |= transport_header::kFin;
    return octet;
  }

  TransportHeader unpack_transport(std::uint8_t octet) const override {
    return {(octet & transport_header::kFir) != 0, (octet & transport_header::kFin) != 0,
            static_cast<std::uint8_t>(octet & transport_header::kSeqMask)};
  }

  std::optional<TransportSegmentView> view_segment(std::span<const std::uint8_t> frame_data) const override {
    return view_transport_segment(frame_data);
  }

  AppHeaderLayout app_header_layout(AppDirection) const override { return {kHeaderSize, 0, 1, 2}; }

  std::expected<AppHeader, ParseError> read_app_header(std::span<const std::uint8_t> fragment,
                                                       AppDirection direction) const override {
    if (fragment.size() < kHeaderSize) return std::unexpected(fragment_too_short(fragment.size()));
    // A request with a function the outstation does not know still has a header: the outstation
    // decides to leave it unanswered. A response must be one the master knows.
    if (direction == AppDirection::Response) {
      if (const auto known = function_code_from_u8(fragment[0]); !known)
        return std::unexpected(known.error());
    }
    const AppControl control = unpack_app_control(fragment[1]);
    return AppHeader{fragment[0], control, fragment[2], fragment[3]};
  }

  void write_app_header(const AppHeader& header, AppDirection,
                        std::vector<std::uint8_t>& out) const override {
    // The dialect sets only FIR, FIN and the sequence.
    AppControl control = header.control;
    control.con = false;
    control.uns = false;
    out.insert(out.end(), {header.function, pack_app_control(control), header.iin1, header.iin2});
  }

  Indications indications(std::uint8_t iin1_octet, std::uint8_t) const override {
    Indications iin;
    iin.device_restart = (iin1_octet & iin1::kDeviceRestart) != 0;
    iin.need_time = (iin1_octet & iin1::kNeedTime) != 0;
    iin.class1_events = (iin1_octet & iin1::kClass1Events) != 0;
    iin.class2_events = (iin1_octet & iin1::kClass2Events) != 0;
    iin.class3_events = (iin1_octet & iin1::kClass3Events) != 0;
    return iin;
  }

  std::pair<std::uint8_t, std::uint8_t> indication_octets(const Indications& iin) const override {
    std::uint8_t octet = 0;
    if (iin.device_restart) octet |= iin1::kDeviceRestart;
    if (iin.need_time) octet |= iin1::kNeedTime;
    if (iin.class1_events) octet |= iin1::kClass1Events;
    if (iin.class2_events) octet |= iin1::kClass2Events;
    if (iin.class3_events) octet |= iin1::kClass3Events;
    return {octet, 0x00};
  }

  std::span<const FunctionInfo> functions() const override { return kFunctions; }

  bool is_response_function(std::uint8_t function) const override {
    return function == static_cast<std::uint8_t>(FunctionCode::Response) ||
           function == static_cast<std::uint8_t>(FunctionCode::UnsolicitedResponse);
  }

  const ObjectCatalogue& catalogue() const override { return kCatalogue; }

  std::span<const std::string_view, 16> indication_names() const override { return kIndicationNames; }

  void build_request(const MasterRequest& request, std::uint8_t seq,
                     std::vector<std::uint8_t>& out) const override {
    std::visit([&](const auto& r) { build(r, seq, out); }, request);
  }

  std::optional<std::uint8_t> event_class_read(const AppRequest& request) const override {
    const auto body = request.body;
    if (body.size() <= request_at::kGroup || body[request_at::kGroup] != group::kClassData)
      return std::nullopt;
    const std::uint8_t variation =
        body.size() > request_at::kVariation ? body[request_at::kVariation] : kVariationWhenCut;
    if (variation <= kClass0Variation || variation > kClass0Variation + kHighestEventClass)
      return std::nullopt;
    return static_cast<std::uint8_t>(variation - kClass0Variation);
  }

  bool writes_time(const AppRequest& request) const override {
    return request.body.size() > request_at::kGroup && request.body[request_at::kGroup] == group::kTime;
  }

  // Group 41 drives an analog input, group 12 a binary one; a count of 0 names no point, and an
  // index or value cut off reads as index 0 and as no value.
  std::optional<OperateCommand> operate_command(const AppRequest& request) const override {
    bytes::Reader in(request.body);
    in.skip(request_at::kQualifier);
    const bool wide = in.u8() == kQualifierCountPrefixed16;
    const std::size_t field_size = wide ? 2 : 1;
    const auto count = in.number(field_size);
    if (in.ran_short() || count == 0) return std::nullopt;
    const auto index = static_cast<std::uint16_t>(in.number(field_size));
    switch (request.body[request_at::kGroup]) {
      case group::kAnalogOutputCommand: {
        const float value = in.f32();
        return command::Analog{index, in.ran_short() ? std::nullopt : std::optional<double>(value)};
      }
      case group::kBinaryCommand:
        return command::Binary{index, control_turns_on(in.u8()).value_or(false)};
      default:
        return std::nullopt;
    }
  }

  // A code whose low two bits are 01 (the master's 0x01) drives a point on; every other drives it off.
  std::optional<bool> control_turns_on(std::uint8_t code) const override {
    return (code & kControlCodeMask) == kControlCodeOn;
  }

  std::unique_ptr<OutstationSession> outstation_session(ConnectionContext& context) const override {
    return make_dialect_outstation_session(context);
  }

 private:
  void header(std::uint8_t function, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    AppHeader h;
    h.function = function;
    h.control.seq = seq;
    write_app_header(h, AppDirection::Request, out);
  }
  void header(FunctionCode function, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(static_cast<std::uint8_t>(function), seq, out);
  }

  // One group and variation, count 1: how the dialect asks for a whole class or object.
  void read_one(std::uint8_t g, std::uint8_t v, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(FunctionCode::Read, seq, out);
    put_count_header(out, g, v, kQualifierCount8, 1);
  }

  void build(const request::IntegrityPoll&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    read_one(group::kClassData, 1, seq, out);
  }
  void build(const request::EventScan& r, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    // Anything beyond the highest class asks for class 0.
    const std::uint8_t variation =
        r.event_class <= kHighestEventClass ? static_cast<std::uint8_t>(r.event_class + 1) : 1;
    read_one(group::kClassData, variation, seq, out);
  }
  void build(const request::ReadObjects& r, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    read_one(r.group, r.variation, seq, out);
  }
  void build(const request::FreezeCounters&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(FunctionCode::Freeze, seq, out);
    put_count_header(out, group::kCounter, 0, kQualifierCount8, 0);
  }
  void build(const request::TimeSync& r, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(FunctionCode::Write, seq, out);
    put_count_header(out, group::kTime, r.last_recorded ? kLastRecordedTimeVariation : 1, kQualifierCount8,
                     1);
    bytes::put_u64(out, r.epoch_ms);
  }
  void build(const request::ColdRestart&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(FunctionCode::ColdRestart, seq, out);
  }
  void build(const request::WarmRestart&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(FunctionCode::WarmRestart, seq, out);
  }
  void build(const request::OperateBinary& r, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(operate_function(r.mode), seq, out);
    put_single_point_header(out, group::kBinaryCommand, 1, r.index);
    // Control code, count, on time, off time; this command object carries no status octet.
    out.push_back(control_code(r));
    out.push_back(kCrobCount);
    bytes::put_u32(out, r.pulse.on_ms.value_or(kControlOnTimeMs));
    bytes::put_u32(out, r.pulse.off_ms.value_or(kControlOffTimeMs));
  }
  void build(const request::OperateAnalog& r, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    // The dialect has one analog command form, whatever variation is asked for.
    header(operate_function(r.mode), seq, out);
    put_single_point_header(out, group::kAnalogOutputCommand, kAnalogCommandVariation, r.index);
    bytes::put_f32(out, static_cast<float>(r.value));
    out.push_back(kAnalogCommandStatus);
  }
  void build(const request::DelayMeasurement&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(kDelayMeasurementFunction, seq, out);
  }
  void build(const request::RecordCurrentTime&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(kRecordCurrentTimeFunction, seq, out);
  }
  void build(const request::ClearRestart&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(FunctionCode::Write, seq, out);
    put_range_header(out, kInternalIndicationsGroup, 1, kDeviceRestartIndex, kDeviceRestartIndex, false);
    out.push_back(0x00);
  }
  void build(const request::Confirm&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    // The dialect's header has no unsolicited bit to set.
    header(kConfirmFunction, seq, out);
  }
  void build(const request::EnableUnsolicited&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    unsolicited_classes(FunctionCode::EnableUnsolicited, seq, out);
  }
  void build(const request::DisableUnsolicited&, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    unsolicited_classes(FunctionCode::DisableUnsolicited, seq, out);
  }
  // Classes 1 to 3, each as the dialect names a class in a read.
  void unsolicited_classes(FunctionCode function, std::uint8_t seq, std::vector<std::uint8_t>& out) const {
    header(function, seq, out);
    for (std::uint8_t c = 1; c <= kHighestEventClass; ++c)
      put_count_header(out, group::kClassData, static_cast<std::uint8_t>(c + 1), kQualifierCount8, 1);
  }
};

}  // namespace

std::unique_ptr<WireProfile> make_dialect_profile() {
  return std::make_unique<DialectProfile>();
}

const WireProfile& dialect_profile() {
  static const DialectProfile profile;
  return profile;
}

const ObjectCatalogue& dialect_catalogue() {
  return kCatalogue;
}

}  // namespace dnp3
