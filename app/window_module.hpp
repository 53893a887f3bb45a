#pragma once
// What the program and its window module share. The window (GTK 3 and WebKitGTK) is a module of its
// own that the program loads only to open the window, so `--serve` and `--station` never map the
// toolkit's libraries. The program keeps the bridge and the interface's files: the module shows the
// page, hands over what the page posts and delivers the program's messages to the page. Plain C
// types only, so the two sides agree on nothing but this file.

#include <cstddef>
#include <cstdint>

extern "C" {

// One embedded file of the interface, lent by the program for its whole run.
struct TavrinWindowAsset {
  const char* body;
  std::size_t body_size;
  const char* mime;
  std::size_t mime_size;
};

// The program's side, handed to the module when the window opens.
struct TavrinWindowHost {
  void* context;
  // A message our own page posted, a bridge call as JSON text. On the window's thread.
  void (*page_message)(void* context, const char* text, std::size_t size);
  // The embedded file at `path` (no leading slash); false when there is none.
  bool (*find_asset)(void* context, const char* path, std::size_t path_size, TavrinWindowAsset* asset);
};

// The module's side.
struct TavrinWindowModule {
  // `kTavrinWindowInterface` of the build that made the module.
  std::uint32_t interface;
  // That build's version, for the error text when the interfaces differ.
  const char* version;
  // Starts the toolkit, taking its own arguments out; false when there is no display.
  bool (*open_display)(int* argc, char*** argv);
  // Delivers a bridge message (JSON text) to the page; from any thread.
  void (*post_message)(const char* text, std::size_t size);
  // Shows the interface until the window is closed; the program's exit code.
  int (*run)(const TavrinWindowHost* host);
};

// The module's one exported function.
const TavrinWindowModule* tavrin_window_module(void);
}

namespace app {

// Raised whenever anything above changes, so a program never drives a module built for another
// layout: the module's file is installed beside the program but replaced on its own.
inline constexpr std::uint32_t kTavrinWindowInterface = 1;
inline constexpr const char* kWindowModuleSymbol = "tavrin_window_module";
inline constexpr const char* kWindowModuleFile = "dnp3-tavrin-window.so";

}  // namespace app
