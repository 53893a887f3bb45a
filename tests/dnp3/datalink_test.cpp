#include "dnp3/datalink.hpp"

#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace dnp3 {
namespace {

using tavrin::test::hex;
using tavrin::test::to_hex;

static_assert(kCrcTable[0] == 0x0000 && kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042 &&
              kCrcTable[3] == 0x3063);
static_assert(kMinFrameSize == 10 && kMaxFrameSize == 290);
static_assert(frame_remainder_length(5) == 7 && frame_remainder_length(16) == 18 &&
              frame_remainder_length(17) == 21 && frame_remainder_length(255) == 287);

TEST(Crc16Test, IsXmodem) {
  // The well-known check value of CRC-16/XMODEM over the nine digits.
  const std::string digits = "123456789";
  const std::vector<std::uint8_t> octets(digits.begin(), digits.end());
  EXPECT_EQ(crc16(octets), 0x31C3);
  EXPECT_EQ(crc16({}), 0x0000);
  // Every table entry is the check of its single octet.
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint8_t octet = static_cast<std::uint8_t>(i);
    EXPECT_EQ(crc16(std::span(&octet, 1)), kCrcTable[i]) << i;
  }
}

constexpr std::array<std::uint8_t, 9> kCheckDigits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16(kCheckDigits) == 0x31C3 && crc16_bytewise(kCheckDigits) == 0x31C3);

TEST(Crc16Test, CheckValueInEveryForm) {
  if (!crc16_carryless_available()) std::cout << "carry-less multiplication not available here\n";
  EXPECT_EQ(crc16_carryless(kCheckDigits), 0x31C3);
  EXPECT_EQ(crc16_sliced(kCheckDigits), 0x31C3);
  EXPECT_EQ(crc16_runtime(kCheckDigits), 0x31C3);
}

TEST(Crc16Test, EveryFormEqualsTheBytewiseOne) {
  // The sliced form, the carry-less one (where this processor has it) and the one crc16 picks, for
  // every length a frame block or a long run can have, at every alignment within a word, over
  // octets that exercise every table entry.
  std::vector<std::uint8_t> octets(600);
  std::uint32_t x = 1;
  for (auto& octet : octets) {
    x = x * 1103515245 + 12345;
    octet = static_cast<std::uint8_t>(x >> 16);
  }
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n = 0; n + offset <= octets.size(); ++n) {
      const auto run = std::span<const std::uint8_t>(octets).subspan(offset, n);
      const std::uint16_t expected = crc16_bytewise(run);
      ASSERT_EQ(crc16_sliced(run), expected) << offset << "+" << n;
      ASSERT_EQ(crc16_carryless(run), expected) << offset << "+" << n;
      ASSERT_EQ(crc16(run), expected) << offset << "+" << n;
    }
  }
}

struct FrameVector {
  const char* name;
  Dnp3Frame frame;
  const char* wire;
};

const FrameVector kFrameVectors[] = {
    // The outstation's link status for outstation 10, master 1.
    {"link status", {hex("0B 00"), 1, 10, false, true, true, 0}, "05 64 07 30 01 00 0A 00 0B 00 7C A8"},
    // The master's link reset for master 1, outstation 10.
    {"link reset", {hex("C0 01"), 10, 1, true, true, true, 0}, "05 64 07 F0 0A 00 01 00 C0 01 5B D9"},
    {"no data, dir set", {{}, 10, 1, true, false, false, 4}, "05 64 05 C4 0A 00 01 00 24 E1"},
    {"wide addresses, all of the function",
     {{}, 0x1234, 0xABCD, false, false, false, 0x0F},
     "05 64 05 0F 34 12 CD AB 6B CA"},
};

TEST(FrameCodecTest, EncodesAndDecodesKnownFrames) {
  for (const auto& v : kFrameVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(to_hex(encode(v.frame)), v.wire);
    const auto decoded = decode(hex(v.wire));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, v.frame);
  }
}

TEST(FrameCodecTest, EncodeIntoAppendsToTheBuffer) {
  std::vector<std::uint8_t> out = {0xAA};
  encode_into(kFrameVectors[0].frame, out);
  EXPECT_EQ(to_hex(out), std::string("AA ") + kFrameVectors[0].wire);
}

