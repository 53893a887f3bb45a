#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "dnp3/client.hpp"

namespace app::commands {

namespace {

using dnp3::Dnp3Client;

CommandResult to_result(const protocol::Result<void>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  return Json(nullptr);
}

constexpr std::string_view kUnsolicitedEvent = "unsolicited";
constexpr std::string_view kPolledEventsEvent = "polled_events";

Json points_json(const std::vector<dnp3::DecodedPoint>& points) {
  Json out = Json::array();
  for (const auto& point : points) out.push_back(to_json(point));
  return out;
}

CommandResult to_result(const protocol::Result<std::vector<dnp3::DecodedPoint>>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  return points_json(*outcome);
}

// A restart's answer: the delay the outstation reported before its next request, where the
// profile reads one; `null` otherwise, as the dialect always answers.
CommandResult to_result(const protocol::Result<std::optional<std::uint32_t>>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  if (!*outcome) return Json(nullptr);
  return Json{{"delay_ms", **outcome}};
}

CommandResult to_result(const protocol::Result<std::vector<dnp3::Dnp3Value>>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  Json values = Json::array();
  for (const auto& value : *outcome) values.push_back(to_json(value));
  return values;
}

using ClientSlot = dnp3::AsyncMutex<std::unique_ptr<Dnp3Client>>;

// The answer to a call whose page closed before its turn came; nobody reads it.
constexpr std::string_view kCallerLeft = "Cancelled: the page that made the call has closed";

// The `client` lock, or nothing once the caller has left before it came free.
awaitable<std::optional<ClientSlot::Guard>> lock_unless_left(std::shared_ptr<ClientSlot> client,
                                                             Caller caller) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (client->lock() || caller.gone());
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

awaitable<std::optional<ClientSlot::Guard>> take_turn(AppState& state, Caller caller) {
  if (!caller.can_leave()) co_return co_await state.client->lock();
  // Both halves on one strand: on the pool they could complete on two threads at once.
  const auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, lock_unless_left(state.client, std::move(caller)),
                                           boost::asio::use_awaitable);
}

// Runs one operation on the connected client with the `client` lock held for the whole exchange,
// so master commands never overlap on the wire.
template <class Operation>
awaitable<CommandResult> with_client(AppState& state, Caller caller, Operation operation) {
  auto slot = co_await take_turn(state, std::move(caller));
  if (!slot) co_return std::unexpected(std::string(kCallerLeft));
  if (!**slot) co_return std::unexpected(protocol::ProtocolError::not_connected().to_string());
  co_return to_result(co_await operation(***slot));
}

// With the `client` lock held: the slot's client changes, and the breaker with it.
void set_breaker(AppState& state, const std::unique_ptr<Dnp3Client>& client) {
  std::lock_guard lock(state.client_breaker->mutex);
  state.client_breaker->current = client ? client->breaker() : nullptr;
}

}  // namespace

awaitable<CommandResult> connect(AppState& state, dnp3::Dnp3Config config, const EventSink& events) {
  // The network work runs unlocked: the present connection stays usable meanwhile.
  // Named, not braced inside the co_await: g++ 12 hands such temporaries over corrupted.
  const dnp3::MasterMonitor monitor{state.tracer, state.master_diagnosis,
                                    [events](std::vector<dnp3::DecodedPoint> points) {
                                      if (events) events(kUnsolicitedEvent, points_json(points));
                                    },
                                    [events](std::vector<dnp3::DecodedPoint> points) {
                                      if (events) events(kPolledEventsEvent, points_json(points));
                                    }};
  const auto network = state.network ? state.network : co_await boost::asio::this_coro::executor;
  auto client = co_await Dnp3Client::connect_on(network, config, state.master_timeouts, monitor);
  if (!client) co_return std::unexpected(client.error().to_string());
  std::unique_ptr<Dnp3Client> previous;
  {
    auto slot = co_await state.client->lock();
    previous = std::exchange(*slot, std::move(*client));
    state.master_config = std::move(config);
    set_breaker(state, *slot);
  }
  // The replaced client's socket closes here, after the swap, with no frame sent.
  co_return Json(nullptr);
}

awaitable<CommandResult> disconnect(AppState& state) {
  {
    std::lock_guard lock(state.client_breaker->mutex);
    if (state.client_breaker->current) state.client_breaker->current->trip();
  }
  // The calls ahead in the queue now fail at once, each without an exchange.
  auto slot = co_await state.client->lock();
  std::unique_ptr<Dnp3Client> client = std::move(*slot);
  set_breaker(state, *slot);
  state.master_diagnosis->clear();
  // The socket is shut down both ways already; dropping the client closes it.
  co_return Json(nullptr);
}

awaitable<CommandResult> read_all(AppState& state, Caller caller) {
  return with_client(state, std::move(caller), [](Dnp3Client& client) { return client.read_all(); });
}

awaitable<CommandResult> read_tags(AppState& state, Caller caller, std::vector<dnp3::Dnp3Point> tags) {
  return with_client(state, std::move(caller),
                     [tags = std::move(tags)](Dnp3Client& client) { return client.read(tags); });
}

awaitable<CommandResult> event_scan(AppState& state, Caller caller, std::uint8_t event_class,
                                    std::vector<dnp3::Dnp3Point> tags, bool every_event) {
  return with_client(state, std::move(caller),
                     [event_class, every_event, tags = std::move(tags)](Dnp3Client& client) {
                       return client.scan_events(event_class, tags, every_event);
                     });
}

awaitable<CommandResult> write_tag(AppState& state, Caller caller, dnp3::Dnp3Point tag, dnp3::Dnp3Value value,
                                   bool select, dnp3::request::BinaryControl control,
                                   dnp3::request::PulseTimes pulse) {
  return with_client(state, std::move(caller),
                     [tag = std::move(tag), value = std::move(value), select, control, pulse](
                         Dnp3Client& client) { return client.write(tag, value, select, control, pulse); });
}

awaitable<CommandResult> write_analog(AppState& state, Caller caller, std::uint16_t index, double value,
                                      std::uint8_t variation, bool select) {
  return with_client(state, std::move(caller), [index, value, variation, select](Dnp3Client& client) {
    return client.write_analog(index, value, variation, select);
  });
}

awaitable<CommandResult> time_sync(AppState& state, Caller caller, dnp3::request::TimeProcedure procedure) {
  return with_client(state, std::move(caller),
                     [procedure](Dnp3Client& client) { return client.time_sync(procedure); });
}

awaitable<CommandResult> freeze_counters(AppState& state, Caller caller) {
  return with_client(state, std::move(caller), [](Dnp3Client& client) { return client.freeze_counters(); });
}

awaitable<CommandResult> cold_restart(AppState& state, Caller caller) {
  return with_client(state, std::move(caller),
                     [](Dnp3Client& client) { return client.send_restart(Dnp3Client::Restart::Cold); });
}

awaitable<CommandResult> warm_restart(AppState& state, Caller caller) {
  return with_client(state, std::move(caller),
                     [](Dnp3Client& client) { return client.send_restart(Dnp3Client::Restart::Warm); });
}

}  // namespace app::commands
