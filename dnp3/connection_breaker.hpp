#pragma once

#include <sys/socket.h>

#include <mutex>

namespace dnp3 {

// Ends a connection from any thread, without waiting for the locks its exchanges hold: shutting
// the socket down makes the read or write under way fail at once, and its owner answers every
// later exchange as not connected. The owner detaches it before the socket closes, so a trip that
// comes later touches nothing (the descriptor may by then belong to another socket).
class ConnectionBreaker {
 public:
  explicit ConnectionBreaker(int socket) : socket_(socket) {}

  void trip() {
    std::lock_guard lock(mutex_);
    tripped_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

  bool tripped() const {
    std::lock_guard lock(mutex_);
    return tripped_;
  }

  void detach() {
    std::lock_guard lock(mutex_);
    socket_ = -1;
  }

 private:
  mutable std::mutex mutex_;
  int socket_;
  bool tripped_ = false;
};

}  // namespace dnp3
