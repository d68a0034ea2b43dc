// The desktop's notification service (org.freedesktop.Notifications) on the
// session bus that DBUS_SESSION_BUS_ADDRESS names, showing nothing: every
// notification it is asked for becomes one JSON line
// {"app": ..., "title": ..., "body": ...} appended to FILE.
//
// Usage: fake-notifications FILE
// Prints "ready" once it owns the service's name; ends on SIGTERM, or with
// status 1 when the name is taken or the bus goes away.

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks incoming calls against this description and refuses unknown methods and wrong
// argument types itself, so handleCall sees only these four methods. A signature changed here
// needs the matching format string changed there.
const char kInterface[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

std::string gRecord;
guint32 gLastId = 0;
GDBusNodeInfo* gNode = nullptr;

void handleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant *actions = nullptr, *hints = nullptr;
    // Strings taken with & point into parameters and must not be freed; the two values taken with
    // @ are new references, released below.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints,
                  &timeout);
    std::ofstream out(gRecord, std::ios::app | std::ios::binary);
    out << nlohmann::json{{"app", app}, {"title", title}, {"body", body}}.dump() << "\n";
    g_variant_unref(actions);
    g_variant_unref(hints);
    // The id is raised before use, so the first notification gets 1 and 0 is not handed out at the
    // start. A call that names an id to replace still gets a new one and its own line.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++gLastId));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {
    // GetServerInformation is the one method left for this branch.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake-notifications", "hrm world", "1", "1.2"));
  }
}

const GDBusInterfaceVTable kVTable = {handleCall, nullptr, nullptr, {}};

// Runs once the bus is connected but before the name is requested, so the object already answers
// when onName announces it.
void onBus(GDBusConnection* connection, const gchar*, gpointer) {
  GError* error = nullptr;
  if (!g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", gNode->interfaces[0],
                                         &kVTable, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "fake-notifications: %s\n", error->message);
    std::exit(1);
  }
}

void onName(GDBusConnection*, const gchar*, gpointer) {
  // Output to a pipe is buffered in blocks; without the flush a waiting reader would not see the
  // line.
  std::puts("ready");
  std::fflush(stdout);
}

// Also called when another process owns the name and this one would merely be queued for it, so it
// ends instead of waiting.
void onLost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake-notifications: no bus, or %s is taken\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fake-notifications FILE\n", stderr);
    return 2;
  }
  gRecord = argv[1];
  gNode = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // This only starts the request: the callbacks run from the main loop below, by which time
  // gRecord and gNode are set.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName,
                 onLost, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
