#pragma once
// Wireshark's tshark as a black-box decoder for the tests: running it, and reading its output.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "dnp3/pcapng.hpp"

namespace tavrin::test {

// What a command prints, with its standard error.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

inline bool have_tshark() {
  return !run_command("command -v tshark").empty();
}

// The frames as a capture file read by tshark with `arguments`; its note about running as root is
// left out, being no part of its reading.
inline std::string tshark_over(std::span<const dnp3::TracedFrame> frames, const std::string& arguments) {
  const auto capture = dnp3::write_pcapng(frames);
  const auto file =
      std::filesystem::temp_directory_path() / ("dnp3-tavrin-test-" + std::to_string(::getpid()) + ".pcapng");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(capture.octets.data()),
              static_cast<std::streamsize>(capture.octets.size()));
  }
  const std::string output = run_command("tshark -n -r " + file.string() + " " + arguments);
  std::filesystem::remove(file);
  std::string kept;
  for (const auto& line : split(output, '\n')) {
    if (!line.starts_with("Running as user")) kept += line + "\n";
  }
  return kept;
}

}  // namespace tavrin::test
