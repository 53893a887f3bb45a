#pragma once
// A traced session through the capture export into Wireshark's own DNP3 dissector, read back frame
// by frame beside the back end's own decoding of the same frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dnp3/pcapng.hpp"
#include "dnp3/trace.hpp"
#include "support/tshark.hpp"

namespace tavrin::test {

// The function code in a trace's "Function" field ("Read (1), READ" gives "1"); empty for a frame
// that completes no fragment.
inline std::string traced_function(const dnp3::DecodedFrame& decoded) {
  for (const auto& layer : decoded.fields) {
    if (layer.name != "Application") continue;
    for (const auto& field : layer.children) {
      if (field.name != "Function") continue;
      const auto open = field.value.rfind(" (", field.value.find(')'));
      return field.value.substr(open + 2, field.value.find(')', open) - open - 2);
    }
  }
  return {};
}

// Checks that tshark, decoding `port` as DNP3, has no complaint about any frame, and that each
// frame's direction and function read as the trace reads them. Returns the functions of the frames
// in order ("" for a frame that completes no fragment), for the caller's own expectations.
inline std::vector<std::string> check_export_against_trace(const std::vector<dnp3::TracedFrame>& frames,
                                                           std::uint16_t port) {
  const auto capture = dnp3::write_pcapng(frames);
  const std::string decode_as = "-d tcp.port==" + std::to_string(port) + ",dnp3 ";
  const std::string detail = tshark_over(frames, decode_as + "-V");
  for (const char* complaint : {"incorrect", "Malformed", "Expert Info (Error", "Expert Info (Warning"}) {
    EXPECT_EQ(detail.find(complaint), std::string::npos) << complaint << "\n" << detail;
  }
  const std::string fields = tshark_over(
      frames, decode_as + "-T fields -E separator=/t -e frame.number -e dnp3.ctl.dir -e dnp3.al.func");
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : split(fields, '\n')) {
    if (!line.empty()) rows.push_back(split(line, '\t'));
  }
  std::vector<std::string> functions;
  EXPECT_EQ(rows.size(), capture.packets) << fields;
  if (rows.size() != capture.packets) return functions;
  dnp3::TraceDecoder decoder;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("packet " + rows[i][0]);
    EXPECT_EQ(rows[i].size(), 3u) << fields;
    if (rows[i].size() != 3) continue;
    const auto& frame = *capture.included[i];
    EXPECT_EQ(rows[i][1], frame.end == dnp3::TraceEnd::Master ? "1" : "0");
    const auto decoded = decoder.decode(frame);
    EXPECT_FALSE(decoded.error.has_value()) << decoded.summary;
    // The trace finds the checks sound where Wireshark does.
    for (const auto& field : decoded.fields.front().children) {
      EXPECT_TRUE(field.ok.value_or(true)) << field.name << " " << field.value;
    }
    EXPECT_EQ(rows[i][2], traced_function(decoded)) << decoded.summary;
    functions.push_back(rows[i][2]);
  }
  return functions;
}

}  // namespace tavrin::test
