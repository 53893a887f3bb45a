/*
 * Runs the master's side of one DNP3 connection over TCP: connects, exchanges requests and
 * answers, and turns the reported objects into values for the caller's tags. An operation of
 * Dnp3Client goes through locked(), which moves onto the connection's strand and holds the mutex
 * around Dnp3Inner for the whole exchange. Inside it, a sequence number is taken, the request
 * leaves through send_frames and the answer comes back through read_answer, with bounded() setting
 * the deadline. Reported points end up in a PointMap, a PollPlan or a plain list, depending on the
 * operation. Buffers, sequence number, deadline and watch are shared state of Dnp3Inner and rely
 * on that mutex; open_connection uses them before a client exists, so it needs no lock.
 */
#include "dnp3/client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "dnp3/address.hpp"
#include "dnp3/transport.hpp"

namespace dnp3 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as a value instead of an exception. The || operator counts an exception as a
// failed branch and keeps waiting for the other one, so without as_tuple a failed connect would
// sit until the timer ran out.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// What each of the master's operations says when it times out, before the bound it was given.
namespace timeout_text {
constexpr std::string_view kConnect = "DNP3 connection timeout";
constexpr std::string_view kLinkReset = "DNP3 link reset timeout";
constexpr std::string_view kRead = "DNP3 read timeout";
constexpr std::string_view kEventScan = "DNP3 event scan timeout";
constexpr std::string_view kTimeSync = "DNP3 time sync timeout";
constexpr std::string_view kFreeze = "DNP3 freeze timeout";
constexpr std::string_view kRestart = "DNP3 restart timeout";
constexpr std::string_view kDirectOperate = "DNP3 direct operate timeout";
constexpr std::string_view kAnalogDirectOperate = "DNP3 analog direct operate timeout";
constexpr std::string_view kClearRestart = "DNP3 clear restart timeout";
}  // namespace timeout_text

// "DNP3 read timeout (5s)": the bound is the one the connection was given, not a fixed figure.
std::string timed_out(std::string_view what, std::chrono::milliseconds bound) {
  // The general format drops trailing zeros: a bound of 5000 ms prints as 5s and one of 1500 ms as
  // 1.5s.
  return fmt::format("{} ({:g}s)", what, static_cast<double>(bound.count()) / 1000);
}

constexpr std::string_view kInvalidAddressReason = "invalid IP address syntax";

std::string describe(const boost::system::error_code& ec) {
  // Every read of the master is exact-length, so the end of the stream always comes too early.
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

std::unexpected<ProtocolError> read_failed(std::string detail) {
  return std::unexpected(ProtocolError::read_failed(std::move(detail)));
}

// Runs one exchange step with every wait ending `bound` from now; the Timeout that results names
// the operation with `text`.
template <class T>
awaitable<Result<T>> bounded(Dnp3Inner& inner, awaitable<Result<T>> step, std::chrono::milliseconds bound,
                             std::string_view text) {
  // Puts the deadline back to "no bound" on each way out, an exception or a destroyed coroutine
  // included, so that a later wait does not inherit one that has passed. For the same reason
  // bounded() must not be nested: the inner call would lift the outer call's deadline when it
  // ends.
  struct Lift {
    Dnp3Inner& inner;
    ~Lift() { inner.deadline = Dnp3Inner::Clock::time_point::max(); }
  } lift{inner};
  // One deadline covers the whole step, however many frames or fragments it waits for. An
  // awaitable does not start running until it is awaited, so the step passed in by the caller sees
  // this deadline from its first wait on.
  inner.deadline = Dnp3Inner::Clock::now() + bound;
  auto result = co_await std::move(step);
  // The layers below report a timeout with an empty text, because they do not know which operation
  // they serve. The text is filled in here; other errors pass through unchanged.
  if (!result && result.error().kind == protocol::ErrorKind::Timeout) {
    co_return std::unexpected(ProtocolError::timeout(timed_out(text, bound)));
  }
  co_return result;
}

bool is_unsolicited(const AppResponse& response) {
  return response.header.function == static_cast<std::uint8_t>(FunctionCode::UnsolicitedResponse);
}

// Tells the watch which kind of stale fragment arrived. Meant for fragments is_stale() has picked
// out: whatever is not unsolicited is recorded as a late response.
void note_stale(MasterWatch& watch, const AppResponse& response) {
  if (is_unsolicited(response)) {
    watch.unsolicited_response();
  } else {
    watch.late_response(response.header.control.seq);
  }
}

// A late answer to an earlier request, or an unsolicited one, is never the answer awaited.
bool is_stale(const AppResponse& response, std::uint8_t seq) {
  // Unsolicited is tested first because such a fragment has a numbering of its own: its sequence
  // number may equal the awaited one by chance and still answer nothing.
  if (is_unsolicited(response)) {
    spdlog::warn("Ignoring unsolicited response (seq {}) while awaiting the response to request {}",
                 response.header.control.seq, seq);
    return true;
  }
  // Just a Response with another sequence number counts as late. A fragment with some other
  // function code is not stale, so it reaches the caller, and read_answer turns it into an error
  // instead of waiting on.
  if (response.header.function == static_cast<std::uint8_t>(FunctionCode::Response) &&
      response.header.control.seq != (seq & kAppSeqMask)) {
    spdlog::warn("Ignoring response to request {} while awaiting the response to request {}",
                 response.header.control.seq, seq);
    return true;
  }
  return false;
}

// The function's name as the master's texts write it.
std::string function_text(const WireProfile& profile, std::uint8_t function) {
  const auto* const info = profile.function_info(function);
  return std::string(info != nullptr ? info->name : "Unknown");
}

// Points are stored under the type the profile files them by, which may differ from the type the
// tag names, so the tag is translated before the lookup. Returns null when the answer did not
// report the point; the pointer lasts until the map is next changed.
const Dnp3PointValue* find_point(const PointMap& points, const WireProfile& profile, const Dnp3Point& tag) {
  const auto [group, variation] = profile.tag_filing(tag.group, tag.variation);
  return points.find(PointKey{group, variation, tag.index});
}

Dnp3Value value_of(const Dnp3Point& tag, const Dnp3PointValue& point) {
  return {tag, point.value, point.flags, point.time_ms};
}

// Group in the top octet, variation in the next, index in the low 16 bits: group 30, variation 1,
// index 5 gives 0x1E010005. Sorting by this number orders points by type and then index, and its
// upper half alone is the type that PointMap keeps its runs by.
std::uint32_t pack(const PointKey& key) {
  return std::uint32_t{key.group} << 24 | std::uint32_t{key.variation} << 16 | key.index;
}

std::uint32_t pack(const Dnp3PointValue& point) {
  return pack(PointKey{point.group, point.variation, point.index});
}

// Whether the master keeps points of objects of `kind` at all, as for_each_filed_point decides.
bool keeps_points(const ObjectKind* kind) {
  return kind != nullptr && kind->filed_group != 0 && kind->value != ValueForm::None;
}

// Must be a power of two: reserve() doubles from here, and both home() and the probing mask rely
// on the table size being one.
constexpr std::size_t kMinPointSlots = 16;
// Fibonacci hashing spreads the consecutive indices of one object over the whole table.
constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;

// Values only for the tags the response holds.
std::vector<Dnp3Value> match_found(const std::vector<Dnp3Point>& tags, const PointMap& points,
                                   const WireProfile& profile) {
  std::vector<Dnp3Value> values;
  // A tag without a report is left out, so the result can be shorter than the tag list and
  // positions do not line up with it. PollPlan::write_values, in contrast, writes one value for
  // each tag.
  for (const auto& tag : tags) {
    if (const auto* const point = find_point(points, profile, tag)) values.push_back(value_of(tag, *point));
  }
  return values;
}

// Every reported point of each tag's point, in tag order and then in the order reported. With
// `untagged`, the points no tag names follow in the order reported, each under a tag of its own
// group, variation and index with no name, so nothing the answer carried is left out.
std::vector<Dnp3Value> match_every(const std::vector<Dnp3Point>& tags,
                                   const std::vector<DecodedPoint>& points, const WireProfile& profile,
                                   bool untagged) {
  const auto& catalogue = profile.catalogue();
  // (filed key, place in the answer), sorted: each tag finds its points without a pass over all.
  std::vector<std::pair<std::uint32_t, std::size_t>> filed;
  filed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // A type that is unknown or filed under no group gets no entry, so no tag can match its
    // points.
    const auto* kind = catalogue.find(points[i].group, points[i].variation);
    if (kind == nullptr || kind->filed_group == 0) continue;
    filed.emplace_back(pack(PointKey{kind->filed_group, kind->filed_variation, points[i].index}), i);
  }
  // The place in the answer is the second half of the pair, so reports of one point stay in the
  // order they came even though the sort itself is not stable.
  std::ranges::sort(filed);
  std::vector<Dnp3Value> values;
  // Marks points at least one tag has claimed, so that the untagged pass does not report them
  // again. Two tags naming the same point both receive its values.
  std::vector<bool> tagged(points.size());
  const auto put = [&](const Dnp3Point& tag, const DecodedPoint& point) {
    Dnp3Value value{tag, point.value};
    // Where the catalogue reports no quality, flags and time stay as a fresh Dnp3Value has them,
    // although the decoded point has fields for both.
    if (catalogue.reports_quality) {
      value.flags = point.flags;
      value.time_ms = point.time_ms;
    }
    values.push_back(std::move(value));
  };
  for (const auto& tag : tags) {
    const auto [group, variation] = profile.tag_filing(tag.group, tag.variation);
    const std::uint32_t key = pack(PointKey{group, variation, tag.index});
    // Place 0 is the smallest there is, so the search lands on the first entry with this key. With
    // entries (K,2) and (K,5), looking for (K,0) finds (K,2), and the loop then walks on to (K,5)
    // and stops at the next key.
    for (auto it = std::ranges::lower_bound(filed, std::pair{key, std::size_t{0}});
         it != filed.end() && it->first == key; ++it) {
      put(tag, points[it->second]);
      tagged[it->second] = true;
    }
  }
  if (untagged) {
    // In the order reported, as the filed list is in key order.
    std::vector<bool> filable(points.size());
    // Repeats the choice made while filing: a point without an entry there is skipped below as
    // well, even when untagged points are wanted.
    for (const auto& entry : filed) filable[entry.second] = true;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!filable[i] || tagged[i]) continue;
      const auto& point = points[i];
      // The tag made up here carries the type as reported, not the one the point is filed under,
      // so the caller sees which object the outstation really sent.
      const Dnp3Point own{
          .name = {}, .group = point.group, .variation = point.variation, .index = point.index};
      put(own, point);
    }
  }
  return values;
}

