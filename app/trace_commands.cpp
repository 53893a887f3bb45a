/*
 * Switches the frame trace on and off, hands its frames to the pages and exports them as a capture
 * file; one more command turns the master's last failure into a hint. Switching on starts a
 * coroutine that announces the newest frame's number, and the pages then fetch what they lack
 * through `trace_frames`, or one frame in detail through `trace_frame`. A generation number in the
 * trace feed ties that coroutine to the switch that started it: each change of the switch takes a
 * new number, which tells the older coroutine to end.
 */
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "dnp3/diagnosis.hpp"
#include "dnp3/pcapng.hpp"

namespace app::commands {

namespace {

constexpr std::string_view kTraceEvent = "frame-trace";
// Pages hear of new frames at most once per interval; the frames themselves they take.
constexpr auto kTraceInterval = std::chrono::milliseconds(100);
// Frames one trace_frames answer holds at most: about 250 octets each.
constexpr std::size_t kMaxFramesPerTake = 2000;
constexpr std::string_view kNoFrames = "No frames to export";

std::string base64(std::span<const std::uint8_t> octets) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each group of three octets, the last group rounded up: 4 octets give (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((octets.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= octets.size(); i += 3) {
    // Three octets make 24 bits, cut into four sixes from the top: 0x4D 0x61 0x6E becomes `TWFu`.
    const std::uint32_t v =
        std::uint32_t{octets[i]} << 16 | std::uint32_t{octets[i + 1]} << 8 | octets[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[v >> shift & 0x3F];
  }
  // One octet left over gives two characters and `==`, two give three characters and `=`: 0x4D
  // alone becomes `TQ==`.
  if (const std::size_t rest = octets.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{octets[i]} << 16;
    if (rest == 2) v |= std::uint32_t{octets[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string export_file_name() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // `localtime_r` writes into the caller's own `tm`, where `localtime` may share one buffer
  // between threads. `tm_year` counts from 1900 and `tm_mon` from 0, hence the additions below.
  localtime_r(&now, &local);
  return fmt::format("dnp3-trace-{:04}{:02}{:02}-{:02}{:02}{:02}.pcapng", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Tells the pages of new frames, once per interval at most, until the trace is switched off; the
// frames recorded before the switch are announced in one last event. The event names only the newest
// frame, so a page that does not read costs a few octets per interval.
awaitable<void> announce_frames(std::shared_ptr<dnp3::FrameTracer> tracer, std::shared_ptr<TraceFeed> feed,
                                EventSink events, std::uint64_t generation) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Starting from the newest frame keeps those of an earlier trace from being announced again.
  std::uint64_t announced = tracer->newest();
  for (;;) {
    timer.expires_after(kTraceInterval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Read before the newest frame is looked up. If the switch falls between the two, `current` is
    // still true and the loop takes one more turn, so no frame recorded before the switch goes
    // unannounced.
    const bool current = feed->generation() == generation;
    if (const auto newest = tracer->newest(); newest != announced) {
      announced = newest;
      Json payload;
      payload["newest"] = newest;
      events(kTraceEvent, payload);
    }
    if (!current) co_return;
  }
}

}  // namespace

awaitable<CommandResult> trace_set_enabled(AppState& state, const EventSink& events, bool enabled) {
  // Asking for the state the trace already has changes nothing, so enabling twice does not start a
  // second announcer.
  const bool was = state.tracer->enabled();
  if (enabled && !was) {
    state.tracer->set_enabled(true);
    // Taken before the coroutine is spawned and passed to it. When the trace goes off and on
    // within one interval, the old announcer wakes to a different number and ends, leaving just
    // the new one.
    const auto generation = state.trace_feed->start_generation();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          announce_frames(state.tracer, state.trace_feed, events, generation),
                          [](std::exception_ptr escaped) {
                            // A null pointer means the coroutine ended normally; otherwise its
                            // exception is logged here, as nobody awaits it.
                            if (!escaped) return;
                            try {
                              std::rethrow_exception(escaped);
                            } catch (const std::exception& e) {
                              spdlog::error("Frame trace delivery ended by an exception: {}", e.what());
                            }
                          });
  } else if (!enabled && was) {
    // Switched off before the generation changes: an announcer that sees the new number then finds
    // the last recorded frame in its final look.
    state.tracer->set_enabled(false);
    state.trace_feed->start_generation();
  }
  Json result;
  result["enabled"] = enabled;
  co_return result;
}

awaitable<CommandResult> trace_clear(AppState& state) {
  // The tracer holds the frames and the feed their summaries and decoder state, so both have to be
  // cleared.
  state.tracer->clear();
  state.trace_feed->reset();
  co_return Json(nullptr);
}

awaitable<CommandResult> trace_frames(AppState& state, std::uint64_t after, std::uint64_t max) {
  // A `max` of 0 still asks for one frame, and 5000 is cut to 2000. Clamping in 64 bits before the
  // cast keeps a huge value from being truncated.
  const auto taken = static_cast<std::size_t>(std::clamp<std::uint64_t>(max, 1, kMaxFramesPerTake));
  co_return state.trace_feed->frames_after(*state.tracer, after, taken);
}

awaitable<CommandResult> trace_frame(AppState& state, std::uint64_t id) {
  auto detail = state.trace_feed->frame_detail(*state.tracer, id);
  if (!detail) co_return std::unexpected(fmt::format("Frame {} is no longer kept", id));
  co_return std::move(*detail);
}

awaitable<CommandResult> trace_export(AppState& state) {
  const auto frames = state.tracer->kept();
  if (frames.empty()) co_return std::unexpected(std::string(kNoFrames));
  const auto capture = dnp3::write_pcapng(frames);
  Json result;
  result["fileName"] = export_file_name();
  result["frames"] = capture.packets;
  // JSON strings cannot carry raw octets, so the capture travels as base64 text.
  result["base64"] = base64(capture.octets);
  co_return result;
}

awaitable<CommandResult> master_diagnose(AppState& state) {
  // The hint is null both when no failure is on record and when `diagnose_master` has nothing to
  // say about it.
  const auto failure = state.master_diagnosis->last();
  const auto hint = failure ? dnp3::diagnose_master(*failure) : std::nullopt;
  Json result;
  result["hint"] = hint ? Json(*hint) : Json(nullptr);
  co_return result;
}

}  // namespace app::commands
