#pragma once

// The master: one TCP connection to one outstation and the operations built on its
// request-response exchanges.
//
// Lock order: the application's `client` lock first, then `Dnp3Client::inner`, never the reverse.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/async.hpp"
#include "dnp3/connection_breaker.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/diagnosis.hpp"
#include "dnp3/link_channel.hpp"
#include "dnp3/objects.hpp"
#include "dnp3/profile_dialect.hpp"
#include "dnp3/trace.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/types.hpp"
#include "dnp3/wire_profile.hpp"
#include "protocol/error.hpp"
#include "protocol/traits.hpp"

namespace dnp3 {

using protocol::ProtocolError;
using protocol::Result;

// No wait of the master is open-ended: a silent outstation costs an operation this long at most.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kResponseTimeout{5000};

// The bounds a connection uses. The product always uses the defaults; tests shorten them. The
// time-out texts keep naming the product's bound whatever is set here.
struct Dnp3Timeouts {
  std::chrono::milliseconds connect = kConnectTimeout;    // opening the TCP connection
  std::chrono::milliseconds response = kResponseTimeout;  // each request's send and the wait for its answer
};

// Where a connection reports what it sends and sees: the frame trace (off unless the user turns it
// on) and the diagnosis of its failures. Either may be absent.
struct MasterMonitor {
  std::shared_ptr<FrameTracer> tracer;
  std::shared_ptr<MasterDiagnosis> diagnosis;
  // The points of each unsolicited response the outstation sends; called on the connection's
  // strand.
  std::function<void(std::vector<DecodedPoint>)> unsolicited{};
  // The events an integrity poll's answer carried: a standard poll reads the event classes too,
  // which takes those events out of the outstation's buffer. Called on the connection's strand.
  std::function<void(std::vector<DecodedPoint>)> polled_events{};
};

// A point filed under the group and variation its decoder gave it, not those of its object header.
struct PointKey {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint16_t index = 0;
  bool operator==(const PointKey&) const = default;
};

// The decoded points of one response by key; a later point with the same key replaces an earlier
// one. Open addressing in one block, so a response of thousands of points costs no allocation per
// point and a lookup is one hash and a short probe.
class PointMap {
 public:
  // Room for `points` distinct keys without growing.
  void reserve(std::size_t points);
  // Forgets every point but keeps the room, so the next response is filed without allocating.
  void clear();
  void insert_or_assign(const Dnp3PointValue& point);
  const Dnp3PointValue* find(const PointKey& key) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // A slot holds a point of the current contents when its stamp is the map's; clearing moves the
  // map's stamp on instead of visiting every slot.
  struct Slot {
    Dnp3PointValue point;
    std::uint32_t stamp = 0;
  };

  // The points of one type (filed group and variation) whose indices are below kPointRunIndices,
  // by index: the points of a response and the tags of a poll come in index order, so they go
  // through memory in order, where hashing them would cost a cache miss per point once the table
  // outgrows the cache.
  struct Run {
    std::uint16_t type = 0;  // group << 8 | variation
    std::vector<Slot> slots;
  };
  static constexpr std::size_t kPointRunIndices = 8192;

  std::size_t home(std::uint32_t packed) const;
  bool used(const Slot& slot) const { return slot.stamp == stamp_; }
  // The place of the run of `type` in runs_, or runs_.size() when there is none.
  std::size_t run_of(std::uint16_t type) const;
  void insert_hashed(const Dnp3PointValue& point);

  std::vector<Run> runs_;             // a few, one per type seen
  mutable std::size_t last_run_ = 0;  // the run used last, looked at first
  std::vector<Slot> slots_;           // the other points: a power of two in size, never more than half full
  std::size_t hashed_ = 0;            // points in slots_
  std::size_t size_ = 0;
  std::uint32_t stamp_ = 1;
};

// The tags of a poll laid out by the points they name, so that an answer's points go straight to
// their tags: per filed type, by index, the first tag naming the point, and from each tag the next
// one naming the same point. A connection lays it out again only when a poll names other points, so
// a poll costs no lookup per tag, and the objects of a type no tag names are not decoded at all.
class PollPlan {
 public:
  // The tags of one filed type (group and variation), over the span of indices they name.
  struct Type {
    std::uint16_t filed = 0;  // filed group << 8 | filed variation
    std::uint16_t first_index = 0;
    std::vector<std::uint32_t> first_tag;  // by index - first_index; kNoTag where no tag names it
  };

