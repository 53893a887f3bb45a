#include "dnp3/datalink.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "dnp3/bytes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

using bytes::u16_at;

// ---- Check by carry-less multiplication ----
// A block of up to 16 octets is the polynomial M (its first octet's high bit the highest term) and
// its check is M times x^16 modulo the generator G. With M = A x^64 + B for two 64-bit halves, the
// sum S = A (x^80 mod G) + B x^16 is below x^80 and has the same remainder; S = S1 x^16 + S0 then
// leaves S1 x^16 mod G, found by Barrett reduction with mu = floor(x^80 / G).

constexpr std::uint32_t kCrcGenerator = 0x10000 | kCrcPolynomial;

constexpr std::uint64_t x_power_mod_generator(int power) {
  std::uint32_t r = 1;
  for (int i = 0; i < power; ++i) {
    r <<= 1;
    if ((r & 0x10000) != 0) r ^= kCrcGenerator;
  }
  return r;
}

// The low 64 bits of floor(x^80 / G); its x^64 term is always set and is added separately.
constexpr std::uint64_t barrett_mu_low() {
  std::uint32_t r = 0;
  std::uint64_t q = 0;
  for (int bit = 80; bit >= 0; --bit) {
    r = (r << 1) | (bit == 80 ? 1U : 0U);
    const bool subtract = (r & 0x10000) != 0;
    if (subtract) r ^= kCrcGenerator;
    q = (q << 1) | (subtract ? 1U : 0U);
  }
  return q;
}

constexpr std::uint64_t kX80ModG = x_power_mod_generator(80);
constexpr std::uint64_t kBarrettMuLow = barrett_mu_low();
static_assert(kX80ModG == 0xEB23 && kBarrettMuLow == 0x11303471A041B343);

#if defined(__x86_64__)
#define TAVRIN_CRC_CARRYLESS 1

std::uint64_t load_big_endian(const std::uint8_t* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return __builtin_bswap64(word);
}

