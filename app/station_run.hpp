#pragma once
// A running station: its outstations' servers on the one run time of the process (no thread of their
// own), and their simulations of equal tick on one timer each.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station.hpp"
#include "dnp3/async.hpp"
#include "dnp3/database.hpp"
#include "dnp3/server_activity.hpp"
#include "dnp3/simulation.hpp"

namespace app {

// Totals over every outstation of a station.
struct StationSummary {
  std::size_t outstations = 0;    // still serving
  std::uint64_t connections = 0;  // masters connected now
  std::uint64_t requests = 0;
  std::uint64_t events_buffered = 0;
  std::uint64_t events_dropped = 0;
};

// Whether a station keeps its outstations' logs for a reader (the bridge carries them to the
// interface) or drops each entry as it is put (headless, where nobody reads them).
enum class StationLogs { Dropped, Kept };

class Station {
 public:
  struct Member {
    std::string name;
    std::string profile;
    std::uint16_t outstation_address = 0;
    boost::asio::ip::tcp::endpoint local_endpoint;
    std::shared_ptr<dnp3::Database> database;
    std::shared_ptr<dnp3::ServerActivity> activity;
    std::optional<dnp3::WatchSender> shutdown;              // empty once stopped
    std::shared_ptr<std::atomic<bool>> simulation_running;  // absent without a template
    std::shared_ptr<dnp3::PublishedValues> simulated_values;
    std::optional<dnp3::QueueReceiver<dnp3::OutstationLogEntry>> log;  // kept, until taken
  };

  struct MemberLog {
    std::string name;
    dnp3::QueueReceiver<dnp3::OutstationLogEntry> log;
  };

  // Listen addresses by their `bind_addr` and port, resolved beforehand.
  using Addresses =
      std::map<std::pair<std::string, std::uint16_t>, std::vector<boost::asio::ip::tcp::endpoint>>;

  // Starts every outstation and then the simulations. When one cannot listen, those already started
  // are stopped and the error names the outstation and its address. An address not in `addresses`
  // is resolved on the calling thread.
  static std::expected<std::unique_ptr<Station>, std::string> start(
      boost::asio::any_io_executor executor, std::vector<StationOutstation> outstations,
      StationLogs logs = StationLogs::Dropped, const Addresses& addresses = {});

  // The text of an outstation that cannot listen, naming it and its address.
  static std::string cannot_listen(const StationOutstation& outstation, std::string_view why);

  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;
  ~Station();

  const std::vector<Member>& members() const { return members_; }

  // The kept logs, in the order of the members, handed over once. Each closes when its outstation
  // has stopped and said so.
  std::vector<MemberLog> take_logs();

  // Stops one outstation and its simulation; the others go on. False when no outstation has the
  // name or it has stopped already.
  bool stop(std::string_view name);
  void stop_all();

  StationSummary summary() const;

 private:
  Station() = default;
  static void stop_member(Member& member);

  std::vector<Member> members_;
  // Stops may come from a signal's task and from commands at once; a member's stop sender is taken
  // under this lock.
  std::mutex stop_mutex_;
};

// "<name> <profile> listening on <addr>:<port> as <address>", the line a started outstation is
// announced with.
std::string listening_line(const Station::Member& member);

// "status: outstations 2, connections 1, requests 42, events buffered 12, dropped 0".
std::string summary_line(const StationSummary& summary);

}  // namespace app
