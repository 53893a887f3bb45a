#include "dnp3/server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "dnp3/address.hpp"
#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/diagnosis.hpp"
#include "dnp3/outstation_session.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- Texts ---------------------------------------------------------------------------------------
// Every log entry and diagnostic line of the server.
namespace text {
// "127.0.0.1:51234", "[::1]:51234".
std::string peer(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}
std::string master_connected(const tcp::endpoint& from) {
  return "Master connected from " + peer(from);
}
constexpr std::string_view kLinkReset = "Link reset received, status sent";
constexpr std::string_view kMasterDisconnected = "Master disconnected";
std::string silent(std::chrono::seconds idle) {
  return fmt::format("Nothing received from the master for {} s: connection closed", idle.count());
}
std::string unanswered_keep_alive(std::chrono::seconds idle) {
  return fmt::format("No answer from the master to a link status request within {} s: connection closed",
                     idle.count());
}
constexpr std::string_view kServerStopped = "Server stopped";
std::string frame_ignored(const Dnp3Frame& frame, const ConnectionContext& context) {
  return fmt::format("Frame from {} to {} ignored: expected master {} to outstation {}", frame.source,
                     frame.destination, context.master_address, context.outstation_address);
}
constexpr std::string_view kCouldNotResolve = "could not resolve to any address";
std::string resolve_timed_out(std::string_view host, std::chrono::milliseconds bound) {
  return fmt::format("Resolving '{}' timed out ({:g}s)", host, static_cast<double>(bound.count()) / 1000);
}
std::string too_many_resolving(std::string_view host) {
  return fmt::format("Cannot resolve '{}' now: other host names are still being resolved", host);
}
constexpr std::string_view kNoOutstation = "No outstation to serve on the port";
std::string profiles_differ(const OutstationConfig& first, const OutstationConfig& other) {
  return fmt::format("Outstations sharing a port speak one profile: '{}' and '{}'", first.profile,
                     other.profile);
}
std::string address_twice(std::uint16_t address) {
  return fmt::format("Outstations sharing a port need addresses of their own: {} is taken twice", address);
}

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
  void frame_received() override {
    ++frames_;
    context_.last_heard = OutstationSession::Clock::now();
  }
  // Frames of the master read so far, link services included.
  std::uint64_t frames() const { return frames_; }

 private:
  ConnectionContext& context_;
  bool mismatch_reported_ = false;
  std::uint64_t frames_ = 0;
};

