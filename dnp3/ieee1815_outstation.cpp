#include "dnp3/ieee1815_outstation.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/bytes.hpp"
#include "dnp3/database.hpp"
#include "dnp3/handlers.hpp"
#include "dnp3/ieee1815_application.hpp"
#include "dnp3/ieee1815_objects.hpp"
#include "dnp3/object_header.hpp"
#include "dnp3/outstation_text.hpp"
#include "dnp3/profile_ieee1815.hpp"
#include "dnp3/responses.hpp"

namespace dnp3::ieee1815 {
namespace {

using Clock = OutstationSession::Clock;

// The bit of event class `c` (1 to 3) in a set of classes.
constexpr std::uint8_t class_bit(unsigned c) {
  return static_cast<std::uint8_t>(1U << (c - 1));
}

// ---- Texts ---------------------------------------------------------------------------------------
// The log entries only the standard outstation puts; a request that means what it means in the
// dialect reads as the dialect's does (outstation_text).
namespace text {
using namespace outstation_text;
std::string not_supported(std::uint8_t function) {
  return fmt::format("Function 0x{:02X} ({}) not supported", function, function_name(function));
}
std::string command(std::uint8_t function, std::string_view what, std::uint16_t index, std::uint8_t status) {
  return fmt::format("{} {} {}: {}", function_name(function), what, index, command_status_name(status));
}
std::string unsolicited(std::uint8_t function, std::uint8_t classes) {
  std::string names;
  for (std::uint8_t c = 1; c <= kHighestEventClass; ++c) {
    if ((classes & class_bit(c)) == 0) continue;
    if (!names.empty()) names += ", ";
    names += std::to_string(c);
  }
  return fmt::format("{} classes {}", function_name(function), names.empty() ? "none" : names);
}
}  // namespace text

// ---- What the database holds, as standard objects --------------------------------------------------

// The variations a read of variation 0 and class 0 answer with, and events are reported in.
constexpr std::uint8_t kStaticBinaryVariation = 2;
constexpr std::uint8_t kStaticAnalogVariation = 5;
constexpr std::uint8_t kStaticCounterVariation = 1;
constexpr std::uint8_t kBinaryEventVariation = 2;
constexpr std::uint8_t kAnalogEventVariation = 7;
constexpr std::uint8_t kCounterEventVariation = 5;
constexpr std::uint8_t kFineDelayVariation = 2;
constexpr std::uint8_t kTimeVariation = 1;
constexpr std::uint8_t kLastRecordedTimeVariation = 3;
constexpr std::uint8_t kIinVariation = 1;

// The point types the database keeps, with the standard groups that carry them.
enum class Kind : std::uint8_t { Binary, Analog, Counter, FrozenCounter };

struct KindGroups {
  Kind kind;
  std::uint8_t static_group;
  std::uint8_t static_variation;
  std::uint8_t event_group;
  std::uint8_t event_variation;
  std::uint8_t database_group;  // the group the database files its events under; 0 for none
  bool class0;                  // reported in a read of class 0
};

constexpr KindGroups kKinds[] = {
    {Kind::Binary, group::kBinaryInput, kStaticBinaryVariation, group::kBinaryInputEvent,
     kBinaryEventVariation, dnp3::group::kBinaryInput, true},
    {Kind::Analog, group::kAnalogInput, kStaticAnalogVariation, group::kAnalogInputEvent,
     kAnalogEventVariation, dnp3::group::kAnalogInput, true},
    {Kind::Counter, group::kCounter, kStaticCounterVariation, group::kCounterEvent, kCounterEventVariation,
     dnp3::group::kCounter, true},
    // The counts as the last freeze left them, read on their own.
    {Kind::FrozenCounter, group::kFrozenCounter, kStaticCounterVariation, 0, 0, 0, false},
};

const KindGroups* kind_of_static_group(std::uint8_t g) {
  for (const auto& k : kKinds) {
    if (k.static_group == g) return &k;
  }
  return nullptr;
}

const KindGroups* kind_of_event(const OutstationEvent& event) {
  for (const auto& k : kKinds) {
    if (k.database_group != 0 && k.database_group == event.group) return &k;
  }
  return nullptr;
}

std::size_t point_count(const OutstationState& state, Kind kind) {
  switch (kind) {
    case Kind::Binary:
      return state.binary_inputs.size();
    case Kind::Analog:
      return state.analog_inputs.size();
    case Kind::Counter:
      return state.counters.size();
    case Kind::FrozenCounter:
      return state.frozen_counters.size();
  }
  return 0;
}

DecodedPoint static_point(const OutstationState& state, Kind kind, std::uint16_t index) {
  DecodedPoint point;
  point.index = index;
  point.flags = flags::kOnline;
  switch (kind) {
    case Kind::Binary:
      point.value = state.binary_inputs[index] ? 1.0 : 0.0;
      break;
    case Kind::Analog:
      point.value = state.analog_inputs[index];
      break;
    case Kind::Counter:
      point.value = counter_to_u32(state.counters[index]);  // counted as the dialect counts
      break;
    case Kind::FrozenCounter:
      point.value = counter_to_u32(state.frozen_counters[index]);
      break;
  }
  return point;
}

DecodedPoint event_point(const OutstationEvent& event) {
  DecodedPoint point;
  point.index = event.index;
  // A counter counts as it does in the dialect, so both profiles report a simulated count alike.
  point.value = event.group == dnp3::group::kCounter ? counter_to_u32(event.value) : event.value;
  point.flags = flags::kOnline;
  point.time_ms = event.timestamp;
  return point;
}

// Whether the database can answer a static read of this group in this variation.
const ObjectInfo* static_object(const KindGroups& kind, std::uint8_t variation) {
  const ObjectInfo* info = find_object(kind.static_group, variation == 0 ? kind.static_variation : variation);
  if (info == nullptr || info->event) return nullptr;
  if (info->layout != Layout::Point && info->layout != Layout::PackedBits) return nullptr;
  return info;
}

std::uint8_t event_classes_bits(const OutstationState& state) {
  std::uint8_t bits = 0;
  for (const auto& event : state.events) {
    if (event.class_ >= 1 && event.class_ <= kHighestEventClass) bits |= class_bit(event.class_);
  }
  return bits;
}

// ---- Building responses ---------------------------------------------------------------------------

// One fragment of a response, its header written when it goes out, with the events it carries.
struct OutFragment {
  std::vector<std::uint8_t> octets;
  std::vector<std::uint32_t> events;  // numbers, in the order reported
};

// The room a session keeps from one response to the next, so a poll answered like the last one
// allocates nothing.
struct BuilderRoom {
  std::vector<OutFragment> spare;  // fragments sent, their octets' room kept
  std::vector<DecodedPoint> run;   // points packed into one object
};

// Writes objects into fragments of at most the largest size, starting a new fragment where an
// object's next part does not fit. With a session's room, the fragments go into `into` (emptied
// first) and are made of the room's spare ones.
class ResponseBuilder {
 public:
  explicit ResponseBuilder(std::size_t max_fragment) : max_(max_fragment), fragments_(&own_) { open(); }
  ResponseBuilder(std::size_t max_fragment, std::vector<OutFragment>& into, BuilderRoom& room)
      : max_(max_fragment), fragments_(&into), room_(&room) {
    for (auto& fragment : into) room.spare.push_back(std::move(fragment));
    into.clear();
    open();
  }

