#pragma once
// The builders of every fragment the outstation sends, from its database and events.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnp3/database.hpp"
#include "dnp3/types.hpp"

namespace dnp3 {

inline constexpr std::uint32_t kColdRestartDelayMs = 10000;
inline constexpr std::uint32_t kWarmRestartDelayMs = 1000;

// Wire conversions of the builders.
std::uint32_t counter_to_u32(double value);
std::uint8_t binary_event_octet(double value);

// IIN1 of a static response: restart, need-time and one bit per class with buffered events.
std::uint8_t static_iin1(const OutstationState& state);

std::vector<std::uint8_t> build_ack_response(std::uint8_t seq);
// Every point of the database, in the order binary, analog, counter. Types of more than 256 points
// use the two-octet start/stop qualifier. The caller holds the database lock.
std::vector<std::uint8_t> build_read_response(const OutstationState& state, std::uint8_t seq);
void build_read_response_into(const OutstationState& state, std::uint8_t seq, std::vector<std::uint8_t>& out);
// The events grouped binary, analog, counter. A part of more than 255 events, or one holding an index
// above 255, uses the count qualifier with two-octet count and indices.
std::vector<std::uint8_t> build_event_response(std::uint8_t seq, std::span<const OutstationEvent> events);
void build_event_response_into(std::uint8_t seq, std::span<const OutstationEvent> events,
                               std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> build_restart_response(std::uint8_t seq, bool cold);
// One encoded link frame with the link status for a link reset.
std::vector<std::uint8_t> build_link_status_response(std::uint16_t source, std::uint16_t destination);

}  // namespace dnp3
