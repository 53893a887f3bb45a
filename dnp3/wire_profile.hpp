#pragma once
// The wire profile: every fact of how one flavour of the protocol writes its octets, bundled into
// one object that a connection holds. The link, transport and application code asks its profile
// instead of writing octets itself, so a second flavour is a second profile and nothing else.
//
// A profile is immutable once made and cheap to call; one virtual call per frame or per fragment
// is the whole cost.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/object_header.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {

struct ConnectionContext;
class OutstationSession;
struct OutstationState;

// ---- Transport --------------------------------------------------------------------------------

struct TransportHeader {
  bool fir = false;
  bool fin = false;
  std::uint8_t seq = 0;  // six bits
  bool operator==(const TransportHeader&) const = default;
};

// Where the fields of a fragment header lie.
struct AppHeaderLayout {
  std::size_t size = 0;
  std::size_t function_at = 0;
  std::size_t control_at = 0;
  std::optional<std::size_t> iin_at;  // the two indication octets, where the header has them
};

// ---- What the master asks for -----------------------------------------------------------------

namespace request {
// How a command reaches its output: at once, in the two steps of select-before-operate, or at once
// without an answer.
enum class OperateMode : std::uint8_t { DirectOperate, Select, Operate, DirectOperateNoAck };

// The control a binary output command asks for. Default lets the commanded state choose the
// profile's usual control.
enum class BinaryControl : std::uint8_t { Default, PulseOn, PulseOff, LatchOn, LatchOff, Trip, Close };

// How a time sync sets the outstation's clock. Default is the profile's usual way; Lan records the
// current time and then writes the time of that record, which suits a link of negligible delay;
// NonLan measures the link's delay and writes the present time ahead by it.
enum class TimeProcedure : std::uint8_t { Default, Lan, NonLan };

// Every point the outstation has.
struct IntegrityPoll {};
// The events of one class (1 to 3); 0 or anything above asks for class 0 (static data).
struct EventScan {
  std::uint8_t event_class = 1;
};
// One group and variation, all points.
struct ReadObjects {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
};
struct FreezeCounters {};
// Writes the outstation's clock; `last_recorded` writes it as the time of the last record current
// time request instead of as the present time.
struct TimeSync {
  std::uint64_t epoch_ms = 0;
  bool last_recorded = false;
};
struct ColdRestart {};
struct WarmRestart {};
// How long a pulse is on, and off after it; absent, each takes the profile's own.
struct PulseTimes {
  std::optional<std::uint32_t> on_ms;
  std::optional<std::uint32_t> off_ms;
};
// A binary output by the control relay output block.
struct OperateBinary {
  std::uint16_t index = 0;
  bool on = false;
  BinaryControl control = BinaryControl::Default;
  OperateMode mode = OperateMode::DirectOperate;
  PulseTimes pulse{};
};
// An analog output; variation 0 takes the profile's default form.
struct OperateAnalog {
  std::uint16_t index = 0;
  double value = 0.0;
  std::uint8_t variation = 0;
  OperateMode mode = OperateMode::DirectOperate;
};
// The first step of the time procedure over a link of unknown delay: the outstation answers with
// its own processing time.
struct DelayMeasurement {};
// The first step of the time procedure over a LAN: the outstation notes when it received this.
struct RecordCurrentTime {};
// Writes the device-restart indication back to 0.
struct ClearRestart {};
// Confirms the fragment whose sequence the request carries.
struct Confirm {
  bool unsolicited = false;
};
// Unsolicited responses of classes 1, 2 and 3 on or off.
struct EnableUnsolicited {};
struct DisableUnsolicited {};
}  // namespace request

using MasterRequest =
    std::variant<request::IntegrityPoll, request::EventScan, request::ReadObjects, request::FreezeCounters,
                 request::TimeSync, request::ColdRestart, request::WarmRestart, request::OperateBinary,
                 request::OperateAnalog, request::DelayMeasurement, request::RecordCurrentTime,
                 request::ClearRestart, request::Confirm, request::EnableUnsolicited,
                 request::DisableUnsolicited>;

// ---- What a request asks of the outstation ----------------------------------------------------

