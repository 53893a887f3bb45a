#include "dnp3/objects.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <optional>

#include "dnp3/application.hpp"
#include "dnp3/bytes.hpp"
#include "dnp3/profile_dialect.hpp"

namespace dnp3 {
namespace {

// The one line this layer writes to the logging facade.
void debug_unsupported_object(std::uint8_t object_group, std::uint8_t variation) {
  spdlog::debug("Unsupported DNP3 object: Group {} Var {}", object_group, variation);
}

// How the octets of one point become its value.
enum class Layout { Packed, BinaryOctet, Unsigned32, Signed32, Signed16, Float32, Float64 };

struct Decoding {
  Layout layout;
  std::size_t size;  // octets per point; 0 for packed
  // Values are filed under one canonical group and variation, so a tag finds them whichever
  // variation the outstation chose.
  std::uint8_t filed_group;
  std::uint8_t filed_variation;
};

// The master keeps the points of the objects its catalogue files somewhere; every other object is
// unsupported here, whatever else the catalogue says of it.
std::optional<Decoding> decoding_for(std::uint8_t object_group, std::uint8_t variation) {
  const ObjectKind* const kind = dialect_catalogue().find(object_group, variation);
  if (kind == nullptr || kind->filed_group == 0) return std::nullopt;
  const auto decoding = [&](Layout layout) {
    return Decoding{layout, kind->size, kind->filed_group, kind->filed_variation};
  };
  switch (kind->value) {
    case ValueForm::PackedBit:
      return decoding(Layout::Packed);
    case ValueForm::OctetBit0:
      return decoding(Layout::BinaryOctet);
    case ValueForm::U32:
      return decoding(Layout::Unsigned32);
    case ValueForm::S32:
      return decoding(Layout::Signed32);
    case ValueForm::S16:
      return decoding(Layout::Signed16);
    case ValueForm::F32:
      return decoding(Layout::Float32);
    case ValueForm::F64:
      return decoding(Layout::Float64);
    default:
      return std::nullopt;
  }
}

using bytes::load_le;

template <Layout L>
double point_value(const std::uint8_t* at) {
  if constexpr (L == Layout::BinaryOctet) {
    return (at[0] & 0x01) != 0 ? 1.0 : 0.0;
  } else if constexpr (L == Layout::Unsigned32) {
    return static_cast<double>(load_le<std::uint32_t>(at));
  } else if constexpr (L == Layout::Signed32) {
    return static_cast<double>(static_cast<std::int32_t>(load_le<std::uint32_t>(at)));
  } else if constexpr (L == Layout::Signed16) {
    return static_cast<double>(static_cast<std::int16_t>(load_le<std::uint16_t>(at)));
  } else if constexpr (L == Layout::Float32) {
    return static_cast<double>(std::bit_cast<float>(load_le<std::uint32_t>(at)));
  } else {
    static_assert(L == Layout::Float64);
    return std::bit_cast<double>(load_le<std::uint64_t>(at));
  }
}

// Each point is its index prefix (if any) followed by its value; a point cut off by the end of the
// data is left out, and so is every point after it. One loop per layout, so the value's decoding
// is settled before the first point.
template <Layout L>
void append_points(const Decoding& decoding, std::uint16_t start, std::uint16_t count,
                   std::uint8_t prefix_size, std::span<const std::uint8_t> data,
                   std::vector<Dnp3PointValue>& out) {
  const std::size_t stride = prefix_size + decoding.size;
  const std::size_t available = std::min<std::size_t>(count, data.size() / stride);
  const std::size_t first = out.size();
  out.resize(first + available);
  Dnp3PointValue* point = out.data() + first;
  const std::uint8_t* at = data.data();
  // Only the low sixteen bits of an index prefix can name a point.
  const std::size_t index_octets = std::min<std::size_t>(prefix_size, 2);
  for (std::size_t j = 0; j < available; ++j, ++point, at += stride) {
    point->value = point_value<L>(at + prefix_size);
    point->index = prefix_size == 0 ? static_cast<std::uint16_t>(start + j)
                                    : static_cast<std::uint16_t>(load_le(at, index_octets));
    point->group = decoding.filed_group;
    point->variation = decoding.filed_variation;
  }
}

void append_packed(std::span<const std::uint8_t> data, std::uint16_t start, std::uint16_t count,
                   std::uint8_t object_group, std::vector<Dnp3PointValue>& out) {
  // Points whose octet lies beyond the data are left out; they are always the last ones.
  const std::size_t available = std::min<std::size_t>(count, data.size() * 8);
  out.reserve(out.size() + available);
  for (std::size_t j = 0; j < available; ++j) {
    const bool set = (data[j / 8] >> (j % 8) & 1) != 0;
    out.push_back({set ? 1.0 : 0.0, static_cast<std::uint16_t>(start + j), object_group, kPackedVariation});
  }
}

std::vector<Dnp3PointValue> parse_packed(std::span<const std::uint8_t> data, std::uint16_t start,
                                         std::uint16_t count, std::uint8_t object_group) {
  std::vector<Dnp3PointValue> points;
  append_packed(data, start, count, object_group, points);
  return points;
}

}  // namespace

std::vector<Dnp3PointValue> parse_binary_input_packed(std::span<const std::uint8_t> data, std::uint16_t start,
                                                      std::uint16_t count) {
  return parse_packed(data, start, count, group::kBinaryInput);
}

std::vector<Dnp3PointValue> parse_binary_output_packed(std::span<const std::uint8_t> data,
                                                       std::uint16_t start, std::uint16_t count) {
  return parse_packed(data, start, count, group::kBinaryOutput);
}

void parse_objects_into(std::uint8_t object_group, std::uint8_t variation, std::uint16_t start,
                        std::uint16_t count, std::uint8_t prefix_size, std::span<const std::uint8_t> data,
                        std::vector<Dnp3PointValue>& out) {
  const auto decoding = decoding_for(object_group, variation);
  if (!decoding) {
    debug_unsupported_object(object_group, variation);
    return;
  }
  switch (decoding->layout) {
    case Layout::Packed:
      return append_packed(data, start, count, object_group, out);
    case Layout::BinaryOctet:
      return append_points<Layout::BinaryOctet>(*decoding, start, count, prefix_size, data, out);
    case Layout::Unsigned32:
      return append_points<Layout::Unsigned32>(*decoding, start, count, prefix_size, data, out);
    case Layout::Signed32:
      return append_points<Layout::Signed32>(*decoding, start, count, prefix_size, data, out);
    case Layout::Signed16:
      return append_points<Layout::Signed16>(*decoding, start, count, prefix_size, data, out);
    case Layout::Float32:
      return append_points<Layout::Float32>(*decoding, start, count, prefix_size, data, out);
    case Layout::Float64:
      return append_points<Layout::Float64>(*decoding, start, count, prefix_size, data, out);
  }
}

std::vector<Dnp3PointValue> parse_objects(std::uint8_t object_group, std::uint8_t variation,
                                          std::uint16_t start, std::uint16_t count, std::uint8_t prefix_size,
                                          std::span<const std::uint8_t> data) {
  std::vector<Dnp3PointValue> points;
  parse_objects_into(object_group, variation, start, count, prefix_size, data, points);
  return points;
}

}  // namespace dnp3
