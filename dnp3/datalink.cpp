#include "dnp3/datalink.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>

namespace dnp3 {
namespace {

// Every text this layer can put in front of a user.
namespace text {

FrameError too_short(std::size_t length) {
  return {fmt::format("Frame too short: {} bytes", length)};
}

FrameError invalid_start(std::uint8_t first, std::uint8_t second) {
  return {fmt::format("Invalid start bytes: {:02X} {:02X}", first, second)};
}

FrameError crc_mismatch(std::size_t offset, std::uint16_t computed, std::uint16_t received) {
  return {fmt::format("CRC mismatch at offset {}: expected {:04X}, got {:04X}", offset, computed, received)};
}

FrameError truncated(std::size_t length_octet, std::size_t collected) {
  return {fmt::format("Frame truncated: expected {} bytes, got {}", length_octet, collected)};
}

// A length octet below 5 cannot even cover the control octet and the two addresses. Its checks can
// still be sound (the length octet is covered by none), so it gets a text of its own rather than a
// misleading check or truncation error.
FrameError length_too_small(std::size_t length_octet) {
  return {fmt::format("Frame length too small: {} bytes", length_octet)};
}

}  // namespace text

constexpr std::size_t kLengthOffset = 2;
constexpr std::size_t kControlOffset = 0;  // within the body
constexpr std::size_t kDestinationOffset = 1;
constexpr std::size_t kSourceOffset = 3;

std::uint16_t read_u16(std::span<const std::uint8_t> octets, std::size_t offset) {
  return static_cast<std::uint16_t>(octets[offset] | (octets[offset + 1] << 8));
}

// Position in the wire form of body octet k: every full block before it adds its two check octets.
std::size_t wire_position(std::size_t body_index) {
  return kFrameHeaderSize + body_index + kCheckSize * (body_index / kCheckBlockSize);
}

}  // namespace

void encode_into(const Dnp3Frame& frame, std::vector<std::uint8_t>& out) {
  // Only the low eight bits of the length fit its octet; data within kMaxFrameData keeps it exact.
  const auto length = static_cast<std::uint8_t>(kLinkHeaderBodySize + frame.data.size());
  const std::size_t body_size = kLinkHeaderBodySize + frame.data.size();

  std::uint8_t control = frame.function & control::kFunctionMask;
  if (frame.dir) control |= control::kDir | control::kPrimary;
  if (frame.fcb) control |= control::kFcb;
  if (frame.fcv) control |= control::kFcv;

  const std::array<std::uint8_t, kLinkHeaderBodySize> header = {
      control,
      static_cast<std::uint8_t>(frame.destination & 0xFF),
      static_cast<std::uint8_t>(frame.destination >> 8),
      static_cast<std::uint8_t>(frame.source & 0xFF),
      static_cast<std::uint8_t>(frame.source >> 8),
  };
  // Body octet k is a header octet for k < 5 and a data octet after that.
  auto body_octet = [&](std::size_t k) {
    return k < header.size() ? header[k] : frame.data[k - header.size()];
  };

  // Grow geometrically: callers append many frames to one buffer, and reserving exactly the next
  // frame's size each time would copy the whole buffer once per frame.
  const std::size_t needed =
      out.size() + kFrameHeaderSize + body_size + kCheckSize * ((body_size + kCheckBlockSize - 1) / kCheckBlockSize);
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out.push_back(kStartOctet1);
  out.push_back(kStartOctet2);
  out.push_back(length);
  for (std::size_t block_start = 0; block_start < body_size; block_start += kCheckBlockSize) {
    const std::size_t block_end = std::min(body_size, block_start + kCheckBlockSize);
    const std::size_t wire_start = out.size();
    for (std::size_t k = block_start; k < block_end; ++k) out.push_back(body_octet(k));
    const std::uint16_t check = crc16(std::span(out).subspan(wire_start));
    out.push_back(static_cast<std::uint8_t>(check & 0xFF));
    out.push_back(static_cast<std::uint8_t>(check >> 8));
  }
}

std::vector<std::uint8_t> encode(const Dnp3Frame& frame) {
  std::vector<std::uint8_t> out;
  encode_into(frame, out);
  return out;
}

std::expected<Dnp3Frame, FrameError> decode(std::span<const std::uint8_t> octets) {
  if (octets.size() < kMinFrameSize) return std::unexpected(text::too_short(octets.size()));
  if (octets[0] != kStartOctet1 || octets[1] != kStartOctet2) {
    return std::unexpected(text::invalid_start(octets[0], octets[1]));
  }

  // Check every block first; the body is then read straight out of the input, so decoding
  // allocates nothing but the frame's data.
  std::size_t collected = 0;
  std::size_t p = kFrameHeaderSize;
  while (octets.size() - p > kCheckSize) {
    const std::size_t block_size = std::min(kCheckBlockSize, octets.size() - p - kCheckSize);
    const auto block = octets.subspan(p, block_size);
    const std::uint16_t computed = crc16(block);
    const std::uint16_t received = read_u16(octets, p + block_size);
    if (computed != received) return std::unexpected(text::crc_mismatch(p, computed, received));
    collected += block_size;
    p += block_size + kCheckSize;
  }

  const std::size_t length = octets[kLengthOffset];
  if (collected < length) return std::unexpected(text::truncated(length, collected));
  if (length < kLinkHeaderBodySize) return std::unexpected(text::length_too_small(length));

  auto body = [&](std::size_t k) { return octets[wire_position(k)]; };
  const std::uint8_t control = body(kControlOffset);
  Dnp3Frame frame;
  frame.dir = (control & control::kDir) != 0;
  frame.fcb = (control & control::kFcb) != 0;
  frame.fcv = (control & control::kFcv) != 0;
  frame.function = control & control::kFunctionMask;
  frame.destination =
      static_cast<std::uint16_t>(body(kDestinationOffset) | (body(kDestinationOffset + 1) << 8));
  frame.source = static_cast<std::uint16_t>(body(kSourceOffset) | (body(kSourceOffset + 1) << 8));
  frame.data.reserve(length - kLinkHeaderBodySize);
  for (std::size_t k = kLinkHeaderBodySize; k < length; ++k) frame.data.push_back(body(k));
  return frame;
}

}  // namespace dnp3
