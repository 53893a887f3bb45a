#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <memory>
#include <vector>

#include "protocol/error.hpp"

namespace protocol {

// What a field-protocol master offers the application without naming the protocol. A client
// type names its own configuration, tag and value records; the command layer only needs these
// four operations. `connect` builds a fresh client, so a failed connect leaves whatever client
// the caller already holds untouched.
template <class C>
concept ProtocolClient = requires(C& client, typename C::Config config,
                                  const std::vector<typename C::Tag>& tags, const typename C::Tag& tag,
                                  const typename C::Value& value) {
  { C::connect(std::move(config)) } -> std::same_as<boost::asio::awaitable<Result<std::unique_ptr<C>>>>;
  { client.disconnect() } -> std::same_as<boost::asio::awaitable<Result<void>>>;
  { client.read(tags) } -> std::same_as<boost::asio::awaitable<Result<std::vector<typename C::Value>>>>;
  { client.write(tag, value) } -> std::same_as<boost::asio::awaitable<Result<void>>>;
};

}  // namespace protocol
