/*
 * Pins down the text ProtocolError::to_string() gives, first for a table of errors made by the
 * factory functions, then for one built directly from a kind and a detail.
 */
#include "protocol/error.hpp"

#include <gtest/gtest.h>

namespace protocol {
namespace {

struct DisplayCase {
  ProtocolError error;
  const char* text;
};

TEST(ProtocolErrorTest, DisplayTextIsPrefixAndDetail) {
  // The detail is kept verbatim after the prefix, even when it repeats the prefix's words or has
  // colons of its own.
  const DisplayCase cases[] = {
      {ProtocolError::connection_failed("DNP3 connection failed: refused"),
       "Connection failed: DNP3 connection failed: refused"},
      {ProtocolError::timeout("DNP3 connection timeout (5s)"), "Timeout: DNP3 connection timeout (5s)"},
      {ProtocolError::read_failed("Frame too short: 9 bytes"), "Read failed: Frame too short: 9 bytes"},
      {ProtocolError::write_failed("x"), "Write failed: x"},
      {ProtocolError::not_connected(), "Not connected"},
      {ProtocolError::invalid_config("Invalid address 'localhost:20000': invalid IP address syntax"),
       "Invalid config: Invalid address 'localhost:20000': invalid IP address syntax"},
      {ProtocolError::protocol("Shutdown error: x"), "Protocol error: Shutdown error: x"},
      // An empty detail still shows its kind's prefix.
      {ProtocolError::timeout(""), "Timeout: "},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ProtocolErrorTest, NotConnectedIgnoresAnyDetail) {
  // Built from kind and detail directly, because not_connected() is called without a detail.
  ProtocolError error{ErrorKind::NotConnected, "ignored"};
  EXPECT_EQ(error.to_string(), "Not connected");
}

}  // namespace
}  // namespace protocol
