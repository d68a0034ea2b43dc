#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <mutex>

#include "logging/log.h"
#include "shell/window.h"

namespace shell {

struct NativeWindow::State {
  std::mutex mu;
  GtkWidget* window = nullptr;  // guarded by mu; set while the window exists
  bool closeRequested = false;  // guarded by mu

  // Used on the GTK thread only.
  GMainLoop* loop = nullptr;
  std::string url;
  std::string origin;  // "http://127.0.0.1:PORT"
  bool inspector = false;
  int reloads = 0;
};

namespace {

using State = NativeWindow::State;

constexpr int kMaxReloads = 3;

bool InsideOrigin(const char* uri, const std::string& origin) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  // The slash keeps "http://127.0.0.1:PORT@elsewhere/" and longer ports out.
  return u.size() > origin.size() && u.starts_with(origin) && u[origin.size()] == '/';
}

// On the GTK thread.
gboolean closeNow(gpointer data) {
  auto* state = static_cast<State*>(data);
  GtkWidget* window;
  {
    std::lock_guard lock(state->mu);
    window = state->window;
  }
  if (window != nullptr) gtk_widget_destroy(window);
  return G_SOURCE_REMOVE;
}

gboolean closeFromOtherThread(gpointer data) {
  return closeNow(static_cast<std::shared_ptr<State>*>(data)->get());
}

void forgetState(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

gboolean presentFromOtherThread(gpointer data) {
  State* state = static_cast<std::shared_ptr<State>*>(data)->get();
  GtkWidget* window;
  {
    std::lock_guard lock(state->mu);
    window = state->window;
  }
  if (window != nullptr) gtk_window_present(GTK_WINDOW(window));
  return G_SOURCE_REMOVE;
}

gboolean onTerminationSignal(gpointer data) {
  closeNow(data);
  return G_SOURCE_CONTINUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  {
    std::lock_guard lock(state->mu);
    state->window = nullptr;
  }
  g_main_loop_quit(state->loop);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* state = static_cast<State*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page opens outside addresses through the backend, in the user's
  // browser; the window shows the bridge's page and nothing else.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && InsideOrigin(uri, state->origin)) {
    return FALSE;
  }
  logging::Debugf("Window: refused to open %q", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer data) {
  return static_cast<State*>(data)->inspector ? FALSE : TRUE;
}

gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto* state = static_cast<State*>(data);
  logging::Errorf("Window: the page's process ended (reason %d)", static_cast<int>(reason));
  if (state->reloads++ < kMaxReloads) webkit_web_view_load_uri(view, state->url.c_str());
}

}  // namespace

bool InitWindowSystem() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

NativeWindow::NativeWindow(WindowConfig config)
    : config_(std::move(config)), state_(std::make_shared<State>()) {}

NativeWindow::~NativeWindow() = default;

void NativeWindow::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closeRequested = true;
    if (state_->window == nullptr) return;
  }
  // GLib's callbacks take a C pointer; the copy keeps the state alive until
  // the callback has run or its source is dropped.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, closeFromOtherThread,
                             new std::shared_ptr<State>(state_), forgetState);
}

void NativeWindow::Show() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->window == nullptr) return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, presentFromOtherThread, new std::shared_ptr<State>(state_),
                             forgetState);
}

void NativeWindow::Notify(const std::string& title, const std::string& body) {
  // The freedesktop notification service on the session bus, asked without
  // waiting for its answer.
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
      logging::Infof("Shell: no session bus for notifications: %s", error ? error->message : "unknown");
      if (error) g_error_free(error);
    }
    return connection;
  }();
  if (!bus) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", config_.title.c_str(), 0u, "", title.c_str(), body.c_str(),
                                       &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

void NativeWindow::Run(const std::string& url, const std::string& origin, DesktopPresence& /*presence*/) {
  State* state = state_.get();
  state->url = url;
  state->origin = origin;
  state->inspector = config_.inspector;
  state->loop = g_main_loop_new(nullptr, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config_.width, config_.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config_.resizable);

  GdkRGBA background;
  if (!gdk_rgba_parse(&background, config_.background.c_str())) {
    gdk_rgba_parse(&background, "#000000");
  }
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + config_.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // Nothing of the page (cookies, caches) outlives the run.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  WebKitWebView* web = WEBKIT_WEB_VIEW(view);
  webkit_web_view_set_background_color(web, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(web);
  webkit_settings_set_enable_developer_extras(settings, config_.inspector);
  if (!config_.resizable) gtk_widget_set_size_request(view, config_.width, config_.height);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), state);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), state);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), state);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), state);
  gtk_container_add(GTK_CONTAINER(window), view);

  bool closeAtOnce;
  {
    std::lock_guard lock(state->mu);
    state->window = window;
    closeAtOnce = state->closeRequested;
  }
  if (closeAtOnce) {
    gtk_widget_destroy(window);
  } else {
    webkit_web_view_load_uri(web, url.c_str());
    gtk_widget_show_all(window);
    const guint onInt = g_unix_signal_add(SIGINT, onTerminationSignal, state);
    const guint onTerm = g_unix_signal_add(SIGTERM, onTerminationSignal, state);
    g_main_loop_run(state->loop);
    g_source_remove(onInt);
    g_source_remove(onTerm);
  }
  g_main_loop_unref(state->loop);
  state->loop = nullptr;
}

}  // namespace shell
