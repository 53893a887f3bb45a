// A message from a page over the --serve bridge, and the replies built around what it carried.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/records.hpp"
#include "app/serve.hpp"
#include "fuzz/fuzz_support.hpp"

using app::Json;
using tavrin::fuzz::require;

namespace {

Json read_back(const std::string& message) {
  auto parsed = app::parse_json(message);
  require(parsed.has_value() && parsed->is_object(), "every message we send is a JSON object");
  return std::move(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin::fuzz::as_text(std::span<const std::uint8_t>(data, size));
  (void)app::parse_listen_address(text);

  auto call = app::parse_bridge_call(text);
  if (!call) {
    // The refusal goes back to the page as it is.
    const Json reply = read_back(call.error());
    require(reply.contains("ok") && reply["ok"] == false, "a refusal says it failed");
    require(reply.contains("error") && reply["error"].is_string(), "a refusal says why");
    return 0;
  }
  require(call->id.is_number_integer(), "a call has an integer id");
  require(call->args.is_object(), "a call's arguments are an object");

  // Whatever a call carried, the replies and events built from it are whole JSON with its id.
  const Json ok = read_back(app::reply_message(call->id, app::CommandResult(call->args)));
  require(ok["id"] == call->id && ok["ok"] == true, "a reply carries the call's id");
  const Json refused =
      read_back(app::reply_message(call->id, std::unexpected("Command " + call->name + " not found")));
  require(refused["id"] == call->id && refused["ok"] == false, "an error reply carries the call's id");
  (void)read_back(app::event_message(call->name, call->args));
  return 0;
}