  // Lays the plan out for `tags`, filed as `profile` files them, unless it is laid out for the
  // points of these already. Forgets the values of the last answer either way.
  void prepare(const std::vector<Dnp3Point>& tags, const WireProfile& profile);
  // The tags of the type points of `kind` are filed under; nothing when no tag names that type.
  const Type* type_of(const ObjectKind* kind) const;
  // The point goes to every tag naming it; a later report of it replaces an earlier one. Here, so
  // that it is inlined into each object's decoding loop: the point then never goes through memory.
  void put(const Type& type, const Dnp3PointValue& point) {
    if (point.index < type.first_index) return;
    const std::size_t at = point.index - type.first_index;
    if (at >= type.first_tag.size()) return;
    for (std::uint32_t tag = type.first_tag[at]; tag != kNoTag; tag = next_tag_[tag]) {
      // Field by field: a whole record built first and copied in stalls on its way through the
      // stack.
      Reported& reported = reported_[tag];
      reported.value = point.value;
      reported.flags = point.flags;
      reported.time_ms = point.time_ms;
      reported.stamp = stamp_;
    }
  }
  // One value per tag in tag order, NaN where the answer held none, written over `values`: each
  // value is assigned in place, so its tag's texts keep their room from one poll to the next.
  void write_values(const std::vector<Dnp3Point>& tags, std::vector<Dnp3Value>& values) const;

 private:
  static constexpr std::uint32_t kNoTag = 0xFFFFFFFF;
  // What the answer said of one tag's point; it said something when the stamp is the plan's.
  struct Reported {
    double value = 0;
    std::optional<std::uint8_t> flags;
    std::optional<std::uint64_t> time_ms;
    std::uint32_t stamp = 0;
  };

  bool laid_out_for(const std::vector<Dnp3Point>& tags) const;

  std::vector<std::uint32_t> keys_;  // each tag's group, variation and index as given, packed
  std::vector<Type> types_;
  std::vector<std::uint32_t> next_tag_;  // by tag: the next tag naming the same point, or kNoTag
  std::vector<Reported> reported_;       // by tag
  std::uint32_t stamp_ = 0;
};

// What an exchange hands each fragment of an answer to: a view of a callable, never a copy, so a
// poll builds no function object on the heap. The callable must outlive the exchange; name it.
class AnswerTaker {
 public:
  template <class F>
  requires std::invocable<F&, const AppResponse&> AnswerTaker(
      F& take)  // NOLINT(google-explicit-constructor): stands for the callable itself
      : object_(&take),
        call_([](void* object, const AppResponse& response) { (*static_cast<F*>(object))(response); }) {}

  void operator()(const AppResponse& response) const { call_(object_, response); }

 private:
  void* object_;
  void (*call_)(void*, const AppResponse&);
};

// The frame a master of the dialect opens every connection with (data C0 01).
Dnp3Frame build_link_reset_frame(std::uint16_t master_address, std::uint16_t outstation_address);

// The state of one connection. Every exchange runs with the client's `inner` lock held; during
// connecting the value is still private.
class Dnp3Inner {
  // First, so that `stream` can refer to the socket inside it; on the heap, so that the connection
  // moves without moving the channel its reads are suspended in.
  std::unique_ptr<LinkChannel> channel_;

 public:
  using Clock = LinkChannel::Clock;

  // The stream must be connected; it is switched to non-blocking transfers. The connection speaks
  // `profile`, which must outlive it (find_wire_profile's instances do).
  Dnp3Inner(boost::asio::ip::tcp::socket stream, std::uint16_t master_address,
            std::uint16_t outstation_address, Dnp3Timeouts timeouts, const MasterMonitor& monitor = {},
            const WireProfile& profile = dialect_profile());

  boost::asio::ip::tcp::socket& stream;  // the channel's
  const WireProfile* profile;            // how every request is written and every answer read
  std::uint16_t master_address = 0;
  std::uint16_t outstation_address = 0;
  std::uint8_t app_seq = 0;  // the sequence number the next request carries, 0 to 15
  Dnp3Timeouts timeouts;
  // No wait of the steps below goes past this instant; one that would fails with the Timeout kind
  // and an empty text, which the operation replaces with its own.
  Clock::time_point deadline = Clock::time_point::max();
  MasterWatch watch;

  // The number for the request about to be built; advances `app_seq`.
  std::uint8_t take_seq();
  // The fragment of `request` with sequence `seq`, in the connection's profile.
  std::vector<std::uint8_t> request(const MasterRequest& request, std::uint8_t seq) const {
    return profile->request(request, seq);
  }

