#pragma once
// Socket addresses as people write them: "HOST:PORT", with an IPv6 host in square brackets. The one
// reader of that text for the master, the outstation and the bridge.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace dnp3 {

// The host and the port of "HOST:PORT", split at the last colon; the host keeps its brackets.
struct HostPortText {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPortText> split_host_port(std::string_view text);

// A port in decimal: one to five digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The host without the square brackets around an IPv6 literal, if it has them.
std::string_view strip_brackets(std::string_view host);

enum class HostForm : std::uint8_t {
  // Dotted IPv4, or IPv6 only in square brackets: what a master's connection settings hold.
  Bracketed,
  // Either family, with or without brackets: what a listening address may be.
  Any,
};

// An IP address literal in the given form; host names are not resolved.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host, HostForm form);

enum class AddressError : std::uint8_t { NoPort, BadPort, BadHost };

// "HOST:PORT" with a literal host in the given form.
std::expected<boost::asio::ip::tcp::endpoint, AddressError> parse_socket_address(std::string_view text,
                                                                                 HostForm form);

}  // namespace dnp3