TEST(FrameCodecTest, ControlOctet) {
  // Bit 6 follows dir on the way out; on the way in it is ignored, and only four function bits
  // reach the wire.
  Dnp3Frame frame{{}, 1, 2, true, false, true, 0x1F};
  EXPECT_EQ(encode(frame)[3], 0x80 | 0x40 | 0x10 | 0x0F);
  frame.dir = false;
  EXPECT_EQ(encode(frame)[3], 0x10 | 0x0F);

  for (const std::uint8_t control : {0x40, 0xBF, 0x20}) {
    std::vector<std::uint8_t> body = {control, 0x01, 0x00, 0x02, 0x00};
    std::vector<std::uint8_t> wire = {0x05, 0x64, 0x05};
    wire.insert(wire.end(), body.begin(), body.end());
    const std::uint16_t check = crc16(body);
    wire.push_back(check & 0xFF);
    wire.push_back(check >> 8);
    const auto decoded = decode(wire);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->dir, (control & 0x80) != 0) << int(control);
    EXPECT_EQ(decoded->fcb, (control & 0x20) != 0) << int(control);
    EXPECT_EQ(decoded->fcv, (control & 0x10) != 0) << int(control);
    EXPECT_EQ(decoded->function, control & 0x0F) << int(control);
  }
}

TEST(FrameCodecTest, RoundTripsEveryDataLength) {
  for (std::size_t n = 0; n <= kMaxFrameData; ++n) {
    Dnp3Frame frame{{},
                    static_cast<std::uint16_t>(n * 7),
                    static_cast<std::uint16_t>(65535 - n),
                    n % 2 == 0,
                    n % 3 == 0,
                    n % 5 == 0,
                    static_cast<std::uint8_t>(n % 16)};
    for (std::size_t i = 0; i < n; ++i) frame.data.push_back(static_cast<std::uint8_t>(i * 31 + n));
    const auto wire = encode(frame);
    const std::size_t length = 5 + n;
    ASSERT_EQ(wire.size(), 3 + length + 2 * ((length + 15) / 16)) << n;
    ASSERT_EQ(wire.size(), kFrameHeaderSize + frame_remainder_length(wire[2])) << n;
    const auto decoded = decode(wire);
    ASSERT_TRUE(decoded.has_value()) << n << ": " << decoded.error().message;
    ASSERT_EQ(*decoded, frame) << n;
  }
}

TEST(FrameCodecTest, DecodeIntoReusesTheFrame) {
  // Longest first, so every later frame is decoded over a longer one's leftovers; the data's
  // storage is the same throughout.
  Dnp3Frame reused;
  reused.data.reserve(kMaxFrameData);
  const auto* const storage = reused.data.data();
  for (std::size_t n = kMaxFrameData + 1; n-- > 0;) {
    Dnp3Frame frame{std::vector<std::uint8_t>(n),
                    static_cast<std::uint16_t>(n),
                    static_cast<std::uint16_t>(~n),
                    n % 2 == 1,
                    n % 3 == 1,
                    n % 5 == 1,
                    static_cast<std::uint8_t>(n % 16)};
    for (std::size_t i = 0; i < n; ++i) frame.data[i] = static_cast<std::uint8_t>(i ^ n);
    const auto decoded = decode_into(encode(frame), reused);
    ASSERT_TRUE(decoded.has_value()) << n << ": " << decoded.error().message;
    ASSERT_EQ(reused, frame) << n;
    ASSERT_EQ(reused.data.data(), storage) << n;
  }
  // Errors are the same as decode's.
  const auto failed = decode_into(hex("05 64 07 30 01 00 0A 00 0B 00 00 00"), reused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "CRC mismatch at offset 3: expected A87C, got 0000");
}

TEST(FrameCodecTest, BlockBoundaries) {
  struct Case {
    std::size_t data_size;
    std::size_t wire_size;
  };
  for (const auto& c : {Case{0, 10}, Case{11, 21}, Case{12, 24}, Case{250, 290}}) {
    const auto wire = encode(Dnp3Frame{std::vector<std::uint8_t>(c.data_size, 0x5A), 1, 2});
    EXPECT_EQ(wire.size(), c.wire_size) << c.data_size;
  }
  // With 12 data octets the second block holds the last data octet alone.
  const auto wire = encode(Dnp3Frame{std::vector<std::uint8_t>(12, 0x5A), 1, 2});
  const std::vector<std::uint8_t> last_block = {0x5A};
  EXPECT_EQ(wire[21], 0x5A);
  EXPECT_EQ(wire[22] | wire[23] << 8, crc16(last_block));
}

