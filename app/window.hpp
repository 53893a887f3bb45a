#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <string>

#include "app/dispatch.hpp"

namespace app {

// Loads the window module and starts the toolkit with it. The error says what stands in the way:
// the module is missing or not of this build, or there is no display to open a window on.
std::expected<void, std::string> open_window_display(int& argc, char**& argv);

// Events for the window's page; safe to call from any thread once the display is open.
EventSink window_event_sink();

// Shows the interface in the application's window until it is closed. Bridge calls run on `pool`;
// their answers and the back end's events reach the page on the GTK thread.
int run_window(Dispatcher& dispatcher, const boost::asio::any_io_executor& pool);

}  // namespace app