  std::size_t room() const { return max_ - fragments_->back().octets.size(); }
  // Starts a new fragment unless `need` octets fit, or the fragment is still empty.
  void reserve(std::size_t need) {
    if (room() < need && fragments_->back().octets.size() > kResponseHeaderSize) open();
  }
  std::vector<std::uint8_t>& out() { return fragments_->back().octets; }
  void note_event(std::uint32_t sequence) { fragments_->back().events.push_back(sequence); }
  std::vector<OutFragment> take() { return std::move(*fragments_); }
  std::vector<DecodedPoint>& run_scratch() { return room_ != nullptr ? room_->run : own_run_; }

 private:
  void open() {
    if (room_ != nullptr && !room_->spare.empty()) {
      fragments_->push_back(std::move(room_->spare.back()));
      room_->spare.pop_back();
      fragments_->back().octets.clear();
      fragments_->back().events.clear();
    } else {
      fragments_->emplace_back();
    }
    fragments_->back().octets.resize(kResponseHeaderSize);
  }

  std::size_t max_;
  std::vector<OutFragment> own_;
  std::vector<OutFragment>* fragments_;
  BuilderRoom* room_ = nullptr;
  std::vector<DecodedPoint> own_run_;
};

// Points `first` to `last` of one object under range headers, as many headers as the fragments need.
template <class PointAt>
void put_range(ResponseBuilder& builder, const ObjectInfo& info, std::uint16_t first, std::uint16_t last,
               PointAt point_at) {
  const bool wide = last > kMaxOneOctetIndex;
  const std::size_t header = kObjectHeaderPrefix + (wide ? 4 : 2);
  const bool packed = info.layout == Layout::PackedBits;
  auto& run = builder.run_scratch();
  for (std::uint32_t i = first; i <= last;) {
    builder.reserve(header + (packed ? 1 : info.size));
    const std::size_t room = builder.room() - header;
    const std::size_t fit = packed ? room * 8 : room / info.size;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(last - i + 1, fit));
    const auto stop = static_cast<std::uint16_t>(i + n - 1);
    put_range_header(builder.out(), info.group, info.variation, static_cast<std::uint16_t>(i), stop, wide);
    if (packed) {
      run.clear();
      for (std::uint32_t j = i; j <= stop; ++j) run.push_back(point_at(static_cast<std::uint16_t>(j)));
      encode_packed(info, run, builder.out());
    } else {
      for (std::uint32_t j = i; j <= stop; ++j)
        encode_point(info, point_at(static_cast<std::uint16_t>(j)), builder.out());
    }
    i += n;
  }
}

// Points each with its index before it (qualifier 0x17, or 0x28 where an index or the count needs two
// octets). `point_at(k)` is the k-th point; `noted(k)` is called for each point written.
template <class PointAt, class Noted>
void put_indexed(ResponseBuilder& builder, const ObjectInfo& info, std::size_t count, PointAt point_at,
                 Noted noted) {
  bool wide = false;
  for (std::size_t k = 0; k < count && !wide; ++k) wide = point_at(k).index > kMaxOneOctetIndex;
  const std::uint8_t qualifier = wide ? kQualifierCountPrefixed16 : kQualifierCountPrefixed8;
  const std::size_t header = kObjectHeaderPrefix + (wide ? 2 : 1);
  const std::size_t per_point = (wide ? 2 : 1) + std::size_t{info.size};
  const std::size_t largest_count = wide ? 0xFFFF : 0xFF;
  for (std::size_t k = 0; k < count;) {
    builder.reserve(header + per_point);
    const std::size_t n = std::min({count - k, (builder.room() - header) / per_point, largest_count});
    put_count_header(builder.out(), info.group, info.variation, qualifier, static_cast<std::uint16_t>(n));
    for (std::size_t j = k; j < k + n; ++j) {
      const DecodedPoint point = point_at(j);
      auto& out = builder.out();
      out.push_back(static_cast<std::uint8_t>(point.index));
      if (wide) out.push_back(static_cast<std::uint8_t>(point.index >> 8));
      encode_point(info, point, out);
      noted(j);
    }
    k += n;
  }
}

// Events in the order they happened, one header for each run of one type.
void put_events(ResponseBuilder& builder, std::span<const OutstationEvent> events) {
  for (std::size_t start = 0; start < events.size();) {
    const KindGroups* kind = kind_of_event(events[start]);
    std::size_t end = start + 1;
    while (end < events.size() && kind_of_event(events[end]) == kind) ++end;
    if (kind != nullptr) {
      const ObjectInfo* info = find_object(kind->event_group, kind->event_variation);
      const auto run = events.subspan(start, end - start);
      put_indexed(
          builder, *info, run.size(), [&](std::size_t k) { return event_point(run[k]); },
          [&](std::size_t k) { builder.note_event(run[k].sequence); });
    }
    start = end;
  }
}

// One object of a single fixed-size value, with a count of one.
void put_single(std::vector<std::uint8_t>& out, std::uint8_t g, std::uint8_t v) {
  put_count_header(out, g, v, kQualifierCount8, 1);
}

// ---- Reading requests ----------------------------------------------------------------------------

// A read names objects without their points: every header is read for its range or index list only.
const ObjectCatalogue& headers_only() {
  static const ObjectCatalogue catalogue{{}, ieee1815_catalogue().qualifiers, false};
  return catalogue;
}

// The indices a header of a read names, within the `count` points the database has; false when it
// names one beyond them.
bool indices_named(const ObjectHeader& header, std::size_t count, std::vector<std::uint16_t>& out) {
  bool all_known = true;
  const auto add = [&](std::size_t index) {
    if (index < count) {
      out.push_back(static_cast<std::uint16_t>(index));
    } else {
      all_known = false;
    }
  };
  switch (header.qualifier) {
    case kQualifierAll:
      for (std::size_t i = 0; i < count; ++i) add(i);
      break;
    case kQualifierStartStop8:
    case kQualifierStartStop16:
      if (header.stop < header.start) return false;
      for (std::size_t i = header.start; i <= header.stop; ++i) add(i);
      break;
    case kQualifierCount8:
    case kQualifierCount16:
      for (std::size_t i = 0; i < std::min<std::size_t>(header.count, count); ++i) add(i);
      break;
    case kQualifierCountPrefixed8:
    case kQualifierCountPrefixed16: {
      const std::size_t size = header.prefix_size;
      if (header.data.size() < size * header.count) return false;
      for (std::size_t k = 0; k < header.count; ++k) {
        const auto* at = header.data.data() + k * size;
        add(size == 1 ? at[0] : static_cast<std::size_t>(at[0] | at[1] << 8));
      }
      break;
    }
    default:
      return false;
  }
  return all_known;
}

// Whether the indices run on one by one, so one range header carries them.
bool consecutive(std::span<const std::uint16_t> indices) {
  for (std::size_t k = 1; k < indices.size(); ++k) {
    if (indices[k] != indices[k - 1] + 1) return false;
  }
  return true;
}

// ---- The session ---------------------------------------------------------------------------------

class StandardSession final : public OutstationSession {
 public:
  StandardSession(ConnectionContext& context, const OutstationTimings& timings)
      : context_(context), database_(*context.database), timings_(timings) {}

