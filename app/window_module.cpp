// The window module: the application's window with its web view. It links the toolkit, which the
// program itself never does, and nothing of the program: the program loads it to open the window
// and speaks to it only through app/window_module.hpp.

#include "app/window_module.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/identity.hpp"

namespace app {

namespace {

constexpr const char* kScheme = "tavrin";
constexpr const char* kStartUri = "tavrin://app/index.html";
constexpr const char* kOwnPrefix = "tavrin://app/";
constexpr const char* kOwnBlobPrefix = "blob:tavrin://app/";
constexpr const char* kMessageHandler = "tavrin";
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'";

// Everything the GTK callbacks reach. Lives for the whole of `run_window`.
struct WindowContext {
  const TavrinWindowHost* host = nullptr;
  WebKitWebView* view = nullptr;
};

WindowContext* g_window = nullptr;  // GTK thread only

// Runs on the GTK thread: hands a script to the page.
gboolean evaluate_on_main(gpointer data) {
  std::unique_ptr<std::string> script(static_cast<std::string*>(data));
  if (g_window != nullptr && g_window->view != nullptr) {
    webkit_web_view_evaluate_javascript(g_window->view, script->data(), static_cast<gssize>(script->size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Safe from any thread: the page sees the script on the GTK thread.
void post_script(std::string script) {
  g_main_context_invoke(nullptr, evaluate_on_main, new std::string(std::move(script)));
}

// A bridge message is JSON, and JSON text is a valid JavaScript expression, so it goes in as a literal.
std::string receive_script(const std::string& message) {
  return "window.__tavrinBridge && window.__tavrinBridge.receive(" + message + ");";
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  TavrinWindowAsset asset{};
  if (g_window == nullptr ||
      !g_window->host->find_asset(g_window->host->context, path.data(), path.size(), &asset)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the program for its whole run, so the stream can borrow them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset.body, static_cast<gssize>(asset.body_size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body_size));
  std::string mime(asset.mime, asset.mime_size);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The headers replace the response's own, content type included; without it "nosniff" makes
  // WebKit drop the stylesheet.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only our own document may call the back end.
bool from_own_document(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && g_str_has_prefix(uri, kOwnPrefix);
}

// The page's calls go to the program, which answers through `post_message`.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* js_result, gpointer) {
  if (g_window == nullptr || g_window->view == nullptr || !from_own_document(g_window->view)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(js_result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  g_window->host->page_message(g_window->host->context, text, std::strlen(text));
  g_free(text);
}

// Keeps the window on our own document: other addresses are refused, new windows are not opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Files the page offers for saving (the log's CSV export) are blobs of our own document; WebKit
    // turns them into downloads into the user's download folder.
    if (uri != nullptr && g_str_has_prefix(uri, kOwnBlobPrefix)) return FALSE;
    if (uri == nullptr || !g_str_has_prefix(uri, kOwnPrefix)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

#ifdef TAVRIN_TEST_HOOKS
// Test builds only (the build option TAVRIN_TEST_HOOKS): when TAVRIN_TEST_SCRIPT names a JavaScript
// file, it runs in the page once the page has loaded. What it posts to the handler "tavrinTest" is
// printed on standard output as "tavrin-test: <message>"; the message "quit" closes the window.
constexpr const char* kTestScriptVariable = "TAVRIN_TEST_SCRIPT";
constexpr const char* kTestHandler = "tavrinTest";

struct TestHook {
  std::string script;
  GtkWidget* window = nullptr;
};

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* js_result, gpointer data) {
  auto* hook = static_cast<TestHook*>(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(js_result));
  const std::string message = text;
  g_free(text);
  if (message == "quit") {
    if (hook->window != nullptr) gtk_widget_destroy(std::exchange(hook->window, nullptr));
    return;
  }
  std::printf("tavrin-test: %s\n", message.c_str());
  std::fflush(stdout);
}

void on_test_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* hook = static_cast<TestHook*>(data);
  if (event != WEBKIT_LOAD_FINISHED || hook->script.empty()) return;
  webkit_web_view_evaluate_javascript(view, hook->script.data(), static_cast<gssize>(hook->script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Installs the hook when the variable is set; the returned object lives as long as the window.
std::unique_ptr<TestHook> install_test_hook(WebKitUserContentManager* content, WebKitWebView* view,
                                            GtkWidget* window) {
  const char* path = g_getenv(kTestScriptVariable);
  if (path == nullptr) return nullptr;
  gchar* text = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, nullptr)) {
    std::fprintf(stderr, "dnp3-tavrin: cannot read %s\n", path);
    return nullptr;
  }
  auto hook = std::make_unique<TestHook>(TestHook{text, window});
  g_free(text);
  webkit_user_content_manager_register_script_message_handler(content, kTestHandler);
  g_signal_connect(content, (std::string("script-message-received::") + kTestHandler).c_str(),
                   G_CALLBACK(on_test_message), hook.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_test_load_changed), hook.get());
  return hook;
}
#endif

std::string data_directory() {
  return std::string(g_get_user_data_dir()) + "/" + std::string(kAppIdentifier);
}

bool open_display(int* argc, char*** argv) {
  return gtk_init_check(argc, argv) == TRUE;
}

void post_message(const char* text, std::size_t size) {
  post_script(receive_script(std::string(text, size)));
}

int run_window(const TavrinWindowHost* host) {
  WindowContext context;
  context.host = host;
  g_window = &context;

  std::string data_dir = data_directory();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory",
      (std::string(g_get_user_cache_dir()) + "/" + std::string(kAppIdentifier)).c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  context.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), std::string(kAppName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (g_window != nullptr) g_window->view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

#ifdef TAVRIN_TEST_HOOKS
  auto test_hook = install_test_hook(content, WEBKIT_WEB_VIEW(view), window);
#endif

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kStartUri);
  gtk_widget_show_all(window);
  gtk_main();

  g_window = nullptr;
  g_object_unref(content);
  g_object_unref(web_context);
  g_object_unref(data_manager);
  return 0;
}

constexpr TavrinWindowModule kModule{
    .interface = kTavrinWindowInterface,
    .version = TAVRIN_VERSION,
    .open_display = open_display,
    .post_message = post_message,
    .run = run_window,
};

}  // namespace

}  // namespace app

extern "C" __attribute__((visibility("default"))) const TavrinWindowModule* tavrin_window_module(void) {
  return &app::kModule;
}
