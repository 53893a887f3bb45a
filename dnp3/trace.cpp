#include "dnp3/trace.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/transport.hpp"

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
                         const boost::asio::ip::tcp::endpoint& peer, std::span<const std::uint8_t> octets) {
  const std::int64_t now = wall_clock_us();
  std::size_t pos = 0;
  while (pos < octets.size()) {
    const auto rest = octets.subspan(pos);
    std::size_t size = rest.size();
    if (rest.size() >= kFrameHeaderSize && rest[0] == kStartOctet1 && rest[1] == kStartOctet2) {
      size = std::min(rest.size(), kFrameHeaderSize + frame_remainder_length(rest[2]));
    }
    record_one(end, dir, connection, local, peer, rest.first(size), now);
    pos += size;
  }
}

void FrameTracer::record_one(TraceEnd end, TraceDir dir, std::uint64_t connection,
                             const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& peer, std::span<const std::uint8_t> octets,
                             std::int64_t time_us) {
  auto frame = std::make_shared<RawTraceFrame>();
  frame->time_us = time_us;
  frame->end = end;
  frame->dir = dir;
  frame->connection = connection;
  frame->local = local;
  frame->peer = peer;
  frame->octets.assign(octets.begin(), octets.end());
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
  tracer_->record(end_, dir, connection_, local_, peer_, octets);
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

constexpr std::uint8_t kAppFir = 0x80;
constexpr std::uint8_t kAppFin = 0x40;
constexpr std::uint8_t kAppCon = 0x20;
constexpr std::uint8_t kAppUns = 0x10;
constexpr std::uint8_t kBinaryStateBit = 0x01;

constexpr std::uint8_t kLinkResetData[] = {kAppControlFirFin, 0x01};
constexpr std::uint8_t kLinkStatusData[] = {0x0B, 0x00};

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

std::string function_label(std::uint8_t code) {
  switch (code) {
    case 1:
      return "Read";
    case 2:
      return "Write";
    case 3:
      return "Select";
    case 4:
      return "Operate";
    case 5:
      return "Direct operate";
    case 6:
      return "Direct operate no ack";
    case 7:
      return "Freeze";
    case 8:
      return "Freeze clear";
    case 9:
      return "Freeze at time";
    case 13:
      return "Cold restart";
    case 14:
      return "Warm restart";
    case 20:
      return "Enable unsolicited";
    case 21:
      return "Disable unsolicited";
    case 129:
      return "Response";
    case 130:
      return "Unsolicited response";
    default:
      return fmt::format("Function 0x{:02X}", code);
  }
}

bool is_response(std::uint8_t code) {
  return code == static_cast<std::uint8_t>(FunctionCode::Response) ||
         code == static_cast<std::uint8_t>(FunctionCode::UnsolicitedResponse);
}

// Names of the first indication octet's bits, bit 0 first, as this system's outstation sets them.
constexpr const char* kIin1Names[8] = {"Bit 0",     "Device restart", "Bit 2",          "Bit 3",
                                       "Need time", "Class 1 events", "Class 2 events", "Class 3 events"};

std::uint16_t u16_at(std::span<const std::uint8_t> o, std::size_t at) {
  return static_cast<std::uint16_t>(o[at] | o[at + 1] << 8);
}
std::uint32_t u32_at(std::span<const std::uint8_t> o, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v |= std::uint32_t{o[at + k]} << (8 * k);
  return v;
}
std::uint64_t u64_at(std::span<const std::uint8_t> o, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8; ++k) v |= std::uint64_t{o[at + k]} << (8 * k);
  return v;
}

// Octets per point of the objects this system sends and reads, requests included.
std::size_t point_size(std::uint8_t g, std::uint8_t v) {
  if (g == group::kBinaryCommand && v == 1) return 10;       // code, count, on time, off time
  if (g == group::kAnalogOutputCommand && v == 3) return 5;  // float and status
  if (g == group::kTime && v == 1) return 8;
  if (g == 52 && v == 1) return 4;  // restart delay
  return object_point_size(g, v);
}

bool is_packed(std::uint8_t g, std::uint8_t v) {
  return (g == group::kBinaryInput || g == group::kBinaryOutput) && v == kPackedVariation;
}

std::string time_text(std::uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC ({} ms)", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000, ms);
}

