/*
 * Turns the command line into an exit code by running the program in one of three modes: a station
 * file without an interface, a server for browsers, or a window. The options are parsed and
 * checked against each other first, so a bad combination ends before a mode starts. The serving
 * and window modes each build a runtime, a shared application state and a dispatcher; they differ
 * in where the dispatcher's events go and in what ends the wait. Usage errors give 2, and failing
 * to listen or to open the display gives 1.
 */
#include "app/run.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/identity.hpp"
#include "app/runtime.hpp"
#include "app/serve.hpp"
#include "app/station_headless.hpp"
#include "app/update.hpp"
#include "app/window.hpp"

namespace app {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:8720";

constexpr std::string_view kUsage =
    "Usage: dnp3-tavrin [--serve [--listen ADDR:PORT] [--allow-host NAME]...]\n"
    "       dnp3-tavrin --station FILE [--status-every SECONDS]\n"
    "\n"
    "  (no option)         open the application window (needs a display)\n"
    "  --serve             serve the interface to a browser instead of opening a window\n"
    "  --listen ADDR:PORT  address for --serve (default 127.0.0.1:8720; port 0 picks a free one;\n"
    "                      an IPv6 address goes in brackets)\n"
    "  --allow-host NAME   with --serve, also answer pages that reach it by the host name NAME\n"
    "                      (IP addresses and localhost always work; repeat for more names)\n"
    "  --station FILE      run the outstations of a station file, without a window or browser,\n"
    "                      until interrupted\n"
    "  --status-every SECONDS\n"
    "                      with --station, print a status line that often\n"
    "  --version           print the version\n"
    "  --help              print this text\n";

// The command line after parsing. Apart from the listen address, a value that was not given stays
// empty, so the mode and the combination checks can be decided from this struct alone.
struct Options {
  bool serve = false;
  std::string listen{kDefaultListen};
  // Kept apart from `listen`, which has a default: typing the default address without --serve must
  // still be refused, and the text alone could not show that it was typed.
  bool listen_given = false;
  std::vector<std::string> allowed_hosts;
  std::optional<std::string> station;
  std::optional<std::uint32_t> status_every_s;
};

// The longest pause between status lines: a day.
constexpr std::uint32_t kMaxStatusEvery = 86'400;

// Reads whole seconds from 1 to `kMaxStatusEvery`; signs, spaces, fractions and units give
// nullopt. For example, "86400" is accepted, while "86401" passes the length check and fails the
// range check.
std::optional<std::uint32_t> seconds(std::string_view text) {
  // Five digits are enough for the largest allowed value, and the limit keeps `std::stoul` from
  // throwing: with digits only and at most 99999, the conversion and the narrowing cast both fit.
  // Leading zeros count towards the length, so "00010" is 10 but "000010" is refused.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto value = static_cast<std::uint32_t>(std::stoul(std::string(text)));
  if (value == 0 || value > kMaxStatusEvery) return std::nullopt;
  return value;
}

// A name as a Host header carries it: lower case, without a trailing dot.
std::optional<std::string> host_name(std::string_view text) {
  std::string name;
  for (char c : text) {
    // A colon is refused too, so a name with a port such as "lab-pc:8720" is invalid. The cast to
    // unsigned char is required, because the character functions are undefined for negative
    // values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (name.ends_with('.')) name.pop_back();
  // Checked after the dot is removed, so that "." is refused as well as empty text. "Lab-PC."
  // comes out as "lab-pc".
  if (name.empty()) return std::nullopt;
  return name;
}

// Returns nullopt when the program should end now, with `exit_code` set to 0 for --help and
// --version and to 2 for a usage error; on success `exit_code` is left alone. Arguments are
// handled from left to right, so --help before an unknown option prints the help, and after it the
// error comes first.
std::optional<Options> parse_options(int argc, char** argv, int& exit_code) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--listen") {
      if (i + 1 == argc) {
        std::cerr << "dnp3-tavrin: --listen needs an address, e.g. --listen 127.0.0.1:8720\n";
        exit_code = 2;
        return std::nullopt;
      }
      // Advancing `i` consumes the value, so the loop does not read it as an option. A repeated
      // --listen replaces the earlier address, whereas --allow-host adds to its list.
      options.listen = argv[++i];
      options.listen_given = true;
    } else if (arg.starts_with("--listen=")) {
      options.listen = arg.substr(9);
      options.listen_given = true;
    } else if (arg == "--allow-host" || arg.starts_with("--allow-host=")) {
      std::string_view value;
      if (arg == "--allow-host") {
        if (i + 1 == argc) {
          std::cerr << "dnp3-tavrin: --allow-host needs a host name, e.g. --allow-host lab-pc\n";
          exit_code = 2;
          return std::nullopt;
        }
        value = argv[++i];
      } else {
        // 13 is the length of "--allow-host="; the other joined forms likewise cut off their own
        // prefix, and must change with the option's spelling.
        value = arg.substr(13);
      }
      auto name = host_name(value);
      if (!name) {
        std::cerr << "dnp3-tavrin: invalid --allow-host name '" << value << "'\n";
        exit_code = 2;
        return std::nullopt;
      }
      options.allowed_hosts.push_back(std::move(*name));
    } else if (arg == "--station" || arg.starts_with("--station=")) {
      if (arg == "--station") {
        if (i + 1 == argc) {
          std::cerr << "dnp3-tavrin: --station needs a station file, e.g. --station station.json\n";
          exit_code = 2;
          return std::nullopt;
        }
        options.station = argv[++i];
      } else {
        options.station = std::string(arg.substr(10));
      }
    } else if (arg == "--status-every" || arg.starts_with("--status-every=")) {
      std::string_view value;
      if (arg == "--status-every") {
        if (i + 1 == argc) {
          std::cerr << "dnp3-tavrin: --status-every needs a number of seconds, e.g. --status-every 10\n";
          exit_code = 2;
          return std::nullopt;
        }
        value = argv[++i];
      } else {
        value = arg.substr(15);
      }
      options.status_every_s = seconds(value);
      if (!options.status_every_s) {
        std::cerr << "dnp3-tavrin: invalid --status-every '" << value
                  << "': expected whole seconds from 1 to " << kMaxStatusEvery << "\n";
        exit_code = 2;
        return std::nullopt;
      }
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      exit_code = 0;
      return std::nullopt;
    } else if (arg == "--version") {
      std::cout << kAppName << " " << kAppVersion << "\n";
      exit_code = 0;
      return std::nullopt;
    } else {
      std::cerr << "dnp3-tavrin: unknown option '" << arg << "'\n\n" << kUsage;
      exit_code = 2;
      return std::nullopt;
    }
  }
  // Combinations are checked after the loop, so the order of the options does not matter. With
  // --station accepted, `serve` is false, so the checks further down also refuse --listen and
  // --allow-host beside it.
  if (options.station && options.serve) {
    std::cerr << "dnp3-tavrin: --station runs without the interface and does not combine with --serve\n";
    exit_code = 2;
    return std::nullopt;
  }
  if (options.status_every_s && !options.station) {
    std::cerr << "dnp3-tavrin: --status-every only applies with --station\n";
    exit_code = 2;
    return std::nullopt;
  }
  if (!options.allowed_hosts.empty() && !options.serve) {
    std::cerr << "dnp3-tavrin: --allow-host only applies with --serve\n";
    exit_code = 2;
    return std::nullopt;
  }
  if (options.listen_given && !options.serve) {
    std::cerr << "dnp3-tavrin: --listen only applies with --serve\n";
    exit_code = 2;
    return std::nullopt;
  }
  return options;
}

