#include "dnp3/server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "dnp3/address.hpp"
#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/diagnosis.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Fragments of this size or less carry no request.
constexpr std::size_t kMinRequestSize = 3;

// ---- Texts ---------------------------------------------------------------------------------------
// Every log entry and diagnostic line of the server.
namespace text {
std::string master_connected(const tcp::endpoint& peer) {
  const auto address = peer.address();
  return address.is_v6() ? fmt::format("Master connected from [{}]:{}", address.to_string(), peer.port())
                         : fmt::format("Master connected from {}:{}", address.to_string(), peer.port());
}
constexpr std::string_view kLinkReset = "Link reset received, status sent";
constexpr std::string_view kMasterDisconnected = "Master disconnected";
constexpr std::string_view kServerStopped = "Server stopped";
std::string frame_ignored(const Dnp3Frame& frame, const ConnectionContext& context) {
  return fmt::format("Frame from {} to {} ignored: expected master {} to outstation {}", frame.source,
                     frame.destination, context.master_address, context.outstation_address);
}
constexpr std::string_view kCouldNotResolve = "could not resolve to any address";

void listening(std::string_view address) {
  spdlog::info("DNP3 outstation listening on {}", address);
}
void accept_error(const boost::system::error_code& ec) {
  spdlog::error("Accept error: {}", ec.message());
}
void shutting_down() {
  spdlog::info("Outstation server shutting down");
}
void link_status_failed(const boost::system::error_code& ec) {
  spdlog::debug("Failed to send link status: {}", ec.message());
}
void response_failed(const boost::system::error_code& ec) {
  spdlog::debug("Failed to send response: {}", ec.message());
}
void task_failed(std::string_view task, std::string_view what) {
  spdlog::error("{} ended by an exception: {}", task, what);
}
}  // namespace text

}  // namespace

namespace {

// What the channel sees on the way to a request goes to the outstation's log.
class OutstationLinkObserver final : public LinkObserver {
 public:
  explicit OutstationLinkObserver(ConnectionContext& context) : context_(context) {}

  void foreign_frame(const Dnp3Frame& frame) override {
    // Said once per connection, so an engineer sees a wrong address without a flood.
    if (mismatch_reported_) return;
    context_.put_log(0, text::frame_ignored(frame, context_));
    context_.put_log(0, address_mismatch_hint(frame.source, frame.destination, context_.master_address,
                                              context_.outstation_address));
    mismatch_reported_ = true;
  }
  void link_reset_answered() override { context_.put_log(0, std::string(text::kLinkReset)); }
  bool stopping() const override { return context_.stopping; }

 private:
  ConnectionContext& context_;
  bool mismatch_reported_ = false;
};

// Why the connection ended, for the log after "Master disconnected", where the log has more to say.
void note_end(const LinkError& error, ConnectionContext& context) {
  switch (error.failure) {
    case LinkFailure::BadStart:
      context.end_hint = bad_start_hint(error.octets);
      break;
    case LinkFailure::BadFrame:
      context.end_hint = bad_frame_hint(error.octets, error.message);
      break;
    case LinkFailure::WriteFailed:
      text::link_status_failed(error.error);
      break;
    default:
      break;
  }
}

}  // namespace

// g++ 12 reports the coroutine frame's own sized delete as mismatched with its new here (a known
// false report for Asio's awaitable frames); the frame is allocated and freed by Asio alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> handle_master_connection(LinkChannel& channel, ConnectionContext& context) {
  OutstationLinkObserver observer(context);
  std::vector<std::uint8_t> response;
  while (!context.stopping) {
    const auto fragment = co_await channel.read_fragment(LinkChannel::kNoDeadline, observer);
    if (!fragment) {
      note_end(fragment.error(), context);
      co_return;
    }
    if (fragment->size() <= kMinRequestSize) continue;
    if (!answer_request(*fragment, context, response)) continue;
    if (const auto sent = co_await channel.write_fragment(response, LinkChannel::kNoDeadline); !sent) {
      text::response_failed(sent.error().error);
    }
  }
}
#pragma GCC diagnostic pop

namespace {

// Owned by the server task; the stop watcher reaches it only through a weak handle, on the same
// strand, so the task's end (and with it the log queue's close) never waits for the watcher.
struct ServerState {
  ServerState(tcp::acceptor bound, ConnectionContext connection_context)
      : acceptor(std::move(bound)), context(std::move(connection_context)) {}

