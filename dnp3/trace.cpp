/*
 * Cuts traced octets into link frames, keeps them in memory for readers, and decodes a kept frame
 * into a tree of named fields with a one-line summary. TraceTap::record passes octets to
 * FrameTracer::record, which stores each piece under one mutex, in a pending batch for take_batch
 * and in a bounded ring that after and stream_up_to search by id. TraceDecoder::decode works
 * separately on one frame at a time: link blocks first, then the transport segment, then the
 * application fragment. It keeps a reassembler for each connection, end and direction, so the
 * frames of one stream must be decoded in the order they were recorded.
 */
#include "dnp3/trace.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "dnp3/application.hpp"
#include "dnp3/bytes.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/profile_dialect.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/wire_profile.hpp"

namespace dnp3 {

namespace {

// Uses the system clock, so times can step backwards when the clock is set. Ordering relies on the
// frame id instead.
std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Tracer --------------------------------------------------------------------------------------

FrameTracer::FrameTracer(TraceLimits limits) : limits_(limits) {}

// The drop count restarts when tracing goes from off to on; enabling it again while it is on keeps
// the count. The lock keeps the test, the reset and the store in one step against record_one. The
// store can be relaxed because the frames themselves are guarded by the mutex, not by this flag.
void FrameTracer::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  if (on && !enabled()) dropped_ = 0;
  enabled_.store(on, std::memory_order_relaxed);
}

// Ids are not restarted, so a reader's last seen id stays meaningful. Moving cleared_below_ up to
// the next id keeps after from reporting the cleared frames as missed.
void FrameTracer::clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  ring_.clear();
  dropped_ = 0;
  cleared_below_ = next_id_;
}

// A frame cut short is recorded with the octets at hand, and octets that do not begin with a full
// header and both start octets are recorded as one piece to the end. For example, if 40 octets
// begin with a header whose frame size is 18, the first record takes 18 and the loop then looks at
// the remaining 22.
void FrameTracer::record(TraceEnd end, TraceDir dir, std::uint64_t connection,
                         const boost::asio::ip::tcp::endpoint& local,
                         const boost::asio::ip::tcp::endpoint& peer, std::span<const std::uint8_t> octets,
                         const WireProfile& framing) {
  // Read once, so that all frames of one call carry the same time.
  const std::int64_t now = wall_clock_us();
  std::size_t pos = 0;
  while (pos < octets.size()) {
    const auto rest = octets.subspan(pos);
    std::size_t size = rest.size();
    if (rest.size() >= kFrameHeaderSize && rest[0] == kStartOctet1 && rest[1] == kStartOctet2) {
      size = std::min(rest.size(), framing.frame_size(rest[2]));
    }
    record_one(end, dir, connection, local, peer, rest.first(size), now, framing);
    pos += size;
  }
}

void FrameTracer::record_one(TraceEnd end, TraceDir dir, std::uint64_t connection,
                             const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& peer, std::span<const std::uint8_t> octets,
                             std::int64_t time_us, const WireProfile& profile) {
  // The frame is built and its octets are copied before the lock is taken, which keeps the time
  // under the mutex short.
  auto frame = std::make_shared<RawTraceFrame>();
  frame->time_us = time_us;
  frame->end = end;
  frame->dir = dir;
  frame->connection = connection;
  frame->local = local;
  frame->peer = peer;
  frame->octets.assign(octets.begin(), octets.end());
  // Keeps a pointer, not a copy: the profile must outlive every holder of this frame, including
  // readers that received it in a batch or slice.
  frame->profile = &profile;
  std::lock_guard lock(mutex_);
  // The id is given under the same lock as the push into the ring, so the ring stays in ascending
  // id order without gaps. The binary searches and the missed count in after depend on that.
  frame->id = next_id_++;
  // A full batch turns away the new frame and counts it, but the frame still enters the ring
  // below. Dropped therefore means absent from the batches, not lost to after or kept.
  if (pending_.size() < limits_.batch) {
    pending_.push_back(frame);
  } else {
    ++dropped_;
  }
  // The batch and the ring share one frame through the pointer. The move must come after the push
  // into pending_, which still needs the pointer.
  ring_.push_back(std::move(frame));
  while (ring_.size() > limits_.ring) ring_.pop_front();
}

// Hands over the pending frames and empties the batch, while the ring is untouched. The drop count
// is copied but not reset, so successive batches report a running total since tracing was switched
// on or cleared.
TraceBatch FrameTracer::take_batch() {
  std::lock_guard lock(mutex_);
  TraceBatch batch{std::move(pending_), dropped_};
  // Gives the moved-from container a definite empty state before it is used again; the reserve
  // then limits the memory set aside up front to 64 entries.
  pending_ = {};
  pending_.reserve(std::min<std::size_t>(limits_.batch, 64));
  return batch;
}

