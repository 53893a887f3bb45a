#pragma once
// The outstation: its point database with event detection, the builders of everything it sends, and
// the TCP server that answers one master at a time.
//
// Lock order: a command may hold the application's `outstation` lock and then take `Database::mutex`;
// nothing takes another lock while holding `Database::mutex`, and nobody holds it across a suspension
// or any input or output.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "dnp3/async.hpp"
#include "dnp3/trace.hpp"
#include "dnp3/types.hpp"

namespace dnp3 {

// ---- Point database ------------------------------------------------------------------------------

inline constexpr std::size_t kMaxBufferedEvents = 1024;
// A change of this size or less between two detection passes is no change.
inline constexpr double kChangeThreshold = 1e-9;

// Class and object group of each point type's events.
inline constexpr std::uint8_t kAnalogEventClass = 1;
inline constexpr std::uint8_t kCounterEventClass = 2;
inline constexpr std::uint8_t kBinaryEventClass = 3;

struct OutstationState {
  OutstationState() = default;
  // A new database: everything off or zero, each copy equal to its list, no events, no flags.
  OutstationState(std::size_t binary_count, std::size_t analog_count, std::size_t counter_count);
  explicit OutstationState(const OutstationConfig& config)
      : OutstationState(config.binary_count, config.analog_count, config.counter_count) {}

  std::vector<bool> binary_inputs;
  std::vector<double> analog_inputs;
  std::vector<double> counters;
  // The values as they stood after the last detection pass.
  std::vector<bool> prev_binary_inputs;
  std::vector<double> prev_analog_inputs;
  std::vector<double> prev_counters;
  // Oldest first, never more than kMaxBufferedEvents: the oldest is dropped to make room.
  std::deque<OutstationEvent> events;
  std::uint32_t event_sequence = 0;  // number of the most recent event
  bool time_synced = false;
  bool device_restart = false;
};

// The database and the blocking mutex every user takes around each read, write and detection pass.
struct Database {
  Database() = default;
  explicit Database(OutstationState initial) : state(std::move(initial)) {}

  std::mutex mutex;
  OutstationState state;
};

// Compares every point with its copy from the previous pass, records one event per change (analog,
// then binary, then counter, each from index 0) with one timestamp, then refreshes the copies.
void detect_events(OutstationState& state);
// As above with a given timestamp.
void detect_events(OutstationState& state, std::uint64_t timestamp);

// Removes and returns the buffered events of one class, oldest first; the others keep their order.
std::vector<OutstationEvent> drain_events(OutstationState& state, std::uint8_t event_class);

// Numbers and appends one event, dropping the oldest beyond kMaxBufferedEvents.
void record_event(OutstationState& state, std::uint8_t event_class, std::uint8_t group, std::uint16_t index,
                  double value, std::uint64_t timestamp);

// Empties the event buffer and restarts the numbering, as a restart request does; cold also forgets
// that the time was written.
void apply_restart(OutstationState& state, bool cold);

// ---- Response builders ---------------------------------------------------------------------------

inline constexpr std::uint32_t kColdRestartDelayMs = 10000;
inline constexpr std::uint32_t kWarmRestartDelayMs = 1000;

// Wire conversions of the builders.
std::uint32_t counter_to_u32(double value);
std::uint8_t binary_event_octet(double value);

// IIN1 of a static response: restart, need-time and one bit per class with buffered events.
std::uint8_t static_iin1(const OutstationState& state);

std::vector<std::uint8_t> build_ack_response(std::uint8_t seq);
// Every point of the database, in the order binary, analog, counter. Types of more than 256 points
// use the two-octet start/stop qualifier. The caller holds the database lock.
std::vector<std::uint8_t> build_read_response(const OutstationState& state, std::uint8_t seq);
void build_read_response_into(const OutstationState& state, std::uint8_t seq, std::vector<std::uint8_t>& out);
// The events grouped binary, analog, counter. A part of more than 255 events, or one holding an index
// above 255, uses the count qualifier with two-octet count and indices.
std::vector<std::uint8_t> build_event_response(std::uint8_t seq, std::span<const OutstationEvent> events);
void build_event_response_into(std::uint8_t seq, std::span<const OutstationEvent> events,
                               std::vector<std::uint8_t>& out);
// Applies the first point of a direct operate to the database (taking its lock) and acknowledges it.
// The operated point's copy is brought up to date with its event, so one operate gives one event.
std::vector<std::uint8_t> handle_direct_operate(Database& database, std::span<const std::uint8_t> request,
                                                std::uint8_t seq);
std::vector<std::uint8_t> build_restart_response(std::uint8_t seq, bool cold);
// One encoded link frame with the link status for a link reset.
std::vector<std::uint8_t> build_link_status_response(std::uint16_t source, std::uint16_t destination);

// ---- Server --------------------------------------------------------------------------------------

// What `start_outstation_server` hands back. Sending true on `shutdown`, or dropping it, stops the
// server: a connection being served ends ("Master disconnected"), then "Server stopped" and the port
// is free. The log queue closes when the server task has ended.
struct OutstationServerHandles {
  std::shared_ptr<Database> database;
  QueueReceiver<OutstationLogEntry> log_rx;
  WatchSender shutdown;
  boost::asio::ip::tcp::endpoint local_endpoint;  // the bound address, with the port chosen for port 0
};

// Binds "{bind_addr}:{port}", creates the database, the log queue and the stop signal, and starts the
// server task on `executor`. A bind failure returns the operating system's text and starts nothing.
// Frames go to `tracer` while it is on.
std::expected<OutstationServerHandles, std::string> start_outstation_server(
    boost::asio::any_io_executor executor, const OutstationConfig& config,
    std::shared_ptr<FrameTracer> tracer = nullptr);

// What serving one connection needs from its server.
struct ConnectionContext {
  std::shared_ptr<Database> database;
  QueueSender<OutstationLogEntry> log;
  std::uint16_t outstation_address = 10;
  std::uint16_t master_address = 1;
  // Set by the server (on the connection's strand) once a stop has been asked for; the connection
  // then ends at its next read.
  bool stopping = false;
  std::shared_ptr<FrameTracer> tracer{};  // may be absent
  // Why the connection ended, when the log should explain it after "Master disconnected".
  std::string end_hint{};
};

// Serves one accepted master until the connection ends. Runs on the socket's strand.
boost::asio::awaitable<void> handle_master_connection(boost::asio::ip::tcp::socket& socket,
                                                      ConnectionContext& context);

// Builds the answer to one reassembled request fragment into `response`, changing the database and
// putting log entries as the request asks. Returns false when the request goes unanswered.
bool answer_request(std::span<const std::uint8_t> fragment, ConnectionContext& context,
                    std::vector<std::uint8_t>& response);

}  // namespace dnp3
