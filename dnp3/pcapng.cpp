/*
 * Builds a pcapng file in memory from traced frames. write_pcapng goes over the frames twice:
 * first to find where each direction's sending records start, then to pick the frames that go in,
 * number them and append a block for each. For a picked frame, flow_of puts the sender before the
 * receiver, packet lays headers and checks around the payload, and put_block adds the block's
 * framing. Sequence numbers kept per Flow::key tie one packet to the next, so packets come out
 * numbered in the order the frames are given.
 */
#include "dnp3/pcapng.hpp"

#include <map>
#include <tuple>

namespace dnp3 {

namespace {

using boost::asio::ip::tcp;

// Reads the same in either byte order, so a reader can recognise the block before the magic tells
// it the order.
constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceBlock = 0x00000001;
constexpr std::uint32_t kEnhancedPacketBlock = 0x00000006;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kLinkTypeEthernet = 1;

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kTtl = 64;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint8_t kTcpPshAck = 0x18;
constexpr std::uint16_t kTcpWindow = 0xFFFF;
constexpr std::size_t kEthernetSize = 14;
constexpr std::size_t kIpv4Size = 20;
constexpr std::size_t kIpv6Size = 40;
constexpr std::size_t kTcpSize = 20;

void put16be(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16be(out, static_cast<std::uint16_t>(v >> 16));
  put16be(out, static_cast<std::uint16_t>(v));
}
// Block fields are written in this machine's order, which the byte-order magic announces; we write
// them little-endian everywhere.
void put16le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16le(out, static_cast<std::uint16_t>(v));
  put16le(out, static_cast<std::uint16_t>(v >> 16));
}
void set16be(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// The ones' complement sum the IP and TCP checks use, before it is inverted.
std::uint32_t sum16(std::span<const std::uint8_t> octets, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < octets.size(); i += 2)
    sum += static_cast<std::uint32_t>(octets[i] << 8 | octets[i + 1]);
  // An odd last octet counts as the high half of a word whose low half is zero. Only the last span
  // of a chained sum may therefore have an odd length.
  if (octets.size() % 2 != 0) sum += static_cast<std::uint32_t>(octets.back() << 8);
  return sum;
}
// One pass of carrying can itself carry, hence the loop: 0x2FFFE becomes 0x10000, then 0x0001, and
// is returned inverted as 0xFFFE.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Gives 4 octets, or 16 when v6 is set, with an IPv4 address then written in its mapped form.
// Without v6 the address must be IPv4, since to_v4 throws otherwise.
std::vector<std::uint8_t> address_octets(const tcp::endpoint& endpoint, bool v6) {
  const auto address = endpoint.address();
  if (v6) {
    const auto bytes =
        address.is_v6()
            ? address.to_v6().to_bytes()
            : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const auto bytes = address.to_v4().to_bytes();
  return {bytes.begin(), bytes.end()};
}

// A locally administered MAC address made from the IP address, so each host keeps its own.
void put_mac(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& ip) {
  out.push_back(0x02);
  out.push_back(0x00);
  for (std::size_t k = ip.size() - 4; k < ip.size(); ++k) out.push_back(ip[k]);
}

// One direction of a connection. Swapping from and to gives the key of the opposite direction.
struct Flow {
  tcp::endpoint from;
  tcp::endpoint to;
  auto key() const {
    return std::make_tuple(from.address().to_string(), from.port(), to.address().to_string(), to.port());
  }
};

// A received frame was sent by the peer, so the two ends' records of the same octets get the same
// key.
Flow flow_of(const RawTraceFrame& frame) {
  if (frame.dir == TraceDir::Tx) return {frame.local, frame.peer};
  return {frame.peer, frame.local};
}

std::vector<std::uint8_t> packet(const Flow& flow, std::uint32_t seq, std::uint32_t ack, std::uint16_t ip_id,
                                 std::span<const std::uint8_t> payload) {
  // One IPv6 end makes the whole packet IPv6, because both addresses must have the same width in
  // the header.
  const bool v6 = flow.from.address().is_v6() || flow.to.address().is_v6();
  const auto src = address_octets(flow.from, v6);
  const auto dst = address_octets(flow.to, v6);
  std::vector<std::uint8_t> out;
  out.reserve(kEthernetSize + kIpv6Size + kTcpSize + payload.size());
  put_mac(out, dst);
  put_mac(out, src);
  put16be(out, v6 ? kEtherTypeIpv6 : kEtherTypeIpv4);

  const std::size_t tcp_length = kTcpSize + payload.size();
  const std::size_t ip_at = out.size();
  if (v6) {
    put32be(out, 0x60000000);
    // IPv6 counts only what follows its header, whereas the IPv4 length below includes its own 20
    // octets.
    put16be(out, static_cast<std::uint16_t>(tcp_length));
    out.push_back(kProtocolTcp);
    out.push_back(kTtl);
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
  } else {
    out.push_back(0x45);
    out.push_back(0x00);
    put16be(out, static_cast<std::uint16_t>(kIpv4Size + tcp_length));
    put16be(out, ip_id);
    put16be(out, kDontFragment);
    out.push_back(kTtl);
    out.push_back(kProtocolTcp);
    // The check must be zero while the header is summed; it is filled in at offset 10 once the
    // addresses are in place.
    put16be(out, 0);
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
    set16be(out, ip_at + 10, fold(sum16(std::span(out).subspan(ip_at, kIpv4Size))));
  }

  const std::size_t tcp_at = out.size();
  put16be(out, flow.from.port());
  put16be(out, flow.to.port());
  put32be(out, seq);
  put32be(out, ack);
  // The header length goes in the upper four bits as 32-bit words: 20 / 4 = 5, giving 0x50.
  out.push_back(static_cast<std::uint8_t>((kTcpSize / 4) << 4));
  out.push_back(kTcpPshAck);
  put16be(out, kTcpWindow);
  put16be(out, 0);  // check, below
  put16be(out, 0);  // urgent pointer
  out.insert(out.end(), payload.begin(), payload.end());

  // The pseudo header enters the sum but is never written to the packet. Its length is even, 12
  // octets for IPv4 and 40 for IPv6, so the TCP words that follow stay aligned in the sum.
  std::vector<std::uint8_t> pseudo(src);
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  if (v6) {
    put32be(pseudo, static_cast<std::uint32_t>(tcp_length));
    put32be(pseudo, kProtocolTcp);
  } else {
    pseudo.push_back(0);
    pseudo.push_back(kProtocolTcp);
    put16be(pseudo, static_cast<std::uint16_t>(tcp_length));
  }
  set16be(out, tcp_at + 16, fold(sum16(std::span(out).subspan(tcp_at), sum16(pseudo))));
  return out;
}

void put_block(std::vector<std::uint8_t>& file, std::uint32_t type, const std::vector<std::uint8_t>& body) {
  // The 12 octets are the type and the two copies of the length. A body of 75 octets is padded to
  // 76 and gives a total of 88.
  const auto padded = (body.size() + 3) / 4 * 4;
  const auto total = static_cast<std::uint32_t>(12 + padded);
  put32le(file, type);
  put32le(file, total);
  file.insert(file.end(), body.begin(), body.end());
  file.resize(file.size() + padded - body.size(), 0);
  put32le(file, total);
}

// Each direction's starting sequence number, from its ports, so two directions never share one.
std::uint32_t initial_seq(const Flow& flow) {
  // Multiplying by an odd number modulo 2^32 keeps different port pairs different while spreading
  // them over the range.
  return (std::uint32_t{flow.from.port()} << 16 | flow.to.port()) * 2654435761u;
}

}  // namespace

Capture write_pcapng(std::span<const TracedFrame> frames) {
  // Which records carry each direction: the sender's, and the receiver's before the sender's first.
  std::map<decltype(Flow{}.key()), std::int64_t> first_sent;
  for (const auto& frame : frames) {
    if (frame->dir != TraceDir::Tx) continue;
    const auto key = flow_of(*frame).key();
    // Only the first sending record in the given order sets the id; later ones leave it alone.
    if (!first_sent.contains(key)) first_sent[key] = static_cast<std::int64_t>(frame->id);
  }

  Capture capture;
  auto& file = capture.octets;
  std::vector<std::uint8_t> body;
  put32le(body, kByteOrderMagic);
  put16le(body, 1);  // version 1.0
  put16le(body, 0);
  put32le(body, 0xFFFFFFFF);  // section length not given
  put32le(body, 0xFFFFFFFF);
  put_block(file, kSectionHeaderBlock, body);

  body.clear();
  put16le(body, kLinkTypeEthernet);
  put16le(body, 0);
  put32le(body, 0);  // no snapshot limit
  put_block(file, kInterfaceBlock, body);

  std::map<decltype(Flow{}.key()), std::uint32_t> next_seq;
  std::uint16_t ip_id = 0;
  for (const auto& frame : frames) {
    const Flow flow = flow_of(*frame);
    const auto key = flow.key();
    if (frame->dir == TraceDir::Rx) {
      const auto sent = first_sent.find(key);
      // With a first sent id of 12, a received frame with id 9 goes in and one with id 13 is
      // dropped, its octets being left to the sender's records.
      if (sent != first_sent.end() && static_cast<std::int64_t>(frame->id) > sent->second) continue;
    }
    const Flow back{flow.to, flow.from};
    auto [seq, fresh] = next_seq.try_emplace(key, initial_seq(flow));
    // The acknowledgement is the next number due from the other direction, so that direction gets
    // its starting number here even if it has sent nothing yet. Inserting into a map leaves the
    // seq iterator valid.
    auto [ack, ack_fresh] = next_seq.try_emplace(back.key(), initial_seq(back));
    const auto octets = packet(flow, seq->second, ack->second, ip_id++, frame->octets);
    // Advanced only after the packet is built, as the header carries the number of its first
    // octet. It wraps at 2^32, as TCP numbers do.
    seq->second += static_cast<std::uint32_t>(frame->octets.size());

    body.clear();
    // The interface block names no time resolution, so readers assume microseconds and the value
    // goes in unscaled, high half first: 5000000000 is written as 1 and 705032704.
    const auto time = static_cast<std::uint64_t>(frame->time_us);
    put32le(body, 0);  // interface 0
    put32le(body, static_cast<std::uint32_t>(time >> 32));
    put32le(body, static_cast<std::uint32_t>(time));
    // Captured and original length are equal because nothing is cut. They exclude the padding
    // put_block adds, which lets a reader tell it from the packet.
    put32le(body, static_cast<std::uint32_t>(octets.size()));
    put32le(body, static_cast<std::uint32_t>(octets.size()));
    body.insert(body.end(), octets.begin(), octets.end());
    put_block(file, kEnhancedPacketBlock, body);
    ++capture.packets;
    capture.included.push_back(frame);
  }
  return capture;
}

}  // namespace dnp3
