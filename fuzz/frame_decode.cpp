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
  const auto decoded = dnp3::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    require(!decoded.error().message.empty(), "a refused frame says why");
    return 0;
  }
  require(decoded->data.size() <= dnp3::kMaxFrameData, "a decoded frame carries at most 250 data octets");
  require(decoded->function <= dnp3::control::kFunctionMask, "the function fits its four bits");
  // Whatever was accepted is sent back the same way: encoding it and decoding again gives it back.
  const auto again = dnp3::decode(dnp3::encode(*decoded));
  require(again.has_value() && *again == *decoded, "a decoded frame survives encoding and decoding");
  return 0;
}
