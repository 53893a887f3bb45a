/*
 * Turns "HOST:PORT" text into a TCP endpoint without looking up names. The full parse splits,
 * reads the port, then reads the host, and stops at the first step that fails. The split pieces
 * are views into the caller's text, so that text must outlive them.
 */
#include "dnp3/address.hpp"

#include <string>

namespace dnp3 {
namespace {

constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned kMaxPort = 65535;

bool bracketed(std::string_view host) {
  // The size test must come first: front() and back() are undefined on an empty view.
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

}  // namespace

std::optional<HostPortText> split_host_port(std::string_view text) {
  // Splitting at the last colon leaves an IPv6 host whole: "[::1]:20000" gives "[::1]" and
  // "20000".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPortText{text.substr(0, colon), text.substr(colon + 1)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits give at most 99999, so the sum below cannot overflow before the range test.
  // Leading zeros count: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > kMaxPortDigits) return std::nullopt;
  unsigned port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > kMaxPort) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string_view strip_brackets(std::string_view host) {
  return bracketed(host) ? host.substr(1, host.size() - 2) : host;
}

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host, HostForm form) {
  boost::system::error_code ec;
  if (form == HostForm::Any) {
    const auto address = boost::asio::ip::make_address(std::string(strip_brackets(host)), ec);
    if (ec) return std::nullopt;
    return address;
  }
  if (bracketed(host)) {
    const auto address = boost::asio::ip::make_address_v6(std::string(strip_brackets(host)), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(address);
  }
  const auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(address);
}

std::expected<boost::asio::ip::tcp::endpoint, AddressError> parse_socket_address(std::string_view text,
                                                                                 HostForm form) {
  const auto parts = split_host_port(text);
  if (!parts) return std::unexpected(AddressError::NoPort);
  const auto port = parse_port(parts->port);
  if (!port) return std::unexpected(AddressError::BadPort);
  const auto address = parse_ip_literal(parts->host, form);
  if (!address) return std::unexpected(AddressError::BadHost);
  return boost::asio::ip::tcp::endpoint(*address, *port);
}

}  // namespace dnp3
