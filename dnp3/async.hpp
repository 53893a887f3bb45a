#pragma once
// Small asynchronous building blocks on top of Asio coroutines: a fair mutex, an unbounded queue and a
// watched boolean. Every one of them may be used from any thread of a multi-threaded io_context.
//
// Waiting is built on one primitive (detail::async_wait_until): a waiter is parked in the object's list
// under the object's own std::mutex and woken by posting its handler. A parked waiter counts as
// outstanding work (like any Asio operation) and is destroyed when its execution context shuts down,
// so a coroutine left waiting at shutdown is freed instead of leaked.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dnp3 {

namespace detail {

// A parked completion handler, type-erased. complete() hands it to its own executor, never inline.
class WakeHandler {
 public:
  WakeHandler() = default;
  template <class Handler>
  explicit WakeHandler(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  void complete(const boost::asio::any_io_executor& work, boost::system::error_code ec) && {
    auto impl = std::move(impl_);
    if (impl) impl->post(work, ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(const boost::asio::any_io_executor& work, boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(const boost::asio::any_io_executor& work, boost::system::error_code ec) override {
      boost::asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

class WaiterRegistry;
struct WaitCore;

struct Waiter {
  WakeHandler handler;
  boost::asio::any_io_executor work;  // tracked: keeps run() going while the waiter is parked
  std::weak_ptr<WaitCore> core;
  WaiterRegistry* registry = nullptr;
  bool queued = false;  // guarded by the core's mutex
};

// The state every waitable object shares: one mutex guarding the object's own fields and its waiters.
struct WaitCore {
  std::mutex mutex;
  std::list<std::shared_ptr<Waiter>> waiters;
};

// Owns nothing, but knows every parked waiter of one execution context so that shutting the context
// down destroys their handlers (and with them the suspended coroutines), as Asio does for its own work.
class WaiterRegistry final : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.emplace(waiter.get(), waiter);
  }

  void remove(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
  }

 private:
  void shutdown() override {
    // Destroying a handler may destroy coroutines that release other waiters, so repeat until empty.
    for (;;) {
      std::vector<std::shared_ptr<Waiter>> parked;
      {
        std::lock_guard lock(mutex_);
        for (auto& [raw, weak] : waiters_) {
          if (auto waiter = weak.lock()) parked.push_back(std::move(waiter));
        }
        waiters_.clear();
      }
      if (parked.empty()) return;
      for (auto& waiter : parked) {
        WakeHandler handler;
        boost::asio::any_io_executor work;
        if (auto core = waiter->core.lock()) {
          std::lock_guard lock(core->mutex);
          if (!waiter->queued) continue;
          core->waiters.remove(waiter);
          waiter->queued = false;
          handler = std::move(waiter->handler);
          work = std::move(waiter->work);
        }
        // handler and work die here, outside every lock.
      }
    }
  }

  std::mutex mutex_;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
};

// Completes a waiter already taken out of its core's list. Never runs the handler inline: the caller
// may hold a guard or be inside a destructor.
inline void wake(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec) {
  if (waiter->registry != nullptr) waiter->registry->remove(waiter.get());
  auto work = std::move(waiter->work);
  std::move(waiter->handler).complete(work, ec);
}

inline void wake_all(std::list<std::shared_ptr<Waiter>>& taken) {
  for (auto& waiter : taken) wake(waiter, {});
}

// With the core's mutex held: moves every parked waiter out, to be woken after the lock is released.
inline std::list<std::shared_ptr<Waiter>> take_all_locked(WaitCore& core) {
  std::list<std::shared_ptr<Waiter>> taken;
  taken.splice(taken.end(), core.waiters);
  for (auto& waiter : taken) waiter->queued = false;
  return taken;
}

inline std::shared_ptr<Waiter> take_front_locked(WaitCore& core) {
  if (core.waiters.empty()) return nullptr;
  auto waiter = std::move(core.waiters.front());
  core.waiters.pop_front();
  waiter->queued = false;
  return waiter;
}

// Cancelling a parked waiter removes it from the list; a waiter already taken (handed the mutex, or
// woken) is left to complete normally, so a grant is never lost.
struct CancelWaiter {
  std::weak_ptr<Waiter> target;

  void operator()(boost::asio::cancellation_type type) const {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
      return;
    }
    auto waiter = target.lock();
    if (!waiter) return;
    auto core = waiter->core.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      if (!waiter->queued) return;
      core->waiters.remove(waiter);
      waiter->queued = false;
    }
    wake(waiter, boost::asio::error::operation_aborted);
  }
};

// Completes at once if `try_ready()` (called with the core's mutex held) returns true; otherwise parks
// until woken. Completes with operation_aborted when cancelled while parked.
template <class TryReady, class CompletionToken>
auto async_wait_until(std::shared_ptr<WaitCore> core, TryReady try_ready, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<WaitCore> core, TryReady try_ready) {
        auto waiter = std::make_shared<Waiter>();
        waiter->work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::outstanding_work.tracked);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter->handler = WakeHandler(std::move(handler));
        waiter->core = core;
        bool ready = false;
        {
          std::lock_guard lock(core->mutex);
          ready = try_ready();
          if (!ready) {
            auto& context = boost::asio::query(waiter->work, boost::asio::execution::context);
            waiter->registry = &boost::asio::use_service<WaiterRegistry>(context);
            waiter->registry->add(waiter);
            waiter->queued = true;
            core->waiters.push_back(waiter);
            if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{waiter});
          }
        }
        if (ready) wake(waiter, {});
      },
      token, std::move(core), std::move(try_ready));
}

}  // namespace detail