awaitable<Result<void>> send_request(Dnp3Inner& inner, const std::vector<std::uint8_t>& request,
                                     std::string_view timeout) {
  // Sending has its own bound, separate from the one for the answer. With a response timeout of 5
  // s, an exchange can therefore take up to 10 s before it fails.
  co_return co_await bounded(inner, inner.send_asdu(request), inner.timeouts.response, timeout);
}

// The points of the answer to a read; `timeout` names the operation.
awaitable<Result<const PointMap*>> poll(Dnp3Inner& inner, std::uint8_t seq,
                                        const std::vector<std::uint8_t>& request, std::string_view timeout) {
  if (auto sent = co_await send_request(inner, request, timeout); !sent)
    co_return std::unexpected(sent.error());
  // The result points at the map inside the connection, which the next read clears and fills
  // again. Use it while the connection is still locked.
  co_return co_await bounded(inner, inner.read_response_objects(seq), inner.timeouts.response, timeout);
}

// The integrity poll's exchange, the one the interface repeats every interval.
awaitable<Result<void>> integrity_poll(Dnp3Inner& inner, std::uint8_t seq, const std::vector<Dnp3Point>& tags,
                                       std::vector<Dnp3Value>& values) {
  // Unlike poll(), this sends octets kept from an earlier poll and writes straight into the
  // caller's values, without going through the point map.
  if (auto sent = co_await bounded(inner, inner.send_integrity_poll(seq), inner.timeouts.response,
                                   timeout_text::kRead);
      !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return co_await bounded(inner, inner.read_poll_values(seq, tags, values), inner.timeouts.response,
                             timeout_text::kRead);
}

// An exchange whose answer must be a Response and is otherwise not looked at.
awaitable<Result<void>> confirm(Dnp3Inner& inner, std::uint8_t seq, const std::vector<std::uint8_t>& request,
                                std::string_view timeout, std::string_view what) {
  // The request is held by reference across the waits. Callers pass a temporary, which lives to
  // the end of their co_await expression, so the returned awaitable must be awaited in that same
  // expression and not stored.
  if (auto sent = co_await send_request(inner, request, timeout); !sent)
    co_return std::unexpected(sent.error());
  // The content is dropped, but read_answer still checks the function code, notes a device restart
  // and, where the profile says so, fails on a refusal.
  auto ignore = [](const AppResponse&) {};
  co_return co_await bounded(inner, inner.read_answer(seq, ignore, what), inner.timeouts.response, timeout);
}

// The indications of an answer that refuse the request, by their names; empty when none does.
std::string refusal_text(const WireProfile& profile, const AppResponse& response) {
  // Names are indexed by bit number over both indication octets, so the second octet begins at 8.
  // An answer with object_unknown and parameter_error set yields names 9 and 10, joined by a
  // comma.
  constexpr std::size_t kIin2 = 8;
  const std::pair<bool, std::size_t> refusals[] = {
      {response.iin.function_not_supported, kIin2 + 0},
      {response.iin.object_unknown, kIin2 + 1},
      {response.iin.parameter_error, kIin2 + 2},
  };
  std::string names;
  for (const auto& [set, bit] : refusals) {
    if (!set) continue;
    if (!names.empty()) names += ", ";
    names += profile.indication_names()[bit];
  }
  return names;
}

// Any complete fragment answers a direct operate, except one that is plainly the answer to
// another request. Read failures are reported inside `failed`.
awaitable<Result<void>> receive_operate_answer(Dnp3Inner& inner, std::uint8_t seq, std::string_view failed) {
  for (;;) {
    // This takes an owned copy of the octets rather than a view into the channel, so they stay put
    // while confirms are sent further down.
    auto fragment = co_await inner.receive_asdu();
    if (!fragment) {
      // A timeout must keep its kind, since bounded() recognises it by that and adds the
      // operation's name. Other failures are turned into write errors that start with the caller's
      // text.
      if (fragment.error().kind == protocol::ErrorKind::Timeout) co_return std::unexpected(fragment.error());
      co_return std::unexpected(
          ProtocolError::write_failed(std::string(failed) + fragment.error().to_string()));
    }
    const auto parsed = inner.profile->parse_response(*fragment);
    // Waiting goes on under the same deadline, so a stream of stale fragments cannot stretch the
    // operation beyond its bound.
    if (parsed && is_stale(*parsed, seq)) {
      if (auto aside = co_await inner.set_aside(*parsed); !aside) co_return std::unexpected(aside.error());
      continue;
    }
    if (!parsed) co_return Result<void>{};
    // The confirm goes out before the answer is judged, so the outstation gets it even when the
    // command turns out to be refused.
    if (auto confirmed = co_await inner.confirm_fragment(*parsed); !confirmed) co_return confirmed;
    if (auto noted = inner.take_indications(*parsed); !noted) co_return noted;
    // A refusal can show in two places: in the indications, handled just above, and in what the
    // profile reads from the answer to the command itself. The second is checked whether or not
    // the profile lets refusing indications fail a request.
    if (const auto refused = inner.profile->command_refusal(*parsed))
      co_return std::unexpected(ProtocolError::protocol("Operate refused by the outstation: " + *refused));
    co_return Result<void>{};
  }
}

awaitable<Result<void>> operate(Dnp3Inner& inner, std::uint8_t seq, const std::vector<std::uint8_t>& request,
                                std::string_view timeout, std::string_view failed) {
  if (auto sent = co_await send_request(inner, request, timeout); !sent)
    co_return std::unexpected(sent.error());
  co_return co_await bounded(inner, receive_operate_answer(inner, seq, failed), inner.timeouts.response,
                             timeout);
}

// A command by direct operate, or with `select` by select and then, once the select was answered
// without a refusal, operate of the same object.
template <class Command>
awaitable<Result<void>> operate_in_steps(Dnp3Inner& inner, Command command, bool select,
                                         std::string_view timeout, std::string_view failed) {
  if (select) {
    command.mode = request::OperateMode::Select;
    // Select and operate each take a number of their own, say 3 and then 4. The protocol has the
    // operate follow its select with the next number, so no other request may come between them;
    // the connection's lock, held across both steps, sees to that.
    const std::uint8_t seq = inner.take_seq();
    const MasterRequest selecting = command;
    if (auto selected = co_await operate(inner, seq, inner.request(selecting, seq), timeout, failed);
        !selected)
      co_return selected;
    command.mode = request::OperateMode::Operate;
  }
  const std::uint8_t seq = inner.take_seq();
  const MasterRequest operating = command;
  co_return co_await operate(inner, seq, inner.request(operating, seq), timeout, failed);
}

// The exchanges a time sync is made of.
enum class TimeSteps : std::uint8_t {
  Write,             // the present time, in one request
  MeasureThenWrite,  // a delay measurement, then the present time ahead by the delay
  RecordThenWrite,   // record current time, then the time of that record
};

// The steps of `procedure` in `profile`, or the refusal of a procedure the profile does not have,
// naming those it has.
Result<TimeSteps> time_steps(const WireProfile& profile, request::TimeProcedure procedure) {
  using P = request::TimeProcedure;
  const auto procedures = profile.master_procedures();
  switch (procedure) {
    // The default cannot be refused: a profile without a delay measurement falls back to writing
    // the time in one step. The two named procedures break out of the switch to the refusal below
    // when the profile lacks them.
    case P::Default:
      return procedures.measure_delay ? TimeSteps::MeasureThenWrite : TimeSteps::Write;
    case P::Lan:
      if (procedures.lan_time) return TimeSteps::RecordThenWrite;
      break;
    case P::NonLan:
      if (procedures.measure_delay) return TimeSteps::MeasureThenWrite;
      break;
  }
  // The text names what the profile has instead. Asked for the non-LAN procedure, a profile with
  // just the LAN one answers that it has no non-LAN time sync procedure and takes the LAN
  // procedure.
  std::string has;
  if (procedures.lan_time) has = "the LAN procedure";
  if (procedures.measure_delay) has += std::string(has.empty() ? "" : " or ") + "the non-LAN procedure";
  const std::string refused = "The " + std::string(profile.name()) + " profile has no " +
                              (procedure == P::Lan ? "LAN" : "non-LAN") + " time sync procedure";
  if (has.empty()) {
    return std::unexpected(ProtocolError::protocol(
        refused + ": it writes the present time in one step, with no procedure to choose"));
  }
  return std::unexpected(ProtocolError::protocol(refused + "; it takes " + has));
}

// A connect that failed before the connection existed, handed to the diagnosis.
ProtocolError connect_failed(const MasterMonitor& monitor, const tcp::endpoint& endpoint,
                             const Dnp3Config& config, ProtocolError error, MasterCause cause) {
  // No Dnp3Inner exists yet, and with it no watch, so a short-lived one is made for this one
  // report. The cause is noted before failed() is called, the same order read_error and
  // send_frames lead to.
  MasterWatch watch(monitor.diagnosis, endpoint_text(endpoint), config.master_address,
                    config.outstation_address);
  watch.ended_by(cause);
  return watch.failed(std::move(error), MasterStage::Connect);
}

// TCP connect, link reset and its reply; runs on the new connection's strand.
awaitable<Result<std::unique_ptr<Dnp3Client>>> open_connection(tcp::endpoint endpoint, Dnp3Config config,
                                                               const WireProfile& profile,
                                                               Dnp3Timeouts timeouts, MasterMonitor monitor) {
  // The coroutine was spawned on the connection's strand, so the socket and its later operations
  // inherit that strand as their executor.
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer timer(socket.get_executor(), timeouts.connect);
  // Whichever side finishes first ends the wait and the other is cancelled. Index 1 means the
  // timer won; index 0 means the connect finished, which may still be with an error, so its code
  // is looked at separately.
  const auto connected =
      co_await (socket.async_connect(endpoint, kUseAwaitable) || timer.async_wait(kUseAwaitable));
  if (connected.index() == 1) {
    co_return std::unexpected(
        connect_failed(monitor, endpoint, config,
                       ProtocolError::timeout(timed_out(timeout_text::kConnect, timeouts.connect)),
                       MasterCause::ConnectTimedOut));
  }
  // Any connect error ends up here, an unreachable network as much as a refusal, and is recorded
  // under the one cause; the text carries the system's own message.
  if (const auto [ec] = std::get<0>(connected); ec) {
    co_return std::unexpected(
        connect_failed(monitor, endpoint, config,
                       ProtocolError::connection_failed("DNP3 connection failed: " + describe(ec)),
                       MasterCause::ConnectRefused));
  }
  Dnp3Inner inner(std::move(socket), config.master_address, config.outstation_address, timeouts, monitor,
                  profile);
  // A profile without a link reset is ready as soon as TCP is up. Clearing the diagnosis is what
  // marks success, so each successful way out does it and no failing one does.
  if (!profile.master_resets_link()) {
    if (monitor.diagnosis) monitor.diagnosis->clear();
    co_return std::make_unique<Dnp3Client>(std::move(inner));
  }
  // On a failure from here on, leaving the coroutine destroys inner and with it the socket, so a
  // half-opened connection needs no further cleanup.
  if (auto sent =
          co_await bounded(inner, inner.send_link_reset(), timeouts.response, timeout_text::kLinkReset);
      !sent) {
    co_return std::unexpected(inner.watch.failed(sent.error(), MasterStage::LinkReset));
  }
  // Any well-formed frame answers the reset, whoever it claims to come from.
  if (auto reply =
          co_await bounded(inner, inner.receive_frame(), timeouts.response, timeout_text::kLinkReset);
      !reply) {
    co_return std::unexpected(inner.watch.failed(reply.error(), MasterStage::LinkReset));
  }
  if (monitor.diagnosis) monitor.diagnosis->clear();
  co_return std::make_unique<Dnp3Client>(std::move(inner));
}

}  // namespace