  bool start(Clock::time_point now, std::vector<std::uint8_t>& out) override {
    // A null unsolicited response tells the master the outstation is there and what it reports.
    std::vector<std::uint8_t> fragment(kResponseHeaderSize);
    begin_unsolicited(std::move(fragment), {}, now, out);
    return true;
  }

  bool receive(std::span<const std::uint8_t> fragment, bool broadcast, Clock::time_point now,
               std::vector<std::uint8_t>& out) override {
    const auto header = context_.profile->read_app_header(fragment, AppDirection::Request);
    if (!header) return false;
    const std::uint8_t function = header->function;
    if (function == static_cast<std::uint8_t>(Function::Confirm)) return confirmed(header->control, now, out);
    const std::uint8_t seq = header->control.seq;
    context_.put_log_with(
        function, [&](std::string& message) { text::write_received_function(message, function, seq); });
    // A new request ends a response still waiting for its confirm; its events stay buffered.
    drop_series();
    solicited_wait_.reset();
    iin2_ = 0;
    const bool answered = answer(fragment, *header, now);
    // What a broadcast or a request without an answer built is never sent, and would otherwise hold
    // back unsolicited reports, which wait for the series to empty.
    if (broadcast || !answered) drop_series();
    if (broadcast) {
      broadcast_seen_ = true;
      return false;
    }
    if (!answered) return false;
    next_seq_ = header->control.seq;
    return send_next(now, out);
  }