// Runs the browser server until SIGINT or SIGTERM and returns the exit code. The address is parsed
// before the runtime is built, so a malformed one counts as a usage error.
int serve(const Options& options) {
  auto endpoint = parse_listen_address(options.listen);
  if (!endpoint) {
    std::cerr << "dnp3-tavrin: invalid --listen address: " << endpoint.error() << "\n";
    return 2;
  }
  Runtime runtime;
  // The signals are caught before the address is printed: whoever reads the address may stop the
  // program at once, and that must be a clean end, not death by the signal.
  std::promise<void> finished;
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&finished](const boost::system::error_code& ec, int) {
    // The wait is armed once, so the promise is set at most once; setting it twice would throw. An
    // aborted wait comes from cancelling or destroying the signal set, possibly when `finished` is
    // already gone, so it must not touch the promise.
    if (ec != boost::asio::error::operation_aborted) finished.set_value();
  });
  // Events reach the server once it exists; it is created after the dispatcher that needs it.
  auto server_slot = std::make_shared<std::pair<std::mutex, std::shared_ptr<BridgeServer>>>();
  EventSink events = [server_slot](std::string_view event, const Json& payload) {
    // The pointer is copied under the lock and used after it is released, so a broadcast does not
    // hold the slot's mutex, and the copy keeps the server alive meanwhile. Events arriving before
    // the slot is filled are dropped.
    std::shared_ptr<BridgeServer> server;
    {
      std::lock_guard lock(server_slot->first);
      server = server_slot->second;
    }
    if (server) server->broadcast(event, payload);
  };
  auto state = std::make_shared<AppState>();
  // Set before the state is handed to the dispatcher, which takes over this function's pointer
  // below.
  state->network = runtime.network_executor();
  auto dispatcher = std::make_shared<Dispatcher>(std::move(state), events);
  auto executor = runtime.executor();
  CallHandler calls = [dispatcher, executor](std::string name, Json args, Caller caller,
                                             std::function<void(CommandAnswer)> done) {
    dispatcher->spawn_answer(executor, std::move(name), std::move(args), std::move(done), std::move(caller));
  };
  ServeOptions serve_options;
  serve_options.allowed_hosts = options.allowed_hosts;
  auto started = BridgeServer::start(
      executor, *endpoint, calls, [](std::string_view path) { return find_asset(path); }, make_token(),
      std::move(serve_options));
  if (!started) {
    std::cerr << "dnp3-tavrin: cannot listen on " << options.listen << ": " << started.error() << "\n";
    return 1;
  }
  auto server = *started;
  {
    std::lock_guard lock(server_slot->first);
    server_slot->second = server;
  }
  // `std::endl` flushes, so a program reading the output through a pipe gets the address at once
  // instead of when a buffer fills.
  std::cout << "Serving " << kAppName << " at " << server->url() << std::endl;

  finished.get_future().wait();
  server->stop();
  {
    // The server holds the dispatcher, whose events hold this slot: let go of the server so that the
    // three are freed.
    std::lock_guard lock(server_slot->first);
    server_slot->second.reset();
  }
  // Stopped explicitly, because locals are destroyed in reverse order: the signal set and the
  // promise would otherwise go before the runtime declared ahead of them.
  runtime.stop();
  return 0;
}

