#pragma once

namespace app {

// Builds and runs the application: the window when there is a display, or the interface served to
// a browser with `--serve`. Returns the process exit code.
int run(int argc, char** argv);

}  // namespace app
