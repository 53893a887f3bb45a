#pragma once

#include <cstdint>
#include <filesystem>

namespace app {

// `--station FILE`: runs the station file's outstations without a window or a browser until SIGINT
// or SIGTERM. Prints one line per outstation once all listen and, when `status_every_s` is not 0, a
// summary that often. Returns the process exit code: 2 for a bad station file (nothing listens),
// 1 when an outstation cannot listen, 0 after a signal.
int run_station_headless(const std::filesystem::path& file, std::uint32_t status_every_s);

}  // namespace app