  Clock::time_point next_wake() const override {
    Clock::time_point wake = kNever;
    if (solicited_wait_) wake = std::min(wake, solicited_wait_->deadline);
    if (unsolicited_wait_) {
      wake = std::min(wake, unsolicited_wait_->deadline);
    } else if (unsolicited_classes_ != 0 && !solicited_wait_) {
      wake = std::min(wake, last_look_ + timings_.unsolicited_check);
    }
    return wake;
  }

  bool wake(Clock::time_point now, std::vector<std::uint8_t>& out) override {
    last_look_ = now;
    if (solicited_wait_ && now >= solicited_wait_->deadline) {
      // Unconfirmed events stay buffered and go out again with the next read.
      solicited_wait_.reset();
      series_.clear();
    }
    if (unsolicited_wait_) {
      if (now < unsolicited_wait_->deadline) return false;
      // The same response again, with the same sequence, until the master confirms it.
      unsolicited_wait_->deadline = now + timings_.confirm_timeout;
      out = unsolicited_wait_->octets;
      return true;
    }
    if (unsolicited_classes_ == 0 || solicited_wait_ || !series_.empty()) return false;
    return report_unasked(now, out);
  }

 private:
  struct Wait {
    std::uint8_t seq = 0;
    std::vector<std::uint32_t> events;
    Clock::time_point deadline;
  };
  struct UnsolicitedWait : Wait {
    std::vector<std::uint8_t> octets;
  };
  struct Selection {
    std::uint8_t seq = 0;
    std::vector<std::uint8_t> objects;
    Clock::time_point deadline;
  };

  // ---- Sending ----

  // The indications as they stand now, with the request's own errors.
  std::pair<std::uint8_t, std::uint8_t> indications(std::uint8_t request_errors) {
    std::uint8_t iin1 = 0;
    std::uint8_t iin2 = request_errors;
    {
      std::lock_guard lock(database_.mutex);
      const auto& state = database_.state;
      const std::uint8_t classes = event_classes_bits(state);
      if (classes & class_bit(1)) iin1 |= iin1::kClass1Events;
      if (classes & class_bit(2)) iin1 |= iin1::kClass2Events;
      if (classes & class_bit(3)) iin1 |= iin1::kClass3Events;
      if (!state.time_synced) iin1 |= iin1::kNeedTime;
      if (state.device_restart) iin1 |= iin1::kDeviceRestart;
      if (state.events_lost) iin2 |= iin2::kEventBufferOverflow;
    }
    if (std::exchange(broadcast_seen_, false)) iin1 |= iin1::kBroadcast;
    return {iin1, iin2};
  }

  void write_header(std::vector<std::uint8_t>& octets, const AppControl& control, Function function,
                    std::uint8_t request_errors) {
    const auto [iin1, iin2] = indications(request_errors);
    ResponseHeader header;
    header.control = control;
    header.function = static_cast<std::uint8_t>(function);
    header.iin = {iin1, iin2};
    header_scratch_.clear();
    write_response_header(header, header_scratch_);
    std::copy(header_scratch_.begin(), header_scratch_.end(), octets.begin());
  }