  tcp::acceptor acceptor;
  ConnectionContext context;
  tcp::socket* serving = nullptr;  // the socket of the connection being served, if any
};

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

asio::awaitable<void> run_server(std::shared_ptr<ServerState> state, std::string address_text) {
  text::listening(address_text);
  auto& context = state->context;
  while (!context.stopping) {
    auto [accept_error, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (context.stopping) break;
    if (accept_error) {
      text::accept_error(accept_error);
      // An error that repeats (out of file descriptors) would otherwise spin a thread at full speed.
      asio::steady_timer pause(state->acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    // A poll is a small request answered by a small response: send each at once.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    context.put_log(0, text::master_connected(peer));
    LinkChannel channel(std::move(socket), *context.profile, LinkRole::Outstation, context.outstation_address,
                        context.master_address, context.tracer);
    state->serving = &channel.socket();
    co_await handle_master_connection(channel, context);
    state->serving = nullptr;
    channel.socket().shutdown(tcp::socket::shutdown_both, ignored);
    channel.socket().close(ignored);
    context.put_log(0, std::string(text::kMasterDisconnected));
    if (!context.end_hint.empty()) context.put_log(0, std::exchange(context.end_hint, {}));
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  context.put_log(0, std::string(text::kServerStopped));
}

// Waits for the stop signal, or for its sender to go, and then ends both the listening and the
// connection being served, so stopping frees the port at once.
asio::awaitable<void> watch_stop(std::weak_ptr<ServerState> weak_state, WatchReceiver stop) {
  for (;;) {
    const auto value = co_await stop.changed();
    if (!value || *value) break;
  }
  text::shutting_down();
  auto state = weak_state.lock();
  if (!state) co_return;
  state->context.stopping = true;
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  if (state->serving != nullptr) {
    // Cancelling reaches only a read still waiting: one whose octets have just arrived completes
    // as usual and the next read starts as if nothing happened, so a master gone silent in the
    // middle of a frame would hold the server for ever. After a shutdown every read ends.
    state->serving->shutdown(tcp::socket::shutdown_both, ignored);
    state->serving->cancel(ignored);
  }
}

auto log_escaped(std::string_view task) {
  return [task](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text::task_failed(task, e.what());
    } catch (...) {
      text::task_failed(task, "unknown exception");
    }
  };
}

// The listen address text "{bind_addr}:{port}" resolved to socket addresses.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_listen_address(asio::any_io_executor executor,
                                                                              const std::string& host,
                                                                              std::uint16_t port) {
  if (const auto literal = parse_ip_literal(host, HostForm::Any)) {
    return std::vector<tcp::endpoint>{tcp::endpoint(*literal, port)};
  }
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  const auto results = resolver.resolve(std::string(strip_brackets(host)), std::to_string(port), ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

std::expected<OutstationServerHandles, std::string> start_outstation_server(
    asio::any_io_executor executor, const OutstationConfig& config, std::shared_ptr<FrameTracer> tracer) {
  const WireProfile* const profile = find_wire_profile(config.profile);
  if (profile == nullptr) return std::unexpected(fmt::format("Unknown wire profile '{}'", config.profile));
  const std::string address_text = fmt::format("{}:{}", config.bind_addr, config.port);
  auto endpoints = resolve_listen_address(executor, config.bind_addr, config.port);
  if (!endpoints) return std::unexpected(endpoints.error());
  if (endpoints->empty()) return std::unexpected(std::string(text::kCouldNotResolve));

  // The server task and its stop watcher share one strand. Over the io_context's own executor the
  // strand fits inside a type-erased executor without a heap block, which every socket operation
  // copies.
  asio::any_io_executor strand;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    strand = asio::make_strand(*io);
  } else {
    strand = asio::make_strand(executor);
  }
  std::optional<tcp::acceptor> bound;
  std::string last_error;
  for (const auto& endpoint : *endpoints) {
    tcp::acceptor acceptor(strand);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    bound.emplace(std::move(acceptor));
    break;
  }
  if (!bound) return std::unexpected(last_error);

  boost::system::error_code ec;
  const auto local_endpoint = bound->local_endpoint(ec);
  auto database = std::make_shared<Database>(OutstationState(config));
  auto [log_tx, log_rx] = make_unbounded_queue<OutstationLogEntry>();
  auto [stop_tx, stop_rx] = make_watched_bool(false);

  auto state = std::make_shared<ServerState>(std::move(*bound), ConnectionContext{database,
                                                                                  std::move(log_tx),
                                                                                  config.outstation_address,
                                                                                  config.master_address,
                                                                                  false,
                                                                                  std::move(tracer),
                                                                                  {},
                                                                                  profile});
  std::weak_ptr<ServerState> weak_state = state;
  asio::co_spawn(strand, run_server(std::move(state), address_text), log_escaped("Outstation server"));
  asio::co_spawn(strand, watch_stop(std::move(weak_state), std::move(stop_rx)),
                 log_escaped("Outstation stop watcher"));

  return OutstationServerHandles{std::move(database), std::move(log_rx), std::move(stop_tx), local_endpoint};
}

}  // namespace dnp3