Dnp3Frame build_link_reset_frame(std::uint16_t master_address, std::uint16_t outstation_address) {
  // The profile's answer is dereferenced unchecked: the dialect profile has to provide a link
  // reset frame.
  return *dialect_profile().link_frame(LinkFunction::ResetLinkStates, master_address, outstation_address,
                                       true);
}

// ---- PointMap ---------------------------------------------------------------------------------

void PointMap::reserve(std::size_t points) {
  // The table is kept at most half full. For 20 points the size goes 16, 32, 64, as 32 is below
  // twice 20. The free half is what makes every probe end at an empty slot.
  std::size_t capacity = kMinPointSlots;
  while (capacity < 2 * points) capacity *= 2;
  // The table does not shrink, so a connection polled again and again settles at the size its
  // largest answer needed.
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  // The new table's slots hold nothing under any stamp (stamps start at 1); the runs keep theirs.
  hashed_ = 0;
  // size_ counts the runs and the table together. The table's share is taken off because
  // insert_hashed counts each point again: with 5 points in runs and 3 in the table, it goes from
  // 8 to 5 and back to 8.
  size_ -= std::ranges::count_if(old, [&](const Slot& slot) { return used(slot); });
  // Putting the points back cannot lead into another reserve(): the old table was at most half
  // full and the new one is larger.
  for (const auto& slot : old) {
    if (used(slot)) insert_hashed(slot.point);
  }
}

