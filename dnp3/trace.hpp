#pragma once
// The frame trace: what the master and the outstation send and receive, octet for octet, kept while
// the user asks for it and decoded layer by layer away from the poll path.
//
// The sockets' tasks only copy octets into the tracer (and only while it is on: when it is off a
// connection pays one relaxed load per frame). Decoding happens when a batch is taken for the
// interface.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dnp3/profile_dialect.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {

class WireProfile;

enum class TraceEnd : std::uint8_t { Master, Outstation };
enum class TraceDir : std::uint8_t { Tx, Rx };

// One link frame as it crossed a socket (or the octets that failed to make one).
struct RawTraceFrame {
  std::uint64_t id = 0;
  std::int64_t time_us = 0;  // wall clock, microseconds since the Unix epoch
  TraceEnd end = TraceEnd::Master;
  TraceDir dir = TraceDir::Tx;
  std::uint64_t connection = 0;  // unique per traced connection end within the run
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint peer;
  std::vector<std::uint8_t> octets;
  // The wire profile of the connection, so the frame decodes the way it was sent.
  const WireProfile* profile = &dialect_profile();
};

using TracedFrame = std::shared_ptr<const RawTraceFrame>;

// What the interface gets at once, and what is kept for export.
struct TraceLimits {
  std::size_t batch = 1000;  // frames per delivery; more in one interval are dropped from the delivery
  std::size_t ring = 10000;  // newest frames kept for export
};

struct TraceBatch {
  std::vector<TracedFrame> frames;  // oldest first
  std::uint64_t dropped = 0;        // frames left out of deliveries since the trace was enabled or cleared
};

// What one reader takes from the kept frames. Each reader keeps its own place, so one that falls
// behind misses frames (and is told how many) rather than having them held for it.
struct TraceSlice {
  std::vector<TracedFrame> frames;  // oldest first
  std::uint64_t missed = 0;         // frames after the reader's place that left the ring before it asked
  bool more = false;                // kept frames remain after these
};

class FrameTracer {
 public:
  explicit FrameTracer(TraceLimits limits = {});

  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  // Turning it on starts a fresh dropped count.
  void set_enabled(bool on);
  // Forgets every kept frame and the dropped count.
  void clear();

  std::uint64_t next_connection() { return connections_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Records the whole frames in `octets` (one, or several written at once, cut at their length
  // octets); octets that do not make a whole frame are recorded as they are.
  // Frames are cut by `profile`'s framing.
  void record(TraceEnd end, TraceDir dir, std::uint64_t connection,
              const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer,
              std::span<const std::uint8_t> octets, const WireProfile& profile = dialect_profile());

  // The frames recorded since the last call, at most `batch` of them.
  TraceBatch take_batch();
  // The frames kept for export, oldest first.
  std::vector<TracedFrame> kept() const;
  // The kept frames recorded after frame `after` (0 for the oldest kept), at most `max`. Frames
  // cleared since do not count as missed.
  TraceSlice after(std::uint64_t after, std::size_t max) const;
  // The kept frames of `id`'s stream (its connection, end and direction) up to and including it,
  // at most `max`, oldest first; empty when `id` is no longer kept.
  std::vector<TracedFrame> stream_up_to(std::uint64_t id, std::size_t max) const;
  // The id of the newest frame recorded, 0 before the first.
  std::uint64_t newest() const;
  std::size_t ring_capacity() const { return limits_.ring; }

 private:
  void record_one(TraceEnd end, TraceDir dir, std::uint64_t connection,
                  const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer,
                  std::span<const std::uint8_t> octets, std::int64_t time_us, const WireProfile& profile);

  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> connections_{0};
  TraceLimits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::uint64_t cleared_below_ = 1;  // frames before this id were cleared, not missed
  std::vector<TracedFrame> pending_;
  std::uint64_t dropped_ = 0;
  std::deque<TracedFrame> ring_;
};

// One end of one connection as the trace sees it. Its endpoints are looked up when its first frame
// is traced, so an untraced connection never asks for them.
class TraceTap {
 public:
  TraceTap() = default;
  // `profile` is the connection's, which outlives the tap; none means the dialect.
  TraceTap(std::shared_ptr<FrameTracer> tracer, TraceEnd end, const WireProfile& profile)
      : tracer_(std::move(tracer)), end_(end), profile_(&profile) {}

  bool on() const noexcept { return tracer_ != nullptr && tracer_->enabled(); }
  void record(TraceDir dir, std::span<const std::uint8_t> octets, const boost::asio::ip::tcp::socket& socket);

 private:
  std::shared_ptr<FrameTracer> tracer_;
  TraceEnd end_ = TraceEnd::Master;
  const WireProfile* profile_ = nullptr;
  std::uint64_t connection_ = 0;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint peer_;
};

// ---- Decoding ------------------------------------------------------------------------------------

// [start, length] of frame octets.
using OctetRange = std::pair<std::size_t, std::size_t>;

struct TraceField {
  std::string name;
  std::string value;
  std::vector<OctetRange> ranges;  // octets of this frame; empty when they lie in earlier frames
  std::optional<bool> ok;          // check blocks only: whether the check matched
  std::vector<TraceField> children;
};

struct DecodedFrame {
  std::string summary;
  std::optional<std::string> error;  // the codec's text when the frame did not decode
  std::vector<TraceField> fields;    // "Link", then "Transport", then "Application" when a fragment completes
};

// Decodes frames in the order they were recorded, reassembling fragments per connection end and
// direction, so the frame that completes a fragment carries its application layer.
class TraceDecoder {
 public:
  TraceDecoder();
  ~TraceDecoder();
  TraceDecoder(TraceDecoder&&) noexcept = default;
  TraceDecoder& operator=(TraceDecoder&&) noexcept = default;

  DecodedFrame decode(const RawTraceFrame& frame);
  void reset() { streams_.clear(); }

 private:
  struct Stream {
    TransportReassembler reassembler;
    std::size_t segments = 0;
  };
  std::map<std::tuple<std::uint64_t, TraceEnd, TraceDir>, Stream> streams_;
};

// "127.0.0.1:20000", or "[::1]:20000".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace dnp3