__attribute__((target("pclmul,sse4.1"))) std::uint64_t carryless_multiply(std::uint64_t a, std::uint64_t b,
                                                                          std::uint64_t& high) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                               _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  high = static_cast<std::uint64_t>(_mm_extract_epi64(product, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The check of one 16-octet block with the check so far entering its first two octets.
__attribute__((target("pclmul,sse4.1"))) std::uint16_t carryless_block(std::uint64_t a, std::uint64_t b) {
  std::uint64_t high = 0;
  std::uint64_t low = carryless_multiply(a, kX80ModG, high);
  low ^= b << 16;
  high ^= b >> 48;
  const std::uint64_t s1 = (low >> 16) | (high << 48);
  const auto s0 = static_cast<std::uint16_t>(low);
  std::uint64_t quotient = 0;
  carryless_multiply(s1, kBarrettMuLow, quotient);
  quotient ^= s1;
  std::uint64_t unused = 0;
  return static_cast<std::uint16_t>(carryless_multiply(quotient, kCrcPolynomial, unused) ^ s0);
}

__attribute__((target("pclmul,sse4.1"))) std::uint16_t carryless(std::span<const std::uint8_t> octets) {
  // A short run goes to the tables: padding it to a whole block would cost more than it saves.
  std::uint16_t crc = 0;
  std::size_t p = 0;
  for (; octets.size() - p >= kCrcSliceCount; p += kCrcSliceCount) {
    crc = carryless_block(load_big_endian(octets.data() + p) ^ (std::uint64_t{crc} << 48),
                          load_big_endian(octets.data() + p + 8));
  }
  return crc16_sliced(octets.subspan(p), crc);
}

const bool kHaveCarryless = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#else
const bool kHaveCarryless = false;
#endif

// The check of one frame block, however long, by the fastest form at hand.
std::uint16_t block_check(const std::uint8_t* block, std::size_t size) {
#ifdef TAVRIN_CRC_CARRYLESS
  if (size == kCheckBlockSize && kHaveCarryless) {
    return carryless_block(load_big_endian(block), load_big_endian(block + 8));
  }
#endif
  return crc16_sliced(std::span<const std::uint8_t>(block, size));
}

void put_check(std::uint8_t* at, std::uint16_t check) {
  bytes::store_le(at, check, kCheckSize);
}

}  // namespace

bool crc16_carryless_available() {
  return kHaveCarryless;
}

std::uint16_t crc16_carryless(std::span<const std::uint8_t> octets) {
#ifdef TAVRIN_CRC_CARRYLESS
  if (kHaveCarryless) return carryless(octets);
#endif
  return crc16_sliced(octets);
}

std::uint16_t crc16_runtime(std::span<const std::uint8_t> octets) {
  // Over a long run each step waits for the last one's check, and the multiplications' latency
  // loses to the tables; a frame's blocks are independent, and there they win.
  if (octets.size() == kCheckBlockSize) return block_check(octets.data(), octets.size());
  return crc16_sliced(octets);
}

void encode_into(const Dnp3Frame& frame, std::vector<std::uint8_t>& out) {
  // Only the low eight bits of the length fit its octet; data within kMaxFrameData keeps it exact.
  const auto length = static_cast<std::uint8_t>(kLinkHeaderBodySize + frame.data.size());
  const std::size_t body_size = kLinkHeaderBodySize + frame.data.size();
  const std::size_t wire_size =
      kFrameHeaderSize + body_size + kCheckSize * ((body_size + kCheckBlockSize - 1) / kCheckBlockSize);

  std::uint8_t control = frame.function & control::kFunctionMask;
  if (frame.dir) control |= control::kDir | control::kPrimary;
  if (frame.fcb) control |= control::kFcb;
  if (frame.fcv) control |= control::kFcv;

  // Grow geometrically: callers append many frames to one buffer, and reserving exactly the next
  // frame's size each time would copy the whole buffer once per frame.
  const std::size_t start = out.size();
  if (start + wire_size > out.capacity()) out.reserve(std::max(start + wire_size, 2 * out.capacity()));
  out.resize(start + wire_size);
  std::uint8_t* const wire = out.data() + start;
  wire[0] = kStartOctet1;
  wire[1] = kStartOctet2;
  wire[2] = length;

  // The first block holds the link header and the first data octets; every later block is data.
  std::uint8_t* block = wire + kFrameHeaderSize;
  block[kControlOffset] = control;
  bytes::store_le(block + kDestinationOffset, frame.destination, 2);
  bytes::store_le(block + kSourceOffset, frame.source, 2);
  const std::uint8_t* data = frame.data.data();
  std::size_t data_left = frame.data.size();
  std::size_t block_size = std::min(kCheckBlockSize, body_size);
  std::size_t taken = block_size - kLinkHeaderBodySize;
  if (taken != 0) std::memcpy(block + kLinkHeaderBodySize, data, taken);
  // The first block was just written octet by octet, and wide loads of it would wait for those
  // stores; the tables read it an octet at a time. Later blocks are checked from the frame's data.
  put_check(block + block_size, crc16_sliced(std::span<const std::uint8_t>(block, block_size)));
  while (data_left != taken) {
    data += taken;
    data_left -= taken;
    block += block_size + kCheckSize;
    block_size = std::min(kCheckBlockSize, data_left);
    taken = block_size;
    std::memcpy(block, data, taken);
    put_check(block + block_size, block_check(data, block_size));
  }
}

std::vector<std::uint8_t> encode(const Dnp3Frame& frame) {
  std::vector<std::uint8_t> out;
  encode_into(frame, out);
  return out;
}

std::expected<void, FrameError> decode_into(std::span<const std::uint8_t> octets, Dnp3Frame& frame) {
  if (octets.size() < kMinFrameSize) return std::unexpected(text::too_short(octets.size()));
  if (octets[0] != kStartOctet1 || octets[1] != kStartOctet2) {
    return std::unexpected(text::invalid_start(octets[0], octets[1]));
  }

  // Check every block first; the body is then read straight out of the input.
  std::size_t collected = 0;
  std::size_t p = kFrameHeaderSize;
  while (octets.size() - p > kCheckSize) {
    const std::size_t block_size = std::min(kCheckBlockSize, octets.size() - p - kCheckSize);
    const std::uint16_t computed = block_check(octets.data() + p, block_size);
    const std::uint16_t received = u16_at(octets, p + block_size);
    if (computed != received) return std::unexpected(text::crc_mismatch(p, computed, received));
    collected += block_size;
    p += block_size + kCheckSize;
  }

  const std::size_t length = octets[kLengthOffset];
  if (collected < length) return std::unexpected(text::truncated(length, collected));
  if (length < kLinkHeaderBodySize) return std::unexpected(text::length_too_small(length));

  // The link header lies wholly in the first block.
  const auto body = octets.subspan(kFrameHeaderSize);
  const std::uint8_t control = body[kControlOffset];
  frame.dir = (control & control::kDir) != 0;
  frame.fcb = (control & control::kFcb) != 0;
  frame.fcv = (control & control::kFcv) != 0;
  frame.function = control & control::kFunctionMask;
  frame.destination = u16_at(body, kDestinationOffset);
  frame.source = u16_at(body, kSourceOffset);

  // The data, a block at a time, leaving the check octets behind.
  const std::size_t data_size = length - kLinkHeaderBodySize;
  frame.data.resize(data_size);
  std::uint8_t* out = frame.data.data();
  const std::uint8_t* in = body.data() + kLinkHeaderBodySize;
  std::size_t piece = std::min(data_size, kCheckBlockSize - kLinkHeaderBodySize);
  for (std::size_t left = data_size; left != 0;) {
    std::memcpy(out, in, piece);
    out += piece;
    in += piece + kCheckSize;
    left -= piece;
    piece = std::min(left, kCheckBlockSize);
  }
  return {};
}

std::expected<Dnp3Frame, FrameError> decode(std::span<const std::uint8_t> octets) {
  Dnp3Frame frame;
  if (auto decoded = decode_into(octets, frame); !decoded) return std::unexpected(std::move(decoded.error()));
  return frame;
}

// ---- Frame reader ------------------------------------------------------------------------------

namespace {

// Room a reader's buffer starts with: two of the largest frames.
constexpr std::size_t kReaderInitialRoom = 2 * kMaxFrameSize;

}  // namespace

std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  // Unread octets move to the front before the buffer grows, so it stays near the largest burst.
  if (begin_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < end_ + n) buffer_.resize(std::max({end_ + n, kReaderInitialRoom, 2 * buffer_.size()}));
  return {buffer_.data() + end_, n};
}

