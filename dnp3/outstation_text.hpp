#pragma once
// The outstation log's entries for what a request asks, whatever profile it came in: a request that
// means the same in both reads the same in the log.

#include <spdlog/fmt/fmt.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace dnp3::outstation_text {

// Written over `out`, whose room is kept: every request puts this entry.
inline void write_received_function(std::string& out, std::uint8_t function, std::uint8_t seq) {
  out.clear();
  fmt::format_to(std::back_inserter(out), "Received function 0x{:02X} (seq {})", function, seq);
}
inline std::string received_function(std::uint8_t function, std::uint8_t seq) {
  std::string out;
  write_received_function(out, function, seq);
  return out;
}
inline std::string event_scan(std::uint8_t event_class, std::size_t count) {
  return fmt::format("Class {} event scan -> {} events", event_class, count);
}
inline constexpr std::string_view kTimeSync = "Time sync received (Group 50)";
inline constexpr std::string_view kFreeze = "Counter freeze received";
inline constexpr std::string_view kColdRestart = "Cold restart received";
inline constexpr std::string_view kWarmRestart = "Warm restart received";

}  // namespace dnp3::outstation_text
