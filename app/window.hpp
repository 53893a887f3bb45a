#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "app/dispatch.hpp"

namespace app {

// Initialises GTK; false when there is no display to open a window on.
bool display_available(int& argc, char**& argv);

// Events for the window's page; safe to call from any thread.
EventSink window_event_sink();

// Shows the interface in the application's window until it is closed. Bridge calls run on `pool`;
// their answers and the back end's events reach the page on the GTK thread.
int run_window(Dispatcher& dispatcher, const boost::asio::any_io_executor& pool);

}  // namespace app