  // The next fragment of the response being sent; it waits for its confirm where it asks for one.
  bool send_next(Clock::time_point now, std::vector<std::uint8_t>& out) {
    if (series_.empty()) return false;
    const bool first = series_index_ == 0;
    OutFragment fragment = std::move(series_.front());
    series_.erase(series_.begin());
    const bool last = series_.empty();
    AppControl control;
    control.fir = first;
    control.fin = last;
    control.con = !last || !fragment.events.empty();
    control.seq = next_seq_;
    write_header(fragment.octets, control, Function::Response, iin2_);
    if (control.con) {
      std::ranges::sort(fragment.events);
      solicited_wait_ = Wait{next_seq_, std::move(fragment.events), now + timings_.confirm_timeout};
    }
    next_seq_ = next_app_seq(next_seq_);
    ++series_index_;
    // The fragment's room goes out, and the room of what went out last comes back for later.
    std::swap(out, fragment.octets);
    room_.spare.push_back(std::move(fragment));
    return true;
  }

  void begin_unsolicited(std::vector<std::uint8_t> octets, std::vector<std::uint32_t> events,
                         Clock::time_point now, std::vector<std::uint8_t>& out) {
    AppControl control;
    control.con = true;
    control.uns = true;
    control.seq = unsolicited_seq_;
    write_header(octets, control, Function::UnsolicitedResponse, 0);
    std::ranges::sort(events);
    UnsolicitedWait wait;
    wait.seq = unsolicited_seq_;
    wait.events = std::move(events);
    wait.deadline = now + timings_.confirm_timeout;
    wait.octets = octets;
    unsolicited_wait_ = std::move(wait);
    out = std::move(octets);
  }

  // New events of the classes the master enabled go out in an unsolicited response of their own.
  bool report_unasked(Clock::time_point now, std::vector<std::uint8_t>& out) {
    if (!unsolicited_ready_) return false;
    std::vector<OutstationEvent> events;
    {
      std::lock_guard lock(database_.mutex);
      for (const auto& event : database_.state.events) {
        if (event.class_ >= 1 && event.class_ <= kHighestEventClass &&
            (unsolicited_classes_ & class_bit(event.class_)) != 0) {
          events.push_back(event);
        }
      }
    }
    if (events.empty()) return false;
    ResponseBuilder builder(timings_.max_fragment_size);
    put_events(builder, events);
    auto fragments = builder.take();
    begin_unsolicited(std::move(fragments.front().octets), std::move(fragments.front().events), now, out);
    return true;
  }

  bool confirmed(const dnp3::AppControl& control, Clock::time_point now, std::vector<std::uint8_t>& out) {
    if (control.uns) {
      if (!unsolicited_wait_ || control.seq != unsolicited_wait_->seq) return false;
      take_confirmed(unsolicited_wait_->events);
      unsolicited_wait_.reset();
      unsolicited_seq_ = next_app_seq(unsolicited_seq_);
      unsolicited_ready_ = true;
      last_look_ = now;
      return false;
    }
    if (!solicited_wait_ || control.seq != solicited_wait_->seq) return false;
    take_confirmed(solicited_wait_->events);
    solicited_wait_.reset();
    return send_next(now, out);
  }

  void take_confirmed(std::span<const std::uint32_t> events) {
    if (events.empty()) return;
    std::lock_guard lock(database_.mutex);
    remove_events(database_.state, events);
    database_.state.events_lost = false;
  }

  // ---- Answering ----

  // Builds the answer to one request into series_; false when the request has none.
  bool answer(std::span<const std::uint8_t> fragment, const AppHeader& header, Clock::time_point now) {
    series_index_ = 0;
    const auto function = static_cast<Function>(header.function);
    // A select holds only for the request right after it.
    if (function != Function::Operate && function != Function::Select) selection_.reset();
    switch (function) {
      case Function::Read:
        read(fragment, header);
        return true;
      case Function::Write:
        write(fragment, header);
        return true;
      case Function::Select:
      case Function::Operate:
      case Function::DirectOperate:
      case Function::DirectOperateNoAck:
        control(fragment, header, now);
        return function != Function::DirectOperateNoAck;
      case Function::ImmediateFreeze:
      case Function::ImmediateFreezeNoAck:
      case Function::FreezeClear:
      case Function::FreezeClearNoAck:
        freeze(function == Function::FreezeClear || function == Function::FreezeClearNoAck, header);
        return function == Function::ImmediateFreeze || function == Function::FreezeClear;
      case Function::ColdRestart:
      case Function::WarmRestart:
        restart(function == Function::ColdRestart, header);
        return true;
      case Function::DelayMeasurement:
        delay_measurement();
        return true;
      case Function::RecordCurrentTime:
        recorded_time_ms_ = now_ms();
        null_response();
        return true;
      case Function::EnableUnsolicited:
      case Function::DisableUnsolicited:
        unsolicited_control(fragment, header);
        return true;
      default:
        context_.put_log(header.function, text::not_supported(header.function));
        iin2_ |= iin2::kNoFunctionCodeSupport;
        null_response();
        return true;
    }
  }