// Why the connection ended, for the log after "Master disconnected", where the log has more to say.
void note_end(const LinkError& error, std::string& end_hint) {
  switch (error.failure) {
    case LinkFailure::BadStart:
      end_hint = bad_start_hint(error.octets);
      break;
    case LinkFailure::BadFrame:
      end_hint = bad_frame_hint(error.octets, error.message);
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
  using Clock = OutstationSession::Clock;
  OutstationLinkObserver observer(context);
  const auto session = context.profile->outstation_session(context);
  std::vector<std::uint8_t> response;
  context.last_heard = Clock::now();
  context.idle_expired = false;
  bool send = session->start(context.last_heard, response);
  // Whether the master was asked for its link status, and how many of its frames had come by then.
  bool asked = false;
  std::uint64_t frames_when_asked = 0;
  while (!context.stopping) {
    if (send) {
      if (const auto sent = co_await channel.write_fragment(response, LinkChannel::kNoDeadline); !sent) {
        text::response_failed(sent.error().error);
      }
    }
    // Reads wait without a deadline of their own unless the session wants one: the idle watcher
    // (watch_idle) ends a wait that goes on too long, so a poll arms no timer.
    const auto wake = session->next_wake();
    const auto fragment = co_await channel.read_fragment(
        wake == OutstationSession::kNever ? LinkChannel::kNoDeadline : wake, observer);
    const auto now = Clock::now();
    send = false;
    // The idle watcher's cancel may come after a read already ended; whatever ended the read, it was
    // not the cancel, and the watcher watches on.
    if (fragment || fragment.error().failure == LinkFailure::TimedOut) context.idle_expired = false;
    if (fragment) {
      if (context.activity) context.activity->requests.fetch_add(1, std::memory_order_relaxed);
      send = session->receive(*fragment, channel.last_fragment_broadcast(), now, response);
      continue;
    }
    if (fragment.error().failure == LinkFailure::TimedOut) {
      send = session->wake(now, response);
      continue;
    }
    if (!std::exchange(context.idle_expired, false)) {
      note_end(fragment.error(), context.end_hint);
      co_return;
    }
    if (asked && observer.frames() != frames_when_asked) asked = false;
    // A master may be quiet and still there: where the profile can ask, it is asked once.
    if (!asked) {
      const auto probe = co_await channel.send_link_service(LinkFunction::RequestLinkStatus);
      if (probe && *probe) {
        asked = true;
        frames_when_asked = observer.frames();
        context.last_heard = Clock::now();
        continue;
      }
    }
    context.end_hint =
        asked ? text::unanswered_keep_alive(context.idle_timeout) : text::silent(context.idle_timeout);
    co_return;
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
  tcp::socket* serving = nullptr;                   // the socket of the connection being served, if any
  boost::asio::steady_timer* idle_timer = nullptr;  // the idle watcher's, while it watches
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
    context.activity->set_master_peer(text::peer(peer));
    context.activity->connections.fetch_add(1, std::memory_order_relaxed);
    context.activity->connected.store(true);
    LinkChannel channel(std::move(socket), *context.profile, LinkRole::Outstation, context.outstation_address,
                        context.master_address, context.tracer);
    state->serving = &channel.socket();
    co_await handle_master_connection(channel, context);
    state->serving = nullptr;
    context.activity->connected.store(false);
    context.activity->set_master_peer({});
    channel.socket().shutdown(tcp::socket::shutdown_both, ignored);
    channel.socket().close(ignored);
    context.put_log(0, std::string(text::kMasterDisconnected));
    if (!context.end_hint.empty()) context.put_log(0, std::exchange(context.end_hint, {}));
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  context.put_log(0, std::string(text::kServerStopped));
  context.activity->stopped.store(true);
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
  // The idle watcher ends at once rather than at its next look.
  if (state->idle_timer != nullptr) state->idle_timer->cancel();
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

// Every quarter of the idle time (50 ms to 5 s) until `stopping`, hands `expire` the state and the time,
// to cancel the waits of the connections silent for longer; each wait then asks its master for its
// link status or ends.
template <class State, class Stopping, class Expire>
asio::awaitable<void> watch_idle_of(std::weak_ptr<State> weak_state, std::chrono::seconds idle,
                                    Stopping stopping, Expire expire) {
  using Clock = OutstationSession::Clock;
  const auto period =
      std::clamp<Clock::duration>(idle / 4, std::chrono::milliseconds(50), std::chrono::seconds(5));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (const auto state = weak_state.lock()) state->idle_timer = &timer;
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = weak_state.lock();
    if (!state) co_return;
    if (stopping(*state)) {
      state->idle_timer = nullptr;
      co_return;
    }
    expire(*state, Clock::now());
  }
}

// The master being served, once it has been silent for the idle time.
asio::awaitable<void> watch_idle(std::weak_ptr<ServerState> weak_state, std::chrono::seconds idle) {
  return watch_idle_of(
      std::move(weak_state), idle, [](const ServerState& state) { return state.context.stopping; },
      [idle](ServerState& state, OutstationSession::Clock::time_point now) {
        auto& context = state.context;
        if (state.serving == nullptr || context.idle_expired || now - context.last_heard < idle) return;
        context.idle_expired = true;
        boost::system::error_code ignored;
        state.serving->cancel(ignored);
      });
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

// A server's own strand. Over the io_context's own executor the strand fits inside a type-erased
// executor without a heap block, which every socket operation copies.
asio::any_io_executor server_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// A listening acceptor on the first of `endpoints` that takes, or the last one's error.
std::expected<tcp::acceptor, std::string> bind_acceptor(const asio::any_io_executor& strand,
                                                        const std::vector<tcp::endpoint>& endpoints) {
  std::string last_error;
  for (const auto& endpoint : endpoints) {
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
    return acceptor;
  }
  return std::unexpected(last_error);
}

// The listen address text "{bind_addr}:{port}" resolved to socket addresses, on this thread.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_here(const std::string& host,
                                                                    std::uint16_t port) {
  if (const auto literal = parse_ip_literal(host, HostForm::Any)) {
    return std::vector<tcp::endpoint>{tcp::endpoint(*literal, port)};
  }
  return system_resolve(std::string(strip_brackets(host)), port);
}

// Host names being resolved on threads of their own at once; one more is refused, so a stalled
// name service cannot gather threads without end.
constexpr int kMaxResolving = 4;
std::atomic<int> resolving{0};

using Resolved = std::expected<std::vector<tcp::endpoint>, std::string>;

// One lookup on a thread of its own. The thread may outlive the wait for it (a name service that
// never answers), so what it hands back lives here, and it finds nobody waiting.
struct Lookup {
  std::mutex mutex;
  std::optional<Resolved> resolved;
  WatchReceiver done;
  explicit Lookup(WatchReceiver receiver) : done(std::move(receiver)) {}
};

std::shared_ptr<Lookup> start_lookup(HostResolver resolve, std::string host, std::uint16_t port) {
  auto watch = make_watched_bool(false);
  auto lookup = std::make_shared<Lookup>(std::move(watch.second));
  std::thread(
      [lookup, resolve = std::move(resolve), host = std::move(host), port](WatchSender done) {
        Resolved resolved = resolve(host, port);
        {
          std::lock_guard lock(lookup->mutex);
          lookup->resolved = std::move(resolved);
        }
        --resolving;
        done.send(true);
      },
      std::move(watch.first))
      .detach();
  return lookup;
}

// Whether the lookup answered within `bound`.
asio::awaitable<bool> answered_within(std::shared_ptr<Lookup> lookup, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  const auto first =
      co_await (lookup->done.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

// One outstation's own parts, alike whether it has a port to itself or shares one: its database as
// its profile's devices start, its log, its stop signal, its counts, and the context its sessions
// are served over.
struct OutstationParts {
  ConnectionContext context;
  OutstationServerHandles handles;
  WatchReceiver stop;
};

OutstationParts make_outstation_parts(const OutstationConfig& config, const WireProfile& profile,
                                      std::shared_ptr<FrameTracer> tracer, std::chrono::seconds idle,
                                      const tcp::endpoint& local_endpoint) {
  OutstationState initial(config);
  profile.prepare_database(initial);
  auto database = std::make_shared<Database>(std::move(initial));
  auto [log_tx, log_rx] = make_unbounded_queue<OutstationLogEntry>();
  auto [stop_tx, stop_rx] = make_watched_bool(false);
  auto activity = std::make_shared<ServerActivity>();
  ConnectionContext context{database,
                            std::move(log_tx),
                            config.outstation_address,
                            config.master_address,
                            false,
                            std::move(tracer),
                            {},
                            &profile,
                            idle};
  context.activity = activity;
  return {std::move(context),
          OutstationServerHandles{std::move(database), std::move(log_rx), std::move(stop_tx), local_endpoint,
                                  std::move(activity)},
          std::move(stop_rx)};
}

}  // namespace

std::expected<std::vector<tcp::endpoint>, std::string> system_resolve(const std::string& host,
                                                                      std::uint16_t port) {
  boost::system::error_code ec;
  asio::io_context private_context;  // a blocking resolve needs no loop, only a context to belong to
  tcp::resolver resolver(private_context);
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_listen_address(
    std::string host, std::uint16_t port, HostResolver resolve, std::chrono::milliseconds bound) {
  if (const auto literal = parse_ip_literal(host, HostForm::Any)) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(*literal, port)};
  }
  if (resolving.fetch_add(1) >= kMaxResolving) {
    --resolving;
    co_return std::unexpected(text::too_many_resolving(host));
  }
  auto lookup = start_lookup(std::move(resolve), std::string(strip_brackets(host)), port);
  // Both halves of the wait on one strand: on the pool they could complete on two threads at once.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool answered = co_await asio::co_spawn(strand, answered_within(lookup, bound), asio::use_awaitable);
  if (!answered) co_return std::unexpected(text::resolve_timed_out(host, bound));
  std::lock_guard lock(lookup->mutex);
  Resolved resolved = std::move(*lookup->resolved);
  if (resolved && resolved->empty()) co_return std::unexpected(std::string(text::kCouldNotResolve));
  co_return resolved;
}

std::expected<OutstationServerHandles, std::string> start_outstation_server(
    asio::any_io_executor executor, const OutstationConfig& config, std::shared_ptr<FrameTracer> tracer) {
  auto endpoints = resolve_here(config.bind_addr, config.port);
  if (!endpoints) return std::unexpected(endpoints.error());
  return start_outstation_server(std::move(executor), config, *endpoints, std::move(tracer));
}

std::expected<OutstationServerHandles, std::string> start_outstation_server(
    asio::any_io_executor executor, const OutstationConfig& config,
    const std::vector<tcp::endpoint>& endpoints, std::shared_ptr<FrameTracer> tracer) {
  const auto found = wire_profile_for(config.profile);
  if (!found) return std::unexpected(found.error());
  const WireProfile* const profile = *found;
  const std::string address_text = fmt::format("{}:{}", config.bind_addr, config.port);
  if (endpoints.empty()) return std::unexpected(std::string(text::kCouldNotResolve));

  // The server task and its stop watcher share one strand.
  const asio::any_io_executor strand = server_strand(executor);
  auto bound = bind_acceptor(strand, endpoints);
  if (!bound) return std::unexpected(std::move(bound.error()));

  boost::system::error_code ec;
  const auto local_endpoint = bound->local_endpoint(ec);
  const std::chrono::seconds idle(config.idle_timeout_s);
  auto parts = make_outstation_parts(config, *profile, std::move(tracer), idle, local_endpoint);
  auto state = std::make_shared<ServerState>(std::move(*bound), std::move(parts.context));
  std::weak_ptr<ServerState> weak_state = state;
  asio::co_spawn(strand, run_server(std::move(state), address_text), log_escaped("Outstation server"));
  if (idle.count() != 0) {
    asio::co_spawn(strand, watch_idle(weak_state, idle), log_escaped("Outstation idle watcher"));
  }
  asio::co_spawn(strand, watch_stop(std::move(weak_state), std::move(parts.stop)),
                 log_escaped("Outstation stop watcher"));
  return std::move(parts.handles);
}

// ---- Several outstations on one port -------------------------------------------------------------
// A gateway's port: the frames of every connection go to the outstation their destination names, and
// each outstation answers from its own session on each connection. Everything of the port (its
// acceptor, its connections, its watchers) runs on one strand.

namespace {

// One outstation of a shared port.
struct SharedMember {
  std::uint16_t outstation_address = 0;
  std::uint16_t master_address = 0;
  // Its database, log and counts; gone once it has stopped, which closes its log.
  std::optional<ConnectionContext> context;
  std::size_t serving = 0;  // connections on which its master has spoken to it
};

// What one connection keeps for an outstation its master has spoken to.
struct SharedSession {
  explicit SharedSession(const ConnectionContext& member) : context(member) {}
  ConnectionContext context;
  std::unique_ptr<OutstationSession> session;
};

struct SharedConnection {
  SharedConnection(LinkChannel& link, tcp::endpoint from, std::size_t members)
      : channel(link), peer(std::move(from)), sessions(members), reported(members, false) {}

  LinkChannel& channel;  // its ends are the port's outstations, in order
  tcp::endpoint peer;
  std::vector<std::unique_ptr<SharedSession>> sessions;  // by outstation; none before its first frame
  std::vector<bool> reported;                            // a foreign frame said in the outstation's log
  // Outstations whose session has begun on the frames just read and has not yet said its first words.
  std::vector<std::size_t> starting;
  std::optional<std::size_t> last_routed;  // the outstation the last frame of the master was for
  OutstationSession::Clock::time_point last_heard{};
  bool idle_expired = false;
  std::string end_hint;
};

struct SharedServerState {
  SharedServerState(tcp::acceptor bound, const WireProfile& wire, std::shared_ptr<FrameTracer> tap,
                    std::chrono::seconds idle_time)
      : acceptor(std::move(bound)),
        profile(&wire),
        tracer(std::move(tap)),
        idle(idle_time),
        room(acceptor.get_executor()) {}

  tcp::acceptor acceptor;
  const WireProfile* profile;
  std::shared_ptr<FrameTracer> tracer;
  std::chrono::seconds idle;  // zero: for ever
  std::vector<SharedMember> members;
  std::size_t serving_members = 0;  // not stopped
  bool stopping = false;            // every outstation has stopped: the port closes
  std::size_t open_connections = 0;
  std::vector<SharedConnection*> connections;  // those being served
  boost::asio::steady_timer room;              // waited on while the port holds all the connections it takes
  boost::asio::steady_timer* idle_timer = nullptr;
};

void begin_session(SharedServerState& state, SharedConnection& connection, std::size_t member) {
  auto& outstation = state.members[member];
  if (connection.sessions[member] || !outstation.context) return;
  auto served = std::make_unique<SharedSession>(*outstation.context);
  served->session = state.profile->outstation_session(served->context);
  connection.sessions[member] = std::move(served);
  connection.starting.push_back(member);
  auto& context = *outstation.context;
  context.put_log(0, text::master_connected(connection.peer));
  context.activity->set_master_peer(text::peer(connection.peer));
  context.activity->connections.fetch_add(1, std::memory_order_relaxed);
  ++outstation.serving;
  context.activity->connected.store(true);
}

void end_session(SharedServerState& state, SharedConnection& connection, std::size_t member) {
  if (!connection.sessions[member]) return;
  connection.sessions[member].reset();
  auto& outstation = state.members[member];
  auto& context = *outstation.context;
  if (--outstation.serving == 0) {
    context.activity->connected.store(false);
    context.activity->set_master_peer({});
  } else {
    // Another master still speaks to it: its peer is the one shown from now on.
    for (const auto* other : state.connections) {
      if (other != &connection && other->sessions[member]) {
        context.activity->set_master_peer(text::peer(other->peer));
        break;
      }
    }
  }
  context.put_log(0, std::string(text::kMasterDisconnected));
  if (!connection.end_hint.empty()) context.put_log(0, connection.end_hint);
}

class SharedLinkObserver final : public LinkObserver {
 public:
  SharedLinkObserver(SharedServerState& state, SharedConnection& connection)
      : state_(state), connection_(connection) {}

  void frame_received() override {
    ++frames_;
    connection_.last_heard = OutstationSession::Clock::now();
  }
  void routed(std::size_t end) override {
    begin_session(state_, connection_, end);
    connection_.last_routed = end;
  }
  // Said once per connection in the log of the outstation the frame names, or where no outstation
  // of the port has its address, in the log of each.
  void foreign_frame(const Dnp3Frame& frame) override {
    const bool owned = std::ranges::any_of(state_.members, [&](const SharedMember& member) {
      return member.context && member.outstation_address == frame.destination;
    });
    for (std::size_t i = 0; i < state_.members.size(); ++i) {
      auto& member = state_.members[i];
      if (!member.context || connection_.reported[i]) continue;
      if (owned && member.outstation_address != frame.destination) continue;
      member.context->put_log(0, text::frame_ignored(frame, *member.context));
      member.context->put_log(0, address_mismatch_hint(frame.source, frame.destination, member.master_address,
                                                       member.outstation_address));
      connection_.reported[i] = true;
    }
  }
  void link_reset_answered() override {
    if (!connection_.last_routed) return;
    if (auto& context = state_.members[*connection_.last_routed].context)
      context->put_log(0, std::string(text::kLinkReset));
  }
  bool stopping() const override { return state_.stopping || !connection_.starting.empty(); }
  std::uint64_t frames() const { return frames_; }

 private:
  SharedServerState& state_;
  SharedConnection& connection_;
  std::uint64_t frames_ = 0;
};

asio::awaitable<void> send_from(LinkChannel& channel, std::size_t member,
                                const std::vector<std::uint8_t>& fragment) {
  if (const auto sent = co_await channel.write_fragment(fragment, LinkChannel::kNoDeadline, member); !sent) {
    text::response_failed(sent.error().error);
  }
}

// The first words of each session just begun, before it answers what began it.
asio::awaitable<void> say_first_words(SharedConnection& connection, std::vector<std::uint8_t>& out) {
  while (!connection.starting.empty()) {
    const std::size_t member = connection.starting.front();
    connection.starting.erase(connection.starting.begin());
    // Gone when its outstation stopped meanwhile.
    auto* served = connection.sessions[member].get();
    if (served != nullptr && served->session->start(OutstationSession::Clock::now(), out))
      co_await send_from(connection.channel, member, out);
  }
}

void count_request(const SharedSession& served) {
  if (served.context.activity) served.context.activity->requests.fetch_add(1, std::memory_order_relaxed);
}

// Serves one connection of the port until it ends. A session's pointer is never held across a wait:
// an outstation's stop drops its sessions while the connection waits.
asio::awaitable<void> serve_shared(SharedServerState& state, SharedConnection& connection) {
  using Clock = OutstationSession::Clock;
  auto& channel = connection.channel;
  SharedLinkObserver observer(state, connection);
  std::vector<std::uint8_t> response;
  connection.last_heard = Clock::now();
  bool asked = false;
  std::uint64_t frames_when_asked = 0;
  auto& sessions = connection.sessions;
  while (!state.stopping) {
    co_await say_first_words(connection, response);
    auto wake = OutstationSession::kNever;
    for (const auto& served : sessions) {
      if (served) wake = std::min(wake, served->session->next_wake());
    }
    const auto fragment = co_await channel.read_fragment(
        wake == OutstationSession::kNever ? LinkChannel::kNoDeadline : wake, observer);
    const auto now = Clock::now();
    // As on a connection of one outstation: a read that ended before the watcher's cancel leaves it
    // watching.
    if (fragment || fragment.error().failure == LinkFailure::TimedOut) connection.idle_expired = false;
    if (fragment) {
      const std::size_t end = channel.last_fragment_end();
      if (!channel.last_fragment_broadcast()) {
        co_await say_first_words(connection, response);
        if (auto* served = sessions[end].get()) {
          count_request(*served);
          if (served->session->receive(*fragment, false, now, response))
            co_await send_from(channel, end, response);
        }
        continue;
      }
      // What a master sends to every outstation, each of the port's that it speaks to acts on; none
      // answers.
      const std::uint16_t master = state.members[end].master_address;
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (state.members[i].master_address == master) begin_session(state, connection, i);
      }
      co_await say_first_words(connection, response);
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i] || state.members[i].master_address != master) continue;
        count_request(*sessions[i]);
        sessions[i]->session->receive(*fragment, true, now, response);
      }
      continue;
    }
    const auto failure = fragment.error().failure;
    if (failure == LinkFailure::TimedOut) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto* served = sessions[i].get();
        if (served != nullptr && served->session->next_wake() <= now && served->session->wake(now, response))
          co_await send_from(channel, i, response);
      }
      continue;
    }
    // A session begun on the way has its first words to say, or the port is closing.
    if (failure == LinkFailure::Stopped) continue;
    if (!std::exchange(connection.idle_expired, false)) {
      note_end(fragment.error(), connection.end_hint);
      co_return;
    }
    if (asked && observer.frames() != frames_when_asked) asked = false;
    // Asked, where the profile can ask, in the name of the outstation the master spoke to last.
    const auto last = connection.last_routed;
    if (!asked && last && sessions[*last]) {
      const auto probe = co_await channel.send_link_service(LinkFunction::RequestLinkStatus, *last);
      if (probe && *probe) {
        asked = true;
        frames_when_asked = observer.frames();
        connection.last_heard = Clock::now();
        continue;
      }
    }
    connection.end_hint = asked ? text::unanswered_keep_alive(state.idle) : text::silent(state.idle);
    co_return;
  }
}

