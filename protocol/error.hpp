#pragma once

#include <expected>
#include <string>

namespace protocol {

// Declaration order matters: it is the order in which the kinds are documented to users.
enum class ErrorKind {
  ConnectionFailed,
  Timeout,
  ReadFailed,
  WriteFailed,
  NotConnected,
  InvalidConfig,
  Protocol,
};

// One failure of a field-protocol operation. The detail is shown to the user verbatim after the
// kind's prefix, so it must already be a finished sentence fragment.
struct ProtocolError {
  ErrorKind kind;
  std::string detail;  // unused for NotConnected

  static ProtocolError connection_failed(std::string detail) {
    return {ErrorKind::ConnectionFailed, std::move(detail)};
  }
  static ProtocolError timeout(std::string detail) { return {ErrorKind::Timeout, std::move(detail)}; }
  static ProtocolError read_failed(std::string detail) { return {ErrorKind::ReadFailed, std::move(detail)}; }
  static ProtocolError write_failed(std::string detail) {
    return {ErrorKind::WriteFailed, std::move(detail)};
  }
  static ProtocolError not_connected() { return {ErrorKind::NotConnected, {}}; }
  static ProtocolError invalid_config(std::string detail) {
    return {ErrorKind::InvalidConfig, std::move(detail)};
  }
  static ProtocolError protocol(std::string detail) { return {ErrorKind::Protocol, std::move(detail)}; }

  // The text the user reads, e.g. "Timeout: DNP3 connection timeout (5s)".
  std::string to_string() const;

  bool operator==(const ProtocolError&) const = default;
};

template <class T>
using Result = std::expected<T, ProtocolError>;

}  // namespace protocol