// Copies the pointers under the lock, so the result stays valid after the ring has let those
// frames go.
std::vector<TracedFrame> FrameTracer::kept() const {
  std::lock_guard lock(mutex_);
  return {ring_.begin(), ring_.end()};
}

namespace {
// The sort key for the binary searches over the ring.
std::uint64_t frame_id(const TracedFrame& frame) {
  return frame->id;
}
}  // namespace

// Returns up to `max` frames with ids above `after`, oldest first; a reader goes on by passing the
// last id it received. Missed counts the frames that left the ring before they were read, without
// those removed by clear. With after 10, cleared_below_ 13 and a ring starting at 15, the reader
// wanted 13 onwards and missed 2.
TraceSlice FrameTracer::after(std::uint64_t after, std::size_t max) const {
  std::lock_guard lock(mutex_);
  TraceSlice slice;
  // With an empty ring the next id stands in, so after a clear it equals cleared_below_ and
  // nothing counts as missed.
  const std::uint64_t first_kept = ring_.empty() ? next_id_ : ring_.front()->id;
  // A reader's first look (from 0) starts with the oldest kept, having missed nothing of its own.
  const std::uint64_t wanted = std::max(after + 1, cleared_below_);
  if (after != 0 && first_kept > wanted) slice.missed = first_kept - wanted;
  auto from = std::ranges::upper_bound(ring_, after, {}, frame_id);
  const auto available = static_cast<std::size_t>(ring_.end() - from);
  const std::size_t taken = std::min(available, max);
  slice.frames.assign(from, from + static_cast<std::ptrdiff_t>(taken));
  // Set when `max` cut the slice short, which tells the reader to ask again at once.
  slice.more = taken < available;
  return slice;
}

// Collects the frame `id` and earlier frames of the same connection, end and direction, oldest
// first. Fed to a decoder in that order, they let it rebuild a fragment that spans several frames.
// The result is empty when the ring no longer holds the id, and the frame itself is included even
// if `max` is 0.
std::vector<TracedFrame> FrameTracer::stream_up_to(std::uint64_t id, std::size_t max) const {
  // How far back to look for the frame's stream among the frames of other streams.
  constexpr std::size_t kSearchedFrames = 4096;
  std::lock_guard lock(mutex_);
  auto at = std::ranges::lower_bound(ring_, id, {}, frame_id);
  // lower_bound gives the first id not below the one asked for, so an exact match has to be
  // checked.
  if (at == ring_.end() || (*at)->id != id) return {};
  const RawTraceFrame& target = **at;
  std::vector<TracedFrame> stream{*at};
  // Counts the frames passed over, not just the matches, which bounds the time the mutex is held
  // when other connections fill the ring.
  for (std::size_t looked = 0; at != ring_.begin() && stream.size() < max && looked < kSearchedFrames;
       ++looked) {
    --at;
    const RawTraceFrame& frame = **at;
    if (frame.connection == target.connection && frame.end == target.end && frame.dir == target.dir)
      stream.push_back(*at);
  }
  // The walk went from newest to oldest, while decoding needs the order of recording.
  std::ranges::reverse(stream);
  return stream;
}

// The last id given out, whether or not its frame is still in the ring.
std::uint64_t FrameTracer::newest() const {
  std::lock_guard lock(mutex_);
  return next_id_ - 1;
}

void TraceTap::record(TraceDir dir, std::span<const std::uint8_t> octets,
                      const boost::asio::ip::tcp::socket& socket) {
  // Zero marks a tap that has not recorded yet. The number and endpoints are taken once and
  // reused, so later frames keep their addresses even if the socket has closed by then. The error
  // code form keeps a failed lookup from throwing; its result is then a default endpoint.
  if (connection_ == 0) {
    connection_ = tracer_->next_connection();
    boost::system::error_code ignored;
    local_ = socket.local_endpoint(ignored);
    peer_ = socket.remote_endpoint(ignored);
  }
  tracer_->record(end_, dir, connection_, local_, peer_, octets, *profile_);
}

// ---- Decoding ------------------------------------------------------------------------------------

namespace {

// Data after the control, destination and source octets: the transport header first.
constexpr std::size_t kTransportBodyIndex = kLinkHeaderBodySize;
// The transport header takes one octet, so the fragment's own octets start one further on.
constexpr std::size_t kSegmentBodyIndex = kTransportBodyIndex + 1;
// An object of many points shows this many in the tree; the rest are counted.
constexpr std::size_t kMaxTreePoints = 1000;
// A summary names this many prefixed indices of one object.
constexpr std::size_t kMaxSummaryIndices = 8;

// The check verdict stays unset here; decode fills it in for block checks, the one kind of field
// that can pass or fail.
TraceField leaf(std::string name, std::string value, std::vector<OctetRange> ranges = {}) {
  return TraceField{std::move(name), std::move(value), std::move(ranges), std::nullopt, {}};
}

std::string yes_no(bool set) {
  return set ? "1" : "0";
}

// Octets 1 and 255 become "01 FF"; an empty span gives an empty string.
std::string hex_octets(std::span<const std::uint8_t> octets) {
  std::string out;
  for (const auto octet : octets) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", octet);
  }
  return out;
}

