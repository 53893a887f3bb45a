#pragma once
// The versions the update server offers, and which of two is newer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::update {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-", build metadata after
// "+" (ignored in comparisons). A leading "v" is accepted.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
};

std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive as `a` is older, equal or newer than `b`.
int compare_versions(const Version& a, const Version& b);

// A run of decimal digits and nothing else (no sign, no spaces), as a number.
std::optional<std::uint64_t> parse_number(std::string_view text);

}  // namespace app::update
