#pragma once
// The frame trace as a capture file that Wireshark and tshark open: each frame inside Ethernet, IP
// and TCP headers made up from the real addresses and ports of its connection, with sequence
// numbers that run on per direction, so TCP reassembly works.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnp3/trace.hpp"

namespace dnp3 {

struct Capture {
  std::vector<std::uint8_t> octets;  // the pcapng file
  std::size_t packets = 0;
  std::vector<TracedFrame> included;  // the frames that went in, in their order
};

// When both ends of one connection were traced, each octet goes in once: a direction is taken from
// its sender's records, and from its receiver's only where the sender's are missing.
Capture write_pcapng(std::span<const TracedFrame> frames);

}  // namespace dnp3