// The first point of a direct operate, as the outstation applies it: its own input of the same
// index follows the command.
namespace command {
// Binary input `index` driven on or off.
struct Binary {
  std::uint16_t index = 0;
  bool on = false;
  bool operator==(const Binary&) const = default;
};
// Analog input `index` driven to `value`; a request cut off before its value leaves the input at
// its present value.
struct Analog {
  std::uint16_t index = 0;
  std::optional<double> value;
  bool operator==(const Analog&) const = default;
};
}  // namespace command

using OperateCommand = std::variant<command::Binary, command::Analog>;

// ---- What the master does around each answer ----------------------------------------------------

// The application layer's procedures a master follows beyond sending a request and reading its
// answer. The dialect's answers are single fragments that ask for nothing, so it follows none.
struct MasterProcedures {
  // Confirm every response fragment that asks for it, and read an answer until its final fragment.
  bool confirm_fragments = false;
  // After an answer that says the device restarted, write that indication back to 0.
  bool clear_restart = false;
  // An answer whose indications say the request was refused (function not supported, object
  // unknown, parameter error) fails the operation.
  bool refusals_fail = false;
  // Time sync measures the link's delay first and writes the time ahead by it (the NonLan
  // procedure), unless asked for another.
  bool measure_delay = false;
  // Time sync may record the current time and then write the time of that record instead (the
  // Lan procedure). A profile with neither writes the present time in one step, and takes no
  // choice of procedure.
  bool lan_time = false;
  // A class scan gives every event the answer reports for a tag's point, several of one point
  // included, rather than one value per tag: a confirmed event is gone from the outstation.
  bool every_event = false;
};

// ---- The profile ------------------------------------------------------------------------------

class WireProfile : public FrameCodec {
 public:
  // The name a connection's settings choose it by ("tavrin", "ieee1815").
  virtual std::string_view name() const = 0;

  // -- Link (frame_size, decode_frame and encode_frame from FrameCodec) --
  // What a decoded frame is for.
  virtual LinkFunction classify(const Dnp3Frame& frame) const = 0;
  // A link-service frame (anything but UserData) from `source` to `destination`, sent by the
  // master when `from_master`; nothing when the profile has no such frame.
  virtual std::optional<Dnp3Frame> link_frame(LinkFunction function, std::uint16_t source,
                                              std::uint16_t destination, bool from_master) const = 0;
  // The header fields of a frame carrying user data; its data is left empty.
  virtual Dnp3Frame data_frame(std::uint16_t source, std::uint16_t destination, bool from_master) const = 0;
  // The link service one end sends back for `frame` of its peer; nothing when the frame asks for
  // none. `at_master` says which end received it.
  virtual std::optional<LinkFunction> link_answer(const Dnp3Frame& frame, bool at_master) const = 0;
  // Whether a master opens every connection with a link reset and waits for its answer.
  virtual bool master_resets_link() const = 0;
  // Whether `destination` is an address every outstation takes as its own; such frames are acted on
  // and never answered.
  virtual bool is_broadcast(std::uint16_t /*destination*/) const { return false; }
  // Whether `frame` is one of a sender's frames whose frame count bit tells a repeat from a new one.
  virtual bool counts_frames(const Dnp3Frame& /*frame*/) const { return false; }

  // -- Transport --
  virtual std::size_t max_segment_payload() const = 0;
  virtual std::uint8_t pack_transport(const TransportHeader& header) const = 0;
  virtual TransportHeader unpack_transport(std::uint8_t octet) const = 0;
  // The transport segment a user-data frame's data carries; nothing for empty data. Every segment
  // received passes here, so each profile reads its header octet in place rather than through
  // unpack_transport.
  virtual std::optional<TransportSegmentView> view_segment(
      std::span<const std::uint8_t> frame_data) const = 0;
  // Whether the transport sequence runs on from one fragment to the next, rather than starting
  // again at 0 with every fragment.
  virtual bool transport_sequence_runs_on() const { return false; }