std::string function_label(const WireProfile& profile, std::uint8_t code) {
  const auto* const info = profile.function_info(code);
  return info != nullptr ? std::string(info->label) : fmt::format("Function 0x{:02X}", code);
}

// Takes milliseconds since the Unix epoch: 1500 gives 1970-01-01 00:00:01.500 UTC, followed by the
// raw count. gmtime_r fills a local structure, so concurrent calls do not share a result.
std::string time_text(std::uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC ({} ms)", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000, ms);
}

// Maps octets of a fragment to the octets of the frame that completed it.
class FragmentMap {
 public:
  // Fragment octets from `first` on lie in this frame, at the wire positions of body octets
  // kSegmentBodyIndex onward.
  FragmentMap(std::size_t first, const std::vector<std::size_t>& wire) : first_(first), wire_(wire) {}

  // Returns pairs of frame position and length. Fragment octets before first_ arrived in earlier
  // frames and are skipped: with first_ 10, a request for 4 octets at 8 covers just octets 10 and
  // 11. Neighbouring positions are merged, so a value that straddles a block check gives two
  // ranges; positions 24, 25 and 28 become (24, 2) and (28, 1).
  std::vector<OctetRange> ranges(std::size_t at, std::size_t length) const {
    std::vector<OctetRange> out;
    for (std::size_t f = std::max(at, first_); f < at + length; ++f) {
      const std::size_t body = kSegmentBodyIndex + (f - first_);
      // Stops at the end of this frame's body when the requested length runs past it.
      if (body >= wire_.size()) break;
      const std::size_t pos = wire_[body];
      if (!out.empty() && out.back().first + out.back().second == pos) {
        ++out.back().second;
      } else {
        out.emplace_back(pos, 1);
      }
    }
    return out;
  }

 private:
  std::size_t first_;
  // A reference, so the map must not outlive the vector that decode builds for the frame.
  const std::vector<std::size_t>& wire_;
};

// Lists the set bits by name, with "bit n" for a set bit that has none. If bit 0 is the one named
// bit, 0x03 shows its name followed by "bit 1". When the type has no names or no bit is listed,
// the hex value stands alone.
std::string flag_text(const WireProfile& profile, PointType type, std::uint8_t flags) {
  const auto names = profile.flag_names(type);
  std::string set;
  for (std::size_t bit = 0; bit < 8; ++bit) {
    if ((flags >> bit & 1) == 0) continue;
    // The state bits of a double-bit input are its value, not flags.
    if (names[bit].empty() && type == PointType::DoubleBitInput && bit >= kFlagsDoubleBitShift) continue;
    if (!set.empty()) set += ", ";
    set += names[bit].empty() ? fmt::format("bit {}", bit) : std::string(names[bit]);
  }
  const bool named = std::ranges::any_of(names, [](std::string_view name) { return !name.empty(); });
  if (!named || set.empty()) return fmt::format("0x{:02X}", flags);
  return fmt::format("0x{:02X} ({})", flags, set);
}

// The mask keeps the lookup inside the four names, whatever the caller passes.
std::string double_bit_text(std::uint8_t state) {
  static constexpr std::string_view kStates[] = {"intermediate", "determined off", "determined on",
                                                 "indeterminate"};
  return fmt::format("{} ({})", state, kStates[state & 0x03]);
}

std::string status_text(const WireProfile& profile, std::uint8_t status) {
  const auto name = profile.command_status_name(status);
  return name.empty() ? fmt::format("0x{:02X}", status) : fmt::format("{} ({})", status, name);
}

// One point (octets after any index prefix, at fragment offset `at`) as the tree shows it: its
// value, with its flags, time and status as children. `common_time` is the time its relative time
// counts from, where an object before it set one.
struct PointDecode {
  std::string value;
  std::vector<TraceField> children;
};