void PointMap::clear() {
  size_ = 0;
  hashed_ = 0;
  // A slot counts as filled when its stamp equals the map's, so moving the stamp on empties the
  // map without touching the slots, and their memory stays for the next answer.
  if (++stamp_ != 0) return;
  // After four thousand million clears the stamps start again, from slots that hold nothing.
  for (auto& slot : slots_) slot.stamp = 0;
  for (auto& run : runs_) {
    for (auto& slot : run.slots) slot.stamp = 0;
  }
  stamp_ = 1;
}

// The slot at which the search for a key starts. The product wraps at 64 bits and its top bits are
// used: a table of 64 slots has 6 bits, so the shift is 58 and the result lies in 0 to 63. The
// table must not be empty, which both callers make sure of first.
std::size_t PointMap::home(std::uint32_t packed) const {
  const int bits = std::countr_zero(slots_.size());
  return static_cast<std::size_t>((packed * kHashMultiplier) >> (64 - bits));
}

std::size_t PointMap::run_of(std::uint16_t type) const {
  // Points of one object arrive one after another with the same type, so the run found last is
  // usually the one wanted. This writes last_run_ even in a const lookup, so lookups from several
  // threads need the connection's lock too.
  if (last_run_ < runs_.size() && runs_[last_run_].type == type) return last_run_;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].type == type) return last_run_ = i;
  }
  // The number of runs stands for "not found"; callers compare against it before indexing.
  return runs_.size();
}

void PointMap::insert_or_assign(const Dnp3PointValue& point) {
  // Low indices go into a plain array for each type, where the index is the position. The rest go
  // into the hash table, so that one high index does not force a huge array. find() must split at
  // the same limit, or points would be looked for in the wrong place.
  if (point.index < kPointRunIndices) {
    const auto type = static_cast<std::uint16_t>(pack(point) >> 16);
    std::size_t at = run_of(type);
    if (at == runs_.size()) runs_.push_back(Run{type, {}});
    auto& run = runs_[at];
    // The array grows to fit the index and at least doubles: index 9 makes 10 slots, and index 10
    // then makes 20. The cap at kPointRunIndices cannot cut off the slot needed, as the index is
    // below it.
    if (point.index >= run.slots.size()) {
      // New slots hold nothing under any stamp.
      run.slots.resize(
          std::min(kPointRunIndices, std::max<std::size_t>(point.index + 1, 2 * run.slots.size())));
    }
    Slot& slot = run.slots[point.index];
    // A point reported again replaces the earlier value without being counted twice, so the last
    // report stands.
    if (!used(slot)) {
      slot.stamp = stamp_;
      ++size_;
    }
    slot.point = point;
    return;
  }
  insert_hashed(point);
}

void PointMap::insert_hashed(const Dnp3PointValue& point) {
  // Growing comes before probing because the loop below ends at a match or an empty slot and
  // nowhere else. An empty table grows to 16 slots here; the ninth point then makes 2 * 9 exceed
  // 16 and the table doubles.
  if (2 * (hashed_ + 1) > slots_.size()) reserve(hashed_ + 1);
  const std::uint32_t packed = pack(point);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(packed);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!used(slot)) {
      slot = {point, stamp_};
      ++hashed_;
      ++size_;
      return;
    }
    if (pack(slot.point) == packed) {
      slot.point = point;
      return;
    }
  }
}

const Dnp3PointValue* PointMap::find(const PointKey& key) const {
  if (key.index < kPointRunIndices) {
    const std::size_t at = run_of(static_cast<std::uint16_t>(key.group << 8 | key.variation));
    if (at == runs_.size() || key.index >= runs_[at].slots.size()) return nullptr;
    const Slot& slot = runs_[at].slots[key.index];
    return used(slot) ? &slot.point : nullptr;
  }
  if (slots_.empty()) return nullptr;
  const std::uint32_t packed = pack(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(packed);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // An empty slot proves the key is absent: points are not removed one at a time, so no gap can
    // open up in the middle of a probe sequence.
    if (!used(slot)) return nullptr;
    if (pack(slot.point) == packed) return &slot.point;
  }
}

// ---- PollPlan ---------------------------------------------------------------------------------

bool PollPlan::laid_out_for(const std::vector<Dnp3Point>& tags) const {
  // Compares type and index of each tag in order, but not its name: a renamed tag keeps the plan,
  // and write_values copies the current name anyway. The keys hold the type before filing, so one
  // plan must always be used with the same profile.
  if (keys_.size() != tags.size()) return false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (keys_[i] != pack(PointKey{tags[i].group, tags[i].variation, tags[i].index})) return false;
  }
  return true;
}

void PollPlan::prepare(const std::vector<Dnp3Point>& tags, const WireProfile& profile) {
  // Moving the stamp on forgets every value of the last answer without visiting them.
  if (++stamp_ == 0) {
    for (auto& reported : reported_) reported.stamp = 0;
    stamp_ = 1;
  }
  if (laid_out_for(tags)) return;
  keys_.clear();
  types_.clear();
  // Tags that name the same point form a linked list: first_tag holds the first of them, next_tag_
  // leads from each to the following one, and kNoTag ends it. One reported point can thus reach
  // several tags without a search.
  next_tag_.assign(tags.size(), kNoTag);
  reported_.assign(tags.size(), Reported{});
  // Each type's span of indices first, then the tags into it.
  std::vector<std::uint16_t> filed(tags.size());
  std::vector<std::uint16_t> last_index;
  const auto type_at = [&](std::uint16_t type) {
    const auto found = std::ranges::find(types_, type, &Type::filed);
    return static_cast<std::size_t>(found - types_.begin());
  };
  // The first pass finds the lowest and highest index for each type. Tags with indices 7, 3 and 5
  // give first_index 3 and a table of 5 entries, where index 7 sits at position 4. The table's
  // size follows the spread of the indices, not the number of tags.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto& tag = tags[i];
    keys_.push_back(pack(PointKey{tag.group, tag.variation, tag.index}));
    const auto [group, variation] = profile.tag_filing(tag.group, tag.variation);
    filed[i] = static_cast<std::uint16_t>(group << 8 | variation);
    const std::size_t at = type_at(filed[i]);
    if (at == types_.size()) {
      types_.push_back(Type{filed[i], tag.index, {}});
      last_index.push_back(tag.index);
    } else {
      types_[at].first_index = std::min(types_[at].first_index, tag.index);
      last_index[at] = std::max(last_index[at], tag.index);
    }
  }
  for (std::size_t at = 0; at < types_.size(); ++at)
    types_[at].first_tag.assign(last_index[at] - types_[at].first_index + 1, kNoTag);
  // Backwards, so that each point's chain runs in tag order.
  for (std::size_t i = tags.size(); i-- > 0;) {
    Type& type = types_[type_at(filed[i])];
    auto& first = type.first_tag[tags[i].index - type.first_index];
    next_tag_[i] = first;
    first = static_cast<std::uint32_t>(i);
  }
}

const PollPlan::Type* PollPlan::type_of(const ObjectKind* kind) const {
  // Null has two meanings here: the master keeps no points of such objects, or no tag asks for the
  // type. read_poll_values tells them apart by asking keeps_points again. The pointer is good
  // until prepare() lays the plan out anew.
  if (!keeps_points(kind)) return nullptr;
  const auto filed = static_cast<std::uint16_t>(kind->filed_group << 8 | kind->filed_variation);
  const auto found = std::ranges::find(types_, filed, &Type::filed);
  return found != types_.end() ? &*found : nullptr;
}

void PollPlan::write_values(const std::vector<Dnp3Point>& tags, std::vector<Dnp3Value>& values) const {
  // One value for each tag, in tag order. Elements already in the vector are assigned over, so a
  // caller that passes the same vector on each poll lets it keep its memory.
  values.resize(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    auto& value = values[i];
    value.point = tags[i];
    if (const auto& reported = reported_[i]; reported.stamp == stamp_) {
      value.value = reported.value;
      value.flags = reported.flags;
      value.time_ms = reported.time_ms;
    } else {
      // A tag the answer did not report becomes NaN with no flags and no time, so that a value
      // from an earlier poll in the reused vector cannot pass for a fresh one.
      value.value = std::numeric_limits<double>::quiet_NaN();
      value.flags.reset();
      value.time_ms.reset();
    }
  }
}