  boost::asio::awaitable<Result<void>> send_link_reset();
  // Every frame of the fragment goes out in one write.
  boost::asio::awaitable<Result<void>> send_asdu(std::span<const std::uint8_t> fragment);
  // One frame off the stream, whatever its addresses.
  boost::asio::awaitable<Result<Dnp3Frame>> receive_frame();
  // One complete fragment from frames sent by the configured outstation to this master.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_asdu();
  // The parsed fragment with sequence `seq` that answers a request: unsolicited responses and
  // responses to other requests are set aside (set_aside), and the fragment is confirmed where it
  // asks for it and the profile's procedures confirm. Its function may still be something other
  // than Response. Its objects view the connection's receive buffer, valid until the next receive.
  boost::asio::awaitable<Result<AppResponse>> receive_response(std::uint8_t seq);
  // Every fragment of the answer to request `seq`, each handed to `take` as it comes; each must be
  // a Response ("Expected RESPONSE for `what`" otherwise), and none may carry a refusal where the
  // profile's procedures fail on one.
  boost::asio::awaitable<Result<void>> read_answer(std::uint8_t seq, AnswerTaker take,
                                                   std::string_view what = {});
  // The points of the answer to request `seq`. The map belongs to the connection and is refilled
  // by its next read, so a read reuses the room of the last one.
  boost::asio::awaitable<Result<const PointMap*>> read_response_objects(std::uint8_t seq);
  // The answer to the integrity poll `seq` as one value per tag in tag order (as
  // PollPlan::write_values); its events also go to the monitor's polled_events. On failure `values`
  // is left as it was.
  boost::asio::awaitable<Result<void>> read_poll_values(std::uint8_t seq, const std::vector<Dnp3Point>& tags,
                                                        std::vector<Dnp3Value>& values);
  // Every point of the answer to request `seq` as reported, relative times resolved.
  boost::asio::awaitable<Result<std::vector<DecodedPoint>>> read_response_points(std::uint8_t seq,
                                                                                 bool poll = false);
  // A response that answers no request in flight: noted in the watch, confirmed where asked, and an
  // unsolicited one's points handed to the monitor.
  boost::asio::awaitable<Result<void>> set_aside(const AppResponse& response);
  // What an answer's indications ask of the master, as its procedures say: a refusal fails the
  // operation, a device restart is cleared after it.
  Result<void> take_indications(const AppResponse& answer);
  // Confirms `response` where it asks for it and the procedures confirm.
  boost::asio::awaitable<Result<void>> confirm_fragment(const AppResponse& response);
  // Writes the device-restart indication back to 0 when the last answer said the device restarted
  // and the profile's procedures ask for it.
  boost::asio::awaitable<Result<void>> clear_restart_if_seen();
  bool restart_pending() const { return restart_seen_; }
  const MasterProcedures& procedures() const { return procedures_; }
  // The integrity poll with sequence `seq`. Its frames are encoded once per connection and number.
  boost::asio::awaitable<Result<void>> send_integrity_poll(std::uint8_t seq);

 private:
  // As receive_response, read into the connection's own response, valid until the next receive.
  boost::asio::awaitable<Result<const AppResponse*>> receive_response_view(std::uint8_t seq);
  // As receive_asdu, into the channel's buffer: the fragment is valid until the next receive.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> receive_fragment();
  // Sends frames already encoded: a link reset, or the frames of `fragment`.
  boost::asio::awaitable<Result<void>> send_frames(std::span<const std::uint8_t> octets,
                                                   std::span<const std::uint8_t> fragment, bool link_reset);
  // The master's error for a failed read of the channel, with its cause noted in the watch.
  ProtocolError read_error(const LinkError& error);

  MasterProcedures procedures_;
  std::function<void(std::vector<DecodedPoint>)> on_unsolicited_;
  std::function<void(std::vector<DecodedPoint>)> on_polled_events_;
  // Hands the events of one answer of an integrity poll to the monitor.
  void hand_on_events(const AppResponse& response);
  bool restart_seen_ = false;
  std::vector<DecodedPoint> scratch_;
  std::vector<std::uint8_t> tx_;
  // An integrity poll's fragment and its frames, per sequence number.
  struct FramedRequest {
    std::vector<std::uint8_t> fragment;
    std::vector<std::uint8_t> wire;
  };
  std::array<FramedRequest, kAppSeqMask + 1> integrity_polls_;
  PointMap points_;
  PollPlan poll_plan_;
  AppResponse response_;               // the last answer read, its list of objects kept between answers
  std::vector<std::uint8_t> confirm_;  // the last confirm sent
};

// The master handle; it exists only while connected. Dropping it closes the socket at once.
class Dnp3Client {
 public:
  using Config = Dnp3Config;
  using Tag = Dnp3Point;
  using Value = Dnp3Value;
  enum class Restart : std::uint8_t { Cold, Warm };