// Reads a point in its wire order: flags, value, time, status. The kind decides which of these
// parts are present.
PointDecode decode_point(const WireProfile& profile, const ObjectKind& kind, std::span<const std::uint8_t> p,
                         std::size_t at, const FragmentMap& map, std::optional<std::uint64_t> common_time) {
  PointDecode out;
  bytes::Reader in(p);
  std::size_t offset = 0;
  // Yields the ranges of the next n octets but reads nothing, so each call must be paired with a
  // read of the same width from `in`. The length is clamped to the point: with 3 octets and offset
  // 1, asking for 4 covers 2. The offset still moves on by 4, and later calls then give empty
  // ranges.
  const auto take = [&](std::size_t n) {
    const auto range = map.ranges(at + offset, std::min(n, p.size() - std::min(offset, p.size())));
    offset += n;
    return range;
  };
  std::optional<std::uint8_t> flags;
  std::vector<OctetRange> flag_ranges;
  if (kind.flags) {
    flag_ranges = take(1);
    flags = in.u8();
  }
  std::string& value = out.value;
  switch (kind.value) {
    case ValueForm::OctetBit0:
      take(1);
      value = (in.u8() & kOctetStateBit) != 0 ? "On" : "Off";
      break;
    // The state sits inside the flags octet already read, so nothing more is taken from the point.
    case ValueForm::FlagsBit7:
      value = (flags.value_or(0) & kFlagsStateBit) != 0 ? "On" : "Off";
      break;
    // The state is in the top bits of the flags. With a shift of 6, flags 0x81 gives 2, determined
    // on.
    case ValueForm::FlagsDoubleBit:
      value = double_bit_text(static_cast<std::uint8_t>(flags.value_or(0) >> kFlagsDoubleBitShift));
      break;
    case ValueForm::U16:
      take(2);
      value = fmt::format("{}", in.u16());
      break;
    case ValueForm::U32:
      take(4);
      value = fmt::format("{}", in.u32());
      break;
    case ValueForm::S16:
      take(2);
      value = fmt::format("{}", in.s16());
      break;
    case ValueForm::S32:
      take(4);
      value = fmt::format("{}", in.s32());
      break;
    case ValueForm::F32:
      take(4);
      value = fmt::format("{}", in.f32());
      break;
    case ValueForm::F64:
      take(8);
      value = fmt::format("{}", in.f64());
      break;
    case ValueForm::Time48:
      take(6);
      value = time_text(in.u48());
      break;
    case ValueForm::Time64:
      take(8);
      value = time_text(in.u64());
      break;
    case ValueForm::Crob: {
      // Each range is taken just before its read, and the fields must stay in this order because
      // both positions advance together.
      const auto code_at = take(1);
      const std::uint8_t code = in.u8();
      const auto count_at = take(1);
      const std::uint8_t count = in.u8();
      const auto on_at = take(4);
      const std::uint32_t on = in.u32();
      const auto off_at = take(4);
      const std::uint32_t off = in.u32();
      std::string what = profile.control_code_name(code);
      // Without a name from the profile, the low two bits decide between on and off.
      if (what.empty()) what = (code & 0x03) == kControlCodeOn ? "on" : "off";
      value = fmt::format("code 0x{:02X} ({}), count {}, on {} ms, off {} ms", code, what, count, on, off);
      out.children.push_back(leaf("Control code", fmt::format("0x{:02X} ({})", code, what), code_at));
      out.children.push_back(leaf("Count", fmt::format("{}", count), count_at));
      out.children.push_back(leaf("On time", fmt::format("{} ms", on), on_at));
      out.children.push_back(leaf("Off time", fmt::format("{} ms", off), off_at));
      break;
    }
    case ValueForm::None:
    case ValueForm::PackedBit:
    case ValueForm::PackedDoubleBit:
      // These forms have no value of their own to read here, so the raw octets are shown and unit,
      // time, status and flags are passed over.
      out.value = hex_octets(p);
      return out;
  }
  if (!kind.unit.empty()) value += fmt::format(" {}", kind.unit);
  if (kind.time == TimeForm::Absolute48) {
    const auto time_at = take(6);
    const std::string when = time_text(in.u48());
    value += ", at " + when;
    out.children.push_back(leaf("Time", when, time_at));
  }
  if (kind.time == TimeForm::Relative16) {
    const auto time_at = take(2);
    const std::uint16_t after = in.u16();
    // The 16-bit time is an offset. With a common time of 1000 ms and an offset of 250 the point's
    // time is 1250 ms; when no earlier object set a common time, the offset alone is shown.
    std::string when = fmt::format("{} ms after the common time", after);
    if (common_time)
      when = time_text(*common_time + after) + fmt::format(", {} ms after the common time", after);
    value += ", " + (common_time ? "at " + when : when);
    // `when` is moved away here, so the value text has to be built from it first.
    out.children.push_back(leaf("Time", std::move(when), time_at));
  }
  if (kind.status) {
    const auto status_at = take(1);
    const std::uint8_t status = in.u8();
    value += fmt::format(" (status 0x{:02X})", status);
    out.children.push_back(leaf("Status", status_text(profile, status), status_at));
  }
  if (flags) {
    const std::string text = flag_text(profile, kind.type, *flags);
    value += ", flags " + text;
    // The flags are read first but added last, since their text closes the value line; inserting
    // at the front puts them ahead of time and status in the tree.
    out.children.insert(out.children.begin(), leaf("Flags", text, std::move(flag_ranges)));
  }
  return out;
}

struct ApplicationDecode {
  TraceField field;
  std::string summary;
};