  // The response not sent yet is given up; its fragments' room is kept.
  void drop_series() {
    for (auto& fragment : series_) room_.spare.push_back(std::move(fragment));
    series_.clear();
  }

  void null_response() { series_.assign(1, OutFragment{std::vector<std::uint8_t>(kResponseHeaderSize), {}}); }

  void read(std::span<const std::uint8_t> fragment, const AppHeader& header) {
    ResponseBuilder builder(timings_.max_fragment_size, series_, room_);
    std::uint8_t event_classes = 0;
    std::optional<std::size_t> event_limit;  // no limit
    bool class0 = false;
    struct TypeRead {
      const KindGroups* kind;
      const ObjectInfo* info;
      ObjectHeader header;
    };
    std::vector<TypeRead> reads;
    const auto walk = walk_objects(
        fragment, kRequestHeaderSize, headers_only(), Sizing::Layout, [&](const ObjectHeader& object) {
          if (object.group == group::kClassData) {
            if (object.variation == kClass0Variation) {
              class0 = true;
            } else if (object.variation > kClass0Variation &&
                       object.variation <= kClass0Variation + kHighestEventClass) {
              event_classes |= class_bit(object.variation - kClass0Variation);
              if (object.qualifier == kQualifierCount8 || object.qualifier == kQualifierCount16) {
                event_limit = object.count;
              }
            } else {
              iin2_ |= iin2::kObjectUnknown;
            }
            return;
          }
          const KindGroups* kind = kind_of_static_group(object.group);
          const ObjectInfo* info = kind ? static_object(*kind, object.variation) : nullptr;
          if (info == nullptr) {
            iin2_ |= iin2::kObjectUnknown;
            return;
          }
          reads.push_back({kind, info, object});
        });
    if (walk.end != WalkEnd::Complete) iin2_ |= iin2::kParameterError;

    std::lock_guard lock(database_.mutex);
    const auto& state = database_.state;
    if (event_classes != 0) {
      std::vector<OutstationEvent> events;
      std::size_t per_class[kHighestEventClass + 1] = {};
      for (const auto& event : state.events) {
        if (event_limit && events.size() >= *event_limit) break;
        if (event.class_ < 1 || event.class_ > kHighestEventClass ||
            (event_classes & class_bit(event.class_)) == 0)
          continue;
        if (unsolicited_wait_ && std::ranges::binary_search(unsolicited_wait_->events, event.sequence))
          continue;
        events.push_back(event);
        ++per_class[event.class_];
      }
      put_events(builder, events);
      // A class scan says what it found, as in the dialect; a poll of everything does not.
      if (!class0) {
        for (std::uint8_t c = 1; c <= kHighestEventClass; ++c) {
          if (event_classes & class_bit(c))
            context_.put_log(header.function, text::event_scan(c, per_class[c]));
        }
      }
    }
    if (class0) {
      for (const auto& kind : kKinds) {
        const std::size_t count = point_count(state, kind.kind);
        if (count == 0 || !kind.class0) continue;
        const ObjectInfo* info = find_object(kind.static_group, kind.static_variation);
        put_range(builder, *info, 0, static_cast<std::uint16_t>(count - 1),
                  [&](std::uint16_t i) { return static_point(state, kind.kind, i); });
      }
    }
    std::vector<std::uint16_t> indices;
    for (const auto& type_read : reads) {
      const Kind kind = type_read.kind->kind;
      indices.clear();
      if (!indices_named(type_read.header, point_count(state, kind), indices)) iin2_ |= iin2::kParameterError;
      if (indices.empty()) continue;
      const auto point_at = [&](std::uint16_t i) { return static_point(state, kind, i); };
      const bool listed = type_read.header.prefix_size != 0;
      if (!listed && consecutive(indices)) {
        put_range(builder, *type_read.info, indices.front(), indices.back(), point_at);
      } else if (type_read.info->layout == Layout::PackedBits) {
        // Packed points have no form with an index before each; the flags form does.
        put_indexed(
            builder, *find_object(type_read.kind->static_group, type_read.kind->static_variation),
            indices.size(), [&](std::size_t k) { return point_at(indices[k]); }, [](std::size_t) {});
      } else {
        put_indexed(
            builder, *type_read.info, indices.size(), [&](std::size_t k) { return point_at(indices[k]); },
            [](std::size_t) {});
      }
    }
  }

