/*
 * Builds the user-facing text of a protocol error by joining a fixed prefix, chosen by kind, to
 * the stored detail.
 */
#include "protocol/error.hpp"

namespace protocol {

namespace {

std::string_view prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ConnectionFailed:
      return "Connection failed: ";
    case ErrorKind::Timeout:
      return "Timeout: ";
    case ErrorKind::ReadFailed:
      return "Read failed: ";
    case ErrorKind::WriteFailed:
      return "Write failed: ";
    case ErrorKind::NotConnected:
      return "Not connected";
    case ErrorKind::InvalidConfig:
      return "Invalid config: ";
    case ErrorKind::Protocol:
      return "Protocol error: ";
  }
  // Reached only by a value outside the named kinds, such as one made by a cast.
  return "Unknown error: ";
}

}  // namespace

std::string ProtocolError::to_string() const {
  std::string text(prefix(kind));
  // The NotConnected prefix has no colon, so an appended detail would run straight into it.
  if (kind != ErrorKind::NotConnected) text += detail;
  return text;
}

}  // namespace protocol