asio::awaitable<void> serve_shared_connection(std::shared_ptr<SharedServerState> state, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto peer = socket.remote_endpoint(ignored);
  const auto& members = state->members;
  LinkChannel channel(std::move(socket), *state->profile, LinkRole::Outstation,
                      members.front().outstation_address, members.front().master_address, state->tracer);
  for (std::size_t i = 1; i < members.size(); ++i)
    channel.add_end(members[i].outstation_address, members[i].master_address);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!members[i].context) channel.close_end(i);
  }
  SharedConnection connection(channel, peer, members.size());
  state->connections.push_back(&connection);
  // Also when the connection's task ends by an exception: the port must not keep a connection gone.
  struct Leave {
    SharedServerState& state;
    SharedConnection& connection;
    ~Leave() {
      std::erase(state.connections, &connection);
      for (std::size_t i = 0; i < connection.sessions.size(); ++i) end_session(state, connection, i);
      boost::system::error_code ignored;
      connection.channel.socket().shutdown(tcp::socket::shutdown_both, ignored);
      connection.channel.socket().close(ignored);
      --state.open_connections;
      state.room.cancel();
    }
  } leave{*state, connection};
  co_await serve_shared(*state, connection);
}

asio::awaitable<void> run_shared_server(std::shared_ptr<SharedServerState> state, std::string address_text) {
  text::listening(address_text);
  while (!state->stopping) {
    // As many masters at once as the port has outstations; one more waits to be accepted, as a
    // second master of a port of one outstation does.
    if (state->open_connections >= state->members.size()) {
      state->room.expires_at(asio::steady_timer::time_point::max());
      co_await state->room.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [accept_error, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->stopping) break;
    if (accept_error) {
      text::accept_error(accept_error);
      asio::steady_timer pause(state->acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ++state->open_connections;
    asio::co_spawn(state->acceptor.get_executor(), serve_shared_connection(state, std::move(socket)),
                   log_escaped("Outstation connection"));
  }
}

// One outstation stops: its sessions end on every connection and its address is foreign from then
// on. The last one closes the port and its connections.
void stop_member(SharedServerState& state, std::size_t member) {
  auto& outstation = state.members[member];
  if (!outstation.context) return;
  for (auto* connection : state.connections) {
    connection->channel.close_end(member);
    end_session(state, *connection, member);
  }
  if (--state.serving_members == 0) {
    text::shutting_down();
    state.stopping = true;
    if (state.idle_timer != nullptr) state.idle_timer->cancel();
    state.room.cancel();
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
    for (auto* connection : state.connections) {
      // As for a port of one outstation: after a shutdown every read ends.
      connection->channel.socket().shutdown(tcp::socket::shutdown_both, ignored);
      connection->channel.socket().cancel(ignored);
    }
  }
  outstation.context->put_log(0, std::string(text::kServerStopped));
  outstation.context->activity->stopped.store(true);
  outstation.context.reset();
}

asio::awaitable<void> watch_member_stop(std::weak_ptr<SharedServerState> weak_state, std::size_t member,
                                        WatchReceiver stop) {
  for (;;) {
    const auto value = co_await stop.changed();
    if (!value || *value) break;
  }
  if (auto state = weak_state.lock()) stop_member(*state, member);
}

asio::awaitable<void> watch_shared_idle(std::weak_ptr<SharedServerState> weak_state,
                                        std::chrono::seconds idle) {
  return watch_idle_of(
      std::move(weak_state), idle, [](const SharedServerState& state) { return state.stopping; },
      [idle](SharedServerState& state, OutstationSession::Clock::time_point now) {
        for (auto* connection : state.connections) {
          if (connection->idle_expired || now - connection->last_heard < idle) continue;
          connection->idle_expired = true;
          boost::system::error_code ignored;
          connection->channel.socket().cancel(ignored);
        }
      });
}

// The longest idle time of the port's outstations: a connection is closed only when none of them
// would keep it.
std::chrono::seconds shared_idle_time(std::span<const OutstationConfig> configs) {
  std::uint32_t longest = 0;
  for (const auto& config : configs) {
    if (config.idle_timeout_s == 0) return std::chrono::seconds(0);
    longest = std::max(longest, config.idle_timeout_s);
  }
  return std::chrono::seconds(longest);
}

}  // namespace

std::expected<std::vector<OutstationServerHandles>, std::string> start_shared_outstation_server(
    asio::any_io_executor executor, std::span<const OutstationConfig> configs,
    std::shared_ptr<FrameTracer> tracer) {
  if (configs.empty()) return std::unexpected(std::string(text::kNoOutstation));
  auto endpoints = resolve_here(configs.front().bind_addr, configs.front().port);
  if (!endpoints) return std::unexpected(endpoints.error());
  return start_shared_outstation_server(std::move(executor), configs, *endpoints, std::move(tracer));
}

std::expected<std::vector<OutstationServerHandles>, std::string> start_shared_outstation_server(
    asio::any_io_executor executor, std::span<const OutstationConfig> configs,
    const std::vector<tcp::endpoint>& endpoints, std::shared_ptr<FrameTracer> tracer) {
  if (configs.empty()) return std::unexpected(std::string(text::kNoOutstation));
  const auto& first = configs.front();
  const auto found = wire_profile_for(first.profile);
  if (!found) return std::unexpected(found.error());
  const WireProfile* const profile = *found;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    // One framing per port: each outstation's profile must be the very object the first one speaks.
    const auto own = wire_profile_for(configs[i].profile);
    if (!own) return std::unexpected(own.error());
    if (*own != profile) return std::unexpected(text::profiles_differ(first, configs[i]));
    for (std::size_t k = 0; k < i; ++k) {
      if (configs[k].outstation_address == configs[i].outstation_address)
        return std::unexpected(text::address_twice(configs[i].outstation_address));
    }
  }
  if (endpoints.empty()) return std::unexpected(std::string(text::kCouldNotResolve));
  const asio::any_io_executor strand = server_strand(executor);
  auto bound = bind_acceptor(strand, endpoints);
  if (!bound) return std::unexpected(std::move(bound.error()));
  boost::system::error_code ec;
  const auto local_endpoint = bound->local_endpoint(ec);
  const auto idle = shared_idle_time(configs);

  auto state = std::make_shared<SharedServerState>(std::move(*bound), *profile, tracer, idle);
  std::vector<OutstationServerHandles> handles;
  std::vector<WatchReceiver> stops;
  for (const auto& config : configs) {
    auto parts = make_outstation_parts(config, *profile, tracer, idle, local_endpoint);
    SharedMember member;
    member.outstation_address = config.outstation_address;
    member.master_address = config.master_address;
    member.context.emplace(std::move(parts.context));
    state->members.push_back(std::move(member));
    handles.push_back(std::move(parts.handles));
    stops.push_back(std::move(parts.stop));
  }
  state->serving_members = state->members.size();

  std::weak_ptr<SharedServerState> weak_state = state;
  const std::string address_text = fmt::format("{}:{}", first.bind_addr, first.port);
  asio::co_spawn(strand, run_shared_server(std::move(state), address_text), log_escaped("Outstation server"));
  if (idle.count() != 0) {
    asio::co_spawn(strand, watch_shared_idle(weak_state, idle), log_escaped("Outstation idle watcher"));
  }
  for (std::size_t i = 0; i < stops.size(); ++i) {
    asio::co_spawn(strand, watch_member_stop(weak_state, i, std::move(stops[i])),
                   log_escaped("Outstation stop watcher"));
  }
  return handles;
}

}  // namespace dnp3
