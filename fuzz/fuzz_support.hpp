#pragma once
// What every fuzz target shares: a quiet log, a failed property that stops the run where the fuzzer
// sees it, and a reader that cuts the input into the pieces a target asks for.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace tavrin::fuzz {

// The codecs log every oddity they meet; at millions of inputs a second that is all the run would do.
inline void silence_logging() {
  spdlog::set_level(spdlog::level::off);
}

// A property the code must keep for any input. Aborting makes the fuzzer save the input as a crash,
// and makes a replay of that input fail.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Takes the input apart from the front; once it runs dry every read gives zero or an empty piece.
class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> input) : rest_(input) {}

  bool empty() const { return rest_.empty(); }

  std::uint8_t octet() {
    if (rest_.empty()) return 0;
    const std::uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }

  // Up to `count` octets, fewer at the end of the input.
  std::span<const std::uint8_t> octets(std::size_t count) {
    const auto taken = rest_.first(std::min(count, rest_.size()));
    rest_ = rest_.subspan(taken.size());
    return taken;
  }

  std::span<const std::uint8_t> remaining() {
    const auto taken = rest_;
    rest_ = {};
    return taken;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(std::span<const std::uint8_t> octets) {
  return {reinterpret_cast<const char*>(octets.data()), octets.size()};
}

}  // namespace tavrin::fuzz
