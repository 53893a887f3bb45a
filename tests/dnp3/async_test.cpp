/*
 * Exercises the coroutine primitives the client and server rest on: an asynchronous mutex, an
 * unbounded queue and a watched boolean. Most tests spawn coroutines on a Runner, drive its
 * context with one or more threads, and check the collected results after run() returns, when no
 * coroutine is still executing. The stress tests rely on timing only to provoke races; their
 * expected totals hold for every interleaving. Senders and guards are released by scope, so where
 * a handle is moved or destroyed is part of what each test checks.
 */
#include "dnp3/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using dnp3::AsyncMutex;

// Far above what any task here needs, so that reaching it means a hang rather than a slow machine.
constexpr auto kTestBound = 10s;

// Spawns `task` and runs the context on `threads` threads until every task is done or the bound
// passes; fails the test (instead of hanging) if something is still pending. Each task gets its own
// strand, as every coroutine using awaitable operators must on a multi-threaded context; the tasks
// still run on different threads from one another.
class Runner {
 public:
  // The count goes up before the coroutine is handed over, so it cannot be missed by a completion
  // on another thread. The completion handler stores the text of a standard exception and then
  // counts down, whether the task failed or not.
  template <class Awaitable>
  void spawn(Awaitable task) {
    ++pending_;
    asio::co_spawn(asio::make_strand(ctx_), std::move(task), [this](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::lock_guard lock(errors_mutex_);
          errors_.push_back(e.what());
        }
      }
      --pending_;
    });
  }

  // The calling thread is one of the workers, hence the loop from 1: run(4) starts three more.
  // run_for returns when the work is done or the bound passes, and all threads are joined before
  // the results are examined.
  void run(int threads = 1) {
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([this] { ctx_.run_for(kTestBound); });
    ctx_.run_for(kTestBound);
    for (auto& t : pool) t.join();
    EXPECT_EQ(pending_.load(), 0) << "a task did not finish within the bound";
    std::lock_guard lock(errors_mutex_);
    // The message operand is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(errors_.empty()) << errors_.front();
  }

  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  // Atomic because tasks on different strands may finish at the same moment on different threads.
  std::atomic<int> pending_{0};
  std::mutex errors_mutex_;
  std::vector<std::string> errors_;
};

// The timer uses the executor of the awaiting coroutine, so the coroutine resumes on its own
// strand.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- AsyncMutex -------------------------------------------------------------------------------------

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex<int> mutex(41);
  {
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    **guard += 1;
    // try_lock returns an optional guard: empty while the mutex is held. The first guard ends with
    // the block, and the later attempt also shows that the value changed under it was kept.
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 42);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runner runner;
  AsyncMutex<std::vector<int>> mutex;
  // Held from outside the coroutines, so all five waiters queue up before anyone is served.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 5; ++i) {
    runner.spawn([&mutex, i]() -> asio::awaitable<void> {
      // Stagger arrival so the order is well defined.
      co_await sleep_for(std::chrono::milliseconds(i));
      auto guard = co_await mutex.lock();
      guard->push_back(i);
    });
  }
  runner.spawn([&]() -> asio::awaitable<void> {
    co_await sleep_for(20ms);
    // By 20 ms the waiters, which arrive at 0 to 4 ms, are parked. Releasing here starts the
    // chain: each waiter appends its number, and its guard passes the mutex on when its coroutine
    // ends.
    first.reset();
  });
  runner.run();
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, WaiterThatTimesOutNeverHoldsTheMutex) {
  Runner runner;
  AsyncMutex<int> mutex(0);
  bool timed_out = false;
  runner.spawn([&]() -> asio::awaitable<void> {
    auto holder = co_await mutex.lock();
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // The || operator finishes with the first of the two and cancels the other. The holder keeps
    // the mutex until the coroutine ends, so the timer must win, which gives index 1.
    auto result = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
    timed_out = result.index() == 1;
  });
  runner.run();
  EXPECT_TRUE(timed_out);
  // Had the cancelled waiter stayed queued, releasing the holder would have granted the mutex to
  // it, with nobody to release it again.
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the cancelled waiter kept the mutex";
}

// Grant and cancellation racing on several threads: whichever wins, the mutex ends up free and no
// waiter is left holding it.
TEST(AsyncMutex, GrantRacingCancellationLeavesMutexFree) {
  Runner runner;
  AsyncMutex<int> mutex(0);
  std::atomic<int> acquired{0};
  for (int task = 0; task < 8; ++task) {
    runner.spawn([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 200; ++i) {
        // Time-outs of 0 to 120 microseconds against hold times of 0 to 40 make grants and
        // cancellations fall close together.
        asio::steady_timer timer(ex, std::chrono::microseconds(i % 7 * 20));
        auto result = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        if (result.index() == 0) {
          ++acquired;
          // The plain int is changed under the lock while acquired is atomic; the two agree at the
          // end only if no two holders overlapped. The guard lives in result and is released at
          // the end of each round.
          ++*std::get<0>(result);
          co_await sleep_for(std::chrono::microseconds(i % 5 * 10));
        }
      }
    });
  }
  runner.run(4);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value()) << "a cancelled waiter still holds the mutex";
  EXPECT_EQ(**guard, acquired.load());
}