// Runs the window and returns its exit code. The display is opened before the runtime is built, so
// without a display this ends early with 1.
int window(int argc, char** argv) {
  // The relaunch after an update repeats the arguments as given, before GTK takes its own out.
  std::vector<std::string> arguments(argv, argv + argc);
  if (auto opened = open_window_display(argc, argv); !opened) {
    std::cerr << "dnp3-tavrin: " << opened.error() << "\n";
    return 1;
  }
  Runtime runtime;
  auto state = std::make_shared<AppState>();
  state->network = runtime.network_executor();
  auto executable = update::current_executable();
  // A packaged copy is updated by its package manager, so it offers no update of its own.
  if (update::managed_by_package(executable)) {
    state->package_managed = true;
  } else {
    // `executable` is moved only here, after the package check has read it. In the packaged case
    // `updater` stays null, which is why it is tested before shutdown.
    state->updater = std::make_shared<update::Updater>(update::built_in_settings(), std::move(executable),
                                                       std::move(arguments));
  }
  // The state is copied in rather than moved, as `serve` does, because the updater is still needed
  // through it once the window has closed.
  Dispatcher dispatcher(state, window_event_sink());
  int code = run_window(dispatcher, runtime.executor());
  // A download still running is abandoned, so the window closes at once.
  if (state->updater) state->updater->shutdown();
  runtime.stop();
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  // The diagnostics facade has no output in the product: its lines reach no user, and standard
  // output must carry nothing before the --serve address line.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("tavrin"));
  int exit_code = 0;
  auto options = parse_options(argc, argv, exit_code);
  if (!options) return exit_code;
  // 0 stands for no interval given; it cannot come from the option itself, since `seconds` refuses
  // 0.
  if (options->station) return run_station_headless(*options->station, options->status_every_s.value_or(0));
  return options->serve ? serve(*options) : window(argc, argv);
}

}  // namespace app
