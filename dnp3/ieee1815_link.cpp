/*
 * Converts between link frames and their octets on the wire, checking each part as it is read, and
 * sorts received frames by the service they ask for. Encoding sizes the output once, writes the
 * header and its check, then copies the data block by block with a check after each. Decoding goes
 * the same way in reverse: checked_frame_size must accept the header before its length is used to
 * walk the blocks. The frame builders only fill in a LinkFrame, which the caller then encodes.
 * Failures come back as a LinkError carrying a kind for code and a message for people.
 */
#include "dnp3/ieee1815_link.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cstring>

namespace dnp3::ieee1815 {
namespace {

// Every text this layer can put in front of a user.
namespace text {

// Serves both shortages: `need` is the header size while the header is incomplete, and the whole
// frame's size after that.
LinkError too_short(std::size_t have, std::size_t need) {
  return {LinkErrorKind::TooShort, fmt::format("Frame too short: {} octets, {} expected", have, need)};
}

LinkError bad_start(std::uint8_t first, std::uint8_t second) {
  return {LinkErrorKind::BadStart, fmt::format("Invalid start octets: {:02X} {:02X}", first, second)};
}

LinkError bad_length(std::size_t length) {
  return {LinkErrorKind::BadLength, fmt::format("Frame length too small: {} octets", length)};
}

// The check computed over the received octets is the one printed as "expected"; the one carried in
// the frame is printed as "got".
LinkError header_check(std::uint16_t computed, std::uint16_t received) {
  return {LinkErrorKind::HeaderCheck,
          fmt::format("Header CRC mismatch: expected {:04X}, got {:04X}", computed, received)};
}

LinkError data_check(std::size_t offset, std::uint16_t computed, std::uint16_t received) {
  return {LinkErrorKind::DataCheck, fmt::format("Data CRC mismatch at offset {}: expected {:04X}, got {:04X}",
                                                offset, computed, received)};
}

LinkError trailing(std::size_t have, std::size_t need) {
  return {LinkErrorKind::TrailingOctets, fmt::format("Frame has {} octets, its length says {}", have, need)};
}

}  // namespace text

constexpr std::size_t kLengthOffset = 2;
constexpr std::size_t kControlOffset = 3;
constexpr std::size_t kDestinationOffset = 4;
constexpr std::size_t kSourceOffset = 6;

// Addresses and checks travel low octet first, so 0A 00 reads as 10. The caller must have made
// sure that two octets are there.
std::uint16_t read_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t check_of(const std::uint8_t* at, std::size_t size) {
  return crc16_dnp(std::span<const std::uint8_t>(at, size));
}

}  // namespace

void encode_frame_into(const LinkFrame& frame, std::vector<std::uint8_t>& out) {
  encode_frame_into(frame, frame.data, out);
}

// Appends after whatever `out` already holds. `data` must not point into `out`, because growing
// the vector can move its storage before the data is copied.
void encode_frame_into(const LinkFrame& frame, std::span<const std::uint8_t> data,
                       std::vector<std::uint8_t>& out) {
  // Data past 250 octets is cut off, which keeps the length octet at no more than 5 + 250 = 255.
  const std::size_t data_size = std::min(data.size(), kMaxUserData);
  const auto length = static_cast<std::uint8_t>(kLengthBase + data_size);
  const std::size_t wire_size = frame_size_for_length(length);
  const std::size_t start = out.size();
  // Reserving at least double the capacity keeps repeated appends to one buffer from reallocating
  // for each frame.
  if (start + wire_size > out.capacity()) out.reserve(std::max(start + wire_size, 2 * out.capacity()));
  out.resize(start + wire_size);
  std::uint8_t* const wire = out.data() + start;

  wire[0] = kStartOctet1;
  wire[1] = kStartOctet2;
  wire[kLengthOffset] = length;
  wire[kControlOffset] = frame.control();
  put_u16(wire + kDestinationOffset, frame.destination);
  put_u16(wire + kSourceOffset, frame.source);
  // Has to come after the header fields are written, since the check covers those eight octets.
  put_u16(wire + kHeaderCheckedSize, check_of(wire, kHeaderCheckedSize));

  std::uint8_t* block = wire + kHeaderSize;
  // With 20 octets of data the length is 25 and the frame 34 octets: 16 data octets at offset 10,
  // their check at 26, the last 4 at 28 and their check at 32. Without data the loop does not run
  // and the frame is the header alone.
  for (std::size_t p = 0; p < data_size; p += kDataBlockSize) {
    const std::size_t size = std::min(kDataBlockSize, data_size - p);
    std::memcpy(block, data.data() + p, size);
    put_u16(block + size, check_of(block, size));
    block += size + kCheckSize;
  }
}

std::vector<std::uint8_t> encode_frame(const LinkFrame& frame) {
  std::vector<std::uint8_t> out;
  encode_frame_into(frame, out);
  return out;
}

// Octets beyond the header are ignored, so a stream reader can pass just the header and
// decode_frame_into the whole frame. The start octets are tested first, so input that is not a
// frame is reported as such and not as a failed check.
std::expected<std::size_t, LinkError> checked_frame_size(std::span<const std::uint8_t> header) {
  if (header.size() < kHeaderSize) return std::unexpected(text::too_short(header.size(), kHeaderSize));
  if (header[0] != kStartOctet1 || header[1] != kStartOctet2) {
    return std::unexpected(text::bad_start(header[0], header[1]));
  }
  const std::uint16_t computed = check_of(header.data(), kHeaderCheckedSize);
  const std::uint16_t received = read_u16(header.data() + kHeaderCheckedSize);
  if (computed != received) return std::unexpected(text::header_check(computed, received));
  // Checked before the length: a length below 5 behind a sound check is still no frame.
  const std::uint8_t length = header[kLengthOffset];
  if (length < kMinLength) return std::unexpected(text::bad_length(length));
  return frame_size_for_length(length);
}

// A failure in the header or the total size leaves `frame` untouched. A failed data check does
// not: the data is already resized and perhaps partly overwritten while the other fields keep
// their old values, so the frame must not be used after an error.
std::expected<void, LinkError> decode_frame_into(std::span<const std::uint8_t> octets, LinkFrame& frame) {
  const auto size = checked_frame_size(octets);
  if (!size) return std::unexpected(size.error());
  if (octets.size() < *size) return std::unexpected(text::too_short(octets.size(), *size));
  if (octets.size() > *size) return std::unexpected(text::trailing(octets.size(), *size));

  // Cannot wrap below zero, because checked_frame_size has refused lengths under 5.
  const std::size_t data_size = octets[kLengthOffset] - kLengthBase;
  frame.data.resize(data_size);
  const std::uint8_t* block = octets.data() + kHeaderSize;
  for (std::size_t p = 0; p < data_size; p += kDataBlockSize) {
    const std::size_t block_size = std::min(kDataBlockSize, data_size - p);
    const std::uint16_t computed = check_of(block, block_size);
    const std::uint16_t received = read_u16(block + block_size);
    if (computed != received) {
      return std::unexpected(
          text::data_check(static_cast<std::size_t>(block - octets.data()), computed, received));
    }
    std::memcpy(frame.data.data() + p, block, block_size);
    block += block_size + kCheckSize;
  }

  const std::uint8_t control = octets[kControlOffset];
  frame.dir = (control & control::kDir) != 0;
  frame.prm = (control & control::kPrm) != 0;
  frame.fcb = (control & control::kFcb) != 0;
  // FCV and DFC share bit 0x10, so one test serves both directions; `prm` tells which meaning
  // applies.
  frame.fcv_dfc = (control & control::kFcv) != 0;
  frame.function = control & control::kFunctionMask;
  frame.destination = read_u16(octets.data() + kDestinationOffset);
  frame.source = read_u16(octets.data() + kSourceOffset);
  return {};
}

std::expected<LinkFrame, LinkError> decode_frame(std::span<const std::uint8_t> octets) {
  LinkFrame frame;
  if (auto decoded = decode_frame_into(octets, frame); !decoded) return std::unexpected(decoded.error());
  return frame;
}

// The data stays empty, and `fcb` and `fcv` default to false for services that do not use the
// frame count.
LinkFrame primary_frame(PrimaryFunction function, bool dir, std::uint16_t destination, std::uint16_t source,
                        bool fcb, bool fcv) {
  LinkFrame frame;
  frame.dir = dir;
  frame.prm = true;
  frame.fcb = fcb;
  frame.fcv_dfc = fcv;
  frame.function = static_cast<std::uint8_t>(function);
  frame.destination = destination;
  frame.source = source;
  return frame;
}

LinkFrame secondary_frame(SecondaryFunction function, bool dir, std::uint16_t destination,
                          std::uint16_t source, bool dfc) {
  LinkFrame frame;
  frame.dir = dir;
  frame.prm = false;
  // DFC goes into the field it shares with FCV; `fcb` stays clear because it has no meaning on a
  // secondary frame.
  frame.fcv_dfc = dfc;
  frame.function = static_cast<std::uint8_t>(function);
  frame.destination = destination;
  frame.source = source;
  return frame;
}

LinkFrame user_data_frame(bool dir, std::uint16_t destination, std::uint16_t source,
                          std::span<const std::uint8_t> data) {
  LinkFrame frame = primary_frame(PrimaryFunction::UnconfirmedUserData, dir, destination, source);
  // Copies the octets, so the frame does not depend on the caller's buffer afterwards.
  frame.data.assign(data.begin(), data.end());
  return frame;
}

// `prm` has to be looked at first because the two directions reuse the same numbers: function 0 is
// a link reset with it set and an ACK with it clear. A number neither enum lists matches no case
// and falls through to UnknownFunction.
LinkService classify(const LinkFrame& frame) {
  if (frame.prm) {
    switch (static_cast<PrimaryFunction>(frame.function)) {
      case PrimaryFunction::ResetLinkStates:
        return LinkService::ResetLinkStates;
      case PrimaryFunction::TestLinkStates:
        return LinkService::TestLinkStates;
      case PrimaryFunction::ConfirmedUserData:
      case PrimaryFunction::UnconfirmedUserData:
        return LinkService::UserData;
      case PrimaryFunction::RequestLinkStatus:
        return LinkService::RequestLinkStatus;
    }
    return LinkService::UnknownFunction;
  }
  switch (static_cast<SecondaryFunction>(frame.function)) {
    case SecondaryFunction::Ack:
      return LinkService::Ack;
    case SecondaryFunction::Nack:
      return LinkService::Nack;
    case SecondaryFunction::LinkStatus:
      return LinkService::LinkStatus;
    case SecondaryFunction::NotSupported:
      return LinkService::NotSupported;
  }
  return LinkService::UnknownFunction;
}

std::string_view function_name(const LinkFrame& frame) {
  switch (classify(frame)) {
    case LinkService::UserData:
      // classify folds both user data functions into one service, so the function number is needed
      // again to tell 3 from 4.
      return frame.function == static_cast<std::uint8_t>(PrimaryFunction::ConfirmedUserData)
                 ? "CONFIRMED_USER_DATA"
                 : "UNCONFIRMED_USER_DATA";
    case LinkService::ResetLinkStates:
      return "RESET_LINK_STATES";
    case LinkService::TestLinkStates:
      return "TEST_LINK_STATES";
    case LinkService::RequestLinkStatus:
      return "REQUEST_LINK_STATUS";
    case LinkService::Ack:
      return "ACK";
    case LinkService::Nack:
      return "NACK";
    case LinkService::LinkStatus:
      return "LINK_STATUS";
    case LinkService::NotSupported:
      return "NOT_SUPPORTED";
    case LinkService::UnknownFunction:
      break;
  }
  return "UNKNOWN";
}

}  // namespace dnp3::ieee1815