// Reads the value, sometimes gives up the thread, then writes the value plus one. If two
// coroutines held the mutex at once, an increment would be lost and the sum would fall short of 16
// x 500 = 8000.
TEST(AsyncMutex, StressManyThreadsKeepCountExact) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  Runner runner;
  AsyncMutex<long> mutex(0);
  for (int task = 0; task < kTasks; ++task) {
    runner.spawn([&, task]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        const long seen = *guard;
        // Yield while holding the lock now and then, so other threads really contend.
        if ((i + task) % 16 == 0)
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *guard = seen + 1;
      }
    });
  }
  runner.run(4);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, static_cast<long>(kTasks) * kRounds);
}

// --- Unbounded queue ----------------------------------------------------------------------------------

TEST(UnboundedQueue, DeliversInOrderThenClosesWhenLastSenderGoes) {
  Runner runner;
  auto [sender, receiver] = dnp3::make_unbounded_queue<std::string>();
  std::vector<std::string> received;
  bool closed = false;
  runner.spawn([&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
    while (auto item = co_await rx.receive()) received.push_back(*item);
    closed = true;
  });
  runner.spawn([tx = std::move(sender)]() mutable -> asio::awaitable<void> {
    // Two senders now feed one queue. The queue must stay open until both are gone, and replacing
    // tx below releases one handle while adding another, so the count has to remain two.
    auto copy = tx;
    tx.send("a");
    co_await sleep_for(2ms);
    copy.send("b");
    tx = dnp3::QueueSender<std::string>(copy);  // assignment keeps the count right
    tx.send("c");
  });
  runner.run();
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(closed);
}

TEST(UnboundedQueue, ItemsSentBeforeCloseAreDrainedFirst) {
  Runner runner;
  auto [sender, receiver] = dnp3::make_unbounded_queue<int>();
  sender.send(1);
  sender.send(2);
  { auto gone = std::move(sender); }
  // Three receives for two items: the third must report the end of the queue as nullopt, but only
  // after 1 and 2 have been delivered.
  std::vector<std::optional<int>> got;
  runner.spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await receiver.receive());
  });
  runner.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(UnboundedQueue, SendFailsOnceReceiverIsGone) {
  auto [sender, receiver] = dnp3::make_unbounded_queue<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(receiver.try_receive(), 1);
  // An empty queue gives nullopt at once. Once the receiver is destroyed, send reports failure
  // through its return value.
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
}

TEST(UnboundedQueue, CancelledReceiveLosesNoItem) {
  Runner runner;
  auto [sender, receiver] = dnp3::make_unbounded_queue<int>();
  runner.spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    // The queue is empty, so the timer wins and the receive is cancelled while parked. The item
    // sent next must reach the second receive instead of being given to the abandoned one.
    auto first = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    sender.send(7);
    EXPECT_EQ(co_await receiver.receive(), 7);
  });
  runner.run();
}

TEST(UnboundedQueue, StressManyProducersKeepPerSenderOrder) {
  constexpr int kProducers = 6;
  constexpr int kItems = 2000;
  Runner runner;
  auto [sender, receiver] = dnp3::make_unbounded_queue<std::pair<int, int>>();
  std::vector<int> next(kProducers, 0);
  bool in_order = true;
  int total = 0;
  runner.spawn([&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
    while (auto item = co_await rx.receive()) {
      auto [producer, n] = *item;
      // Items of different producers may mix freely, so order is tracked per producer: next holds
      // the number expected from each. These plain variables are touched by the receiver alone
      // until the run has ended.
      in_order = in_order && next[producer] == n;
      next[producer] = n + 1;
      ++total;
    }
  });
  // Plain threads outside the io_context, as the simulation and the log producers are.
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender. The original is dropped further down, so the queue
    // closes when the last producer finishes, which ends the receiver's loop.
    producers.emplace_back([p, tx = sender]() mutable {
      for (int n = 0; n < kItems; ++n) tx.send({p, n});
    });
  }
  { auto last = std::move(sender); }
  // Joins the producers on a thread of its own, leaving this one free to drive the context while
  // they send.
  std::thread joiner([&] {
    for (auto& t : producers) t.join();
  });
  runner.run(3);
  joiner.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(total, kProducers * kItems);
}

