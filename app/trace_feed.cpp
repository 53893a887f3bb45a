#include "app/trace_feed.hpp"

#include <string>
#include <utility>

namespace app {

using dnp3::TraceDir;
using dnp3::TraceEnd;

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

Json trace_frame_json(const dnp3::RawTraceFrame& frame, const dnp3::DecodedFrame& decoded) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string octets;
  octets.reserve(2 * frame.octets.size());
  for (const auto octet : frame.octets) {
    octets += kDigits[octet >> 4];
    octets += kDigits[octet & 0x0F];
  }
  Json fields = Json::array();
  for (const auto& field : decoded.fields) fields.push_back(to_json(field));
  Json out;
  out["id"] = frame.id;
  out["timeUs"] = frame.time_us;
  out["end"] = frame.end == TraceEnd::Master ? "master" : "outstation";
  out["dir"] = frame.dir == TraceDir::Tx ? "tx" : "rx";
  out["peer"] = dnp3::endpoint_text(frame.peer);
  out["octets"] = std::move(octets);
  out["summary"] = decoded.summary;
  out["error"] = decoded.error ? Json(*decoded.error) : Json(nullptr);
  out["fields"] = std::move(fields);
  return out;
}

std::optional<Json> TraceFeed::next_payload(dnp3::FrameTracer& tracer) {
  std::lock_guard lock(mutex_);
  auto batch = tracer.take_batch();
  if (batch.frames.empty()) return std::nullopt;
  Json frames = Json::array();
  for (const auto& frame : batch.frames) frames.push_back(trace_frame_json(*frame, decoder_.decode(*frame)));
  Json payload;
  payload["frames"] = std::move(frames);
  payload["dropped"] = batch.dropped;
  return payload;
}

void TraceFeed::reset() {
  std::lock_guard lock(mutex_);
  decoder_.reset();
}

}  // namespace app
