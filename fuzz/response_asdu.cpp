// A response fragment from an outstation: its headers, then the points of every object it names.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/objects.hpp"
#include "fuzz/fuzz_support.hpp"

using tavrin::fuzz::require;

namespace {

// Equal to the bit, so that two not-a-number values from the same octets compare equal.
bool same_point(const dnp3::Dnp3PointValue& a, const dnp3::Dnp3PointValue& b) {
  return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value) &&
         a.index == b.index && a.group == b.group && a.variation == b.variation;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> fragment(data, size);
  const auto parsed = dnp3::parse_response_asdu(fragment);
  if (!parsed) {
    require(!parsed.error().message.empty(), "a refused fragment says why");
    return 0;
  }
  static std::vector<dnp3::Dnp3PointValue> kept;
  kept.clear();
  for (const auto& object : parsed->objects) {
    const auto points = dnp3::parse_objects(object.group, object.variation, object.start, object.count,
                                            object.prefix_size, object.data);
    require(points.size() <= object.count, "an object gives no more points than its header counts");
    // A caller keeping one list across objects gets the same points appended.
    const std::size_t before = kept.size();
    dnp3::parse_objects_into(object.group, object.variation, object.start, object.count, object.prefix_size,
                             object.data, kept);
    require(std::ranges::equal(std::span(kept).subspan(before), points, same_point),
            "appending to a kept list gives the same points");
    require(object.data.size() <= size, "an object's octets lie within the fragment");
  }
  // Handed over instead of viewed, the fragment parses the same, and so does a copy of the response
  // (whose objects must view the copy's own octets).
  std::optional<dnp3::ParsedResponse> copy;
  {
    const auto owned = dnp3::parse_response_asdu(std::vector<std::uint8_t>(fragment.begin(), fragment.end()));
    require(owned.has_value() && owned->objects == parsed->objects, "a handed-over fragment parses the same");
    copy = *owned;
  }
  require(copy->objects == parsed->objects, "a copied response keeps its objects after the original is gone");
  return 0;
}
