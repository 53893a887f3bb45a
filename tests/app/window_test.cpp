// The real window under a virtual display: the page comes from the embedded bundle, a command
// called from the page through the window's bridge gets its answer, and local storage outlives the
// process. The executable carries the test hook (build option TAVRIN_TEST_HOOKS): it runs the
// script named by TAVRIN_TEST_SCRIPT once the page has loaded and prints what the script reports.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/child_process.hpp"

namespace {

using Json = nlohmann::json;
using tavrin::test::ChildProcess;
using namespace std::chrono_literals;

// Starting WebKit under a fresh virtual display takes a few seconds on a loaded machine.
constexpr auto kWindowBound = 60s;
constexpr std::string_view kReportPrefix = "tavrin-test: ";

// Runs in the page. It waits for the interface to render, then calls commands exactly as the
// interface does (a JSON string posted to the handler "tavrin", the answer arriving through
// window.__tavrinBridge.receive) and reports the page, the answers and local storage.
constexpr std::string_view kPageScript = R"js(
(async () => {
  const report = (message) => window.webkit.messageHandlers.tavrinTest.postMessage(JSON.stringify(message));
  try {
    const until = Date.now() + 20000;
    const root = () => document.getElementById('root');
    while (!(root() && root().childElementCount > 0)) {
      if (Date.now() > until) throw new Error('the interface did not start');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    // The back end answers through window.__tavrinBridge.receive. The interface installs its own
    // receiver when it first needs the bridge, before or after this point; answers to this script's
    // calls are taken here, everything else goes on to the interface's receiver.
    let interfaceBridge = window.__tavrinBridge;
    const waiting = new Map();
    const receiver = {
      receive(message) {
        const parsed = typeof message === 'string' ? JSON.parse(message) : message;
        const resolve = parsed && waiting.get(parsed.id);
        if (resolve) {
          waiting.delete(parsed.id);
          resolve(parsed);
        } else if (interfaceBridge) {
          interfaceBridge.receive(message);
        }
      },
    };
    Object.defineProperty(window, '__tavrinBridge', {
      configurable: true,
      get: () => receiver,
      set: (value) => { interfaceBridge = value; },
    });
    let nextId = 900000;
    const call = (cmd, args) => new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      window.webkit.messageHandlers.tavrin.postMessage(JSON.stringify({ id, cmd, args }));
    });
    const answers = [];
    answers.push(await call('outstation_read_points', {}));
    answers.push(await call('outstation_start', { config: { port: 0, bind_addr: '127.0.0.1' } }));
    answers.push(await call('outstation_write_binary', { index: 1, value: true }));
    answers.push(await call('outstation_read_points', {}));
    answers.push(await call('Connect', {}));
    answers.push(await call('outstation_stop', {}));
    const stored = localStorage.getItem('tavrin-window-test');
    localStorage.setItem('tavrin-window-test', '@VALUE@');
    report({
      href: location.href,
      title: document.title,
      lang: document.documentElement.lang,
      scripts: Array.from(document.scripts, (s) => s.src),
      // What the content security policy lets through shows in the computed styles: a blocked
      // stylesheet leaves the browser defaults and no theme variables.
      styles: {
        bodyFontSize: getComputedStyle(document.body).fontSize,
        bodyMargin: getComputedStyle(document.body).margin,
        danger: getComputedStyle(document.documentElement).getPropertyValue('--danger').trim(),
      },
      answers,
      stored,
    });
  } catch (error) {
    report({ failure: String(error) });
  }
  window.webkit.messageHandlers.tavrinTest.postMessage('quit');
})();
)js";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // One run of the window with the script storing `value`; the script's report.
  Json run_window(const std::string& value) {
    std::string script(kPageScript);
    script.replace(script.find("@VALUE@"), 7, value);
    const auto script_path = home_ / "page-script.js";
    std::ofstream(script_path) << script;

    ChildProcess program({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", TAVRIN_EXECUTABLE},
                         {{"TAVRIN_TEST_SCRIPT", script_path.string()},
                          {"XDG_DATA_HOME", (home_ / "data").string()},
                          {"XDG_CACHE_HOME", (home_ / "cache").string()},
                          {"XDG_CONFIG_HOME", (home_ / "config").string()},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DISPLAY", std::nullopt}});
    std::optional<Json> report;
    const auto until = std::chrono::steady_clock::now() + kWindowBound;
    while (!report) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const auto line = program.read_line(left);
      if (!line) break;
      if (line->starts_with(kReportPrefix)) report = Json::parse(line->substr(kReportPrefix.size()));
    }
    if (!report) {
      ADD_FAILURE() << "no report from the page; stderr:\n" << program.err_text();
      return Json();
    }
    // The script closes the window, which ends the program.
    const auto status = program.wait_exit(20s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "stderr:\n"
                                                                           << program.err_text();
    return *report;
  }

  std::filesystem::path home_;
};

TEST_F(WindowTest, PageFromTheBundleCallsTheBackEndAndKeepsLocalStorage) {
  const Json first = run_window("kept across runs");
  ASSERT_FALSE(first.contains("failure")) << first.dump();
  EXPECT_EQ(first.value("href", ""), "tavrin://app/index.html");
  EXPECT_EQ(first.value("title", ""), "DNP3 Tavrin");
  EXPECT_EQ(first.value("lang", ""), "en");
  for (const auto& src : first.value("scripts", Json::array())) {
    EXPECT_TRUE(src.get<std::string>().starts_with("tavrin://app/")) << src;
  }
  const Json& styles = first["styles"];
  EXPECT_EQ(styles.value("bodyFontSize", ""), "13px") << styles;
  EXPECT_EQ(styles.value("bodyMargin", ""), "0px") << styles;
  const std::string danger = styles.value("danger", "");
  EXPECT_TRUE(danger == "#ef4444" || danger == "#b91c1c") << "the theme's colours apply: " << styles;
  EXPECT_EQ(first["answers"], Json::parse(R"([
      {"id": 900000, "ok": false, "error": "Outstation not running"},
      {"id": 900001, "ok": true, "result": null},
      {"id": 900002, "ok": true, "result": null},
      {"id": 900003, "ok": true, "result": [
          [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
          [false, true, false, false, false, false, false, false, false, false],
          [0, 0, 0, 0]]},
      {"id": 900004, "ok": false, "error": "Command Connect not found"},
      {"id": 900005, "ok": true, "result": null}])"));
  EXPECT_TRUE(first["stored"].is_null()) << first["stored"];

  const Json second = run_window("second run");
  ASSERT_FALSE(second.contains("failure")) << second.dump();
  EXPECT_EQ(second["stored"], "kept across runs");
}

}  // namespace
