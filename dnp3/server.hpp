#pragma once
// The outstation's TCP server: it answers one master at a time over the database, with the request
// handlers and response builders included here for its users.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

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
};

// Binds "{bind_addr}:{port}", creates the database, the log queue and the stop signal, and starts the
// server task on `executor`. A bind failure returns the operating system's text and starts nothing.
// Frames go to `tracer` while it is on.
std::expected<OutstationServerHandles, std::string> start_outstation_server(
    boost::asio::any_io_executor executor, const OutstationConfig& config,
    std::shared_ptr<FrameTracer> tracer = nullptr);

// Serves one accepted master over its channel until the connection ends. Runs on the socket's
// strand.
boost::asio::awaitable<void> handle_master_connection(LinkChannel& channel, ConnectionContext& context);

}  // namespace dnp3
