#pragma once
// Notifications through the desktop's notification service (the freedesktop
// interface on the session bus). Used on the GTK main thread only.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace kelvo::shell {

class DesktopNotifier {
 public:
  // `onPressed` runs on the main thread when one of our notifications is pressed.
  explicit DesktopNotifier(std::function<void()> onPressed);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void show(const std::string& heading, const std::string& body);

 private:
  struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };
  // The session bus, joined on first use; null when there is none.
  GDBusConnection* bus();
  static void shown(GObject* source, GAsyncResult* result, gpointer self);
  static void actionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self);

  std::function<void()> onPressed_;
  std::unique_ptr<GDBusConnection, Unref> bus_;
  // Cancelled when this object goes, so a reply still on its way finds nobody.
  std::unique_ptr<GCancellable, Unref> pending_{g_cancellable_new()};
  bool busTried_ = false;
  guint subscription_ = 0;
  // The ids the service gave our notifications: a press on another program's is not ours.
  std::set<guint32> ours_;
};

}  // namespace kelvo::shell
