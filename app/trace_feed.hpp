#pragma once
// The frame trace as the interface reads it: each frame's JSON form, and the feed that takes
// batches from the tracer and decodes them into "frame-trace" payloads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/records.hpp"
#include "dnp3/trace.hpp"

namespace app {

Json to_json(const dnp3::TraceField& field);
// One frame in the form the interface reads.
Json trace_frame_json(const dnp3::RawTraceFrame& frame, const dnp3::DecodedFrame& decoded);

// Takes batches from a tracer and decodes them into "frame-trace" payloads. One per application.
class TraceFeed {
 public:
  // The next payload, or nothing when no frame was recorded since the last one.
  std::optional<Json> next_payload(dnp3::FrameTracer& tracer);
  void reset();

  // Each start or stop makes a new generation; a delivery loop ends when its generation is over.
  std::uint64_t start_generation() { return generation_.fetch_add(1) + 1; }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  std::mutex mutex_;
  dnp3::TraceDecoder decoder_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace app
