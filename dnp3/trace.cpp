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

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Tracer --------------------------------------------------------------------------------------

FrameTracer::FrameTracer(TraceLimits limits) : limits_(limits) {}

void FrameTracer::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  if (on && !enabled()) dropped_ = 0;
  enabled_.store(on, std::memory_order_relaxed);
}

void FrameTracer::clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  ring_.clear();
  dropped_ = 0;
}

void FrameTracer::record(TraceEnd end, TraceDir dir, std::uint64_t connection,
                         const boost::asio::ip::tcp::endpoint& local,
                         const boost::asio::ip::tcp::endpoint& peer, std::span<const std::uint8_t> octets,
                         const WireProfile* profile) {
  const WireProfile& framing = profile != nullptr ? *profile : dialect_profile();
  const std::int64_t now = wall_clock_us();
  std::size_t pos = 0;
  while (pos < octets.size()) {
    const auto rest = octets.subspan(pos);
    std::size_t size = rest.size();
    if (rest.size() >= kFrameHeaderSize && rest[0] == kStartOctet1 && rest[1] == kStartOctet2) {
      size = std::min(rest.size(), framing.frame_size(rest[2]));
    }
    record_one(end, dir, connection, local, peer, rest.first(size), now, framing.name());
    pos += size;
  }
}

void FrameTracer::record_one(TraceEnd end, TraceDir dir, std::uint64_t connection,
                             const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& peer, std::span<const std::uint8_t> octets,
                             std::int64_t time_us, std::string_view profile) {
  auto frame = std::make_shared<RawTraceFrame>();
  frame->time_us = time_us;
  frame->end = end;
  frame->dir = dir;
  frame->connection = connection;
  frame->local = local;
  frame->peer = peer;
  frame->octets.assign(octets.begin(), octets.end());
  frame->profile = profile;
  std::lock_guard lock(mutex_);
  frame->id = next_id_++;
  if (pending_.size() < limits_.batch) {
    pending_.push_back(frame);
  } else {
    ++dropped_;
  }
  ring_.push_back(std::move(frame));
  while (ring_.size() > limits_.ring) ring_.pop_front();
}

TraceBatch FrameTracer::take_batch() {
  std::lock_guard lock(mutex_);
  TraceBatch batch{std::move(pending_), dropped_};
  pending_ = {};
  pending_.reserve(std::min<std::size_t>(limits_.batch, 64));
  return batch;
}

std::vector<TracedFrame> FrameTracer::kept() const {
  std::lock_guard lock(mutex_);
  return {ring_.begin(), ring_.end()};
}

void TraceTap::record(TraceDir dir, std::span<const std::uint8_t> octets,
                      const boost::asio::ip::tcp::socket& socket) {
  if (connection_ == 0) {
    connection_ = tracer_->next_connection();
    boost::system::error_code ignored;
    local_ = socket.local_endpoint(ignored);
    peer_ = socket.remote_endpoint(ignored);
  }
  tracer_->record(end_, dir, connection_, local_, peer_, octets, profile_);
}

// ---- Decoding ------------------------------------------------------------------------------------

