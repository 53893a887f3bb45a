// Link frames as they come off the wire: any octets, decoded as one frame.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dnp3/datalink.hpp"
#include "fuzz/fuzz_support.hpp"

using tavrin::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> octets(data, size);
  // Every fast form of the check agrees with the plain one, on any run of octets.
  const std::uint16_t check = dnp3::crc16_bytewise(octets);
  require(dnp3::crc16_sliced(octets) == check, "the sliced check equals the bytewise one");
  require(dnp3::crc16_carryless(octets) == check, "the carry-less check equals the bytewise one");
  require(dnp3::crc16(octets) == check, "the check in use equals the bytewise one");

  const auto decoded = dnp3::decode(octets);
  // A reader keeps one frame for every decode; what was left in it from before must not matter.
  static dnp3::Dnp3Frame reused;
  const auto into = dnp3::decode_into(octets, reused);
  require(into.has_value() == decoded.has_value(), "decoding into a kept frame accepts the same frames");
  if (!decoded) {
    require(!decoded.error().message.empty(), "a refused frame says why");
    require(into.error() == decoded.error(), "decoding into a kept frame refuses the same way");
    return 0;
  }
  require(reused == *decoded, "decoding into a kept frame gives the same frame");
  require(decoded->data.size() <= dnp3::kMaxFrameData, "a decoded frame carries at most 250 data octets");
  require(decoded->function <= dnp3::control::kFunctionMask, "the function fits its four bits");
  // Whatever was accepted is sent back the same way: encoding it and decoding again gives it back.
  const auto again = dnp3::decode(dnp3::encode(*decoded));
  require(again.has_value() && *again == *decoded, "a decoded frame survives encoding and decoding");
  return 0;
}