// ---- Dnp3Inner ---------------------------------------------------------------------------------

namespace {

// What the channel sees on the way to an answer goes to the connection's watch; frames for other
// addresses go to the log as well.
class MasterLinkObserver final : public LinkObserver {
 public:
  // Made anew on the stack for each read. It keeps just a reference, so it must not outlive that
  // read or the connection.
  explicit MasterLinkObserver(Dnp3Inner& inner) : inner_(inner) {}

  void frame_received() override { inner_.watch.frame_received(); }
  void foreign_frame(const Dnp3Frame& frame) override {
    spdlog::warn("Ignoring frame from {} to {}: expected outstation {} to master {}", frame.source,
                 frame.destination, inner_.outstation_address, inner_.master_address);
    inner_.watch.foreign_frame(frame.source, frame.destination);
  }

 private:
  Dnp3Inner& inner_;
};

}  // namespace

// The channel sits on the heap so that `stream`, which refers to the channel's socket, stays valid
// when the whole object is moved into the client. For that, channel_ has to be initialized before
// stream.
Dnp3Inner::Dnp3Inner(tcp::socket stream, std::uint16_t master_address, std::uint16_t outstation_address,
                     Dnp3Timeouts timeouts, const MasterMonitor& monitor, const WireProfile& profile)
    : channel_(std::make_unique<LinkChannel>(std::move(stream), profile, LinkRole::Master, master_address,
                                             outstation_address, monitor.tracer)),
      stream(channel_->socket()),
      profile(&profile),
      master_address(master_address),
      outstation_address(outstation_address),
      timeouts(timeouts),
      procedures_(profile.master_procedures()),
      on_unsolicited_(monitor.unsolicited),
      on_polled_events_(monitor.polled_events) {
  // The constructor's parameter has the same name as the member and has been moved from by now,
  // hence this->stream below. Errors are dropped on purpose: neither the peer's address for the
  // diagnosis nor the socket option is a reason to give up the connection.
  boost::system::error_code ignored;
  if (monitor.diagnosis) {
    watch = MasterWatch(monitor.diagnosis, endpoint_text(this->stream.remote_endpoint(ignored)),
                        master_address, outstation_address);
  }
  // Requests and answers are a few octets each; without this every poll would wait on the
  // coalescing of small writes.
  this->stream.set_option(tcp::no_delay(true), ignored);
}

// Gives the present number and moves on, wrapping at the mask. Confirms do not take from here;
// they repeat the number of the fragment they confirm.
std::uint8_t Dnp3Inner::take_seq() {
  const std::uint8_t seq = app_seq;
  app_seq = (app_seq + 1) & kAppSeqMask;
  return seq;
}

// Does two things at once: notes the cause in the watch and turns the link's failure into the
// master's error. It should run once per failure, before the error reaches MasterWatch::failed.
ProtocolError Dnp3Inner::read_error(const LinkError& error) {
  switch (error.failure) {
    case LinkFailure::TimedOut:
      watch.ended_by(MasterCause::TimedOut);
      // The text stays empty for bounded() to fill in with the operation and its bound.
      return ProtocolError::timeout({});
    case LinkFailure::HeaderReadFailed:
      watch.ended_by(MasterCause::StreamClosed);
      return ProtocolError::read_failed("Read frame header failed: " + describe(error.error));
    case LinkFailure::BodyReadFailed:
      watch.ended_by(MasterCause::StreamClosed);
      return ProtocolError::read_failed("Read frame body failed: " + describe(error.error));
    case LinkFailure::WriteFailed:
      watch.ended_by(MasterCause::SendFailed);
      return ProtocolError::read_failed("Send ASDU failed: " + describe(error.error));
    case LinkFailure::BadStart:
      // The octets that were read go to the watch for the diagnosis; the error itself carries just
      // a fixed text.
      watch.bad_start(error.octets);
      watch.ended_by(MasterCause::BadStart);
      return ProtocolError::read_failed("Invalid DNP3 start bytes");
    case LinkFailure::BadFrame:
      watch.bad_frame(error.octets, error.message);
      watch.ended_by(MasterCause::BadFrame);
      return ProtocolError::read_failed(error.message);
    case LinkFailure::EmptyFrame:
      watch.ended_by(MasterCause::Other);
      return ProtocolError::read_failed("Empty frame data");
    case LinkFailure::Stopped:  // a master's reads are never asked to stop
      break;
  }
  return ProtocolError::read_failed({});
}

awaitable<Result<void>> Dnp3Inner::send_link_reset() {
  // tx_ is a member so that it keeps its memory between sends and lives as long as the write. It
  // holds one message at a time, which the connection's lock guarantees. The frame is dereferenced
  // unchecked, as open_connection asks for a reset just from profiles that have one.
  tx_.clear();
  profile->encode_frame(
      *profile->link_frame(LinkFunction::ResetLinkStates, master_address, outstation_address, true), tx_);
  co_return co_await send_frames(tx_, {}, true);
}

awaitable<Result<void>> Dnp3Inner::send_asdu(std::span<const std::uint8_t> fragment) {
  tx_.clear();
  channel_->frame_fragment(fragment, tx_);
  co_return co_await send_frames(tx_, fragment, false);
}

awaitable<Result<void>> Dnp3Inner::send_integrity_poll(std::uint8_t seq) {
  // Integrity polls differ from one another by nothing but the sequence number, so each number's
  // request is built and framed once and its octets are sent again whenever that number comes
  // round.
  auto& poll = integrity_polls_[seq & kAppSeqMask];
  if (poll.wire.empty()) {
    poll.fragment = request(request::IntegrityPoll{}, seq);
    channel_->frame_fragment(poll.fragment, poll.wire);
  }
  co_return co_await send_frames(poll.wire, poll.fragment, false);
}

awaitable<Result<void>> Dnp3Inner::send_frames(std::span<const std::uint8_t> octets,
                                               std::span<const std::uint8_t> fragment, bool link_reset) {
  // Noted before the write, so that the watch knows the request even if sending it fails. Confirms
  // pass through here as well, which is why the function code goes along with the number.
  if (!link_reset) {
    if (const auto header = profile->read_app_header(fragment, AppDirection::Request))
      watch.request_sent(header->function, header->control.seq);
  }
  const auto sent = co_await channel_->write_frames(octets, deadline);
  if (sent) co_return Result<void>{};
  if (sent.error().failure == LinkFailure::TimedOut) {
    watch.ended_by(MasterCause::TimedOut);
    co_return std::unexpected(ProtocolError::timeout({}));
  }
  // A failed link reset is reported as a failed connection, since the connection was not up yet; a
  // later failure counts as part of a read.
  watch.ended_by(MasterCause::SendFailed);
  if (link_reset) {
    co_return std::unexpected(
        ProtocolError::connection_failed("Send link reset failed: " + describe(sent.error().error)));
  }
  co_return read_failed("Send ASDU failed: " + describe(sent.error().error));
}

awaitable<Result<Dnp3Frame>> Dnp3Inner::receive_frame() {
  MasterLinkObserver observer(*this);
  auto frame = co_await channel_->read_frame(deadline, observer);
  if (!frame) co_return std::unexpected(read_error(frame.error()));
  co_return **frame;
}

// Copies the fragment, for callers that need its octets beyond the next read. receive_fragment
// hands out a view into the channel and costs no copy.
awaitable<Result<std::vector<std::uint8_t>>> Dnp3Inner::receive_asdu() {
  auto fragment = co_await receive_fragment();
  if (!fragment) co_return std::unexpected(std::move(fragment.error()));
  co_return std::vector<std::uint8_t>(fragment->begin(), fragment->end());
}

awaitable<Result<std::span<const std::uint8_t>>> Dnp3Inner::receive_fragment() {
  // Every answer starts from no fragment in progress.
  channel_->restart_fragment();
  MasterLinkObserver observer(*this);
  auto fragment = co_await channel_->read_fragment(deadline, observer);
  if (!fragment) co_return std::unexpected(read_error(fragment.error()));
  co_return *fragment;
}