namespace {

// Data after the control, destination and source octets: the transport header first.
constexpr std::size_t kTransportBodyIndex = kLinkHeaderBodySize;
constexpr std::size_t kSegmentBodyIndex = kTransportBodyIndex + 1;
// An object of many points shows this many in the tree; the rest are counted.
constexpr std::size_t kMaxTreePoints = 1000;
// A summary names this many prefixed indices of one object.
constexpr std::size_t kMaxSummaryIndices = 8;

TraceField leaf(std::string name, std::string value, std::vector<OctetRange> ranges = {}) {
  return TraceField{std::move(name), std::move(value), std::move(ranges), std::nullopt, {}};
}

std::string yes_no(bool set) {
  return set ? "1" : "0";
}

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

std::string time_text(std::uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC ({} ms)", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000, ms);
}

// The value of one point (octets after any index prefix) as the tree shows it.
std::string point_value(const ObjectKind& kind, std::span<const std::uint8_t> p) {
  bytes::Reader in(p);
  std::string out;
  std::optional<std::uint8_t> flags;
  if (kind.flags) flags = in.u8();
  switch (kind.value) {
    case ValueForm::OctetBit0:
      out = (in.u8() & 0x01) != 0 ? "On" : "Off";
      break;
    case ValueForm::FlagsBit7:
      out = (flags.value_or(0) & 0x80) != 0 ? "On" : "Off";
      break;
    case ValueForm::FlagsDoubleBit:
      out = fmt::format("{}", flags.value_or(0) >> 6);
      break;
    case ValueForm::U16:
      out = fmt::format("{}", in.u16());
      break;
    case ValueForm::U32:
      out = fmt::format("{}", in.u32());
      break;
    case ValueForm::S16:
      out = fmt::format("{}", in.s16());
      break;
    case ValueForm::S32:
      out = fmt::format("{}", in.s32());
      break;
    case ValueForm::F32:
      out = fmt::format("{}", in.f32());
      break;
    case ValueForm::F64:
      out = fmt::format("{}", in.f64());
      break;
    case ValueForm::Time48:
      out = time_text(in.u48());
      break;
    case ValueForm::Time64:
      out = time_text(in.u64());
      break;
    case ValueForm::Crob: {
      const std::uint8_t code = in.u8();
      const std::uint8_t count = in.u8();
      const std::uint32_t on = in.u32();
      const std::uint32_t off = in.u32();
      const char* what = (code & 0x03) == kControlCodeOn ? "on" : "off";
      out = fmt::format("code 0x{:02X} ({}), count {}, on {} ms, off {} ms", code, what, count, on, off);
      break;
    }
    case ValueForm::None:
    case ValueForm::PackedBit:
    case ValueForm::PackedDoubleBit:
      return hex_octets(p);
  }
  if (!kind.unit.empty()) out += fmt::format(" {}", kind.unit);
  if (kind.time == TimeForm::Absolute48) out += ", at " + time_text(in.u48());
  if (kind.time == TimeForm::Relative16) out += fmt::format(", {} ms after the common time", in.u16());
  if (kind.status) out += fmt::format(" (status 0x{:02X})", in.u8());
  if (flags) out += fmt::format(", flags 0x{:02X}", *flags);
  return out;
}

// Maps octets of a fragment to the octets of the frame that completed it.
class FragmentMap {
 public:
  // Fragment octets from `first` on lie in this frame, at the wire positions of body octets
  // kSegmentBodyIndex onward.
  FragmentMap(std::size_t first, const std::vector<std::size_t>& wire) : first_(first), wire_(wire) {}

