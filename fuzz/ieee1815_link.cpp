// Standard (IEEE 1815) link frames as they come off the wire: any octets, decoded as one frame.

#include "dnp3/ieee1815_link.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_support.hpp"

using tavrin::fuzz::require;
namespace std1815 = dnp3::ieee1815;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> octets(data, size);
  // Every fast form of the check agrees with the bitwise definition, on any run of octets.
  const std::uint16_t check = std1815::crc16_dnp_bitwise(octets);
  require(std1815::crc16_dnp_bytewise(octets) == check, "the bytewise check equals the bitwise one");
  require(std1815::crc16_dnp_sliced(octets) == check, "the sliced check equals the bitwise one");

  const auto size_from_header = std1815::checked_frame_size(octets);
  const auto decoded = std1815::decode_frame(octets);
  static std1815::LinkFrame reused;
  const auto into = std1815::decode_frame_into(octets, reused);
  require(into.has_value() == decoded.has_value(), "decoding into a kept frame accepts the same frames");
  if (!decoded) {
    require(!decoded.error().message.empty(), "a refused frame says why");
    require(into.error() == decoded.error(), "decoding into a kept frame refuses the same way");
    return 0;
  }
  require(size_from_header.has_value() && *size_from_header == size,
          "an accepted frame is as long as its header says");
  require(reused == *decoded, "decoding into a kept frame gives the same frame");
  require(decoded->data.size() <= std1815::kMaxUserData, "a frame carries at most 250 octets of user data");
  // The decoder is strict, so what it accepts is exactly what the encoder writes for that frame.
  const auto again = std1815::encode_frame(*decoded);
  require(again.size() == size && std::equal(again.begin(), again.end(), data),
          "an accepted frame encodes back to its octets");
  (void)std1815::classify(*decoded);
  (void)std1815::function_name(*decoded);
  return 0;
}
