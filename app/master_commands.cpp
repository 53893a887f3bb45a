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

Json points_json(const std::vector<dnp3::DecodedPoint>& points) {
  Json out = Json::array();
  for (const auto& point : points) out.push_back(to_json(point));
  return out;
}

CommandResult to_result(const protocol::Result<std::vector<dnp3::DecodedPoint>>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  return points_json(*outcome);
}

CommandResult to_result(const protocol::Result<std::vector<dnp3::Dnp3Value>>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  Json values = Json::array();
  for (const auto& value : *outcome) values.push_back(to_json(value));
  return values;
}

// Runs one operation on the connected client with the `client` lock held for the whole exchange,
// so master commands never overlap on the wire.
template <class Operation>
awaitable<CommandResult> with_client(AppState& state, Operation operation) {
  auto slot = co_await state.client->lock();
  if (!*slot) co_return std::unexpected(protocol::ProtocolError::not_connected().to_string());
  co_return to_result(co_await operation(**slot));
}

}  // namespace

awaitable<CommandResult> connect(AppState& state, dnp3::Dnp3Config config, const EventSink& events) {
  // The network work runs unlocked: the present connection stays usable meanwhile.
  // Named, not braced inside the co_await: g++ 12 hands such temporaries over corrupted.
  const dnp3::MasterMonitor monitor{state.tracer, state.master_diagnosis,
                                    [events](std::vector<dnp3::DecodedPoint> points) {
                                      if (events) events(kUnsolicitedEvent, points_json(points));
                                    }};
  auto client = co_await Dnp3Client::connect(std::move(config), state.master_timeouts, monitor);
  if (!client) co_return std::unexpected(client.error().to_string());
  std::unique_ptr<Dnp3Client> previous;
  {
    auto slot = co_await state.client->lock();
    previous = std::exchange(*slot, std::move(*client));
  }
  // The replaced client's socket closes here, after the swap, with no frame sent.
  co_return Json(nullptr);
}

awaitable<CommandResult> disconnect(AppState& state) {
  auto slot = co_await state.client->lock();
  std::unique_ptr<Dnp3Client> client = std::move(*slot);
  state.master_diagnosis->clear();
  if (!client) co_return Json(nullptr);
  auto outcome = co_await client->disconnect();
  client.reset();
  co_return to_result(outcome);
}

awaitable<CommandResult> read_all(AppState& state) {
  return with_client(state, [](Dnp3Client& client) { return client.read_all(); });
}

awaitable<CommandResult> read_tags(AppState& state, std::vector<dnp3::Dnp3Point> tags) {
  return with_client(state, [tags = std::move(tags)](Dnp3Client& client) { return client.read(tags); });
}

awaitable<CommandResult> event_scan(AppState& state, std::uint8_t event_class,
                                    std::vector<dnp3::Dnp3Point> tags) {
  return with_client(state, [event_class, tags = std::move(tags)](Dnp3Client& client) {
    return client.scan_events(event_class, tags);
  });
}

awaitable<CommandResult> write_tag(AppState& state, dnp3::Dnp3Point tag, dnp3::Dnp3Value value, bool select,
                                   dnp3::request::BinaryControl control) {
  return with_client(state, [tag = std::move(tag), value = std::move(value), select, control](
                                Dnp3Client& client) { return client.write(tag, value, select, control); });
}

awaitable<CommandResult> write_analog(AppState& state, std::uint16_t index, double value,
                                      std::uint8_t variation, bool select) {
  return with_client(state, [index, value, variation, select](Dnp3Client& client) {
    return client.write_analog(index, value, variation, select);
  });
}

awaitable<CommandResult> time_sync(AppState& state) {
  return with_client(state, [](Dnp3Client& client) { return client.time_sync(); });
}

awaitable<CommandResult> freeze_counters(AppState& state) {
  return with_client(state, [](Dnp3Client& client) { return client.freeze_counters(); });
}

awaitable<CommandResult> cold_restart(AppState& state) {
  return with_client(state,
                     [](Dnp3Client& client) { return client.send_restart(Dnp3Client::Restart::Cold); });
}

awaitable<CommandResult> warm_restart(AppState& state) {
  return with_client(state,
                     [](Dnp3Client& client) { return client.send_restart(Dnp3Client::Restart::Warm); });
}

}  // namespace app::commands
