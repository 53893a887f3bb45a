// A message from a page over the --serve bridge, and the replies built around what it carried;
// and the same octets as an HTTP request, through the checks of its Host, token, cookie and Origin.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "app/serve.hpp"
#include "fuzz/fuzz_support.hpp"

using app::Json;
using tavrin::fuzz::require;

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kToken = "fuzz-token-0123456789abcdefghijk";
constexpr std::string_view kAssetCookie = "tavrin_assets_8720";
constexpr std::string_view kAssetKey = "fuzz-key-0123456789abcdefghijklm";
const std::vector<std::string> kAllowedHosts{"lab-pc"};

// `text` with every copy of `key` wrong in its last character.
std::string spoiled(std::string text, std::string_view key) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
    char& last = text[at + key.size() - 1];
    last = last == 'x' ? 'y' : 'x';
  }
  return text;
}

// What the server lets through: only a served Host; the bridge only as an upgrade to its own
// address with the token there and no foreign Origin; files only by GET or HEAD with the token
// or the file key. And a token or key wrong in one character opens nothing.
void check_admission(std::string_view text) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (!parser.is_header_done()) return;
  const auto& req = parser.get();
  const app::ServerKeys keys{kToken, kAssetCookie, kAssetKey, &kAllowedHosts};
  const auto admission = app::admit(req, keys);
  const auto host = req.find(http::field::host);
  if (host == req.end() || !app::host_allowed(host->value(), kAllowedHosts)) {
    require(admission == app::Admission::HostNotServed, "a Host not served is refused before all else");
    return;
  }
  const std::string target(req.target());
  const bool token_in_target = target.find("token=" + std::string(kToken)) != std::string::npos;
  const auto cookie = req.find(http::field::cookie);
  const bool key_in_cookie = cookie != req.end() && cookie->value().find(kAssetKey) != std::string_view::npos;
  if (admission == app::Admission::Bridge) {
    require(boost::beast::websocket::is_upgrade(req), "the bridge opens only by an upgrade");
    require(target.starts_with("/bridge?") && token_in_target,
            "the bridge opens only with the token at its address");
    const auto origin = req.find(http::field::origin);
    require(origin == req.end() || origin->value() == "http://" + std::string(host->value()),
            "the bridge opens to no page of another origin");
  }
  if (admission == app::Admission::Files) {
    require(req.method() == http::verb::get || req.method() == http::verb::head,
            "files go only by GET or HEAD");
    require(token_in_target || key_in_cookie, "files open only with the token or the file key");
  }
  if (admission == app::Admission::Bridge || admission == app::Admission::Files) {
    auto wrong = req;
    wrong.target(spoiled(target, kToken));
    if (cookie != req.end()) wrong.set(http::field::cookie, spoiled(std::string(cookie->value()), kAssetKey));
    require(app::admit(wrong, keys) == app::Admission::Unauthorized,
            "a token wrong in one character opens nothing");
  }
}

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
  check_admission(text);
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