  explicit Dnp3Client(Dnp3Inner connection);
  ~Dnp3Client();

  // Opens the connection and resets the link. Host names are not resolved.
  static boost::asio::awaitable<Result<std::unique_ptr<Dnp3Client>>> connect(Dnp3Config config,
                                                                             Dnp3Timeouts timeouts = {},
                                                                             MasterMonitor monitor = {});
  // The same with the connection's socket, and every exchange on it, on `network` rather than on
  // the caller's executor.
  static boost::asio::awaitable<Result<std::unique_ptr<Dnp3Client>>> connect_on(
      boost::asio::any_io_executor network, Dnp3Config config, Dnp3Timeouts timeouts = {},
      MasterMonitor monitor = {});

  // Orderly close of the sending direction; the socket closes when the client is dropped.
  boost::asio::awaitable<Result<void>> disconnect();
  // Integrity poll; every point of the answer, ordered by point type and index (the last report of
  // a point stands).
  boost::asio::awaitable<Result<std::vector<DecodedPoint>>> read_all();
  // Integrity poll; one value per tag in tag order, NaN where the response held none.
  boost::asio::awaitable<Result<std::vector<Dnp3Value>>> read(const std::vector<Dnp3Point>& tags);
  // The same into `values`, whose room is kept: a poll repeated into one vector allocates nothing
  // once the vector has grown. On failure `values` is left as it was.
  boost::asio::awaitable<Result<void>> read_into(const std::vector<Dnp3Point>& tags,
                                                 std::vector<Dnp3Value>& values);
  // Event poll of one class; values only for the tags the response holds, in tag order: one per tag,
  // or every event of a tag's point in the order reported where the profile's procedures say so
  // (the outstation forgets what it reported, so one left out is lost). With `every_event`, every
  // event the answer carried: the tags' as above, then the rest, each under a tag without a name.
  boost::asio::awaitable<Result<std::vector<Dnp3Value>>> scan_events(std::uint8_t event_class,
                                                                     const std::vector<Dnp3Point>& tags,
                                                                     bool every_event = false);
  // Direct operate of the binary output at the tag's index: on unless the value is zero.
  // With `select`, select-before-operate: the operate goes out only once the select's answer has
  // come back without a refusal. `control` chooses the binary control; by default the value does.
  // `pulse` sets a pulse's on and off times.
  boost::asio::awaitable<Result<void>> write(const Dnp3Point& tag, const Dnp3Value& value,
                                             bool select = false,
                                             request::BinaryControl control = request::BinaryControl::Default,
                                             request::PulseTimes pulse = {});
  // `variation` is the analog output command's (group 41); 0 takes the profile's default.
  boost::asio::awaitable<Result<void>> write_analog(std::uint16_t index, double value,
                                                    std::uint8_t variation = 0, bool select = false);
  // Sets the outstation's clock by `procedure`; one the profile does not have fails with the ones it
  // has named, and nothing is sent.
  boost::asio::awaitable<Result<void>> time_sync(
      request::TimeProcedure procedure = request::TimeProcedure::Default);
  boost::asio::awaitable<Result<void>> freeze_counters();
  // The delay the outstation's answer reports before it takes the next request, where the profile
  // reads one.
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> send_restart(Restart kind);

  AsyncMutex<Dnp3Inner> inner;

  // Ends this connection from any thread, whoever holds its locks: the exchange under way fails
  // and every later one fails as not connected.
  const std::shared_ptr<ConnectionBreaker>& breaker() const { return breaker_; }

 private:
  Dnp3Client(boost::asio::any_io_executor executor, const WireProfile& profile, Dnp3Inner connection);

  // Runs `body` on the connection's strand with `inner` locked, so the parts of one exchange never
  // run on two threads at once.
  template <class T, class Body>
  boost::asio::awaitable<Result<T>> locked(Body body);

  boost::asio::any_io_executor executor_;  // the strand the socket was opened on
  const WireProfile* profile_;             // the connection's, fixed for its life
  std::shared_ptr<ConnectionBreaker> breaker_;
};

static_assert(protocol::ProtocolClient<Dnp3Client>);

}  // namespace dnp3