  void write(std::span<const std::uint8_t> fragment, const AppHeader& header) {
    null_response();
    const auto request = context_.profile->parse_request(fragment);
    if (!request || request->walk.end != WalkEnd::Complete) {
      iin2_ |= iin2::kParameterError;
      if (!request) return;
    }
    for (const auto& object : request->objects) {
      if (object.group == group::kTime &&
          (object.variation == kTimeVariation || object.variation == kLastRecordedTimeVariation)) {
        if (object.variation == kLastRecordedTimeVariation && !recorded_time_ms_) {
          iin2_ |= iin2::kParameterError;
          continue;
        }
        if (points_available(object) == 0) {
          iin2_ |= iin2::kParameterError;
          continue;
        }
        {
          std::lock_guard lock(database_.mutex);
          database_.state.time_synced = true;
        }
        context_.put_log(header.function, std::string(text::kTimeSync));
      } else if (object.group == group::kInternalIndications && object.variation == kIinVariation) {
        for_each_point(object, [&](std::uint16_t index, std::span<const std::uint8_t>, std::uint8_t bits) {
          // Only the restart indication may be written, and only back to 0.
          if (index != kDeviceRestartIinIndex || bits != 0) {
            iin2_ |= iin2::kParameterError;
            return;
          }
          std::lock_guard lock(database_.mutex);
          database_.state.device_restart = false;
        });
        if (points_available(object) == 0) iin2_ |= iin2::kParameterError;
      } else {
        iin2_ |= iin2::kObjectUnknown;
      }
    }
  }

  void control(std::span<const std::uint8_t> fragment, const AppHeader& header, Clock::time_point now) {
    const auto function = static_cast<Function>(header.function);
    const auto request = context_.profile->parse_request(fragment);
    // An echo is only sound when each of its objects is a command the master can read back; a request
    // with anything else in it gets an answer without objects that says why.
    const auto whole = [](const ObjectHeader& object) {
      return object.kind == nullptr || points_available(object) == object.count;
    };
    if (!request || request->walk.end != WalkEnd::Complete || request->objects.empty() ||
        !std::ranges::all_of(request->objects, whole)) {
      null_response();
      iin2_ |= iin2::kParameterError;
      return;
    }
    const auto is_binary = [](const ObjectHeader& object) {
      return object.group == group::kBinaryCommand && object.kind != nullptr &&
             object.kind->value == ValueForm::Crob;
    };
    const auto is_analog = [](const ObjectHeader& object) {
      return object.group == group::kAnalogOutputCommand && object.kind != nullptr;
    };
    if (!std::ranges::all_of(request->objects, [&](const ObjectHeader& object) {
          return is_binary(object) || is_analog(object);
        })) {
      null_response();
      iin2_ |= iin2::kObjectUnknown;
      return;
    }
    // The answer echoes the request's objects, each command's status set.
    OutFragment echo;
    echo.octets.resize(kResponseHeaderSize);
    echo.octets.insert(echo.octets.end(), fragment.begin() + kRequestHeaderSize, fragment.end());
    series_.assign(1, echo);
    const auto objects = fragment.subspan(kRequestHeaderSize);
    bool selected = true;
    // An operate that matches its select but comes after the select time is told so, not that
    // nothing was selected.
    auto refusal = CommandStatus::NoSelect;
    if (function == Function::Operate) {
      const bool matches = selection_ && selection_->seq == previous_seq(header.control.seq) &&
                           std::ranges::equal(selection_->objects, objects);
      selected = matches && now < selection_->deadline;
      if (matches && !selected) refusal = CommandStatus::Timeout;
      selection_.reset();
    }
    std::vector<OperateCommand> commands;
    std::size_t refused = 0;
    auto& octets = series_.front().octets;
    std::unique_lock lock(database_.mutex);
    const auto& state = database_.state;
    for (const auto& object : request->objects) {
      const bool binary = is_binary(object);
      for_each_point(object, [&](std::uint16_t index, std::span<const std::uint8_t> point, std::uint8_t) {
        constexpr auto kSuccess = static_cast<std::uint8_t>(CommandStatus::Success);
        std::uint8_t status = kSuccess;
        const auto on = binary ? control_turns_on(point[0]) : std::optional<bool>{};
        const std::size_t count = binary ? state.binary_inputs.size() : state.analog_inputs.size();
        if (index >= count || (binary && !on)) {
          status = static_cast<std::uint8_t>(CommandStatus::NotSupported);
        } else if (!selected) {
          status = static_cast<std::uint8_t>(refusal);
        } else if (binary) {
          commands.push_back(command::Binary{index, *on});
        } else {
          commands.push_back(command::Analog{index, read_point(*object.kind, point).value});
        }
        // The status is each command's last octet.
        const auto at = static_cast<std::size_t>(point.data() - fragment.data()) + point.size() - 1;
        octets[at - kRequestHeaderSize + kResponseHeaderSize] = status;
        if (status != kSuccess) ++refused;
        context_.put_log(header.function,
                         text::command(header.function, binary ? "binary" : "analog", index, status));
      });
    }
    if (function == Function::Select) {
      // Armed only when every command of it can be carried out.
      if (!commands.empty() && refused == 0 && iin2_ == 0) {
        selection_ =
            Selection{header.control.seq, {objects.begin(), objects.end()}, now + timings_.select_timeout};
      }
      return;
    }
    // Changes written before the operate get their events first, in their own hold of the lock.
    detect_events(database_.state);
    lock.unlock();
    for (const auto& command : commands) apply_operate(database_, command);
  }