// An asynchronous mutex over one T. Waiters are served first come, first served; a waiter cancelled
// while parked (for example the losing side of `lock() || timer.async_wait()`) never ends up holding it.
// The mutex must outlive its guards.
template <class T>
class AsyncMutex {
  struct Core : detail::WaitCore {
    template <class... Args>
    explicit Core(Args&&... args) : value(std::forward<Args>(args)...) {}
    bool locked = false;  // stays true while ownership passes straight to the next waiter
    T value;
  };

 public:
  template <class... Args>
  explicit AsyncMutex(Args&&... args) : core_(std::make_shared<Core>(std::forward<Args>(args)...)) {}

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::exchange(other.core_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() { return core_->value; }
    T* operator->() { return &core_->value; }

   private:
    friend class AsyncMutex;
    explicit Guard(Core* core) : core_(core) {}

    void release() {
      if (core_ == nullptr) return;
      Core* core = std::exchange(core_, nullptr);
      std::shared_ptr<detail::Waiter> next;
      {
        std::lock_guard lock(core->mutex);
        next = detail::take_front_locked(*core);
        if (!next) core->locked = false;
      }
      if (next) detail::wake(next, {});
    }

    Core* core_;
  };

  boost::asio::awaitable<Guard> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    Core* core = core_.get();
    co_await detail::async_wait_until(
        core_,
        [core] {
          if (core->locked) return false;
          core->locked = true;
          return true;
        },
        boost::asio::use_awaitable);
    // Reaching here means ownership is ours, whether taken directly or handed over by release().
    co_return Guard(core);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(core_->mutex);
    if (core_->locked) return std::nullopt;
    core_->locked = true;
    return Guard(core_.get());
  }

 private:
  std::shared_ptr<Core> core_;
};

namespace detail {

template <class T>
struct QueueCore : WaitCore {
  // Waiting items are items[head..]; the vector keeps its room, so a queue that is taken from as
  // fast as it is filled allocates nothing for its items.
  std::vector<T> items;
  std::size_t head = 0;
  // Items the receiver is done with (receive_all), kept to be filled in again by send_with.
  std::vector<T> spare;
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool empty() const { return head == items.size(); }
  T take_front() {
    T item(std::move(items[head]));
    if (++head == items.size()) {
      items.clear();
      head = 0;
    }
    return item;
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

// The sending end of an unbounded queue. Copies share the queue; the queue closes when the last copy
// is gone. Sending never blocks.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : core_(other.core_) { add_sender(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      drop();
      core_ = other.core_;
      add_sender();
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueSender() { drop(); }

  // Returns false, dropping the item, once the receiver is gone.
  bool send(T item) {
    return send_with([&item](T& slot) { slot = std::move(item); });
  }

  // Sends an item that `fill(T&)` writes, under the queue's lock, into one the receiver is done
  // with where there is one (see receive_all): an item whose texts keep their room costs no
  // allocation. `fill` must assign every part of the item. Returns false, calling nothing, once the
  // receiver is gone.
  template <class Fill>
  bool send_with(Fill fill) {
    if (!core_) return false;
    std::list<std::shared_ptr<detail::Waiter>> taken;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      auto& core = *core_;
      if (core.spare.empty()) {
        core.items.emplace_back();
      } else {
        core.items.push_back(std::move(core.spare.back()));
        core.spare.pop_back();
      }
      fill(core.items.back());
      taken = detail::take_all_locked(core);
    }
    detail::wake_all(taken);
    return true;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();

  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  void add_sender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  void drop() {
    if (!core_) return;
    std::list<std::shared_ptr<detail::Waiter>> taken;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) taken = detail::take_all_locked(*core_);
    }
    detail::wake_all(taken);
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

// The receiving end of an unbounded queue: items come out in the order they were sent.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { drop(); }

