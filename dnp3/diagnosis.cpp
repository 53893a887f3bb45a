/*
 * Turns what each end of a DNP3 connection observed into one plain hint about why an exchange
 * failed. On the master side, a per-connection watch gathers counters and samples while frames
 * arrive. When the exchange fails, it copies them with the stage and the noted cause into a
 * mutex-guarded store that keeps the latest failure. `diagnose_master` later reads such a record
 * and returns the first explanation that fits, so the order of its tests is part of its logic. The
 * outstation side keeps no state here: its hints are built directly from the addresses or octets
 * passed in.
 */
#include "dnp3/diagnosis.hpp"

#include <spdlog/fmt/fmt.h>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"

namespace dnp3 {

namespace {

// Standard framing: a check over the 8 octets of the header (start octets included), CRC-16 with
// the reflected polynomial 0xA6BC and the result inverted.
constexpr std::uint16_t kStandardPolynomial = 0xA6BC;
// The check octets follow the header directly, so they sit at indexes 8 and 9.
constexpr std::size_t kStandardHeaderSize = 8;

// The bound the product gives every answer, as the time-out texts name it.
constexpr std::string_view kBoundText = "5 s";

// A code without a known name still gives usable text: if 0x7A were unknown, it would read
// "function 0x7A".
std::string function_text(std::uint8_t code) {
  const auto known = function_code_from_u8(code);
  if (!known) return fmt::format("function 0x{:02X}", code);
  return std::string(function_name(*known));
}

// Only exactly 1 takes the singular, so 0 reads as "0 frames".
std::string plural(std::uint32_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Without a sent request the function and sequence fields hold only their zero defaults, so the
// text stays general instead of naming them.
std::string request_text(const MasterObservations& seen) {
  if (!seen.request_sent) return "the request";
  return fmt::format("the {} request (seq {})", function_text(seen.request_function), seen.request_seq);
}

}  // namespace

// Works bit by bit from a start value of 0, lowest bit first. An empty span leaves the register at
// 0, so the result is 0xFFFF after the inversion.
std::uint16_t ieee1815_crc(std::span<const std::uint8_t> octets) {
  std::uint16_t crc = 0;
  for (const auto octet : octets) {
    crc ^= octet;
    for (int bit = 0; bit < 8; ++bit) {
      // The bit shifted out decides whether the polynomial is applied: 0x0002 becomes 0x0001, and
      // 0x0001 becomes 0 ^ 0xA6BC = 0xA6BC. The arithmetic is done in int, hence the cast back to
      // 16 bits.
      crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ kStandardPolynomial : crc >> 1);
    }
  }
  return static_cast<std::uint16_t>(~crc);
}

bool has_ieee1815_header(std::span<const std::uint8_t> octets) {
  // The span's indexing is unchecked, so the length test must come before any octet is read.
  if (octets.size() < kStandardHeaderSize + kCheckSize) return false;
  if (octets[0] != kStartOctet1 || octets[1] != kStartOctet2) return false;
  // The low octet comes first: 0x34 followed by 0x12 gives 0x1234. The shift binds tighter than
  // the OR, so only the second octet moves up.
  const std::uint16_t got =
      static_cast<std::uint16_t>(octets[kStandardHeaderSize] | octets[kStandardHeaderSize + 1] << 8);
  return ieee1815_crc(octets.first(kStandardHeaderSize)) == got;
}

// ---- Master --------------------------------------------------------------------------------------

void MasterDiagnosis::publish(MasterFailure failure) {
  // Each failure replaces the one before, so no history builds up.
  std::lock_guard lock(mutex_);
  last_ = std::move(failure);
}

void MasterDiagnosis::clear() {
  std::lock_guard lock(mutex_);
  last_.reset();
}

std::optional<MasterFailure> MasterDiagnosis::last() const {
  // The result is copied while the lock is held, so the caller gets its own record, which a later
  // publish or clear cannot change.
  std::lock_guard lock(mutex_);
  return last_;
}

void MasterWatch::request_sent(std::uint8_t function, std::uint8_t seq) {
  seen_.request_sent = true;
  seen_.request_function = function;
  // Keeps only the sequence bits, in case the caller passes a value with others set.
  seen_.request_seq = seq & kAppSeqMask;
}

void MasterWatch::bad_frame(std::span<const std::uint8_t> octets, std::string_view error) {
  // The post-increment lets only the first bad frame store its text, while later ones just add to
  // the count. The view is copied into a string, so it need not outlive the call.
  if (seen_.bad_frames++ == 0) seen_.bad_frame_error = error;
  // The flag is only ever raised here, so one recognised header is enough even if later bad frames
  // do not match. It stays up until `begin` resets the observations.
  if (has_ieee1815_header(octets)) seen_.standard_framing = true;
}

void MasterWatch::bad_start(std::span<const std::uint8_t> octets) {
  ++seen_.bad_starts;
  // The latest pair wins. A shorter span is still counted but leaves the stored pair as it was.
  if (octets.size() >= 2) seen_.bad_start_octets = {octets[0], octets[1]};
}

void MasterWatch::foreign_frame(std::uint16_t source, std::uint16_t destination) {
  // The count covers the whole exchange, but the addresses are those of the latest such frame, and
  // the hint quotes that pair.
  ++seen_.foreign_frames;
  seen_.foreign_source = source;
  seen_.foreign_destination = destination;
}

void MasterWatch::late_response(std::uint8_t seq) {
  ++seen_.late_responses;
  seen_.late_seq = seq;
}

// The cause is whatever `ended_by` noted last, so it must be called before this, or the record
// carries `Other`. A default-constructed watch has no diagnosis to publish to and just returns the
// error. The observations are copied, so the record does not change with later exchanges.
protocol::ProtocolError MasterWatch::failed(protocol::ProtocolError error, MasterStage stage) const {
  if (diagnosis_) {
    diagnosis_->publish(
        MasterFailure{error, stage, cause_, peer_, master_address_, outstation_address_, seen_});
  }
  return error;
}

// Evidence from received octets is weighed before the stage and cause, since it says more than the
// way the exchange ended. A time-out after one bad frame, for example, is explained by framing and
// not by a slow outstation. Moving a test changes which hint wins.
std::optional<std::string> diagnose_master(const MasterFailure& failure) {
  const auto& seen = failure.seen;
  const auto master = failure.master_address;
  const auto outstation = failure.outstation_address;

  if (seen.bad_frames > 0) {
    if (seen.standard_framing) {
      return fmt::format(
          "The outstation at {} sends frames with standard IEEE 1815 check octets: it is a standard DNP3 "
          "device, "
          "and DNP3 Tavrin speaks its own framing. Connect to an outstation of this system's dialect.",
          failure.peer);
    }
    return fmt::format(
        "{} from the outstation failed the check octets ({}). Likely cause: the peer at {} speaks another "
        "framing, such as a standard IEEE 1815 device; DNP3 Tavrin only talks to peers of its own dialect. "
        "If the "
        "peer is of this system, something between the two ends alters the stream.",
        seen.bad_frames == 1 ? std::string("A frame") : plural(seen.bad_frames, "frame", "frames"),
        seen.bad_frame_error, failure.peer);
  }
  if (seen.bad_starts > 0) {
    return fmt::format(
        "The peer at {} sent octets that do not start a DNP3 frame ({:02X} {:02X}). Likely cause: another "
        "protocol or device answers on that port; check the host and the port.",
        failure.peer, seen.bad_start_octets[0], seen.bad_start_octets[1]);
  }
  // Takes it that at least one of the two addresses differs, as the last branch below blames the
  // destination without comparing it. With master 1 and outstation 10, a frame from 20 to 1 asks
  // for outstation address 20, and one from 10 to 3 asks for master address 3.
  if (seen.foreign_frames > 0) {
    const auto source = seen.foreign_source;
    const auto destination = seen.foreign_destination;
    std::string fix;
    if (source != outstation && destination != master) {
      fix = fmt::format(
          "Set the outstation address to {} and the master address to {} in the connection settings, "
          "or change the outstation's settings to outstation {} and master {}.",
          source, destination, outstation, master);
    } else if (source != outstation) {
      fix = fmt::format(
          "Set the outstation address to {} in the connection settings, or set the outstation's own "
          "address to {}.",
          source, outstation);
    } else {
      fix = fmt::format(
          "Set the master address to {} in the connection settings, or set the master address in the "
          "outstation's settings to {}.",
          destination, master);
    }
    return fmt::format(
        "{} from outstation {} to master {} ignored: this master is {} and expects outstation {}. {}",
        seen.foreign_frames == 1 ? std::string("A frame was")
                                 : plural(seen.foreign_frames, "frame", "frames") + " were",
        source, destination, master, outstation, fix);
  }
  // Skipped answers matter only if the wait then ran out; with another cause they are passed over
  // and the later tests decide.
  if (failure.cause == MasterCause::TimedOut && seen.late_responses + seen.unsolicited > 0) {
    std::string skipped;
    if (seen.late_responses > 0) {
      skipped = fmt::format("{} to earlier requests (last seq {})",
                            plural(seen.late_responses, "late answer", "late answers"), seen.late_seq);
    }
    // Either count may be zero, so the joining word is added only after a first part, as in "2
    // late answers to earlier requests (last seq 4) and 1 unsolicited response".
    if (seen.unsolicited > 0) {
      if (!skipped.empty()) skipped += " and ";
      skipped += plural(seen.unsolicited, "unsolicited response", "unsolicited responses");
    }
    return fmt::format(
        "While waiting for the answer to {}, the master skipped {}, and the answer itself did not come "
        "within {}. "
        "Likely cause: the outstation answers more slowly than the time-out allows, or reports unsolicited; "
        "poll "
        "less often, or turn unsolicited reporting off on the outstation.",
        request_text(seen), skipped, kBoundText);
  }
  if (failure.stage == MasterStage::Connect) {
    if (failure.cause == MasterCause::ConnectRefused) {
      return fmt::format(
          "Nothing accepted the TCP connection to {}. Check that the outstation is running and "
          "listening on that address and port.",
          failure.peer);
    }
    if (failure.cause == MasterCause::ConnectTimedOut) {
      return fmt::format(
          "The TCP connection to {} was not answered within {}. Likely cause: the host is "
          "unreachable or a firewall drops the connection; check the address and the network path.",
          failure.peer, kBoundText);
    }
    // Stops here for other causes, because the texts below speak of a connection that was already
    // open.
    return std::nullopt;
  }
  // Must come before the general time-out test, whose text would speak of a request when it was
  // the link reset that went unanswered.
  if (failure.stage == MasterStage::LinkReset && failure.cause == MasterCause::TimedOut) {
    return fmt::format(
        "The outstation at {} accepted the TCP connection but did not answer the link reset within {}. "
        "Likely "
        "cause: the addresses do not match; check that the outstation address ({}) and the master address "
        "({}) "
        "are those set on the outstation. An outstation busy with another master, or a standard IEEE 1815 "
        "device, does not answer either.",
        failure.peer, kBoundText, outstation, master);
  }
  if (failure.cause == MasterCause::TimedOut) {
    // Bad, foreign, late and unsolicited frames have been dealt with above, so frames counted here
    // decoded and matched none of those, yet did not complete an answer.
    if (seen.frames > 0) {
      return fmt::format(
          "Frames came from the outstation but no complete answer to {} within {}. Likely cause: a segment "
          "of the "
          "answer was lost or came out of sequence; check the link to {}.",
          request_text(seen), kBoundText, failure.peer);
    }
    return fmt::format(
        "No answer to {} within {}, though the connection to {} is still open. Likely cause: the outstation "
        "does "
        "not answer this request, or it is busy or has stopped answering; check the outstation's log.",
        request_text(seen), kBoundText, failure.peer);
  }
  if (failure.cause == MasterCause::StreamClosed) {
    return fmt::format(
        "The outstation at {} closed the connection{}. Likely cause: it could not read the master's frames "
        "(an "
        "outstation of another framing closes the connection on a bad check) or it was stopped; check the "
        "outstation's log, then connect again.",
        failure.peer, failure.stage == MasterStage::LinkReset ? " instead of answering the link reset" : "");
  }
  // Reached by causes such as `Other` or `SendFailed` when no counter above explained the failure.
  return std::nullopt;
}

// ---- Outstation ----------------------------------------------------------------------------------

std::string address_mismatch_hint(std::uint16_t source, std::uint16_t destination,
                                  std::uint16_t master_address, std::uint16_t outstation_address) {
  // The destination is compared with this outstation's address and the source with its master
  // address, and each fix is offered from either end. With outstation 10 and master 1, a frame
  // from 5 to 10 takes the last branch: set the master address here to 5, or the master's own
  // address to 1.
  std::string fix;
  if (destination != outstation_address && source != master_address) {
    fix = fmt::format(
        "set the outstation address in the master's settings to {} and its own address to {}, or "
        "set this outstation to address {} and master {}.",
        outstation_address, master_address, destination, source);
  } else if (destination != outstation_address) {
    fix = fmt::format(
        "set the outstation address in the master's settings to {}, or set this outstation's "
        "address to {}.",
        outstation_address, destination);
  } else {
    fix = fmt::format("set the master address here to {}, or set the master's own address to {}.", source,
                      master_address);
  }
  return fmt::format(
      "Hint: the master sends from address {} to {}, but this outstation is {} and expects master {}, so it "
      "answers "
      "nothing. To fix it, {}",
      source, destination, outstation_address, master_address, fix);
}

// Checks the one frame that ended the connection, with no counters involved. The decode error is
// quoted only when the header does not match the standard check.
std::string bad_frame_hint(std::span<const std::uint8_t> octets, std::string_view error) {
  if (has_ieee1815_header(octets)) {
    return "Hint: the master's frame carried standard IEEE 1815 check octets: it is a standard DNP3 master, "
           "and "
           "this outstation speaks DNP3 Tavrin's own framing. Only a master of this system's dialect can use "
           "it.";
  }
  return fmt::format(
      "Hint: the connection ended because a frame from the master failed to decode ({}). Likely cause: the "
      "master "
      "speaks another framing, such as a standard IEEE 1815 device; this outstation only understands DNP3 "
      "Tavrin's "
      "dialect.",
      error);
}

// Both octets are read only when present; a shorter span is reported as "too few octets".
std::string bad_start_hint(std::span<const std::uint8_t> octets) {
  return fmt::format(
      "Hint: the connection ended because the master sent octets that do not start a DNP3 frame ({}). Likely "
      "cause: "
      "a program speaking another protocol connected to this port; check the master's host and port.",
      octets.size() >= 2 ? fmt::format("{:02X} {:02X}", octets[0], octets[1])
                         : std::string("too few octets"));
}

}  // namespace dnp3