// A batch takes every waiting item in order; the items of the batch before go back to the queue and
// are what send_with fills in next, their texts' room kept; a closed, drained queue ends the batches.
TEST(UnboundedQueue, BatchesKeepOrderAndHandBackTheirItems) {
  Runner runner;
  auto [sender, receiver] = dnp3::make_unbounded_queue<std::string>();
  const std::string a(100, 'a');
  const std::string b(100, 'b');
  std::vector<std::vector<std::string>> batches;
  std::size_t room_found = 0;
  bool ended = false;
  runner.spawn([&, rx = std::move(receiver), tx = std::move(sender)]() mutable -> asio::awaitable<void> {
    std::vector<std::string> batch;
    tx.send(a);
    tx.send_with([&](std::string& item) { item = b; });
    EXPECT_TRUE(co_await rx.receive_all(batch));
    // A copy is recorded, so the strings in batch keep their storage and can be handed back by the
    // next receive_all.
    batches.push_back(batch);
    tx.send("c");
    // Taking this batch hands the last one's items back to the queue.
    EXPECT_TRUE(co_await rx.receive_all(batch));
    batches.push_back(batch);
    tx.send_with([&](std::string& item) {
      // The item offered here comes from the batch {a, b} returned earlier, so it has room for at
      // least 100 characters; a new string would have far less.
      room_found = item.capacity();
      item = "d";
    });
    EXPECT_TRUE(co_await rx.receive_all(batch));
    batches.push_back(batch);
    { auto gone = std::move(tx); }
    ended = !co_await rx.receive_all(batch);
  });
  runner.run();
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{a, b}, {"c"}, {"d"}}));
  EXPECT_GE(room_found, a.size());
  EXPECT_TRUE(ended);
}

// A coroutine left parked when its io_context goes away is destroyed with it, not leaked (the
// sanitizer build checks for leaks) and keeps run() busy while parked, like any Asio operation.
TEST(UnboundedQueue, ParkedReceiverKeepsRunBusyAndIsFreedAtShutdown) {
  auto [sender, receiver] = dnp3::make_unbounded_queue<int>();
  // Shared, so that after the reset below the coroutine's own capture is the last owner, and
  // destroying the coroutine destroys the receiver as well.
  auto shared_receiver = std::make_shared<dnp3::QueueReceiver<int>>(std::move(receiver));
  bool finished = false;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [rx = shared_receiver]() -> asio::awaitable<void> {
          co_await rx->receive();
          co_await rx->receive();
        },
        [&](std::exception_ptr) { finished = true; });
    shared_receiver.reset();
    sender.send(1);
    ctx.run_for(50ms);
    // The first receive takes the 1 and the second parks. A context that ran out of work would be
    // stopped by now; this one merely reached its 50 ms.
    EXPECT_FALSE(ctx.stopped()) << "run() returned although a receiver was parked";
  }
  // The completion handler did not run: the coroutine was destroyed with the context rather than
  // resumed.
  EXPECT_FALSE(finished);
}

// --- Watched boolean ------------------------------------------------------------------------------------

TEST(WatchedBool, ReportsChangesThenCloses) {
  Runner runner;
  auto [sender, receiver] = dnp3::make_watched_bool(false);
  EXPECT_FALSE(receiver.value());
  std::vector<std::optional<bool>> seen;
  runner.spawn([&, rx = receiver]() mutable -> asio::awaitable<void> {
    for (;;) {
      // Gives the new value after a change, and nullopt once the sender is gone, which ends the
      // loop.
      auto value = co_await rx.changed();
      seen.push_back(value);
      if (!value) break;
    }
  });
  runner.spawn([&, tx = std::move(sender)]() mutable -> asio::awaitable<void> {
    // The pauses let the receiver take each value before the next one is sent.
    co_await sleep_for(2ms);
    tx.send(true);
    co_await sleep_for(2ms);
    tx.send(false);
    co_await sleep_for(2ms);
    tx.send(true);  // sent just before the sender goes: still reported
  });
  runner.run();
  EXPECT_EQ(seen, (std::vector<std::optional<bool>>{true, false, true, std::nullopt}));
  // The last value can still be read after the sender has gone.
  EXPECT_TRUE(receiver.value());
}

TEST(WatchedBool, EveryReceiverWakesOnAChangeFromAnotherThread) {
  Runner runner;
  auto [sender, receiver] = dnp3::make_watched_bool(false);
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    runner.spawn([&, rx = receiver]() mutable -> asio::awaitable<void> {
      // An empty optional does not equal true, so a receiver woken by the closing sender alone
      // would not be counted. The sender goes away right after its change, and all four must still
      // see that change.
      if (co_await rx.changed() == true) ++woken;
    });
  }
  std::thread flipper([tx = std::move(sender)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send(true);
  });
  runner.run(2);
  flipper.join();
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