  // The next item, or nullopt once every sender is gone and the queue is drained. Cancelling a
  // receive loses no item.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto* core = core_.get();
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (!core->empty()) co_return std::optional<T>(core->take_front());
        if (core->senders == 0) co_return std::nullopt;
      }
      co_await detail::async_wait_until(
          core_, [core] { return !core->empty() || core->senders == 0; }, boost::asio::use_awaitable);
    }
  }

  // Every item waiting, in order, into `batch` (at least one), or false once every sender is gone
  // and the queue is drained. What `batch` held before is the caller's no more: those items go back
  // to the queue to be filled in again by send_with. Cancelling loses no item.
  boost::asio::awaitable<bool> receive_all(std::vector<T>& batch) {
    auto* core = core_.get();
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (!core->empty()) {
          for (auto& done : batch) core->spare.push_back(std::move(done));
          batch.clear();
          if (core->head == 0) {
            batch.swap(core->items);
          } else {
            batch.insert(batch.end(), std::make_move_iterator(core->items.begin() + core->head),
                         std::make_move_iterator(core->items.end()));
            core->items.clear();
            core->head = 0;
          }
          co_return true;
        }
        if (core->senders == 0) co_return false;
      }
      co_await detail::async_wait_until(
          core_, [core] { return !core->empty() || core->senders == 0; }, boost::asio::use_awaitable);
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(core_->mutex);
    if (core_->empty()) return std::nullopt;
    return core_->take_front();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();

  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  void drop() {
    if (!core_) return;
    std::vector<T> dropped;
    std::vector<T> spare;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
      spare.swap(core_->spare);
      core_->head = 0;
    }
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

namespace detail {

struct WatchCore : WaitCore {
  bool value = false;
  std::uint64_t version = 0;  // bumped by every send
  bool sender_alive = true;
};

}  // namespace detail

class WatchReceiver;

// The writing end of a watched boolean. Dropping it closes the watch.
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(bool value) {
    if (!core_) return;
    std::list<std::shared_ptr<detail::Waiter>> taken;
    {
      std::lock_guard lock(core_->mutex);
      core_->value = value;
      ++core_->version;
      taken = detail::take_all_locked(*core_);
    }
    detail::wake_all(taken);
  }

 private:
  friend std::pair<WatchSender, WatchReceiver> make_watched_bool(bool initial);

  explicit WatchSender(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}

  void close() {
    if (!core_) return;
    std::list<std::shared_ptr<detail::Waiter>> taken;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_alive = false;
      taken = detail::take_all_locked(*core_);
    }
    detail::wake_all(taken);
    core_.reset();
  }

  std::shared_ptr<detail::WatchCore> core_;
};

// The reading end of a watched boolean. Copies share the value but each remembers what it has seen.
class WatchReceiver {
 public:
  // The value after a change this receiver has not seen yet, or nullopt once the sender is gone
  // (changes sent before the sender went are still reported first).
  boost::asio::awaitable<std::optional<bool>> changed() {
    auto* core = core_.get();
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (core->version != seen_) {
          seen_ = core->version;
          co_return core->value;
        }
        if (!core->sender_alive) co_return std::nullopt;
      }
      const std::uint64_t seen = seen_;
      co_await detail::async_wait_until(
          core_, [core, seen] { return core->version != seen || !core->sender_alive; },
          boost::asio::use_awaitable);
    }
  }

  bool value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

 private:
  friend std::pair<WatchSender, WatchReceiver> make_watched_bool(bool initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::WatchCore> core_;
  std::uint64_t seen_ = 0;
};

inline std::pair<WatchSender, WatchReceiver> make_watched_bool(bool initial) {
  auto core = std::make_shared<detail::WatchCore>();
  core->value = initial;
  return {WatchSender(core), WatchReceiver(core)};
}

}  // namespace dnp3
