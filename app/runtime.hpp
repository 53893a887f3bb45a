#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace app {

// The asynchronous run time: one io_context carried by a small pool of threads for the commands and
// the bridge, and one carried by a single thread for the DNP3 connections' sockets. A poll then never
// passes from one thread to another on its way through a connection: each hand-off would cost a
// wake-up of the other thread, more than the exchange itself on a small poll.
class Runtime {
 public:
  Runtime()
      : work_(boost::asio::make_work_guard(context_)), network_work_(boost::asio::make_work_guard(network_)) {
    // The logging library builds its registry on first use; built here, before any thread, no two
    // servers starting at once on different threads race to build it.
    spdlog::default_logger_raw();
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    threads_.emplace_back([this] { network_.run(); });
  }
  ~Runtime() { stop(); }

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  // Where the DNP3 sockets live and their exchanges run.
  boost::asio::any_io_executor network_executor() { return network_.get_executor(); }

  void stop() {
    work_.reset();
    network_work_.reset();
    context_.stop();
    network_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Declared after the pool's context, so it goes first: what is left suspended on it (an exchange
  // a command waits for) is freed while the pool's context is still there.
  boost::asio::io_context network_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> network_work_;
  std::vector<std::thread> threads_;
};

}  // namespace app
