/*
 * Sorts a response's objects into the result out_. begin_object looks up the layout for an object
 * header and keeps it in info_; point and packed then decode by it until the next header, so it
 * must run before that header's objects. context_ carries the common time from one object to later
 * ones.
 */
#include "dnp3/ieee1815_response.hpp"

namespace dnp3::ieee1815 {

const ObjectInfo* ResponseCollector::begin_object(std::uint8_t group, std::uint8_t variation) {
  info_ = find_object(group, variation);
  // The unknown pair is noted and info_ stays null, which makes point and packed skip its objects.
  if (info_ == nullptr) out_.unknown.emplace_back(group, variation);
  return info_;
}

void ResponseCollector::point(std::uint16_t index, std::span<const std::uint8_t> octets) {
  if (info_ == nullptr) return;
  switch (info_->layout) {
    case Layout::Point:
      out_.points.push_back(decode_point(*info_, index, octets, context_));
      return;
    case Layout::Crob:
      if (const auto crob = decode_crob(octets)) {
        // The status is copied out so both command kinds report it in one place; the other kind's
        // member stays default.
        out_.commands.push_back({info_->group, info_->variation, index, crob->status, *crob, {}});
      }
      return;
    case Layout::AnalogCommand:
      if (const auto analog = decode_analog_command(info_->variation, octets)) {
        out_.commands.push_back({info_->group, info_->variation, index, analog->status, {}, *analog});
      }
      return;
    case Layout::Delay:
      out_.delay_ms = decode_delay_ms(*info_, octets);
      return;
    case Layout::Time:
      // Too few octets leave the earlier time in place.
      if (octets.size() >= kTime48Size) out_.time_ms = read_time48(octets.data());
      return;
    case Layout::Cto:
      // Relative times after this object count from it, until the next one.
      if (octets.size() >= kTime48Size) context_.cto_ms = read_time48(octets.data());
      return;
    case Layout::PackedBits:
    case Layout::PackedDoubleBits:
    case Layout::ClassData:
    case Layout::Any:
      return;
  }
}

void ResponseCollector::packed(std::uint16_t start, std::uint16_t count,
                               std::span<const std::uint8_t> octets) {
  if (info_ == nullptr || info_->type == PointType::None) return;
  decode_packed(*info_, start, count, octets, out_.points);
}

}  // namespace dnp3::ieee1815