awaitable<Result<AppResponse>> Dnp3Inner::receive_response(std::uint8_t seq) {
  auto response = co_await receive_response_view(seq);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return **response;
}

// Parses into one response object kept by the connection, so the pointer is good until the next
// fragment is received. receive_response returns a copy instead.
awaitable<Result<const AppResponse*>> Dnp3Inner::receive_response_view(std::uint8_t seq) {
  for (;;) {
    auto fragment = co_await receive_fragment();
    if (!fragment) co_return std::unexpected(std::move(fragment.error()));
    // A fragment that cannot be parsed fails the exchange at once, before its sequence number is
    // looked at, so it is not skipped as stale.
    if (auto parsed = profile->parse_response_into(*fragment, response_); !parsed)
      co_return read_failed("ASDU parse error: " + parsed.error().message);
    // Without knowing the qualifier the next header cannot be found; what came before stands.
    if (response_.walk.end == WalkEnd::UnsupportedQualifier)
      warn_unsupported_qualifier((*fragment)[response_.walk.offset + 2]);
    if (is_stale(response_, seq)) {
      if (auto aside = co_await set_aside(response_); !aside) co_return std::unexpected(aside.error());
      continue;
    }
    // set_aside has already confirmed the stale fragments, so each fragment is confirmed once, on
    // one path or the other.
    if (auto confirmed = co_await confirm_fragment(response_); !confirmed)
      co_return std::unexpected(confirmed.error());
    co_return &response_;
  }
}

awaitable<Result<void>> Dnp3Inner::confirm_fragment(const AppResponse& response) {
  // A confirm is sent when the fragment asks for one and the profile confirms at all. It repeats
  // the fragment's number and its unsolicited bit, by which the outstation matches it.
  if (!procedures_.confirm_fragments || !response.header.control.con) co_return Result<void>{};
  const request::Confirm confirm{response.header.control.uns};
  // Every fragment of a long answer is confirmed: into one buffer, kept.
  confirm_.clear();
  profile->build_request(confirm, response.header.control.seq, confirm_);
  // confirm_ has to be a buffer apart from tx_, because send_asdu clears tx_ before it frames the
  // fragment into it.
  co_return co_await send_asdu(confirm_);
}

awaitable<Result<void>> Dnp3Inner::set_aside(const AppResponse& response) {
  note_stale(watch, response);
  // The confirm goes first because an outstation keeps unconfirmed events and may send them again.
  // Handing the points on after a failed confirm could deliver them twice.
  if (auto confirmed = co_await confirm_fragment(response); !confirmed) co_return confirmed;
  // The points of a late response are not passed on; such a fragment is just noted and confirmed.
  if (is_unsolicited(response) && on_unsolicited_) {
    std::vector<DecodedPoint> points;
    profile->response_points(response, points);
    if (!points.empty()) on_unsolicited_(std::move(points));
  }
  co_return Result<void>{};
}

Result<void> Dnp3Inner::take_indications(const AppResponse& answer) {
  // Noted before the refusal check, so that a refused answer still leaves the clearing to be done.
  // locked() skips it after a failure, and the flag then waits for the next operation that
  // succeeds.
  if (procedures_.clear_restart && answer.iin.device_restart) restart_seen_ = true;
  if (!procedures_.refusals_fail) return {};
  if (const auto refused = refusal_text(*profile, answer); !refused.empty())
    return std::unexpected(ProtocolError::protocol("Request refused by the outstation: " + refused));
  return {};
}

// Reads an answer of one or more fragments and calls `take` for each. If a later fragment fails,
// the earlier ones have been taken already, so callers must use what they gathered just when this
// succeeds.
awaitable<Result<void>> Dnp3Inner::read_answer(std::uint8_t seq, AnswerTaker take, std::string_view what) {
  std::uint8_t expected = seq;
  for (;;) {
    auto received = co_await receive_response_view(expected);
    if (!received) co_return std::unexpected(std::move(received.error()));
    const AppResponse* const response = *received;
    // Unsolicited responses and late answers were set aside further down, so what arrives here
    // with another function code is a reply that makes no sense for the request.
    if (response->header.function != static_cast<std::uint8_t>(FunctionCode::Response)) {
      const std::string expected =
          what.empty() ? "Expected RESPONSE" : "Expected RESPONSE for " + std::string(what);
      co_return read_failed(expected + ", got " + function_text(*profile, response->header.function));
    }
    // The refusal is checked first, so objects of a refused answer do not reach `take`.
    if (auto noted = take_indications(*response); !noted) co_return noted;
    take(*response);
    // A profile that confirms no fragments takes the first one as the whole answer, whatever its
    // final bit says. Otherwise reading goes on until that bit: a request numbered 4 that is
    // answered in three fragments gets 4, 5 and 6.
    if (!procedures_.confirm_fragments || response->header.control.fin) co_return Result<void>{};
    // Each further fragment of one answer carries the next sequence number.
    expected = static_cast<std::uint8_t>((response->header.control.seq + 1) & kAppSeqMask);
  }
}

void Dnp3Inner::hand_on_events(const AppResponse& response) {
  if (!on_polled_events_) return;
  std::vector<DecodedPoint> events;
  std::optional<std::uint64_t> common;
  for (const auto& object : response.objects) {
    // A common time object applies to the objects that follow it, up to the next one, so the walk
    // has to keep the order of the fragment. The variable is local, so a time does not carry over
    // into the next fragment.
    if (const auto time = profile->common_time(object)) {
      common = time;
    } else if (profile->reports_events(object)) {
      decode_points(object, events, common);
    }
  }
  // Called once for a fragment that holds events and not at all for one without, so a long answer
  // can lead to several calls.
  if (!events.empty()) on_polled_events_(std::move(events));
}

awaitable<Result<const PointMap*>> Dnp3Inner::read_response_objects(std::uint8_t seq) {
  points_.clear();
  const bool quality = profile->catalogue().reports_quality;
  auto take = [&](const AppResponse& response) {
    std::optional<std::uint64_t> common;
    for (const auto& object : response.objects) {
      if (const auto time = profile->common_time(object)) {
        common = time;
        continue;
      }
      // Several reports of one point overwrite each other in the order they came, so the last one
      // stands. scratch_ is working room shared by the reads of this connection.
      for_each_filed_point(object, quality, common, scratch_,
                           [&](const Dnp3PointValue& point) { points_.insert_or_assign(point); });
    }
  };
  auto read = co_await read_answer(seq, take);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return &points_;
}

awaitable<Result<void>> Dnp3Inner::read_poll_values(std::uint8_t seq, const std::vector<Dnp3Point>& tags,
                                                    std::vector<Dnp3Value>& values) {
  // Forgets the last answer before the first fragment arrives; the fragments of this one then add
  // up in the plan.
  poll_plan_.prepare(tags, *profile);
  const bool quality = profile->catalogue().reports_quality;
  auto take = [&](const AppResponse& response) {
    // The events are handed on first and in full, because the plan below holds one value per tag
    // and cannot show that a point changed several times.
    hand_on_events(response);
    std::optional<std::uint64_t> common;
    for (const auto& object : response.objects) {
      if (const auto time = profile->common_time(object)) {
        common = time;
        continue;
      }
      const auto* const type = poll_plan_.type_of(object.kind);
      if (type == nullptr) {
        // No tag names its points; one whose points the master never keeps is said as always.
        if (!keeps_points(object.kind)) debug_unsupported_object(object.group, object.variation);
        continue;
      }
      for_each_filed_point(object, quality, common, scratch_,
                           [&](const Dnp3PointValue& point) { poll_plan_.put(*type, point); });
    }
  };
  auto read = co_await read_answer(seq, take);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Written once the whole answer is in. After a failure or a timeout the caller's vector is as it
  // was before the poll.
  poll_plan_.write_values(tags, values);
  co_return Result<void>{};
}

