// Standard (IEEE 1815) application fragments: request and response headers, and the points of every
// object the catalogue knows, read from any octets and written back.
//
// The first input octet picks a catalogue entry; the rest is a fragment for the header readers and
// the point octets for that entry.

#include "dnp3/ieee1815_application.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnp3/ieee1815_objects.hpp"
#include "fuzz/fuzz_support.hpp"

using tavrin::fuzz::InputReader;
using tavrin::fuzz::require;
namespace std1815 = dnp3::ieee1815;

namespace {

// Given to both decode_point and encode_point, so whatever decoding takes from it encoding can
// take back out; two different values could break the octet comparison.
constexpr std::uint64_t kCto = 1'765'800'000'000;

// Reads the same fragment once as a request and once as a response, since nothing in the input
// says which it is.
void headers(std::span<const std::uint8_t> fragment) {
  if (const auto request = std1815::parse_request_header(fragment)) {
    require(request->objects.size() + std1815::kRequestHeaderSize == fragment.size(),
            "a request's objects follow its header");
    // The size check above has already shown that the fragment holds a whole header, so its first
    // octet is there to read.
    require(request->header.control.octet() == fragment[0], "the control octet reads back");
    (void)std1815::function_name(request->header.function);
  } else {
    // Length is the one reason allowed for a refusal, so a long enough request must parse whatever
    // its function octet is, and function_name has to cope with any such value.
    require(fragment.size() < std1815::kRequestHeaderSize, "only a short request is refused");
  }
  if (const auto response = std1815::parse_response_header(fragment)) {
    require(response->objects.size() + std1815::kResponseHeaderSize == fragment.size(),
            "a response's objects follow its header");
    std::vector<std::uint8_t> written;
    std1815::write_response_header(response->header, written);
    // The comparison covers length as well as content, so a header written one octet too long or
    // too short fails too.
    require(std::ranges::equal(written, fragment.first(std1815::kResponseHeaderSize)),
            "a response header writes back");
    (void)std1815::iin_names(response->header.iin);
  } else {
    require(!response.error().message.empty(), "a refused response says why");
  }
}

bool has_nan(const std1815::DecodedPoint& point) {
  return std::isnan(point.value);
}

// The property for most layouts is a round trip: octets decoded to a value must encode back to the
// same octets. Input too short for the layout ends the case without a failure.
void points(const std1815::ObjectInfo& info, std::span<const std::uint8_t> octets) {
  switch (info.layout) {
    case std1815::Layout::Point: {
      if (octets.size() < info.size) return;
      const auto point_octets = octets.first(info.size);
      const std1815::DecodeContext context{kCto};
      // The index is not among the octets; 7 is an arbitrary one that must come back unchanged in
      // the point.
      const auto point = std1815::decode_point(info, 7, point_octets, context);
      require(point.type == info.type && point.index == 7, "a point keeps its type and index");
      require(point.flags.has_value() == info.flags, "a point has flags where its object does");
      if (has_nan(point)) return;  // a float's NaN payload need not survive the double in between
      std::vector<std::uint8_t> written;
      std1815::encode_point(info, point, written, kCto);
      require(std::ranges::equal(written, point_octets), "a point encodes back to its octets");
      return;
    }
    case std1815::Layout::PackedBits:
    case std1815::Layout::PackedDoubleBits: {
      const std::size_t per_octet = info.layout == std1815::Layout::PackedBits ? 8 : 4;
      // The cap keeps the cast to 16 bits lossless and falls on a whole octet in both layouts:
      // 2000 points are 250 octets at 8 each or 500 at 4. Three octets give 24 or 12 points, so no
      // octet is ever partly used.
      const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(octets.size() * per_octet, 2000));
      std::vector<std1815::DecodedPoint> decoded;
      std1815::decode_packed(info, 3, count, octets, decoded);
      require(decoded.size() == count, "every packed point is read");
      std::vector<std::uint8_t> written;
      std1815::encode_packed(info, decoded, written);
      // Only as many octets as were written are compared, because input past the cap was never
      // decoded.
      require(std::ranges::equal(written, octets.first(written.size())),
              "packed points encode back to their octets");
      return;
    }
    case std1815::Layout::Crob:
      if (const auto crob = std1815::decode_crob(octets)) {
        std::vector<std::uint8_t> written;
        std1815::encode_crob(*crob, written);
        require(std::ranges::equal(written, octets.first(std1815::kCrobSize)),
                "a control block encodes back");
        (void)std1815::control_turns_on(crob->code);
        (void)std1815::command_status_name(crob->status);
      }
      return;
    case std1815::Layout::AnalogCommand:
      if (const auto command = std1815::decode_analog_command(info.variation, octets)) {
        // A NaN is left out of the comparison here too, as it is for points.
        if (std::isnan(command->value)) return;
        std::vector<std::uint8_t> written;
        std1815::encode_analog_command(info.variation, *command, written);
        require(std::ranges::equal(written, octets.first(info.size)), "an analog command encodes back");
      }
      return;
    case std1815::Layout::Delay:
      if (octets.size() >= 2) require(std1815::decode_delay_ms(info, octets).has_value(), "a delay reads");
      return;
    case std1815::Layout::Time:
    case std1815::Layout::Cto:
      // read_time48 gets a bare pointer and no length, so the size has to be checked first.
      if (octets.size() >= std1815::kTime48Size) {
        std::vector<std::uint8_t> written;
        std1815::put_time48(std1815::read_time48(octets.data()), written);
        require(std::ranges::equal(written, octets.first(std1815::kTime48Size)), "a time encodes back");
      }
      return;
    // Named rather than left to a default, so a compiler that warns about unhandled enumerators
    // can point here when a layout is added.
    case std1815::Layout::ClassData:
    case std1815::Layout::Any:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(std::span<const std::uint8_t>(data, size));
  const auto catalogue = std1815::object_catalogue();
  // The remainder makes any octet a valid pick: with 60 entries, 130 picks entry 10. Empty input
  // reads as 0 and picks the first entry. This must come before remaining(), which takes all that
  // is left.
  const auto& info = catalogue[input.octet() % catalogue.size()];
  const auto rest = input.remaining();
  headers(rest);
  points(info, rest);
  return 0;
}
