#pragma once
// What an outstation server has done since its start, counted as it happens and read from any
// thread: a station's status lines and list are made of it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace dnp3 {

struct ServerActivity {
  std::atomic<std::uint64_t> connections{0};  // masters accepted
  std::atomic<bool> connected{false};         // a master is being served now
  std::atomic<std::uint64_t> requests{0};     // fragments of the master taken by the outstation
  std::atomic<bool> stopped{false};           // the server has ended and freed its port

  // Where the master being served connected from ("127.0.0.1:51234", "[::1]:51234"); empty while
  // none is. Set once per connection, so a lock costs nothing that matters.
  void set_master_peer(std::string peer) {
    std::lock_guard lock(peer_mutex_);
    master_peer_ = std::move(peer);
  }
  std::string master_peer() const {
    std::lock_guard lock(peer_mutex_);
    return master_peer_;
  }

 private:
  mutable std::mutex peer_mutex_;
  std::string master_peer_;
};

}  // namespace dnp3
