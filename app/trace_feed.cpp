/*
 * Turns recorded frames into JSON in two forms: a list with a summary per frame, and a single
 * frame with all its fields. The list uses one lasting decoder that is fed new frames in order,
 * and keeps the summaries in a queue matched to the tracer's frames by id. The detail of one frame
 * comes from a fresh decoder run over the frames leading up to it, so it leaves the shared state
 * alone. `frames_after` and `reset` hold the mutex that guards the lasting decoder and the queue.
 */
#include "app/trace_feed.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace app {

using dnp3::TraceDir;
using dnp3::TraceEnd;

namespace {

// A frame's fields lie in the frames of its fragment before it: at most this many are decoded again
// to show one frame whole.
constexpr std::size_t kFramesPerFragment = 64;

}  // namespace

// Calls itself for the children, so the JSON nests as the fields do. `ok` has three states: null
// means that the field carries no verdict, which is not the same as false.
Json to_json(const dnp3::TraceField& field) {
  Json ranges = Json::array();
  for (const auto& [start, length] : field.ranges) ranges.push_back(Json::array({start, length}));
  Json children = Json::array();
  for (const auto& child : field.children) children.push_back(to_json(child));
  Json out;
  out["name"] = field.name;
  out["value"] = field.value;
  out["ranges"] = std::move(ranges);
  out["ok"] = field.ok ? Json(*field.ok) : Json(nullptr);
  out["children"] = std::move(children);
  return out;
}

Json trace_frame_json(const dnp3::RawTraceFrame& frame, const std::string& summary,
                      const std::optional<std::string>& error) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string octets;
  octets.reserve(2 * frame.octets.size());
  for (const auto octet : frame.octets) {
    // High half first, two digits for each octet: 0x05 0x64 becomes `0564`.
    octets += kDigits[octet >> 4];
    octets += kDigits[octet & 0x0F];
  }
  Json out;
  out["id"] = frame.id;
  out["timeUs"] = frame.time_us;
  out["end"] = frame.end == TraceEnd::Master ? "master" : "outstation";
  out["dir"] = frame.dir == TraceDir::Tx ? "tx" : "rx";
  out["peer"] = dnp3::endpoint_text(frame.peer);
  out["octets"] = std::move(octets);
  out["summary"] = summary;
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

// The caller holds `mutex_`. Frames already summarized are not decoded again, and the oldest
// summaries are dropped once there are more than the tracer's ring can hold.
void TraceFeed::catch_up(const dnp3::FrameTracer& tracer) {
  const auto fresh = tracer.after(summarized_through_, std::numeric_limits<std::size_t>::max());
  for (const auto& frame : fresh.frames) {
    auto decoded = decoder_.decode(*frame);
    // Appended in the order of the frames' ids, which the binary search in `frames_after` relies
    // on.
    summaries_.push_back({frame->id, std::move(decoded.summary), std::move(decoded.error)});
    summarized_through_ = frame->id;
  }
  while (summaries_.size() > tracer.ring_capacity()) summaries_.pop_front();
}

Json TraceFeed::frames_after(dnp3::FrameTracer& tracer, std::uint64_t after, std::size_t max) {
  std::lock_guard lock(mutex_);
  catch_up(tracer);
  const auto slice = tracer.after(after, max);
  Json frames = Json::array();
  for (const auto& frame : slice.frames) {
    const auto found = std::ranges::lower_bound(summaries_, frame->id, {}, &Summary::id);
    // `lower_bound` gives the first id not below the one sought: looking for 7 among 5, 6 and 8
    // lands on 8, so the id has to be compared as well.
    if (found != summaries_.end() && found->id == frame->id) {
      frames.push_back(trace_frame_json(*frame, found->text, found->error));
    } else {
      // Recorded after the catch-up above: summarized on its own, the next call puts it in order.
      dnp3::TraceDecoder alone;
      const auto decoded = alone.decode(*frame);
      frames.push_back(trace_frame_json(*frame, decoded.summary, decoded.error));
    }
  }
  Json out;
  out["frames"] = std::move(frames);
  out["missed"] = slice.missed;
  out["more"] = slice.more;
  out["newest"] = tracer.newest();
  return out;
}

std::optional<Json> TraceFeed::frame_detail(const dnp3::FrameTracer& tracer, std::uint64_t id) {
  const auto stream = tracer.stream_up_to(id, kFramesPerFragment);
  if (stream.empty()) return std::nullopt;
  dnp3::TraceDecoder decoder;
  dnp3::DecodedFrame decoded;
  // The earlier frames only bring the decoder to the right state. Each round overwrites `decoded`,
  // so what remains is the result for the last frame of the stream.
  for (const auto& frame : stream) decoded = decoder.decode(*frame);
  Json fields = Json::array();
  for (const auto& field : decoded.fields) fields.push_back(to_json(field));
  Json out;
  out["id"] = id;
  out["summary"] = decoded.summary;
  out["error"] = decoded.error ? Json(*decoded.error) : Json(nullptr);
  out["fields"] = std::move(fields);
  return out;
}

// `summarized_through_` keeps its value, so the next catch-up goes on after the last summarized
// id. This counts on the ids still rising after a clear.
void TraceFeed::reset() {
  std::lock_guard lock(mutex_);
  decoder_.reset();
  summaries_.clear();
}

}  // namespace app