  std::vector<OctetRange> ranges(std::size_t at, std::size_t length) const {
    std::vector<OctetRange> out;
    for (std::size_t f = std::max(at, first_); f < at + length; ++f) {
      const std::size_t body = kSegmentBodyIndex + (f - first_);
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
  const std::vector<std::size_t>& wire_;
};

struct ApplicationDecode {
  TraceField field;
  std::string summary;
};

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
  app.children.push_back(leaf("Function", fmt::format("{} ({})", function_label(profile, function), function),
                              map.ranges(layout.function_at, 1)));
  TraceField ctl =
      leaf("Control", fmt::format("0x{:02X}", f[layout.control_at]), map.ranges(layout.control_at, 1));
  ctl.children = {leaf("First fragment", yes_no(control.fir), ctl.ranges),
                  leaf("Final fragment", yes_no(control.fin), ctl.ranges),
                  leaf("Confirm", yes_no(control.con), ctl.ranges),
                  leaf("Unsolicited", yes_no(control.uns), ctl.ranges),
                  leaf("Sequence", fmt::format("{}", control.seq), ctl.ranges)};
  app.children.push_back(std::move(ctl));

  out.summary = fmt::format("{} seq {}", function_label(profile, function), control.seq);
  if (layout.iin_at && direction == AppDirection::Response) {
    const std::size_t at = *layout.iin_at;
    TraceField iin =
        leaf("IIN", fmt::format("0x{:02X} 0x{:02X}", header->iin1, header->iin2), map.ranges(at, 2));
    const auto names = profile.indication_names();
    for (std::size_t bit = 0; bit < 16; ++bit) {
      const std::uint8_t octet = bit < 8 ? header->iin1 : header->iin2;
      if ((octet >> (bit % 8) & 1) != 0) {
        iin.children.push_back(leaf(std::string(names[bit]), "1", map.ranges(at + bit / 8, 1)));
      }
    }
    app.children.push_back(std::move(iin));
    out.summary += fmt::format(", IIN 0x{:02X}", header->iin1);
    if (header->iin2 != 0) out.summary += fmt::format(" 0x{:02X}", header->iin2);
  } else if (layout.iin_at) {
    app.children.push_back(
        leaf("Reserved", hex_octets(f.subspan(*layout.iin_at, 2)), map.ranges(*layout.iin_at, 2)));
  }

  const auto walked =
      walk_objects(f, layout.size, profile.catalogue(), Sizing::Layout, [&](const ObjectHeader& h) {
        const std::size_t p = h.offset;
        std::string range_text;
        if (h.is_range()) {
          range_text = h.start == h.stop ? fmt::format("{}", h.start) : fmt::format("{}-{}", h.start, h.stop);
        } else if (h.prefix_size == 0) {
          range_text = h.group == group::kClassData ? "" : fmt::format("count {}", h.count);
        }

        TraceField object = leaf("Object", "", map.ranges(p, h.header_size + h.length));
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
        const std::size_t stride = (h.kind != nullptr ? h.kind->size : 0) + h.prefix_size;
        std::size_t point = 0;
        if (!packed && stride == h.prefix_size && h.prefix_size != 0) {
          // Points the catalogue does not describe still show their indices.
          for (std::size_t j = 0; j < h.count && (j + 1) * stride <= h.length; ++j) {
            const std::size_t at = data + j * stride;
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
          if (packed) {
            at = data + point * h.kind->packed_bits / 8;
            length = 1;
            value = h.kind->packed_bits == 1 ? (bits != 0 ? "On" : "Off") : fmt::format("{}", bits);
          } else {
            at = data + point * stride;
            length = stride;
            value = point_value(*h.kind, octets);
          }
          ++point;
          if (h.prefix_size != 0) indices.push_back(index);
          if (shown < kMaxTreePoints) {
            object.children.push_back(
                leaf(fmt::format("Point {}", index), std::move(value), map.ranges(at, length)));
            ++shown;
          }
        });
        if (shown < h.count && h.count > 0 && (packed || stride > h.prefix_size)) {
          object.children.push_back(leaf("More points", fmt::format("{} not shown", h.count - shown)));
        }

        std::string item = fmt::format("g{}v{}", h.group, h.variation);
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
    p = f.size();
  }
  if (p < f.size())
    app.children.push_back(leaf("Trailing octets", hex_octets(f.subspan(p)), map.ranges(p, f.size() - p)));
  return out;
}

}  // namespace

TraceDecoder::TraceDecoder() = default;
TraceDecoder::~TraceDecoder() = default;

const WireProfile& TraceDecoder::profile_named(std::string_view name) {
  const WireProfile* const profile = find_wire_profile(name);
  return profile != nullptr ? *profile : dialect_profile();
}

DecodedFrame TraceDecoder::decode(const RawTraceFrame& raw) {
  const WireProfile& profile = profile_named(raw.profile);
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
  std::vector<std::size_t> wire;
  std::vector<TraceField> checks;
  std::size_t p = kFrameHeaderSize;
  while (n > p + kCheckSize) {
    const std::size_t length = std::min(kCheckBlockSize, n - p - kCheckSize);
    const std::uint16_t expected = crc16(o.subspan(p, length));
    const std::uint16_t got = bytes::u16_at(o, p + length);
    for (std::size_t k = 0; k < length; ++k) {
      body.push_back(o[p + k]);
      wire.push_back(p + k);
    }
    TraceField check = leaf(checks.empty() ? "Header check" : fmt::format("Block {} check", checks.size()),
                            got == expected ? fmt::format("0x{:04X}", got)
                                            : fmt::format("0x{:04X} (expected 0x{:04X})", got, expected),
                            {{p + length, kCheckSize}});
    check.ok = got == expected;
    checks.push_back(std::move(check));
    p += length + kCheckSize;
  }
  if (body.size() >= kLinkHeaderBodySize) {
    const std::uint8_t c = body[0];
    TraceField control = leaf("Control", fmt::format("0x{:02X}", c), {{wire[0], 1}});
    control.children = {
        leaf("Direction", (c & control::kDir) != 0 ? "1 (from master)" : "0 (from outstation)",
             {{wire[0], 1}}),
        leaf("Primary", yes_no(c & control::kPrimary), {{wire[0], 1}}),
        leaf("Frame count bit", yes_no(c & control::kFcb), {{wire[0], 1}}),
        leaf("Frame count valid", yes_no(c & control::kFcv), {{wire[0], 1}}),
        leaf("Function", fmt::format("{}", c & control::kFunctionMask), {{wire[0], 1}})};
    link.children.push_back(std::move(control));
    link.children.push_back(leaf("Destination", fmt::format("{}", bytes::u16_at(body, 1)), {{wire[1], 2}}));
    link.children.push_back(leaf("Source", fmt::format("{}", bytes::u16_at(body, 3)), {{wire[3], 2}}));
  }
  for (auto& check : checks) link.children.push_back(std::move(check));

  Dnp3Frame decoded;
  if (auto result = profile.decode_frame(o, decoded); !result) {
    out.error = result.error().message;
    out.summary = "Bad frame: " + *out.error;
    out.fields.push_back(std::move(link));
    return out;
  }
  const Dnp3Frame* const frame = &decoded;
  out.fields.push_back(std::move(link));
  const auto route = fmt::format("{} -> {}", frame->source, frame->destination);
  switch (profile.classify(*frame)) {
    case LinkFunction::ResetLinkStates:
      out.summary = fmt::format("Link reset (FC {}), {}", frame->function, route);
      out.fields.front().children.push_back(
          leaf("Link reset", hex_octets(frame->data), {{wire[kTransportBodyIndex], 2}}));
      return out;
    case LinkFunction::LinkStatus:
      out.summary = fmt::format("Link status, {}", route);
      out.fields.front().children.push_back(
          leaf("Link status", hex_octets(frame->data), {{wire[kTransportBodyIndex], 2}}));
      return out;
    default:
      break;
  }
  if (frame->data.empty()) {
    out.summary = fmt::format("Link frame without data, {}", route);
    return out;
  }

  const std::uint8_t octet = frame->data[0];
  const TransportHeader header = profile.unpack_transport(octet);
  const std::vector<OctetRange> header_range{{wire[kTransportBodyIndex], 1}};
  TraceField transport = leaf("Transport", fmt::format("0x{:02X}", octet), header_range);
  transport.children = {leaf("First segment", yes_no(header.fir), header_range),
                        leaf("Final segment", yes_no(header.fin), header_range),
                        leaf("Sequence", fmt::format("{}", header.seq), header_range)};
  out.fields.push_back(std::move(transport));

  if (streams_.size() > 256) streams_.clear();  // a long run of short connections
  Stream& stream = streams_[{raw.connection, raw.end, raw.dir}];
  const std::size_t first = header.fir ? 0 : stream.reassembler.collected();
  const TransportSegmentView segment{std::span(frame->data).subspan(1), header.fir, header.fin, header.seq};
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
      stream.segments = header.fir ? 1 : stream.segments + 1;
      out.summary = fmt::format("Segment {} of fragment (seq {})", stream.segments, header.seq);
      return out;
    case TransportReassembler::Outcome::Complete:
      break;
  }
  auto application = decode_application(profile, stream.reassembler.fragment(), FragmentMap(first, wire));
  out.summary = std::move(application.summary);
  out.fields.push_back(std::move(application.field));
  return out;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace dnp3