// The value of one point (octets after any index prefix) as the tree shows it.
std::string point_value(std::uint8_t g, std::uint8_t v, std::span<const std::uint8_t> p) {
  const auto f32 = [&] { return fmt::format("{}", std::bit_cast<float>(u32_at(p, 0))); };
  switch (g) {
    case group::kBinaryInput:
    case group::kBinaryOutput:
      if (v == 2) return (p[0] & kBinaryStateBit) != 0 ? "On" : "Off";
      break;
    case group::kCounter:
    case group::kFrozenCounter:
      if (v == 1 || v == 5) return fmt::format("{}", u32_at(p, 0));
      if (v == 2 || v == 6) return fmt::format("{}", u16_at(p, 0));
      break;
    case group::kAnalogInput:
      if (v == 1 || v == 3) return fmt::format("{}", static_cast<std::int32_t>(u32_at(p, 0)));
      if (v == 2) return fmt::format("{}", static_cast<std::int16_t>(u16_at(p, 0)));
      if (v == 4 || v == 6) return f32();
      break;
    case group::kAnalogInputEvent:
    case group::kAnalogOutputStatus:
      if (v == 1) return fmt::format("{}", static_cast<std::int32_t>(u32_at(p, 0)));
      if (v == 2) return fmt::format("{}", static_cast<std::int16_t>(u16_at(p, 0)));
      if (v == 3) return f32();
      if (v == 4) return fmt::format("{}", std::bit_cast<double>(u64_at(p, 0)));
      break;
    case group::kBinaryCommand:
      if (v == 1) {
        const std::uint8_t code = p[0];
        const char* what = (code & 0x03) == kControlCodeOn ? "on" : "off";
        return fmt::format("code 0x{:02X} ({}), count {}, on {} ms, off {} ms", code, what, p[1],
                           u32_at(p, 2), u32_at(p, 6));
      }
      break;
    case group::kAnalogOutputCommand:
      if (v == 3) return fmt::format("{} (status 0x{:02X})", std::bit_cast<float>(u32_at(p, 0)), p[4]);
      break;
    case group::kTime:
      if (v == 1) return time_text(u64_at(p, 0));
      break;
    case 52:
      if (v == 1) return fmt::format("{} ms", u32_at(p, 0));
      break;
    default:
      break;
  }
  return hex_octets(p);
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

struct ObjectHeader {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint8_t qualifier = 0;
  std::uint32_t start = 0;
  std::uint32_t stop = 0;
  std::uint32_t count = 0;
  std::size_t header_size = 0;
  std::size_t prefix = 0;
};

// The header at `p`, or nothing when it is cut short or its qualifier is not one this system knows.
std::optional<ObjectHeader> read_object_header(std::span<const std::uint8_t> f, std::size_t p) {
  ObjectHeader h{f[p], f[p + 1], f[p + 2]};
  const std::size_t n = f.size();
  switch (h.qualifier) {
    case kQualifierStartStop8:
      if (p + 5 > n) return std::nullopt;
      h.start = f[p + 3];
      h.stop = f[p + 4];
      h.header_size = 5;
      break;
    case kQualifierStartStop16:
      if (p + 7 > n) return std::nullopt;
      h.start = u16_at(f, p + 3);
      h.stop = u16_at(f, p + 5);
      h.header_size = 7;
      break;
    case kQualifierCount8:
    case kQualifierCountPrefixed8:
      if (p + 4 > n) return std::nullopt;
      h.count = f[p + 3];
      h.header_size = 4;
      h.prefix = h.qualifier == kQualifierCountPrefixed8 ? 1 : 0;
      return h;
    case kQualifierCountPrefixed16:
      if (p + 5 > n) return std::nullopt;
      h.count = u16_at(f, p + 3);
      h.header_size = 5;
      h.prefix = 2;
      return h;
    default:
      return std::nullopt;
  }
  h.count = (h.stop - h.start + 1) & 0xFFFF;
  return h;
}

struct ApplicationDecode {
  TraceField field;
  std::string summary;
};

ApplicationDecode decode_application(std::span<const std::uint8_t> f, const FragmentMap& map) {
  ApplicationDecode out;
  TraceField& app = out.field;
  app.name = "Application";
  app.ranges = map.ranges(0, f.size());
  if (f.size() < kFragmentHeaderSize) {
    out.summary = fmt::format("Fragment of {} octets, too short for a header", f.size());
    app.children.push_back(leaf("Octets", hex_octets(f), map.ranges(0, f.size())));
    return out;
  }
  const std::uint8_t function = f[0];
  const std::uint8_t control = f[1];
  const std::uint8_t seq = control & kAppSeqMask;
  app.children.push_back(
      leaf("Function", fmt::format("{} ({})", function_label(function), function), map.ranges(0, 1)));
  TraceField ctl = leaf("Control", fmt::format("0x{:02X}", control), map.ranges(1, 1));
  ctl.children = {leaf("First fragment", yes_no(control & kAppFir), ctl.ranges),
                  leaf("Final fragment", yes_no(control & kAppFin), ctl.ranges),
                  leaf("Confirm", yes_no(control & kAppCon), ctl.ranges),
                  leaf("Unsolicited", yes_no(control & kAppUns), ctl.ranges),
                  leaf("Sequence", fmt::format("{}", seq), ctl.ranges)};
  app.children.push_back(std::move(ctl));

  out.summary = fmt::format("{} seq {}", function_label(function), seq);
  if (is_response(function)) {
    TraceField iin = leaf("IIN", fmt::format("0x{:02X} 0x{:02X}", f[2], f[3]), map.ranges(2, 2));
    for (std::size_t bit = 0; bit < 8; ++bit) {
      if ((f[2] >> bit & 1) != 0) iin.children.push_back(leaf(kIin1Names[bit], "1", map.ranges(2, 1)));
    }
    for (std::size_t bit = 0; bit < 8; ++bit) {
      if ((f[3] >> bit & 1) != 0)
        iin.children.push_back(leaf(fmt::format("IIN2 bit {}", bit), "1", map.ranges(3, 1)));
    }
    app.children.push_back(std::move(iin));
    out.summary += fmt::format(", IIN 0x{:02X}", f[2]);
    if (f[3] != 0) out.summary += fmt::format(" 0x{:02X}", f[3]);
  } else {
    app.children.push_back(leaf("Reserved", hex_octets(f.subspan(2, 2)), map.ranges(2, 2)));
  }

  std::size_t p = kFragmentHeaderSize;
  while (p + 3 <= f.size()) {
    const auto h = read_object_header(f, p);
    if (!h) {
      app.children.push_back(
          leaf("Unsupported object header", hex_octets(f.subspan(p, 3)), map.ranges(p, 3)));
      out.summary += fmt::format(", qualifier 0x{:02X}?", f[p + 2]);
      p = f.size();
      break;
    }
    const std::size_t data = p + h->header_size;
    const std::size_t size = point_size(h->group, h->variation);
    const bool packed = is_packed(h->group, h->variation);
    std::size_t length = packed ? (h->count + 7) / 8 : (size + h->prefix) * h->count;
    length = std::min(length, f.size() - data);

    std::string range_text;
    if (h->qualifier == kQualifierStartStop8 || h->qualifier == kQualifierStartStop16) {
      range_text =
          h->start == h->stop ? fmt::format("{}", h->start) : fmt::format("{}-{}", h->start, h->stop);
    } else if (h->prefix == 0) {
      range_text = h->group == group::kClassData ? "" : fmt::format("count {}", h->count);
    }

    TraceField object = leaf("Object", "", map.ranges(p, h->header_size + length));
    object.children.push_back(leaf("Group", fmt::format("{}", h->group), map.ranges(p, 1)));
    object.children.push_back(leaf("Variation", fmt::format("{}", h->variation), map.ranges(p + 1, 1)));
    object.children.push_back(leaf("Qualifier", fmt::format("0x{:02X}", h->qualifier), map.ranges(p + 2, 1)));
    const std::size_t field_size =
        (h->header_size - 3) /
        (h->qualifier == kQualifierStartStop8 || h->qualifier == kQualifierStartStop16 ? 2 : 1);
    if (h->qualifier == kQualifierStartStop8 || h->qualifier == kQualifierStartStop16) {
      object.children.push_back(leaf("Start", fmt::format("{}", h->start), map.ranges(p + 3, field_size)));
      object.children.push_back(
          leaf("Stop", fmt::format("{}", h->stop), map.ranges(p + 3 + field_size, field_size)));
    } else {
      object.children.push_back(leaf("Count", fmt::format("{}", h->count), map.ranges(p + 3, field_size)));
    }

    std::vector<std::uint32_t> indices;
    std::size_t shown = 0;
    for (std::uint32_t j = 0; j < h->count; ++j) {
      std::size_t at = 0;
      std::size_t octets = 0;
      std::uint32_t index = (h->start + j) & 0xFFFF;
      std::string value;
      if (packed) {
        at = data + j / 8;
        octets = 1;
        if (at >= data + length) break;
        value = (f[at] >> (j & 7) & 1) != 0 ? "On" : "Off";
      } else {
        at = data + j * (size + h->prefix);
        octets = size + h->prefix;
        if (octets == 0 || at + octets > data + length) break;
        if (h->prefix == 1) index = f[at];
        if (h->prefix == 2) index = u16_at(f, at);
        value = point_value(h->group, h->variation, f.subspan(at + h->prefix, size));
      }
      if (h->prefix != 0) indices.push_back(index);
      if (shown < kMaxTreePoints) {
        object.children.push_back(
            leaf(fmt::format("Point {}", index), std::move(value), map.ranges(at, octets)));
        ++shown;
      }
    }
    if (shown < h->count && h->count > 0 && (packed || size > 0)) {
      object.children.push_back(leaf("More points", fmt::format("{} not shown", h->count - shown)));
    }

    std::string item = fmt::format("g{}v{}", h->group, h->variation);
    if (h->group == group::kClassData && h->prefix == 0 && h->variation >= 1 && h->variation <= 4) {
      item = fmt::format("class {}", h->variation - 1);
    } else if (h->prefix != 0) {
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
    p = data + length;
  }
  if (p < f.size())
    app.children.push_back(leaf("Trailing octets", hex_octets(f.subspan(p)), map.ranges(p, f.size() - p)));
  return out;
}

}  // namespace

DecodedFrame TraceDecoder::decode(const RawTraceFrame& raw) {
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
    const std::uint16_t got = u16_at(o, p + length);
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
    link.children.push_back(leaf("Destination", fmt::format("{}", body[1] | body[2] << 8), {{wire[1], 2}}));
    link.children.push_back(leaf("Source", fmt::format("{}", body[3] | body[4] << 8), {{wire[3], 2}}));
  }
  for (auto& check : checks) link.children.push_back(std::move(check));

  const auto frame = dnp3::decode(o);
  if (!frame) {
    out.error = frame.error().message;
    out.summary = "Bad frame: " + *out.error;
    out.fields.push_back(std::move(link));
    return out;
  }
  out.fields.push_back(std::move(link));
  const auto route = fmt::format("{} -> {}", frame->source, frame->destination);
  if (frame->dir && frame->fcb && frame->fcv && std::ranges::equal(frame->data, kLinkResetData)) {
    out.summary = fmt::format("Link reset (FC {}), {}", frame->function, route);
    out.fields.front().children.push_back(
        leaf("Link reset", hex_octets(frame->data), {{wire[kTransportBodyIndex], 2}}));
    return out;
  }
  if (!frame->dir && std::ranges::equal(frame->data, kLinkStatusData)) {
    out.summary = fmt::format("Link status, {}", route);
    out.fields.front().children.push_back(
        leaf("Link status", hex_octets(frame->data), {{wire[kTransportBodyIndex], 2}}));
    return out;
  }
  if (frame->data.empty()) {
    out.summary = fmt::format("Link frame without data, {}", route);
    return out;
  }

  const std::uint8_t header = frame->data[0];
  const bool fir = (header & transport_header::kFir) != 0;
  const bool fin = (header & transport_header::kFin) != 0;
  const std::uint8_t seq = header & transport_header::kSeqMask;
  const std::vector<OctetRange> header_range{{wire[kTransportBodyIndex], 1}};
  TraceField transport = leaf("Transport", fmt::format("0x{:02X}", header), header_range);
  transport.children = {leaf("First segment", yes_no(fir), header_range),
                        leaf("Final segment", yes_no(fin), header_range),
                        leaf("Sequence", fmt::format("{}", seq), header_range)};

  if (streams_.size() > 256) streams_.clear();  // a long run of short connections
  Stream& stream = streams_[{raw.connection, raw.end, raw.dir}];
  if (fir) {
    stream.fragment.clear();
    stream.in_progress = true;
    stream.expected_seq = seq;
    stream.segments = 0;
  } else if (!stream.in_progress) {
    out.summary = fmt::format("Segment without a first segment (seq {}), discarded", seq);
    out.fields.push_back(std::move(transport));
    return out;
  } else if (seq != stream.expected_seq) {
    out.summary = fmt::format("Segment out of sequence (expected {}, got {}), fragment dropped",
                              stream.expected_seq, seq);
    stream.fragment.clear();
    stream.in_progress = false;
    out.fields.push_back(std::move(transport));
    return out;
  }
  const std::size_t first = stream.fragment.size();
  stream.fragment.insert(stream.fragment.end(), frame->data.begin() + 1, frame->data.end());
  stream.expected_seq = (stream.expected_seq + 1) & transport_header::kSeqMask;
  ++stream.segments;
  out.fields.push_back(std::move(transport));
  if (!fin) {
    out.summary = fmt::format("Segment {} of fragment (seq {})", stream.segments, seq);
    return out;
  }
  std::vector<std::uint8_t> fragment = std::move(stream.fragment);
  stream.fragment.clear();
  stream.in_progress = false;
  auto application = decode_application(fragment, FragmentMap(first, wire));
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