  // -- Application --
  // Where the fragment header's fields lie in `direction`.
  virtual AppHeaderLayout app_header_layout(AppDirection direction) const = 0;
  std::size_t app_header_size(AppDirection direction) const { return app_header_layout(direction).size; }
  // The header at the start of `fragment`; an error names a short fragment or an unknown function.
  virtual std::expected<AppHeader, ParseError> read_app_header(std::span<const std::uint8_t> fragment,
                                                               AppDirection direction) const = 0;
  virtual void write_app_header(const AppHeader& header, AppDirection direction,
                                std::vector<std::uint8_t>& out) const = 0;
  virtual Indications indications(std::uint8_t iin1, std::uint8_t iin2) const = 0;
  virtual std::pair<std::uint8_t, std::uint8_t> indication_octets(const Indications& iin) const = 0;
  // The function codes the profile knows, and their names.
  virtual std::span<const FunctionInfo> functions() const = 0;
  virtual bool is_response_function(std::uint8_t function) const = 0;

  // -- Objects --
  virtual const ObjectCatalogue& catalogue() const = 0;
  // Names of the first and second indication octets' bits, bit 0 first; empty names for bits the
  // profile does not define.
  virtual std::span<const std::string_view, 16> indication_names() const = 0;

  // -- What the master makes of a response --
  virtual MasterProcedures master_procedures() const = 0;
  // The group and variation under which a tag of `group` and `variation` finds its point, as the
  // master files points (the kinds' filed_group and filed_variation).
  virtual std::pair<std::uint8_t, std::uint8_t> tag_filing(std::uint8_t group,
                                                           std::uint8_t variation) const = 0;
  // How far ahead of the master's clock to write the time, from a delay measurement sent at `sent_ms`
  // and answered with `answer` at `received_ms`.
  virtual std::uint64_t time_ahead_ms(std::uint64_t /*sent_ms*/, std::uint64_t /*received_ms*/,
                                      const AppResponse& /*answer*/) const {
    return 0;
  }
  // The delay an answer reports in its delay object (the outstation's processing time, or how long
  // a restart takes), in milliseconds; nothing where it carries none or the profile's master does
  // not read it.
  virtual std::optional<std::uint32_t> reported_delay_ms(const AppResponse& /*answer*/) const {
    return std::nullopt;
  }
  // What the echo of a command in an operate's answer says against it ("NOT_SUPPORTED (4)"); nothing
  // when it reports success, or where the profile's answers carry no status.
  virtual std::optional<std::string> command_refusal(const AppResponse& /*answer*/) const {
    return std::nullopt;
  }
  // Whether an object of an answer reports changes (events) rather than present values.
  virtual bool reports_events(const ObjectHeader& /*object*/) const { return false; }
  // The time an object sets for the relative times of the objects after it; nothing for any other.
  virtual std::optional<std::uint64_t> common_time(const ObjectHeader& /*object*/) const {
    return std::nullopt;
  }

  // -- What the trace shows --
  // Where a frame of `size` octets carries its checks: the octets each check covers (the check's
  // two octets follow them), as far as the octets reach. The dialect's blocks by default.
  struct CheckedBlock {
    std::size_t start = 0;
    std::size_t length = 0;
  };
  virtual std::vector<CheckedBlock> checked_blocks(std::size_t size) const;
  // The check of one block's octets.
  virtual std::uint16_t block_check(std::span<const std::uint8_t> octets) const;
  // Where a profile names nothing, the trace shows the plain numbers.
  // The link function of `frame` by the profile's name for it ("UNCONFIRMED_USER_DATA").
  virtual std::string_view link_function_name(const Dnp3Frame& /*frame*/) const { return {}; }
  // Whether the control bit that counts frames in a primary frame is data flow control in an answer.
  virtual bool answers_carry_flow_control() const { return false; }
  // An application function by the profile's name for it ("DIRECT_OPERATE").
  virtual std::string_view function_trace_name(std::uint8_t /*function*/) const { return {}; }
  // The names of a point's flag bits for points of `type`, bit 0 first; empty for a bit the type
  // gives no meaning (or that its value reads, as a double-bit state).
  virtual std::span<const std::string_view, 8> flag_names(PointType type) const;
  // A control relay output block's control code ("LATCH_ON", "PULSE_ON, TRIP").
  virtual std::string control_code_name(std::uint8_t /*code*/) const { return {}; }
  // A command's status octet as an echo carries it ("NOT_SUPPORTED").
  virtual std::string_view command_status_name(std::uint8_t /*status*/) const { return {}; }