// Turns a whole fragment into the application branch of the tree and a summary line. Positions are
// offsets in the fragment, and the map turns them into frame positions, so parts that came in
// earlier frames are shown with no ranges.
ApplicationDecode decode_application(const WireProfile& profile, std::span<const std::uint8_t> f,
                                     const FragmentMap& map) {
  ApplicationDecode out;
  TraceField& app = out.field;
  app.name = "Application";
  app.ranges = map.ranges(0, f.size());
  // A request's header shows where the function lies; the function tells a response.
  auto header = profile.read_app_header(f, AppDirection::Request);
  auto direction = AppDirection::Request;
  if (header && profile.is_response_function(header->function)) {
    direction = AppDirection::Response;
    // The header is read again with the response layout, which may be longer. A fragment too short
    // for it ends up in the branch below, like one too short for a request.
    header = profile.read_app_header(f, direction);
  }
  if (!header) {
    out.summary = fmt::format("Fragment of {} octets, too short for a header", f.size());
    app.children.push_back(leaf("Octets", hex_octets(f), map.ranges(0, f.size())));
    return out;
  }
  const auto layout = profile.app_header_layout(direction);
  const std::uint8_t function = header->function;
  const AppControl& control = header->control;
  std::string function_text = fmt::format("{} ({})", function_label(profile, function), function);
  if (const auto name = profile.function_trace_name(function); !name.empty())
    function_text += fmt::format(", {}", name);
  app.children.push_back(leaf("Function", std::move(function_text), map.ranges(layout.function_at, 1)));
  TraceField ctl =
      leaf("Control", fmt::format("0x{:02X}", f[layout.control_at]), map.ranges(layout.control_at, 1));
  // The five parts share one octet, so each points at the same range.
  ctl.children = {leaf("FIR (first fragment)", yes_no(control.fir), ctl.ranges),
                  leaf("FIN (final fragment)", yes_no(control.fin), ctl.ranges),
                  leaf("CON (confirm)", yes_no(control.con), ctl.ranges),
                  leaf("UNS (unsolicited)", yes_no(control.uns), ctl.ranges),
                  leaf("SEQ (sequence)", fmt::format("{}", control.seq), ctl.ranges)};
  app.children.push_back(std::move(ctl));

  out.summary = fmt::format("{} seq {}", function_label(profile, function), control.seq);
  // In a response these two octets are indications. Where the layout reserves the same place in a
  // request, they are shown as raw octets instead.
  if (layout.iin_at && direction == AppDirection::Response) {
    const std::size_t at = *layout.iin_at;
    TraceField iin =
        leaf("IIN", fmt::format("0x{:02X} 0x{:02X}", header->iin1, header->iin2), map.ranges(at, 2));
    const auto names = profile.indication_names();
    for (std::size_t half = 0; half < 2; ++half) {
      const std::uint8_t octet = half == 0 ? header->iin1 : header->iin2;
      TraceField part =
          leaf(fmt::format("IIN{}", half + 1), fmt::format("0x{:02X}", octet), map.ranges(at + half, 1));
      for (std::size_t bit = 0; bit < 8; ++bit) {
        if ((octet >> bit & 1) == 0) continue;
        // The names form one table of sixteen, with the second octet's after the first's: bit 3 of
        // IIN2 is entry 11.
        const auto name = names[half * 8 + bit];
        part.children.push_back(
            leaf(name.empty() ? fmt::format("Bit {}", bit) : std::string(name), "1", part.ranges));
      }
      iin.children.push_back(std::move(part));
    }
    app.children.push_back(std::move(iin));
    out.summary += fmt::format(", IIN 0x{:02X}", header->iin1);
    if (header->iin2 != 0) out.summary += fmt::format(" 0x{:02X}", header->iin2);
  } else if (layout.iin_at) {
    app.children.push_back(
        leaf("Reserved", hex_octets(f.subspan(*layout.iin_at, 2)), map.ranges(*layout.iin_at, 2)));
  }

  // Lives outside the walk so that a time set by one object applies to the objects after it.
  std::optional<std::uint64_t> common_time;
  const auto walked =
      walk_objects(f, layout.size, profile.catalogue(), Sizing::Layout, [&](const ObjectHeader& h) {
        const std::size_t p = h.offset;
        std::string range_text;
        if (h.is_range()) {
          range_text = h.start == h.stop ? fmt::format("{}", h.start) : fmt::format("{}-{}", h.start, h.stop);
        } else if (h.prefix_size == 0) {
          // Class data leaves the text empty, since a count says nothing useful there.
          range_text = h.group == group::kClassData ? "" : fmt::format("count {}", h.count);
        }

        TraceField object = leaf("Object", "", map.ranges(p, h.header_size + h.length));
        if (h.kind != nullptr && !h.kind->label.empty())
          object.children.push_back(leaf("Type", std::string(h.kind->label), map.ranges(p, 2)));
        object.children.push_back(leaf("Group", fmt::format("{}", h.group), map.ranges(p, 1)));
        object.children.push_back(leaf("Variation", fmt::format("{}", h.variation), map.ranges(p + 1, 1)));
        object.children.push_back(
            leaf("Qualifier", fmt::format("0x{:02X}", h.qualifier), map.ranges(p + 2, 1)));
        const std::size_t fields = p + kObjectHeaderPrefix;
        if (h.is_range()) {
          object.children.push_back(
              leaf("Start", fmt::format("{}", h.start), map.ranges(fields, h.field_size)));
          object.children.push_back(
              leaf("Stop", fmt::format("{}", h.stop), map.ranges(fields + h.field_size, h.field_size)));
        } else {
          object.children.push_back(
              leaf("Count", fmt::format("{}", h.count), map.ranges(fields, h.field_size)));
        }

        std::vector<std::uint32_t> indices;
        std::size_t shown = 0;
        const std::size_t data = p + h.header_size;
        const bool packed = h.kind != nullptr && h.kind->packed_bits != 0;
        // The distance between points: the index prefix plus the object's size. For an object
        // missing from the catalogue the size is 0, which leaves just the prefix.
        const std::size_t stride = (h.kind != nullptr ? h.kind->size : 0) + h.prefix_size;
        std::size_t point = 0;
        // A stride equal to a non-zero prefix means there are indices but no known data behind
        // them. The length test ends the loop when fewer octets are present than the count claims:
        // count 5 with 2-octet prefixes in 6 octets gives 3 indices.
        if (!packed && stride == h.prefix_size && h.prefix_size != 0) {
          // Points the catalogue does not describe still show their indices.
          for (std::size_t j = 0; j < h.count && (j + 1) * stride <= h.length; ++j) {
            const std::size_t at = data + j * stride;
            // Indices are 16 bits wide, so at most the two low octets of a longer prefix are
            // loaded.
            const auto index =
                static_cast<std::uint16_t>(bytes::load_le(f.data() + at, std::min<std::size_t>(stride, 2)));
            indices.push_back(index);
            if (shown < kMaxTreePoints) {
              object.children.push_back(leaf(fmt::format("Point {}", index), "", map.ranges(at, stride)));
              ++shown;
            }
          }
        }
        for_each_point(h, [&](std::uint16_t index, std::span<const std::uint8_t> octets, std::uint8_t bits) {
          std::size_t at = 0;
          std::size_t length = 0;
          std::string value;
          std::vector<TraceField> children;
          if (packed) {
            // Packed points share octets, so neighbours point at the same one. Point 9 of a
            // one-bit object lies in octet 1 of the data, and so does point 5 of a two-bit object,
            // as 5 * 2 / 8 is 1.
            at = data + point * h.kind->packed_bits / 8;
            length = 1;
            value = h.kind->packed_bits == 1 ? (bits != 0 ? "On" : "Off") : double_bit_text(bits);
          } else {
            at = data + point * stride;
            length = stride;
            // The octets handed over start after the index prefix, so their offset must skip it as
            // well.
            auto decoded = decode_point(profile, *h.kind, octets, at + h.prefix_size, map, common_time);
            value = std::move(decoded.value);
            children = std::move(decoded.children);
          }
          // Advances for points beyond the display limit too, because positions are worked out
          // from it.
          ++point;
          if (h.prefix_size != 0) indices.push_back(index);
          if (shown < kMaxTreePoints) {
            TraceField field = leaf(fmt::format("Point {}", index), std::move(value), map.ranges(at, length));
            field.children = std::move(children);
            object.children.push_back(std::move(field));
            ++shown;
          }
        });
        // Updated after the object's points are decoded, so a new common time affects the objects
        // that follow, not this one.
        if (const auto time = profile.common_time(h)) common_time = time;
        // Covers points cut off by the display limit and points announced but not present. A count
        // of 1200 with 1000 shown gives 200. Objects without point data are left out, since their
        // count promises nothing to show.
        if (shown < h.count && h.count > 0 && (packed || stride > h.prefix_size)) {
          object.children.push_back(leaf("More points", fmt::format("{} not shown", h.count - shown)));
        }

        std::string item = fmt::format("g{}v{}", h.group, h.variation);
        // Variations 1 to 4 stand for classes 0 to 3, so variation 2 reads "class 1".
        if (h.group == group::kClassData && h.prefix_size == 0 && h.variation >= 1 && h.variation <= 4) {
          item = fmt::format("class {}", h.variation - 1);
        } else if (h.prefix_size != 0) {
          std::string list;
          for (std::size_t k = 0; k < indices.size() && k < kMaxSummaryIndices; ++k) {
            list += (k == 0 ? "" : ", ") + fmt::format("{}", indices[k]);
          }
          if (indices.size() > kMaxSummaryIndices) list += ", …";
          item += fmt::format(" [{}]", list);
        } else if (!range_text.empty()) {
          item += " " + range_text;
        }
        object.value = item;
        out.summary += ", " + item;
        app.children.push_back(std::move(object));
      });
  std::size_t p = walked.offset;
  if (walked.end == WalkEnd::UnsupportedQualifier || walked.end == WalkEnd::TruncatedHeader) {
    app.children.push_back(leaf("Unsupported object header", hex_octets(f.subspan(p, 3)), map.ranges(p, 3)));
    out.summary += fmt::format(", qualifier 0x{:02X}?", f[p + 2]);
    // The walk cannot go on without a usable header, and moving to the end keeps what follows from
    // being listed as trailing octets too.
    p = f.size();
  }
  // Whatever the walk left unread for another reason is shown raw, so that it does not vanish from
  // the tree.
  if (p < f.size())
    app.children.push_back(leaf("Trailing octets", hex_octets(f.subspan(p)), map.ranges(p, f.size() - p)));
  return out;
}

}  // namespace

