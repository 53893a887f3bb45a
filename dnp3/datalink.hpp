#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace dnp3 {

inline constexpr std::uint8_t kStartOctet1 = 0x05;
inline constexpr std::uint8_t kStartOctet2 = 0x64;
// Start octets and the length octet: the part of a frame that is read before its length is known.
inline constexpr std::size_t kFrameHeaderSize = 3;
// Control, destination and source: the octets the length counts before the user data.
inline constexpr std::size_t kLinkHeaderBodySize = 5;
inline constexpr std::size_t kCheckBlockSize = 16;
inline constexpr std::size_t kCheckSize = 2;
inline constexpr std::size_t kMaxFrameData = 250;
inline constexpr std::size_t kMinFrameSize = kFrameHeaderSize + kLinkHeaderBodySize + kCheckSize;  // 10

namespace control {
inline constexpr std::uint8_t kDir = 0x80;
inline constexpr std::uint8_t kPrimary = 0x40;  // always written equal to kDir, never read
inline constexpr std::uint8_t kFcb = 0x20;
inline constexpr std::uint8_t kFcv = 0x10;
inline constexpr std::uint8_t kFunctionMask = 0x0F;
}  // namespace control

// One link-layer frame.
struct Dnp3Frame {
  std::vector<std::uint8_t> data;  // one transport segment, at most kMaxFrameData octets
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  bool dir = false;
  bool fcb = false;
  bool fcv = false;
  std::uint8_t function = 0;

  bool operator==(const Dnp3Frame&) const = default;
};

struct FrameError {
  std::string message;
  bool operator==(const FrameError&) const = default;
};

inline constexpr std::uint16_t kCrcPolynomial = 0x1021;

// CRC-16/XMODEM table: kCrcTable[i] is the check of the single octet i, worked out by the compiler.
inline constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ kCrcPolynomial : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}();

// CRC-16/XMODEM of one check block (initial value 0, no final exclusive-or).
constexpr std::uint16_t crc16(std::span<const std::uint8_t> block) {
  std::uint16_t crc = 0;
  for (const std::uint8_t octet : block) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ octet) & 0xFF]);
  }
  return crc;
}

// How many octets follow the 3-octet frame header for length octet L: L plus two check octets per
// started 16-octet block.
constexpr std::size_t frame_remainder_length(std::uint8_t length_octet) {
  return length_octet + kCheckSize * ((length_octet + kCheckBlockSize - 1) / kCheckBlockSize);
}

inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + frame_remainder_length(255);  // 290

// The octets of one frame as sent on the stream. Never fails; the data must stay within
// kMaxFrameData octets for the length octet to be right.
std::vector<std::uint8_t> encode(const Dnp3Frame& frame);
// Appends the encoded frame to `out`, so a caller can reuse one buffer for every frame it sends.
void encode_into(const Dnp3Frame& frame, std::vector<std::uint8_t>& out);

// Decodes exactly one frame as it came off the wire, check octets included. The check blocks are
// found from the input's length, not from the length octet; one or two stray octets after the last
// check are ignored.
std::expected<Dnp3Frame, FrameError> decode(std::span<const std::uint8_t> octets);

}  // namespace dnp3