// Collects the points of all fragments in the order reported, repeats included. With `poll` set,
// the events among them also go to the connection's event handler.
awaitable<Result<std::vector<DecodedPoint>>> Dnp3Inner::read_response_points(std::uint8_t seq, bool poll) {
  std::vector<DecodedPoint> points;
  auto take = [&](const AppResponse& response) {
    if (poll) hand_on_events(response);
    profile->response_points(response, points);
  };
  auto read = co_await read_answer(seq, take);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return points;
}

awaitable<Result<void>> Dnp3Inner::clear_restart_if_seen() {
  // The flag is dropped before the attempt. If the clearing fails it is not retried on its own;
  // the next answer that still shows the restart sets the flag again.
  if (!std::exchange(restart_seen_, false)) co_return Result<void>{};
  const std::uint8_t seq = take_seq();
  const auto fragment = request(request::ClearRestart{}, seq);
  // Sent without a bound of its own: the caller wraps the whole function in bounded(), and a
  // nested call would lift that deadline before the answer is read.
  if (auto sent = co_await send_asdu(fragment); !sent) co_return sent;
  auto ignore = [](const AppResponse&) {};
  auto read = co_await read_answer(seq, ignore);
  // The write's own answer may still say so, before the device has taken it in.
  restart_seen_ = false;
  co_return read;
}

// ---- Dnp3Client --------------------------------------------------------------------------------

Dnp3Client::Dnp3Client(Dnp3Inner connection)
    : Dnp3Client(connection.stream.get_executor(), *connection.profile, std::move(connection)) {}

Dnp3Client::Dnp3Client(asio::any_io_executor executor, const WireProfile& profile, Dnp3Inner connection)
    : inner(std::move(connection)), executor_(std::move(executor)), profile_(&profile) {
  // The guard is dereferenced unchecked because the mutex was made a moment ago and cannot be held
  // by anyone. The lock is still needed, as the connection can be reached through a guard and no
  // other way.
  auto guard = inner.try_lock();  // nobody else knows the client yet
  breaker_ = std::make_shared<ConnectionBreaker>((*guard)->stream.native_handle());
}

Dnp3Client::~Dnp3Client() {
  // Runs before the members are destroyed, so the breaker lets go while the socket is still open.
  // Others may share the breaker and outlive the client, and after the close its handle number
  // could belong to another socket.
  breaker_->detach();
}

awaitable<Result<std::unique_ptr<Dnp3Client>>> Dnp3Client::connect(Dnp3Config config, Dnp3Timeouts timeouts,
                                                                   MasterMonitor monitor) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await connect_on(executor, std::move(config), timeouts, std::move(monitor));
}

awaitable<Result<std::unique_ptr<Dnp3Client>>> Dnp3Client::connect_on(asio::any_io_executor executor,
                                                                      Dnp3Config config,
                                                                      Dnp3Timeouts timeouts,
                                                                      MasterMonitor monitor) {
  const std::string address = config.host + ":" + std::to_string(config.port);
  // Any fault of the text is the same fault to the user: the host is not an address literal.
  const auto endpoint = parse_socket_address(address, HostForm::Bracketed);
  if (!endpoint) {
    co_return std::unexpected(ProtocolError::invalid_config("Invalid address '" + address +
                                                            "': " + std::string(kInvalidAddressReason)));
  }
  // The connection lives on its own strand: the halves of a bounded wait may otherwise complete
  // on two threads of the pool at once. Over the io_context's own executor the strand fits inside
  // the type-erased executor that every socket operation copies; over any other it would cost a
  // heap block per copy.
  asio::any_io_executor strand;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    strand = asio::make_strand(*io);
  } else {
    strand = asio::make_strand(executor);
  }
  // Looked up while config is still whole, as it is moved away below. An unknown profile is
  // refused before a socket is opened.
  const auto profile = wire_profile_for(config.profile);
  if (!profile) co_return std::unexpected(ProtocolError::invalid_config(profile.error()));
  // The opening runs on the new strand, while the caller resumes on its own executor once it is
  // done.
  co_return co_await asio::co_spawn(
      strand, open_connection(*endpoint, std::move(config), **profile, timeouts, std::move(monitor)),
      asio::use_awaitable);
}

// The way into the connection for each operation: spawns onto the client's executor, waits for the
// mutex, runs `body` and tidies up after it. The spawned function holds `this`, so the client must
// outlive its running operations. It also owns `body`, which keeps the captures of that coroutine
// lambda alive while it is suspended.
template <class T, class Body>
awaitable<Result<T>> Dnp3Client::locked(Body body) {
  co_return co_await asio::co_spawn(
      executor_,
      [this, body = std::move(body)]() -> awaitable<Result<T>> {
        // The wait for the lock has no bound: the operation's timeouts start counting when its own
        // exchange does, not while it stands behind others.
        auto guard = co_await inner.lock();
        // Asked after the lock is obtained, so operations that were queued when the connection was
        // broken off end here and do not touch the socket.
        if (breaker_->tripped()) co_return std::unexpected(ProtocolError::not_connected());
        guard->watch.begin();
        auto result = co_await body(*guard);
        // Broken off on purpose: the socket's failure says nothing about the device.
        if (!result && breaker_->tripped()) co_return std::unexpected(ProtocolError::not_connected());
        if (!result) {
          // Called for its effect on the diagnosis; the caller gets the error as it was.
          guard->watch.failed(result.error(), MasterStage::Exchange);
          co_return result;
        }
        // The operation stands whatever the clearing's fate; a failed clearing is tried again after
        // the next answer that still says so.
        if (guard->restart_pending()) {
          // Send and answer share one response bound here, so a successful operation may return up
          // to that much later when a restart has to be cleared. The lock is still held, so no
          // other request can slip in between.
          if (auto cleared = co_await bounded(*guard, guard->clear_restart_if_seen(),
                                              guard->timeouts.response, timeout_text::kClearRestart);
              !cleared) {
            spdlog::warn("Clearing the device-restart indication failed: {}", cleared.error().to_string());
          }
        }
        co_return result;
      },
      asio::use_awaitable);
}

awaitable<Result<void>> Dnp3Client::disconnect() {
  co_return co_await locked<void>([](Dnp3Inner& connection) -> awaitable<Result<void>> {
    boost::system::error_code ec;
    // Closes just the sending direction; the socket itself closes with the client. As this goes
    // through the lock, it waits for a running exchange to finish instead of cutting it off.
    connection.stream.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(ProtocolError::protocol("Shutdown error: " + ec.message()));
    co_return Result<void>{};
  });
}

awaitable<Result<std::vector<DecodedPoint>>> Dnp3Client::read_all() {
  co_return co_await locked<std::vector<DecodedPoint>>(
      [](Dnp3Inner& connection) -> awaitable<Result<std::vector<DecodedPoint>>> {
        const std::uint8_t seq = connection.take_seq();
        if (auto sent = co_await bounded(connection, connection.send_integrity_poll(seq),
                                         connection.timeouts.response, timeout_text::kRead);
            !sent) {
          co_return std::unexpected(sent.error());
        }
        auto points = co_await bounded(connection, connection.read_response_points(seq, true),
                                       connection.timeouts.response, timeout_text::kRead);
        if (!points) co_return std::unexpected(points.error());
        // By type and index; of a point reported twice (an event, then its present value) the
        // last report stands.
        std::ranges::stable_sort(*points, {},
                                 [](const DecodedPoint& p) { return std::pair(p.type, p.index); });
        std::vector<DecodedPoint> kept;
        kept.reserve(points->size());
        for (auto& point : *points) {
          // Equal points are now neighbours, and the stable sort kept them in the order reported.
          // A point reported as 10 and then as 12 is first kept as 10 and then overwritten, so 12
          // remains.
          if (!kept.empty() && kept.back().type == point.type && kept.back().index == point.index) {
            kept.back() = point;
          } else {
            kept.push_back(point);
          }
        }
        co_return kept;
      });
}

awaitable<Result<std::vector<Dnp3Value>>> Dnp3Client::read(const std::vector<Dnp3Point>& tags) {
  std::vector<Dnp3Value> values;
  if (auto read = co_await read_into(tags, values); !read) co_return std::unexpected(std::move(read.error()));
  co_return values;
}