struct DecodeErrorCase {
  const char* name;
  std::vector<std::uint8_t> input;
  const char* message;
};

TEST(FrameCodecTest, DecodeErrors) {
  const std::string link_status = kFrameVectors[0].wire;
  const DecodeErrorCase cases[] = {
      {"empty", {}, "Frame too short: 0 bytes"},
      {"nine octets", hex("05 64 07 30 01 00 0A 00 0B"), "Frame too short: 9 bytes"},
      {"second start octet", hex("05 65 05 C4 0A 00 01 00 24 E1"), "Invalid start bytes: 05 65"},
      {"first start octet", hex("64 05 05 C4 0A 00 01 00 24 E1"), "Invalid start bytes: 64 05"},
      {"wrong check", hex("05 64 07 30 01 00 0A 00 0B 00 00 00"),
       "CRC mismatch at offset 3: expected A87C, got 0000"},
      // The length octet is covered by no check: raising it shows as a short body.
      {"length raised", hex("05 64 08 30 01 00 0A 00 0B 00 7C A8"),
       "Frame truncated: expected 8 bytes, got 7"},
      {"length far beyond", hex("05 64 FF 30 01 00 0A 00 0B 00 7C A8"),
       "Frame truncated: expected 255 bytes, got 7"},
      {"length below the header", hex("05 64 04 30 01 00 0A 00 0B 00 7C A8"),
       "Frame length too small: 4 bytes"},
      {"length zero", hex("05 64 00 30 01 00 0A 00 0B 00 7C A8"), "Frame length too small: 0 bytes"},
      // A second frame falls inside the first walk's 16-octet block.
      {"two frames", hex(link_status + " " + link_status),
       "CRC mismatch at offset 3: expected EBAB, got 0B00"},
      // The blocks follow the input's length: a stray octet after a short last block is taken into
      // that block.
      {"stray octet after a short block", hex(link_status + " 00"),
       "CRC mismatch at offset 3: expected F7F9, got 00A8"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.input);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().message, c.message) << c.name;
  }
}

TEST(FrameCodecTest, StrayOctetsAfterAFullBlock) {
  // 11 data octets fill exactly one block; one or two octets after its check are ignored, a third
  // starts a block of its own.
  const Dnp3Frame frame{hex("C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA"), 10, 1, true, true, true, 0};
  const auto wire = encode(frame);
  ASSERT_EQ(wire.size(), 21u);
  for (const std::size_t extra : {1u, 2u}) {
    auto input = wire;
    input.insert(input.end(), extra, 0xFF);
    const auto decoded = decode(input);
    ASSERT_TRUE(decoded.has_value()) << extra;
    EXPECT_EQ(*decoded, frame);
  }
  auto input = wire;
  input.insert(input.end(), {0x01, 0x00, 0x00});
  const auto decoded = decode(input);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "CRC mismatch at offset 21: expected 1021, got 0000");
}

TEST(FrameCodecTest, BodyBeyondTheLengthIsIgnored) {
  // A lowered length octet keeps the checks sound and shortens the data.
  const auto decoded = decode(hex("05 64 06 30 01 00 0A 00 0B 00 7C A8"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->data, hex("0B"));
}

TEST(FrameCodecTest, CorruptionNamesTheDamagedBlock) {
  // 40 data octets: blocks of 16, 16 and 13 body octets, each followed by its check.
  Dnp3Frame frame{{}, 10, 1, true, true, true, 0};
  for (int i = 0; i < 40; ++i) frame.data.push_back(static_cast<std::uint8_t>(i));
  const auto wire = encode(frame);
  ASSERT_EQ(wire.size(), 3u + 45 + 6);
  for (std::size_t position = kFrameHeaderSize; position < wire.size(); ++position) {
    auto damaged = wire;
    damaged[position] ^= 0x01;
    const std::size_t block_start = 3 + 18 * ((position - 3) / 18);
    const auto decoded = decode(damaged);
    ASSERT_FALSE(decoded.has_value()) << position;
    EXPECT_TRUE(
        decoded.error().message.starts_with("CRC mismatch at offset " + std::to_string(block_start) + ":"))
        << position << ": " << decoded.error().message;
  }
}

}  // namespace
}  // namespace dnp3