  // -- Requests the master sends --
  // Appends the whole request fragment (header and objects) for `request` with sequence `seq`.
  virtual void build_request(const MasterRequest& request, std::uint8_t seq,
                             std::vector<std::uint8_t>& out) const = 0;

  // -- Requests the outstation answers --
  // What a request read by parse_request asks of the outstation; only its first object is acted
  // on. Written here once over the object walker; the dialect's outstation reads fixed places
  // instead, in its own profile.
  // The class (1 to 3) whose events a read drains; nothing for a read answered with every static
  // point.
  virtual std::optional<std::uint8_t> event_class_read(const AppRequest& request) const;
  // Whether a write carries the time.
  virtual bool writes_time(const AppRequest& request) const;
  // The first point of a direct operate; nothing when it names no point the outstation applies.
  virtual std::optional<OperateCommand> operate_command(const AppRequest& request) const;
  // Whether a binary command's control code drives the point on or off; nothing for a code that
  // does neither.
  virtual std::optional<bool> control_turns_on(std::uint8_t code) const = 0;
  // A new database as the profile's devices start (the standard's report a restart until told).
  virtual void prepare_database(OutstationState& /*state*/) const {}
  // How one master connection is answered, over `context` (database, log, addresses), which outlives
  // the session.
  virtual std::unique_ptr<OutstationSession> outstation_session(ConnectionContext& context) const = 0;

  // -- Helpers written once over the above --
  const FunctionInfo* function_info(std::uint8_t code) const;
  std::vector<std::uint8_t> request(const MasterRequest& request, std::uint8_t seq) const;
  // The whole fragment read: header, indications and object headers. Responses walk their objects
  // with the master's response figures (Sizing::ResponseStep), requests by layout.
  std::expected<AppRequest, ParseError> parse_request(std::span<const std::uint8_t> fragment) const;
  std::expected<AppResponse, ParseError> parse_response(std::span<const std::uint8_t> fragment) const;
  // The same into a request or response the caller keeps, whose list of objects keeps its room: a
  // connection that reads every fragment into one allocates nothing once the list has grown. On
  // failure the contents are unspecified.
  std::expected<void, ParseError> parse_request_into(std::span<const std::uint8_t> fragment,
                                                     AppRequest& request) const;
  std::expected<void, ParseError> parse_response_into(std::span<const std::uint8_t> fragment,
                                                      AppResponse& response) const;
  // Appends every point of the response's objects in the order reported, relative times counted
  // from the common time before them.
  void response_points(const AppResponse& response, std::vector<DecodedPoint>& out) const;
  // Cuts `fragment` into segments and appends each as an encoded frame with the fields of `frame`
  // (whose data is used as scratch), so a whole fragment goes out in one write. `seq` is the
  // transport sequence of the first segment where it runs on across fragments, and is left at the
  // one after the last.
  void frame_fragment(std::span<const std::uint8_t> fragment, Dnp3Frame& frame,
                      std::vector<std::uint8_t>& wire, std::uint8_t& seq) const;
  void frame_fragment(std::span<const std::uint8_t> fragment, Dnp3Frame& frame,
                      std::vector<std::uint8_t>& wire) const {
    std::uint8_t seq = 0;
    frame_fragment(fragment, frame, wire, seq);
  }
};

// A new profile by name, or nothing for a name no profile answers to.
std::unique_ptr<WireProfile> make_wire_profile(std::string_view name);
// The one shared instance of a profile, for connections and traces to hold; nothing for a name no
// profile answers to. Profiles are immutable, so every thread may use it.
const WireProfile* find_wire_profile(std::string_view name);
// The same, for a connection or server that cannot start without one: an unknown name is the
// text "Unknown wire profile '<name>'".
std::expected<const WireProfile*, std::string> wire_profile_for(std::string_view name);
// The names make_wire_profile accepts, the default first.
std::vector<std::string_view> wire_profile_names();
inline constexpr std::string_view kDefaultWireProfile = "tavrin";

}  // namespace dnp3
