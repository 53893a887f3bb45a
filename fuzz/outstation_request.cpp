// The outstation answering a master: a small database, then a run of request fragments as the
// reassembler would hand them over, each answered (and each also put straight to the direct operate
// handler, which the answer only reaches for one function code). The same fragments also go to a
// standard outstation's session, a second apart, which may answer on its own as time passes.
//
// Input: one octet that sizes the database, then pieces of (length, octets).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/async.hpp"
#include "dnp3/ieee1815_application.hpp"
#include "dnp3/objects.hpp"
#include "dnp3/outstation_session.hpp"
#include "dnp3/server.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/wire_profile.hpp"
#include "fuzz/fuzz_support.hpp"

using tavrin::fuzz::InputReader;
using tavrin::fuzz::require;

namespace {

// The connection hands over only fragments longer than this.
constexpr std::size_t kShortestAnswered = 4;
// Up to 300 analog inputs, so indices beyond 255 (the two-octet forms) can name a point.
constexpr std::size_t kAnalogStep = 20;

// Our own answers must read back with our own parser, whole.
void check_response(std::span<const std::uint8_t> response) {
  const auto parsed = dnp3::parse_response_asdu(response);
  require(parsed.has_value(), "every answer parses");
  require(parsed->function == dnp3::FunctionCode::Response, "every answer is a response");
  for (const auto& object : parsed->objects) {
    const auto points = dnp3::parse_objects(object.group, object.variation, object.start, object.count,
                                            object.prefix_size, object.data);
    require(points.size() <= object.count, "an answer's object gives no more points than it counts");
  }
  // Cut into segments and joined again, as the wire carries it.
  dnp3::TransportReassembler reassembler;
  std::vector<std::uint8_t> joined;
  for (auto& segment : dnp3::segment_asdu(response)) {
    if (auto fragment = reassembler.process(std::move(segment))) joined = std::move(*fragment);
  }
  require(std::ranges::equal(joined, response), "an answer survives segmenting and reassembly");
}

// A standard answer reads back whole through the master's standard parser and fits a fragment.
void check_standard_answer(const dnp3::WireProfile& profile, std::span<const std::uint8_t> answer) {
  require(answer.size() <= dnp3::ieee1815::kDefaultMaxFragmentSize, "a standard answer fits its fragment");
  const auto parsed = profile.parse_response(answer);
  require(parsed.has_value(), "every standard answer parses");
  require(parsed->walk.end == dnp3::WalkEnd::Complete, "every object of a standard answer reads");
  std::vector<dnp3::DecodedPoint> points;
  profile.response_points(*parsed, points);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(std::span<const std::uint8_t>(data, size));
  const std::uint8_t sizes = input.octet();
  const std::size_t binary_count = sizes & 0x0F;
  const std::size_t analog_count = (sizes >> 4) * kAnalogStep;
  const std::size_t counter_count = 4;

  auto [log, log_rx] = dnp3::make_unbounded_queue<dnp3::OutstationLogEntry>();
  dnp3::ConnectionContext context{
      std::make_shared<dnp3::Database>(dnp3::OutstationState(binary_count, analog_count, counter_count)),
      std::move(log)};
  auto& state = context.database->state;

  const dnp3::WireProfile& standard = *dnp3::find_wire_profile("ieee1815");
  auto [standard_log, standard_log_rx] = dnp3::make_unbounded_queue<dnp3::OutstationLogEntry>();
  dnp3::ConnectionContext standard_context{
      std::make_shared<dnp3::Database>(dnp3::OutstationState(binary_count, analog_count, counter_count)),
      std::move(standard_log)};
  standard_context.profile = &standard;
  const auto session = standard.outstation_session(standard_context);
  auto now = dnp3::OutstationSession::Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::uint8_t> answer;
  if (session->start(now, answer)) check_standard_answer(standard, answer);

  std::vector<std::uint8_t> response;
  while (!input.empty()) {
    const auto fragment = input.octets(input.octet());
    if (fragment.size() >= kShortestAnswered) {
      response.clear();
      if (dnp3::answer_request(fragment, context, response)) check_response(response);
    }
    const auto seq = static_cast<std::uint8_t>(fragment.empty() ? 0 : fragment.front() & dnp3::kAppSeqMask);
    check_response(dnp3::handle_direct_operate(*context.database, fragment, seq));

    if (session->receive(fragment, false, now, answer)) check_standard_answer(standard, answer);
    now += std::chrono::seconds(1);
    if (session->next_wake() <= now && session->wake(now, answer)) check_standard_answer(standard, answer);
    require(standard_context.database->state.events.size() <= dnp3::kMaxBufferedEvents,
            "the standard event buffer keeps its bound");

    require(state.events.size() <= dnp3::kMaxBufferedEvents, "the event buffer keeps its bound");
    require(state.binary_inputs.size() == binary_count && state.analog_inputs.size() == analog_count &&
                state.counters.size() == counter_count,
            "requests never resize the database");
    // Nobody reads the log here; what was put is dropped rather than kept for the whole run.
    while (log_rx.try_receive()) {
    }
    while (standard_log_rx.try_receive()) {
    }
  }
  return 0;
}
