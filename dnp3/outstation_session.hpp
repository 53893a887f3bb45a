#pragma once
// How one connection's outstation answers its master: a state machine that takes the fragments the
// master sends and the passing of time, and says what to send. It does no input or output; the
// server's connection loop reads, writes and waits for it, so each profile's procedures (a single
// answer per request, or confirmed and multi-fragment responses, select-before-operate and
// unsolicited reports) are written once, in that profile's own files, and tested without a socket.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace dnp3 {

class OutstationSession {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  virtual ~OutstationSession() = default;

  // What to send as soon as the master has connected; false for nothing.
  virtual bool start(Clock::time_point /*now*/, std::vector<std::uint8_t>& /*out*/) { return false; }
  // A reassembled fragment of the master; `broadcast` when it was addressed to every outstation, which
  // acts on it but never answers. True when `out` holds a fragment to send.
  virtual bool receive(std::span<const std::uint8_t> fragment, bool broadcast, Clock::time_point now,
                       std::vector<std::uint8_t>& out) = 0;
  // When the session next wants to act without a fragment of the master (a confirm that did not come,
  // events to report unasked); kNever while nothing waits.
  virtual Clock::time_point next_wake() const { return kNever; }
  // Called at or after next_wake(); true when `out` holds a fragment to send.
  virtual bool wake(Clock::time_point /*now*/, std::vector<std::uint8_t>& /*out*/) { return false; }
};

}  // namespace dnp3