// Both arguments are captured by reference and used on the connection's strand, so they must stay
// alive and untouched by the caller until this completes.
awaitable<Result<void>> Dnp3Client::read_into(const std::vector<Dnp3Point>& tags,
                                              std::vector<Dnp3Value>& values) {
  co_return co_await locked<void>([&tags, &values](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await integrity_poll(connection, seq, tags, values);
  });
}

awaitable<Result<std::vector<Dnp3Value>>> Dnp3Client::scan_events(std::uint8_t event_class,
                                                                  const std::vector<Dnp3Point>& tags,
                                                                  bool every_event) {
  co_return co_await locked<std::vector<Dnp3Value>>(
      [&tags, event_class, every_event](Dnp3Inner& connection) -> awaitable<Result<std::vector<Dnp3Value>>> {
        const std::uint8_t seq = connection.take_seq();
        const auto request = connection.request(request::EventScan{event_class}, seq);
        // Two ways to read the answer: as a list, which keeps each report, or as a map, which
        // keeps the last one for each point. A point reported as 1, 0 and 1 gives three values by
        // the first and a single 1 by the second.
        if (every_event || connection.procedures().every_event) {
          if (auto sent = co_await send_request(connection, request, timeout_text::kEventScan); !sent)
            co_return std::unexpected(sent.error());
          const auto reported = co_await bounded(connection, connection.read_response_points(seq),
                                                 connection.timeouts.response, timeout_text::kEventScan);
          if (!reported) co_return std::unexpected(reported.error());
          // Points without a tag are added when the caller asked for every event, but not when it
          // is the profile alone that calls for the list.
          co_return match_every(tags, *reported, *connection.profile, every_event);
        }
        const auto points = co_await poll(connection, seq, request, timeout_text::kEventScan);
        if (!points) co_return std::unexpected(points.error());
        // Matched here, under the lock, because the map belongs to the connection and the next
        // read overwrites it.
        co_return match_found(tags, **points, *connection.profile);
      });
}

awaitable<Result<void>> Dnp3Client::write(const Dnp3Point& tag, const Dnp3Value& value, bool select,
                                          request::BinaryControl control, request::PulseTimes pulse) {
  // Negative zero switches off too; NaN switches on.
  const bool on = value.value != 0.0;
  // Of the tag just the index is used; its group and variation play no part in the command.
  const request::OperateBinary command{.index = tag.index,
                                       .on = on,
                                       .control = control,
                                       .mode = request::OperateMode::DirectOperate,
                                       .pulse = pulse};
  co_return co_await locked<void>([command, select](Dnp3Inner& connection) -> awaitable<Result<void>> {
    co_return co_await operate_in_steps(connection, command, select, timeout_text::kDirectOperate,
                                        "DNP3 direct operate failed: ");
  });
}

awaitable<Result<void>> Dnp3Client::write_analog(std::uint16_t index, double value, std::uint8_t variation,
                                                 bool select) {
  const request::OperateAnalog command{index, value, variation};
  co_return co_await locked<void>([command, select](Dnp3Inner& connection) -> awaitable<Result<void>> {
    co_return co_await operate_in_steps(connection, command, select, timeout_text::kAnalogDirectOperate,
                                        "DNP3 analog direct operate failed: ");
  });
}

awaitable<Result<void>> Dnp3Client::time_sync(request::TimeProcedure procedure) {
  // Refused before the exchange begins: nothing is sent, and the diagnosis keeps the last exchange's.
  const auto steps = time_steps(*profile_, procedure);
  if (!steps) co_return std::unexpected(steps.error());
  co_return co_await locked<void>([steps = *steps](Dnp3Inner& connection) -> awaitable<Result<void>> {
    // Stays 0 when the profile writes the time in one step, so the write at the end needs no
    // separate case.
    std::uint64_t ahead_ms = 0;
    if (steps == TimeSteps::MeasureThenWrite) {
      // Over a link of unknown delay: the round trip of a delay measurement, less the time the
      // outstation says it took, halved, is how far behind the written time arrives.
      const std::uint8_t seq = connection.take_seq();
      const auto sent_ms = now_ms();
      if (auto sent = co_await send_request(connection, connection.request(request::DelayMeasurement{}, seq),
                                            timeout_text::kTimeSync);
          !sent) {
        co_return std::unexpected(sent.error());
      }
      // If the request left at 1000 ms, the answer came at 1100 ms and the outstation says it took
      // 20 ms, then (100 - 20) / 2 puts the written time 40 ms ahead. The second clock reading is
      // made as the answer is taken in, before anything else is waited for.
      auto take = [&](const AppResponse& answer) {
        ahead_ms = connection.profile->time_ahead_ms(sent_ms, now_ms(), answer);
      };
      auto measured = co_await bounded(connection, connection.read_answer(seq, take, "delay measurement"),
                                       connection.timeouts.response, timeout_text::kTimeSync);
      if (!measured) co_return std::unexpected(measured.error());
    }
    if (steps == TimeSteps::RecordThenWrite) {
      // Over a link of negligible delay the outstation notes its clock as the request arrives, and
      // the time written next is the master's at that same moment, however late the write comes.
      const std::uint8_t seq = connection.take_seq();
      // The clock is read before the request is sent, because this is the moment the following
      // write refers to. Reading it after the answer would add the round trip to the error.
      const auto recorded_ms = now_ms();
      if (auto recorded =
              co_await confirm(connection, seq, connection.request(request::RecordCurrentTime{}, seq),
                               timeout_text::kTimeSync, "record current time");
          !recorded) {
        co_return recorded;
      }
      const std::uint8_t write_seq = connection.take_seq();
      const request::TimeSync write{.epoch_ms = recorded_ms, .last_recorded = true};
      co_return co_await confirm(connection, write_seq, connection.request(write, write_seq),
                                 timeout_text::kTimeSync, "time sync");
    }
    const std::uint8_t seq = connection.take_seq();
    // The clock is read again as the write is built. Reusing the time from before the measurement
    // would leave the outstation behind by the length of that exchange.
    co_return co_await confirm(connection, seq,
                               connection.request(request::TimeSync{now_ms() + ahead_ms}, seq),
                               timeout_text::kTimeSync, "time sync");
  });
}

awaitable<Result<void>> Dnp3Client::freeze_counters() {
  co_return co_await locked<void>([](Dnp3Inner& connection) -> awaitable<Result<void>> {
    const std::uint8_t seq = connection.take_seq();
    co_return co_await confirm(connection, seq, connection.request(request::FreezeCounters{}, seq),
                               timeout_text::kFreeze, "freeze");
  });
}

awaitable<Result<std::optional<std::uint32_t>>> Dnp3Client::send_restart(Restart kind) {
  using Delay = std::optional<std::uint32_t>;
  co_return co_await locked<Delay>([kind](Dnp3Inner& connection) -> awaitable<Result<Delay>> {
    const std::uint8_t seq = connection.take_seq();
    const MasterRequest restart =
        kind == Restart::Cold ? MasterRequest{request::ColdRestart{}} : MasterRequest{request::WarmRestart{}};
    if (auto sent =
            co_await send_request(connection, connection.request(restart, seq), timeout_text::kRestart);
        !sent) {
      co_return std::unexpected(sent.error());
    }
    Delay delay;
    auto take = [&](const AppResponse& answer) {
      // Assigned just when a delay is reported, so a further fragment without one does not wipe
      // out what an earlier one said. An empty result means the outstation acknowledged the
      // restart without naming a delay.
      if (const auto reported = connection.profile->reported_delay_ms(answer)) delay = reported;
    };
    auto read = co_await bounded(connection, connection.read_answer(seq, take, "restart"),
                                 connection.timeouts.response, timeout_text::kRestart);
    if (!read) co_return std::unexpected(read.error());
    if (delay) {
      spdlog::info("{} restart acknowledged: the outstation takes its next request in {} ms",
                   kind == Restart::Cold ? "Cold" : "Warm", *delay);
    }
    co_return delay;
  });
}

}  // namespace dnp3
