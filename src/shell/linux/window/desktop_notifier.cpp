/*
 * Shows notifications over the session bus and reports a press on one of them. The first show()
 * joins the bus and subscribes to the press signal before it sends its asynchronous call; shown()
 * then stores the id from the reply, and actionInvoked() runs the callback only for a stored id.
 * The bus, the subscription and the ids are shared by these methods without a lock, so they must
 * stay on one thread. Without a bus, show() does nothing.
 */
#include "shell/linux/window/desktop_notifier.h"

#include <utility>

#include "log/log.h"

namespace kelvo::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action a notification server invokes when its body is pressed.
constexpr const char* kDefaultAction = "default";

}  // namespace

DesktopNotifier::DesktopNotifier(std::function<void()> onPressed) : onPressed_(std::move(onPressed)) {}

// Cancelling makes a pending call finish with the cancelled error, which shown() checks before it
// uses `self`. The signal handler also holds a bare pointer to this object, so it is unsubscribed
// as well; subscription_ is still 0 when no bus was joined.
DesktopNotifier::~DesktopNotifier() {
  g_cancellable_cancel(pending_.get());
  if (bus_ && subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

GDBusConnection* DesktopNotifier::bus() {
  // One attempt only: a failed join is not repeated, so later notifications neither block on it
  // nor log it again.
  if (busTried_) return bus_.get();
  busTried_ = true;
  GError* error = nullptr;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus_) {
    log::debug(std::string("no desktop notifications: ") + (error ? error->message : "no session bus"));
    g_clear_error(&error);
    return nullptr;
  }
  subscription_ = g_dbus_connection_signal_subscribe(bus_.get(), kService, kInterface, "ActionInvoked", kPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &actionInvoked, this,
                                                     nullptr);
  return bus_.get();
}

void DesktopNotifier::show(const std::string& heading, const std::string& body) {
  GDBusConnection* connection = bus();
  if (!connection) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are a flat list of key and label pairs, here one pair: "default" with an empty label.
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", "");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("kelvo"));
  // app name, id to replace (none), icon, summary, body, actions, hints, time-out (the server's)
  g_dbus_connection_call(connection, kService, kPath, kInterface, "Notify",
                         g_variant_new("(susssasa{sv}i)", "ZuvaAI", 0U, "", heading.c_str(), body.c_str(), &actions,
                                       &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, pending_.get(), &shown, this);
}

void DesktopNotifier::shown(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // Cancelled only when the notifier is gone: `self` must not be touched then.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log::debug(std::string("desktop notification not shown: ") + error->message);
    g_clear_error(&error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  static_cast<DesktopNotifier*>(self)->ours_.insert(id);
}

void DesktopNotifier::actionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  // `&s` borrows the text from `parameters`, so `action` is not freed and must not be kept after
  // this call.
  g_variant_get(parameters, "(u&s)", &id, &action);
  auto* notifier = static_cast<DesktopNotifier*>(self);
  // Erasing tests and forgets in one step: with 7 in ours_, the first signal for 7 passes and a
  // second one erases nothing and stops here. The id is dropped even when the action is not the
  // default one.
  if (notifier->ours_.erase(id) == 0 || g_strcmp0(action, kDefaultAction) != 0) return;
  if (notifier->onPressed_) notifier->onPressed_();
}

}  // namespace kelvo::shell
