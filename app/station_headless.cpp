#include "app/station_headless.hpp"

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "app/runtime.hpp"
#include "app/station.hpp"
#include "app/station_run.hpp"

namespace app {

namespace {

namespace asio = boost::asio;

// How long the end waits for the servers to close their connections and ports.
constexpr auto kStopBound = std::chrono::seconds(2);
constexpr auto kStopCheck = std::chrono::milliseconds(5);

asio::awaitable<void> print_status(const Station& station, std::chrono::seconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += every;
    timer.expires_at(next);
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::cout << summary_line(station.summary()) << std::endl;
  }
}

void wait_for_servers(const Station& station) {
  const auto until = std::chrono::steady_clock::now() + kStopBound;
  for (const auto& member : station.members()) {
    while (!member.activity->stopped.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kStopCheck);
    }
  }
}

// A station holds a listening socket per port and a socket per master connected: a thousand
// outstations pass the usual soft limit of 1024 descriptors long before the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    spdlog::warn("station: could not raise the open file limit to {}", limit.rlim_max);
}

}  // namespace

int run_station_headless(const std::filesystem::path& file, std::uint32_t status_every_s) {
  // Read and checked whole before anything listens.
  auto outstations = load_station_file(file);
  if (!outstations) {
    std::cerr << "dnp3-tavrin: " << outstations.error() << "\n";
    return 2;
  }
  raise_descriptor_limit();
  Runtime runtime;
  // Caught before the first line is printed: whoever reads the lines may stop the program at once,
  // and that must be a clean end.
  std::promise<void> finished;
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&finished](const boost::system::error_code& ec, int) {
    if (ec != asio::error::operation_aborted) finished.set_value();
  });
  // Every socket and simulation of the station on the one network thread: spread over the pool,
  // each poll woke another thread on its way, which cost a third of the station's processor time.
  auto station = Station::start(runtime.network_executor(), std::move(*outstations));
  if (!station) {
    std::cerr << "dnp3-tavrin: " << station.error() << "\n";
    return 1;
  }
  for (const auto& member : (*station)->members()) std::cout << listening_line(member) << "\n";
  std::cout << std::flush;
  if (status_every_s != 0) {
    asio::co_spawn(runtime.executor(), print_status(**station, std::chrono::seconds(status_every_s)),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       spdlog::error("Station status ended by an exception: {}", e.what());
                     }
                   });
  }

  finished.get_future().wait();
  (*station)->stop_all();
  wait_for_servers(**station);
  runtime.stop();
  return 0;
}

}  // namespace app
