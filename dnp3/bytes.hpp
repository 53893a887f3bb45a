#pragma once
// Little-endian numbers on the wire: one reader over a span that knows when it ran short, and
// appenders onto a growing buffer. Every multi-octet number of every layer goes through here.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dnp3::bytes {

// The `n` octets at `at` as an unsigned number, least significant first. `n` is at most 8.
constexpr std::uint64_t load_le(const std::uint8_t* at, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = n; i-- > 0;) value = value << 8 | at[i];
  return value;
}

template <class Unsigned>
constexpr Unsigned load_le(const std::uint8_t* at) {
  return static_cast<Unsigned>(load_le(at, sizeof(Unsigned)));
}

constexpr std::uint16_t u16_at(std::span<const std::uint8_t> octets, std::size_t offset) {
  return load_le<std::uint16_t>(octets.data() + offset);
}

constexpr std::uint32_t u32_at(std::span<const std::uint8_t> octets, std::size_t offset) {
  return load_le<std::uint32_t>(octets.data() + offset);
}

constexpr std::uint64_t u64_at(std::span<const std::uint8_t> octets, std::size_t offset) {
  return load_le<std::uint64_t>(octets.data() + offset);
}

// Writes the low `n` octets of `value` at `at`, least significant first.
constexpr void store_le(std::uint8_t* at, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, value >>= 8) at[i] = static_cast<std::uint8_t>(value);
}

// ---- Appending ----------------------------------------------------------------------------------

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  store_le(out.data() + at, value, n);
}

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t value) {
  out.push_back(value);
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  put_le(out, value, 2);
}
inline void put_u24(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_le(out, value, 3);
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_le(out, value, 4);
}
inline void put_u48(std::vector<std::uint8_t>& out, std::uint64_t value) {
  put_le(out, value, 6);
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  put_le(out, value, 8);
}
inline void put_f32(std::vector<std::uint8_t>& out, float value) {
  put_u32(out, std::bit_cast<std::uint32_t>(value));
}
inline void put_f64(std::vector<std::uint8_t>& out, double value) {
  put_u64(out, std::bit_cast<std::uint64_t>(value));
}

// ---- Reading ------------------------------------------------------------------------------------

// Reads numbers one after another. A read that runs past the end gives 0, leaves the position at
// the end and marks the reader short, so a caller checks once after a run of reads.
class Reader {
 public:
  constexpr explicit Reader(std::span<const std::uint8_t> octets) : octets_(octets) {}

  constexpr std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
  constexpr std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
  constexpr std::uint32_t u24() { return static_cast<std::uint32_t>(number(3)); }
  constexpr std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  constexpr std::uint64_t u48() { return number(6); }
  constexpr std::uint64_t u64() { return number(8); }
  constexpr std::int16_t s16() { return static_cast<std::int16_t>(u16()); }
  constexpr std::int32_t s32() { return static_cast<std::int32_t>(u32()); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }
  // An unsigned number of `n` octets (at most 8).
  constexpr std::uint64_t number(std::size_t n) {
    if (!have(n)) return 0;
    const std::uint64_t value = load_le(octets_.data() + position_, n);
    position_ += n;
    return value;
  }
  // The next `n` octets as a view; empty (and short) when fewer remain.
  constexpr std::span<const std::uint8_t> take(std::size_t n) {
    if (!have(n)) return {};
    const auto piece = octets_.subspan(position_, n);
    position_ += n;
    return piece;
  }
  constexpr void skip(std::size_t n) {
    if (have(n)) position_ += n;
  }

  constexpr std::size_t position() const { return position_; }
  constexpr std::size_t remaining() const { return octets_.size() - position_; }
  constexpr std::span<const std::uint8_t> rest() const { return octets_.subspan(position_); }
  // Whether a read ran past the end.
  constexpr bool ran_short() const { return short_; }
  constexpr explicit operator bool() const { return !short_; }

 private:
  constexpr bool have(std::size_t n) {
    if (remaining() >= n) return true;
    position_ = octets_.size();
    short_ = true;
    return false;
  }

  std::span<const std::uint8_t> octets_;
  std::size_t position_ = 0;
  bool short_ = false;
};

}  // namespace dnp3::bytes
