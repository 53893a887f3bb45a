/*
 * Runs a table of address texts through the socket address parser under both host forms and
 * compares the outcome as text. A helper folds success and failure into one string, so each row
 * can state an endpoint or an error name. A second test checks the bracket stripping on its own.
 */
#include "dnp3/address.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace dnp3 {
namespace {

// The endpoint as text, or the error's name.
std::string outcome(std::string_view text, HostForm form) {
  const auto parsed = parse_socket_address(text, form);
  if (!parsed) {
    switch (parsed.error()) {
      case AddressError::NoPort:
        return "no port";
      case AddressError::BadPort:
        return "bad port";
      case AddressError::BadHost:
        return "bad host";
    }
  }
  // Printing goes through the endpoint's own stream operator, so the expected strings also pin the
  // output form: "::1:9000" comes back as "[::1]:9000".
  std::ostringstream out;
  out << *parsed;
  return out.str();
}

TEST(SocketAddress, BothFormsOfHost) {
  struct Case {
    std::string_view text;
    std::string bracketed;  // as a master's settings
    std::string any;        // as a listening address
  };
  const Case cases[] = {
      {"127.0.0.1:20000", "127.0.0.1:20000", "127.0.0.1:20000"},
      {"0.0.0.0:0", "0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9000", "[::1]:9000", "[::1]:9000"},
      {"::1:9000", "bad host", "[::1]:9000"},
      {"[127.0.0.1]:80", "bad host", "127.0.0.1:80"},
      {"localhost:20000", "bad host", "bad host"},
      {"127.1:20000", "bad host", "bad host"},
      {":1", "bad host", "bad host"},
      {"127.0.0.1:80:20000", "bad host", "bad host"},
      {"127.0.0.1", "no port", "no port"},
      {"127.0.0.1:", "bad port", "bad port"},
      {"127.0.0.1:70000", "bad port", "bad port"},
      {"127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:8a", "bad port", "bad port"},
      {"127.0.0.1:+80", "bad port", "bad port"},
      {"127.0.0.1:000080", "bad port", "bad port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, HostForm::Bracketed), c.bracketed) << c.text;
    EXPECT_EQ(outcome(c.text, HostForm::Any), c.any) << c.text;
  }
}

TEST(SocketAddress, BracketsComeOffOnlyAsAPair) {
  EXPECT_EQ(strip_brackets("[::1]"), "::1");
  EXPECT_EQ(strip_brackets("[::1"), "[::1");
  // An empty pair still counts as a pair and yields empty text.
  EXPECT_EQ(strip_brackets("[]"), "");
  EXPECT_EQ(strip_brackets("host"), "host");
}

}  // namespace
}  // namespace dnp3