  static std::uint8_t previous_seq(std::uint8_t seq) {
    return static_cast<std::uint8_t>((seq + 15) & app_control::kSeqMask);
  }

  void freeze(bool clear, const AppHeader& header) {
    context_.put_log(header.function, std::string(text::kFreeze));
    null_response();
    std::lock_guard lock(database_.mutex);
    auto& state = database_.state;
    state.frozen_counters = state.counters;
    if (clear) std::ranges::fill(state.counters, 0.0);
  }

  void restart(bool cold, const AppHeader& header) {
    {
      std::lock_guard lock(database_.mutex);
      apply_restart(database_.state, cold);
    }
    selection_.reset();
    // A restart empties the buffer and numbers events afresh: a report still waiting for its confirm
    // names numbers that new events will take, and its confirm would remove them unreported. The next
    // report takes the next sequence, so it is not mistaken for a repeat of the one given up. The null
    // report of the start carries no events and still waits for its confirm.
    if (unsolicited_wait_ && !unsolicited_wait_->events.empty()) {
      unsolicited_wait_.reset();
      unsolicited_seq_ = next_app_seq(unsolicited_seq_);
    }
    context_.put_log(header.function, std::string(cold ? text::kColdRestart : text::kWarmRestart));
    null_response();
    auto& out = series_.front().octets;
    put_single(out, group::kDelay, kFineDelayVariation);
    bytes::put_u16(out, static_cast<std::uint16_t>(cold ? kColdRestartDelayMs : kWarmRestartDelayMs));
  }

  void delay_measurement() {
    // The request is answered as soon as it is read: no time of the outstation's own to report.
    null_response();
    auto& out = series_.front().octets;
    put_single(out, group::kDelay, kFineDelayVariation);
    bytes::put_u16(out, 0);
  }

  void unsolicited_control(std::span<const std::uint8_t> fragment, const AppHeader& header) {
    null_response();
    const bool enable = static_cast<Function>(header.function) == Function::EnableUnsolicited;
    std::uint8_t classes = 0;
    const auto walk = walk_objects(
        fragment, kRequestHeaderSize, headers_only(), Sizing::Layout, [&](const ObjectHeader& object) {
          if (object.group == group::kClassData && object.variation > kClass0Variation &&
              object.variation <= kClass0Variation + kHighestEventClass) {
            classes |= class_bit(object.variation - kClass0Variation);
          } else {
            iin2_ |= iin2::kObjectUnknown;
          }
        });
    if (walk.end != WalkEnd::Complete) iin2_ |= iin2::kParameterError;
    unsolicited_classes_ = enable ? (unsolicited_classes_ | classes) : (unsolicited_classes_ & ~classes);
    context_.put_log(header.function, text::unsolicited(header.function, unsolicited_classes_));
  }

  ConnectionContext& context_;
  Database& database_;
  OutstationTimings timings_;

  std::vector<OutFragment> series_;  // fragments of the response not sent yet
  std::size_t series_index_ = 0;     // fragments of it already sent
  BuilderRoom room_;
  std::vector<std::uint8_t> header_scratch_;
  std::uint8_t next_seq_ = 0;
  std::uint8_t iin2_ = 0;  // the request's own errors
  std::optional<Wait> solicited_wait_;

  std::uint8_t unsolicited_classes_ = 0;  // class bits the master enabled
  std::uint8_t unsolicited_seq_ = 0;
  bool unsolicited_ready_ = false;  // the null response at start was confirmed
  std::optional<UnsolicitedWait> unsolicited_wait_;
  Clock::time_point last_look_{};

  std::optional<Selection> selection_;
  std::optional<std::uint64_t> recorded_time_ms_;
  bool broadcast_seen_ = false;
};

}  // namespace

std::unique_ptr<OutstationSession> make_outstation_session(ConnectionContext& context,
                                                           const OutstationTimings& timings) {
  return std::make_unique<StandardSession>(context, timings);
}

}  // namespace dnp3::ieee1815
