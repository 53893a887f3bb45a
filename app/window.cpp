// The program's side of the window: finding and loading the window module, and the bridge between
// the module's page and the dispatcher.

#include "app/window.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/assets.hpp"
#include "app/identity.hpp"
#include "app/serve.hpp"
#include "app/update_install.hpp"
#include "app/window_module.hpp"

namespace app {

namespace {

// Set once by `open_window_display`, before any window or event exists.
const TavrinWindowModule* g_module = nullptr;

// Where the module is looked for: beside the executable (a build tree), then where the package
// installs it relative to the executable's folder (TAVRIN_WINDOW_MODULE_DIR, relative to the
// installed program's folder), which holds for any installation prefix.
std::vector<std::filesystem::path> module_candidates() {
  const auto folder = update::current_executable().parent_path();
  std::vector<std::filesystem::path> candidates{folder / kWindowModuleFile};
#ifdef TAVRIN_WINDOW_MODULE_DIR
  candidates.push_back((folder / TAVRIN_WINDOW_MODULE_DIR / kWindowModuleFile).lexically_normal());
#endif
  return candidates;
}

std::expected<const TavrinWindowModule*, std::string> load_module() {
  const auto candidates = module_candidates();
  for (const auto& path : candidates) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) continue;
    // Never unloaded: the toolkit does not support being taken out of a running process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return std::unexpected("cannot load the window module " + path.string() + ": " +
                             (why != nullptr ? why : "unknown error"));
    }
    using Entry = const TavrinWindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kWindowModuleSymbol));
    const TavrinWindowModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr) {
      return std::unexpected("the file " + path.string() + " is not a window module of " +
                             std::string(kAppName));
    }
    if (module->interface != kTavrinWindowInterface) {
      return std::unexpected("the window module " + path.string() + " belongs to version " +
                             std::string(module->version != nullptr ? module->version : "unknown") +
                             ", not to this program's version " + std::string(kAppVersion) +
                             "; install both from the same release");
    }
    return module;
  }
  std::string looked;
  for (const auto& path : candidates) looked += (looked.empty() ? "" : ", ") + path.string();
  return std::unexpected("the window module " + std::string(kWindowModuleFile) + " is missing (looked for " +
                         looked + "); reinstall the application");
}

void post_to_page(const std::string& message) {
  g_module->post_message(message.data(), message.size());
}

// What the module's callbacks reach. Lives for the whole of `run_window`.
struct HostContext {
  Dispatcher* dispatcher;
  boost::asio::any_io_executor pool;
};

void on_page_message(void* context, const char* text, std::size_t size) {
  auto* host = static_cast<HostContext*>(context);
  auto call = parse_bridge_call(std::string_view(text, size));
  if (!call) return post_to_page(call.error());
  if (!Dispatcher::knows(call->name)) {
    return post_to_page(
        reply_message(call->id, std::unexpected(Dispatcher::unknown_command_error(call->name))));
  }
  host->dispatcher->spawn_answer(
      host->pool, std::move(call->name), std::move(call->args),
      [id = call->id](CommandAnswer answer) { post_to_page(reply_message(id, answer)); });
}

bool on_find_asset(void*, const char* path, std::size_t path_size, TavrinWindowAsset* out) {
  const Asset* asset = find_asset(std::string_view(path, path_size));
  if (asset == nullptr) return false;
  *out = {asset->body.data(), asset->body.size(), asset->mime.data(), asset->mime.size()};
  return true;
}

}  // namespace

std::expected<void, std::string> open_window_display(int& argc, char**& argv) {
  if (g_module == nullptr) {
    auto module = load_module();
    if (!module) {
      return std::unexpected(module.error() +
                             ". `dnp3-tavrin --serve` still serves the interface to a browser without it.");
    }
    g_module = *module;
  }
  if (!g_module->open_display(&argc, &argv)) {
    return std::unexpected(
        std::string("no display to open the window on. Run `dnp3-tavrin --serve` to use the interface in a "
                    "browser instead."));
  }
  return {};
}

EventSink window_event_sink() {
  return [](std::string_view event, const Json& payload) { post_to_page(event_message(event, payload)); };
}

int run_window(Dispatcher& dispatcher, const boost::asio::any_io_executor& pool) {
  HostContext context{&dispatcher, pool};
  const TavrinWindowHost host{&context, on_page_message, on_find_asset};
  return g_module->run(&host);
}

}  // namespace app
