#pragma once
// The outstation's answer to each request, one handler per function code, over the connection's
// database and log.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dnp3/async.hpp"
#include "dnp3/database.hpp"
#include "dnp3/outstation_session.hpp"
#include "dnp3/profile_dialect.hpp"
#include "dnp3/server_activity.hpp"
#include "dnp3/trace.hpp"
#include "dnp3/types.hpp"
#include "dnp3/wire_profile.hpp"

namespace dnp3 {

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
  // How the connection's requests read; outlives the connection.
  const WireProfile* profile = &dialect_profile();
  // How long the master may stay silent (OutstationConfig::idle_timeout_s); zero: for ever.
  std::chrono::seconds idle_timeout{0};
  // When a frame of the master last came, and whether the server's idle watcher found it silent for
  // too long and cancelled the connection's wait.
  std::chrono::steady_clock::time_point last_heard{};
  bool idle_expired = false;
  // Where the server counts what it does; may be absent.
  std::shared_ptr<ServerActivity> activity{};

  // Puts one entry in the outstation log, stamped now. A closed queue (nobody reading any more)
  // drops it; the server goes on.
  void put_log(std::uint8_t function_code, std::string message);
  // The same with the message written by `write(std::string&)` over the text of an entry the log's
  // reader is done with, so an entry put for every request allocates nothing.
  template <class Write>
  void put_log_with(std::uint8_t function_code, Write write) {
    const std::uint64_t timestamp = now_ms();
    log.send_with([&](OutstationLogEntry& entry) {
      entry.timestamp = timestamp;
      entry.function_code = function_code;
      write(entry.message);
    });
  }
};

// Builds the answer to one reassembled request fragment, read by the connection's profile, into
// `response`, changing the database and putting log entries as the request asks. Returns false
// when the request goes unanswered.
bool answer_request(std::span<const std::uint8_t> fragment, ConnectionContext& context,
                    std::vector<std::uint8_t>& response);
// The same with the request read into `request`, which a connection keeps for all its requests.
bool answer_request(std::span<const std::uint8_t> fragment, ConnectionContext& context,
                    std::vector<std::uint8_t>& response, AppRequest& request);

// Answers each request of one connection with one fragment, as the dialect does.
std::unique_ptr<OutstationSession> make_dialect_outstation_session(ConnectionContext& context);

// Drives the operated input to the command's state (taking the database's lock) and records its
// event. The input's copy is brought up to date with the event, so one operate gives one event. An
// index beyond the database changes nothing.
void apply_operate(Database& database, const OperateCommand& command);

// Applies the first point of a direct operate in the dialect to the database and acknowledges it.
std::vector<std::uint8_t> handle_direct_operate(Database& database, std::span<const std::uint8_t> request,
                                                std::uint8_t seq);

}  // namespace dnp3