TraceDecoder::TraceDecoder() = default;
TraceDecoder::~TraceDecoder() = default;

// Works up through the layers and returns at the first one that fails or has nothing above it,
// keeping the fields gathered so far. A summary is set on each path, while the error is reserved
// for frames that fail at the link layer.
DecodedFrame TraceDecoder::decode(const RawTraceFrame& raw) {
  const WireProfile& profile = *raw.profile;
  DecodedFrame out;
  const std::span<const std::uint8_t> o(raw.octets);
  const std::size_t n = o.size();
  TraceField link = leaf("Link", "", {{0, n}});
  if (n >= 2) link.children.push_back(leaf("Start", hex_octets(o.first(2)), {{0, 2}}));
  if (n >= 2 && (o[0] != kStartOctet1 || o[1] != kStartOctet2)) {
    out.error = fmt::format("Invalid start bytes: {:02X} {:02X}", o[0], o[1]);
    out.summary = "Bad frame: " + *out.error;
    out.fields.push_back(std::move(link));
    return out;
  }
  if (n >= kFrameHeaderSize) link.children.push_back(leaf("Length", fmt::format("{}", o[2]), {{2, 1}}));

  // The blocks as the receiver finds them: from the input's length, every check shown.
  std::vector<std::uint8_t> body;
  // Runs parallel to body: wire[i] is the position in the frame of body[i]. Every later range
  // relies on the two growing together, since the checks between blocks are left out of both.
  std::vector<std::size_t> wire;
  std::vector<TraceField> checks;
  for (const auto& [p, length] : profile.checked_blocks(n)) {
    const std::uint16_t expected = profile.block_check(o.subspan(p, length));
    const std::uint16_t got = bytes::u16_at(o, p + length);
    // The start and length octets are checked too where the profile says so, but carry no body.
    for (std::size_t k = std::max(p, kFrameHeaderSize); k < p + length; ++k) {
      body.push_back(o[k]);
      wire.push_back(k);
    }
    // The number of checks so far gives the name: the first is the header's, the next is "Block 1
    // check".
    TraceField check = leaf(checks.empty() ? "Header check" : fmt::format("Block {} check", checks.size()),
                            got == expected ? fmt::format("0x{:04X}", got)
                                            : fmt::format("0x{:04X} (expected 0x{:04X})", got, expected),
                            {{p + length, kCheckSize}});
    check.ok = got == expected;
    checks.push_back(std::move(check));
  }
  // The frame as its profile reads it, where it does: the control's function is named from it.
  Dnp3Frame decoded;
  // This may fail while the blocks above were still readable. The link fields below come from
  // body, so a frame with a wrong check still shows its control and addresses, without a function
  // name.
  const auto read = profile.decode_frame(o, decoded);
  if (body.size() >= kLinkHeaderBodySize) {
    const std::uint8_t c = body[0];
    const std::vector<OctetRange> at{{wire[0], 1}};
    const bool primary = (c & control::kPrimary) != 0;
    std::string function = fmt::format("{}", c & control::kFunctionMask);
    if (read) {
      if (const auto name = profile.link_function_name(decoded); !name.empty())
        function += fmt::format(" ({})", name);
    }
    // One bit has two meanings: in a frame from the primary it marks the frame count as valid, and
    // in an answer it signals data flow control if the profile uses that.
    const bool flow_control = !primary && profile.answers_carry_flow_control();
    TraceField control = leaf("Control", fmt::format("0x{:02X}", c), at);
    control.children = {
        leaf("DIR (direction)", (c & control::kDir) != 0 ? "1 (from master)" : "0 (from outstation)", at),
        leaf("PRM (primary)", yes_no(primary), at),
        leaf("FCB (frame count bit)", yes_no(c & control::kFcb), at),
        flow_control ? leaf("DFC (data flow control)", yes_no(c & control::kFcv), at)
                     : leaf("FCV (frame count valid)", yes_no(c & control::kFcv), at),
        leaf("Function", std::move(function), at)};
    link.children.push_back(std::move(control));
    link.children.push_back(leaf("Destination", fmt::format("{}", bytes::u16_at(body, 1)), {{wire[1], 2}}));
    link.children.push_back(leaf("Source", fmt::format("{}", bytes::u16_at(body, 3)), {{wire[3], 2}}));
  }
  // Added after the header fields so that the tree opens with the control and addresses.
  for (auto& check : checks) link.children.push_back(std::move(check));

  if (!read) {
    out.error = read.error().message;
    out.summary = "Bad frame: " + *out.error;
    out.fields.push_back(std::move(link));
    return out;
  }
  const Dnp3Frame* const frame = &decoded;
  // From here on the link field lives at the front of out.fields, where service_data adds its
  // child.
  out.fields.push_back(std::move(link));
  const auto route = fmt::format("{} -> {}", frame->source, frame->destination);
  const auto link_function = profile.link_function_name(*frame);
  // A link service's data, where its profile gives it some (the dialect's reset and status do).
  const auto service_data = [&](std::string name) {
    // The size test guards the lookup in wire for a frame whose blocks gave too little body.
    if (frame->data.empty() || wire.size() <= kTransportBodyIndex) return;
    out.fields.front().children.push_back(
        leaf(std::move(name), hex_octets(frame->data), {{wire[kTransportBodyIndex], frame->data.size()}}));
  };
  // Link services end here and never reach the reassembler, so one arriving between two segments
  // leaves the fragment in progress as it was.
  switch (profile.classify(*frame)) {
    case LinkFunction::ResetLinkStates:
      out.summary = link_function.empty() ? fmt::format("Link reset (FC {}), {}", frame->function, route)
                                          : fmt::format("{}, {}", link_function, route);
      service_data("Link reset");
      return out;
    case LinkFunction::LinkStatus:
      out.summary = link_function.empty() ? fmt::format("Link status, {}", route)
                                          : fmt::format("{}, {}", link_function, route);
      service_data("Link status");
      return out;
    default:
      break;
  }
  // Without data there is no transport header, and the code below reads data[0].
  if (frame->data.empty()) {
    out.summary = link_function.empty() ? fmt::format("Link frame without data, {}", route)
                                        : fmt::format("{}, {}", link_function, route);
    return out;
  }

  const std::uint8_t octet = frame->data[0];
  const TransportHeader header = profile.unpack_transport(octet);
  const std::vector<OctetRange> header_range{{wire[kTransportBodyIndex], 1}};
  TraceField transport = leaf("Transport", fmt::format("0x{:02X}", octet), header_range);
  transport.children = {leaf("FIR (first segment)", yes_no(header.fir), header_range),
                        leaf("FIN (final segment)", yes_no(header.fin), header_range),
                        leaf("SEQ (sequence)", fmt::format("{}", header.seq), header_range)};
  out.fields.push_back(std::move(transport));

  // Bounds the map by forgetting all streams at once, including fragments still in progress on
  // live connections. It has to come before the lookup, because clearing would invalidate the
  // reference to the stream.
  if (streams_.size() > 256) streams_.clear();  // a long run of short connections
  Stream& stream = streams_[{raw.connection, raw.end, raw.dir}];
  // Must be read before accept adds this segment. If 249 octets are already collected, this
  // frame's first segment octet is fragment octet 249; a first segment starts again at 0.
  const std::size_t first = header.fir ? 0 : stream.reassembler.collected();
  const TransportSegmentView segment{std::span(frame->data).subspan(1), header.fir, header.fin, header.seq};
  // Taken before accept, which may change it, so that the message names the number that was
  // expected of this segment.
  const std::uint8_t expected_seq = stream.reassembler.expected_seq();
  switch (stream.reassembler.accept(segment)) {
    case TransportReassembler::Outcome::NoFirst:
      out.summary = fmt::format("Segment without a first segment (seq {}), discarded", header.seq);
      return out;
    case TransportReassembler::Outcome::OutOfSequence:
      out.summary = fmt::format("Segment out of sequence (expected {}, got {}), fragment dropped",
                                expected_seq, header.seq);
      return out;
    case TransportReassembler::Outcome::TooLarge:
      out.summary = fmt::format("Fragment beyond {} octets, dropped", kMaxFragmentSize);
      return out;
    case TransportReassembler::Outcome::InProgress:
      // A first segment restarts the count, even when the fragment before it was never finished.
      stream.segments = header.fir ? 1 : stream.segments + 1;
      out.summary = fmt::format("Segment {} of fragment (seq {})", stream.segments, header.seq);
      return out;
    case TransportReassembler::Outcome::Complete:
      break;
  }
  // A complete fragment is decoded whole, but its ranges cover just the part carried by this
  // frame. The map refers to the local wire vector, which lives until decode returns.
  auto application = decode_application(profile, stream.reassembler.fragment(), FragmentMap(first, wire));
  out.summary = std::move(application.summary);
  out.fields.push_back(std::move(application.field));
  return out;
}

// An IPv6 address contains colons itself, so the brackets keep the port apart from it.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace dnp3
