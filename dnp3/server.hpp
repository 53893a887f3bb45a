#pragma once
// The outstation's TCP server: it answers one master at a time over the database, with the request
// handlers and response builders included here for its users.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dnp3/async.hpp"
#include "dnp3/database.hpp"
#include "dnp3/handlers.hpp"
#include "dnp3/link_channel.hpp"
#include "dnp3/responses.hpp"
#include "dnp3/trace.hpp"
#include "dnp3/types.hpp"

namespace dnp3 {

// What `start_outstation_server` hands back. Sending true on `shutdown`, or dropping it, stops the
// server: a connection being served ends ("Master disconnected"), then "Server stopped" and the port
// is free. The log queue closes when the server task has ended.
struct OutstationServerHandles {
  std::shared_ptr<Database> database;
  QueueReceiver<OutstationLogEntry> log_rx;
  WatchSender shutdown;
  boost::asio::ip::tcp::endpoint local_endpoint;  // the bound address, with the port chosen for port 0
  std::shared_ptr<ServerActivity> activity;       // counted while the server runs
};

// Binds "{bind_addr}:{port}", creates the database, the log queue and the stop signal, and starts the
// server task on `executor`. A bind failure returns the operating system's text and starts nothing.
// Frames go to `tracer` while it is on. A host name is resolved here, on the calling thread, for as
// long as the name service takes: a caller that must not block resolves first (below).
std::expected<OutstationServerHandles, std::string> start_outstation_server(
    boost::asio::any_io_executor executor, const OutstationConfig& config,
    std::shared_ptr<FrameTracer> tracer = nullptr);

// The same on "{bind_addr}:{port}" already resolved: binds to the first of `endpoints` that takes.
std::expected<OutstationServerHandles, std::string> start_outstation_server(
    boost::asio::any_io_executor executor, const OutstationConfig& config,
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    std::shared_ptr<FrameTracer> tracer = nullptr);

// Several outstations on one port (a gateway's port): binds "{bind_addr}:{port}" of the first, which
// all share, as they share its profile, and serves as many masters at once as there are outstations.
// Every frame goes to the outstation its destination address names; on each connection an
// outstation's session begins with the first frame sent to it, and it logs and counts as a port of
// its own would. The handles come in the order of `configs`, one per outstation: a stop ends that
// outstation alone ("Master disconnected" for each connection it served, "Server stopped"), and the
// port is freed with the last. The outstation addresses must differ. A connection is idle after the
// longest idle time of the port's outstations.
std::expected<std::vector<OutstationServerHandles>, std::string> start_shared_outstation_server(
    boost::asio::any_io_executor executor, std::span<const OutstationConfig> configs,
    std::shared_ptr<FrameTracer> tracer = nullptr);
// As above, listening on addresses already resolved.
std::expected<std::vector<OutstationServerHandles>, std::string> start_shared_outstation_server(
    boost::asio::any_io_executor executor, std::span<const OutstationConfig> configs,
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    std::shared_ptr<FrameTracer> tracer = nullptr);

// How a host name becomes socket addresses. It may block for as long as the name service takes.
using HostResolver = std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system's name service.
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string> system_resolve(
    const std::string& host, std::uint16_t port);

// How long a host name as the listen address may take to resolve.
inline constexpr std::chrono::milliseconds kListenResolveBound{5000};

// "{host}:{port}" as socket addresses, without holding a thread of the caller's pool: an IP literal
// is read at once, a host name is resolved by `resolve` on a thread of its own and given up after
// `bound` (that thread ends whenever the name service answers). Fails with "could not resolve to
// any address" for a name without addresses.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
resolve_listen_address(std::string host, std::uint16_t port, HostResolver resolve = system_resolve,
                       std::chrono::milliseconds bound = kListenResolveBound);

// Serves one accepted master over its channel until the connection ends. Runs on the socket's
// strand.
boost::asio::awaitable<void> handle_master_connection(LinkChannel& channel, ConnectionContext& context);

}  // namespace dnp3
