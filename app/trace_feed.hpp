#pragma once
// The frame trace as the interface reads it: each frame's JSON form, and the feed that hands pages
// the kept frames with their summaries, and any one frame decoded whole when a page asks.
//
// Pages take frames (they are not sent them): each page asks for the frames after the last it
// has, so one that cannot keep up misses frames, and is told how many, instead of having them
// queued for it. Decoded trees are made only for the frame a page shows.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "app/records.hpp"
#include "dnp3/trace.hpp"

namespace app {

Json to_json(const dnp3::TraceField& field);
// One frame as a list of frames shows it: no decoded fields.
Json trace_frame_json(const dnp3::RawTraceFrame& frame, const std::string& summary,
                      const std::optional<std::string>& error);

// One per application.
class TraceFeed {
 public:
  // The kept frames after frame `after`, at most `max`, with their summaries:
  // {"frames": [...], "missed": n, "more": bool, "newest": id}.
  Json frames_after(dnp3::FrameTracer& tracer, std::uint64_t after, std::size_t max);
  // Frame `id` decoded whole, {"id", "summary", "error", "fields"}; nothing when it is no longer kept.
  std::optional<Json> frame_detail(const dnp3::FrameTracer& tracer, std::uint64_t id);
  // Forgets the summaries and the fragments being put together.
  void reset();

  // Each start or stop makes a new generation; an announcing loop ends when its generation is over.
  std::uint64_t start_generation() { return generation_.fetch_add(1) + 1; }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  struct Summary {
    std::uint64_t id = 0;
    std::string text;
    std::optional<std::string> error;
  };
  // Summarizes the frames recorded since the last call, in order, so fragments reassemble.
  void catch_up(const dnp3::FrameTracer& tracer);

  std::mutex mutex_;
  dnp3::TraceDecoder decoder_;
  std::uint64_t summarized_through_ = 0;
  std::deque<Summary> summaries_;  // ids increasing, as many as the ring keeps
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace app