void FrameReader::commit(std::size_t n) {
  end_ += std::min(n, buffer_.size() - end_);
}

void FrameReader::put(std::span<const std::uint8_t> octets) {
  if (octets.empty()) return;
  const auto room = prepare(octets.size());
  std::memcpy(room.data(), octets.data(), octets.size());
  commit(octets.size());
}

std::span<const std::uint8_t> FrameReader::take(std::size_t n) {
  const std::span<const std::uint8_t> taken(buffer_.data() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;  // the octets stay where they are until the next put
  return taken;
}

std::size_t FrameReader::wanted() const {
  const std::size_t available = end_ - begin_;
  if (available < kFrameHeaderSize) return kFrameHeaderSize - available;
  const std::uint8_t* const at = buffer_.data() + begin_;
  if (at[0] != kStartOctet1 || at[1] != kStartOctet2) return 0;
  const std::size_t size = codec_->frame_size(at[2]);
  return size > available ? size - available : 0;
}

FrameReader::Result FrameReader::next() {
  const std::size_t available = end_ - begin_;
  if (available == 0) return {};
  const std::uint8_t* const at = buffer_.data() + begin_;
  const bool bad_start = at[0] != kStartOctet1 || (available >= 2 && at[1] != kStartOctet2);
  if (bad_start) {
    if (resync_ == Resync::WholeHeader) {
      if (available < kFrameHeaderSize) return {};
      return {Status::BadStart, take(kFrameHeaderSize), nullptr, {}};
    }
    // Up to the next place a frame could start; a first start octet at the very end may be one.
    std::size_t skip = 1;
    while (skip < available &&
           !(at[skip] == kStartOctet1 && (skip + 1 == available || at[skip + 1] == kStartOctet2))) {
      ++skip;
    }
    return {Status::BadStart, take(skip), nullptr, {}};
  }
  if (available < kFrameHeaderSize) return {};
  const std::size_t size = codec_->frame_size(at[2]);
  if (available < size) return {};
  const auto octets = take(size);
  if (auto decoded = codec_->decode_frame(octets, frame_); !decoded) {
    return {Status::BadFrame, octets, nullptr, std::move(decoded.error())};
  }
  return {Status::Frame, octets, &frame_, {}};
}

}  // namespace dnp3
