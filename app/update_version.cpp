/*
 * Reads version texts into numbers and pre-release identifiers and orders two of them.
 * parse_version rejects a malformed text as a whole, so it never hands compare_versions a
 * half-filled value; both rely on parse_number to decide what is numeric.
 */
#include "app/update_version.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace app::update {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  // Digits alone can still overflow: 18446744073709551616 is one too many for 64 bits and gives
  // nullopt. Leading zeros pass, so 007 is 7.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut off first because it may hold a dash: 1.2.0+a-b has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version version;
  std::array<std::uint64_t*, 3> fields{&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto dot = core.find('.');
    const bool last = i + 1 == fields.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(core.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    if (!last) core.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::ranges::all_of(id, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      return std::nullopt;
    }
    version.pre_release.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // Catches a trailing dot, as in "1.0.0-rc.", which would otherwise end the loop as if the list
    // were complete.
    if (pre.empty()) return std::nullopt;
  }
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = sign(a.major, b.major)) return c;
  if (int c = sign(a.minor, b.minor)) return c;
  if (int c = sign(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return sign(b.pre_release.size() > 0, a.pre_release.size() > 0);
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    auto na = parse_number(a.pre_release[i]);
    auto nb = parse_number(b.pre_release[i]);
    int c = 0;
    // As numbers 2 comes before 10, so rc.2 is older than rc.10; as text it would be the other way
    // round.
    if (na && nb) {
      c = sign(*na, *nb);
    } else if (na || nb) {
      c = na ? -1 : 1;  // numeric identifiers come first
    } else {
      c = sign(a.pre_release[i], b.pre_release[i]);
    }
    if (c) return c;
  }
  // When the shared identifiers are equal the longer list is newer: rc.1 comes after rc.
  return sign(a.pre_release.size(), b.pre_release.size());
}

}  // namespace app::update
