#pragma once

#include <string_view>

namespace app {

// The application's identity, fixed at build time.
inline constexpr std::string_view kAppName = "DNP3 Tavrin";
inline constexpr std::string_view kAppVersion = TAVRIN_VERSION;
inline constexpr std::string_view kAppIdentifier = "com.kestrune.dnp3-tavrin";

}  // namespace app
