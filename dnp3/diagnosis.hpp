#pragma once
// Plain-language diagnosis of failed exchanges: what each end observed on its connection, kept at
// the cost of a few counters per frame whether or not the frame trace is on, and the one hint that
// names the likely cause and its fix.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/error.hpp"

namespace dnp3 {

// The check of standard IEEE 1815 framing: CRC-16 with the reflected polynomial 0xA6BC, inverted.
std::uint16_t ieee1815_crc(std::span<const std::uint8_t> octets);

// True when the octets begin with a link header whose check octets are those of standard IEEE 1815
// framing (which this system does not use): the peer is a standard device.
bool has_ieee1815_header(std::span<const std::uint8_t> octets);

// ---- Master --------------------------------------------------------------------------------------

enum class MasterStage : std::uint8_t { Connect, LinkReset, Exchange };

// What ended a failed exchange, as the master saw it. The diagnosis reads this, never the text of
// the error.
enum class MasterCause : std::uint8_t {
  Other,            // a fault the diagnosis has nothing to add to (an answer that does not parse, …)
  ConnectRefused,   // the TCP connection failed: refused, reset or unreachable
  ConnectTimedOut,  // the TCP handshake was not answered in time
  TimedOut,         // no answer in time, with the connection still open
  StreamClosed,     // the peer closed or reset the connection while the master read
  SendFailed,       // the connection failed while the master wrote
  BadStart,         // octets that start no frame
  BadFrame,         // a frame failed its check or did not decode
};

// What the master saw during one exchange (or while connecting).
struct MasterObservations {
  std::uint32_t frames = 0;  // frames that decoded
  std::uint32_t bad_frames = 0;
  bool standard_framing = false;  // a bad frame carried IEEE 1815 check octets
  std::string bad_frame_error;    // the first bad frame's text
  std::uint32_t bad_starts = 0;
  std::array<std::uint8_t, 2> bad_start_octets{};
  std::uint32_t foreign_frames = 0;  // frames for other addresses, ignored
  std::uint16_t foreign_source = 0;
  std::uint16_t foreign_destination = 0;
  std::uint32_t late_responses = 0;  // answers to earlier requests, skipped
  std::uint8_t late_seq = 0;
  std::uint32_t unsolicited = 0;  // unsolicited responses, skipped
  bool request_sent = false;
  std::uint8_t request_function = 0;
  std::uint8_t request_seq = 0;
};

struct MasterFailure {
  protocol::ProtocolError error;
  MasterStage stage = MasterStage::Exchange;
  MasterCause cause = MasterCause::Other;
  std::string peer;  // "127.0.0.1:20000"
  std::uint16_t master_address = 0;
  std::uint16_t outstation_address = 0;
  MasterObservations seen;
};

// The master's most recent failure, for the `master_diagnose` command. Shared by the application
// and every connection it opens.
class MasterDiagnosis {
 public:
  void publish(MasterFailure failure);
  void clear();
  std::optional<MasterFailure> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<MasterFailure> last_;
};

// Per-connection observations; touched only by the connection's own exchanges.
class MasterWatch {
 public:
  MasterWatch() = default;
  MasterWatch(std::shared_ptr<MasterDiagnosis> diagnosis, std::string peer, std::uint16_t master_address,
              std::uint16_t outstation_address)
      : diagnosis_(std::move(diagnosis)),
        peer_(std::move(peer)),
        master_address_(master_address),
        outstation_address_(outstation_address) {}

  void begin() {
    seen_ = {};
    cause_ = MasterCause::Other;
  }
  // Notes what ends the exchange; the failure handed on next carries it.
  void ended_by(MasterCause cause) { cause_ = cause; }
  void request_sent(std::uint8_t function, std::uint8_t seq);
  void frame_received() { ++seen_.frames; }
  void bad_frame(std::span<const std::uint8_t> octets, std::string_view error);
  void bad_start(std::span<const std::uint8_t> octets);
  void foreign_frame(std::uint16_t source, std::uint16_t destination);
  void late_response(std::uint8_t seq);
  void unsolicited_response() { ++seen_.unsolicited; }

  // Hands the failure to the diagnosis, with what was seen, and gives it back unchanged.
  protocol::ProtocolError failed(protocol::ProtocolError error, MasterStage stage) const;

  const MasterObservations& seen() const { return seen_; }

 private:
  std::shared_ptr<MasterDiagnosis> diagnosis_;
  std::string peer_;
  std::uint16_t master_address_ = 0;
  std::uint16_t outstation_address_ = 0;
  MasterObservations seen_;
  MasterCause cause_ = MasterCause::Other;
};

// One hint naming the likely cause of the failure and the fix, or nothing when what was seen
// explains nothing beyond the error text.
std::optional<std::string> diagnose_master(const MasterFailure& failure);

// ---- Outstation ----------------------------------------------------------------------------------

// Follows "Frame from … ignored" in the outstation log.
std::string address_mismatch_hint(std::uint16_t source, std::uint16_t destination,
                                  std::uint16_t master_address, std::uint16_t outstation_address);
// Follows "Master disconnected" when a frame that failed to decode ended the connection.
std::string bad_frame_hint(std::span<const std::uint8_t> octets, std::string_view error);
// Follows "Master disconnected" when octets that start no frame ended the connection.
std::string bad_start_hint(std::span<const std::uint8_t> octets);

}  // namespace dnp3
