// The window on Linux: GTK 3 and WebKitGTK 4.1. Built as a module of its own
// (libkelvo-window.so) that only window mode loads, so headless runs carry none
// of the toolkit. What it uses of the program (the log, the stop signals)
// comes from the executable, which exports its symbols for it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "shell/linux/window/desktop_notifier.h"
#include "shell/process_signals.h"
#include "shell/window.h"

namespace kelvo::shell {
namespace {

// Runs `fn` on the GTK main thread and waits for its result.
template <typename Result>
Result onMainThread(std::function<Result()> fn) {
  struct Call {
    std::function<Result()> fn;
    std::promise<Result> done;
  };
  Call call{std::move(fn), {}};
  auto future = call.done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->done.set_value(c->fn());
        return G_SOURCE_REMOVE;
      },
      &call);
  return future.get();
}

void addPatterns(GtkFileFilter* filter, const std::string& patterns) {
  std::stringstream stream(patterns);
  std::string pattern;
  while (std::getline(stream, pattern, ';')) {
    if (pattern.empty()) continue;
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    // Names such as CLIP.MP4 are common on cameras; offer them too.
    std::string upper = pattern;
    for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
    if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
  }
}

class GtkShellContext : public ShellContext {
 public:
  explicit GtkShellContext(GtkWindow* window)
      : window_(window), notifier_([window] { gtk_window_present(window); }) {}

  void unminimiseWindow() override {
    onMainThread<bool>([this] { gtk_window_deiconify(window_); return true; });
  }
  void showWindow() override {
    onMainThread<bool>([this] { gtk_window_present(window_); return true; });
  }
  // Not waited for: the close ends the main loop, after which nothing runs on it.
  void closeWindow() override {
    g_idle_add(
        [](gpointer data) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(data));
          return G_SOURCE_REMOVE;
        },
        window_);
  }

  DialogResult openFileDialog(const std::string& filterName, const std::string& patterns) override {
    std::lock_guard oneAtATime(dialogMutex_);
    return onMainThread<DialogResult>([&] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          nullptr, window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, FALSE);
      gtk_file_chooser_set_show_hidden(chooser, FALSE);
      gtk_file_chooser_set_create_folders(chooser, FALSE);
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filterName.c_str());
      addPatterns(filter, patterns);
      gtk_file_chooser_add_filter(chooser, filter);
      return runDialog(dialog);
    });
  }

  bool windowFocused() override {
    return onMainThread<bool>([this] { return gtk_window_is_active(window_) == TRUE; });
  }
  void notifyDesktop(const std::string& heading, const std::string& body) override {
    onMainThread<bool>([&] {
      notifier_.show(heading, body);
      return true;
    });
  }

  DialogResult chooseFolderDialog() override {
    std::lock_guard oneAtATime(dialogMutex_);
    return onMainThread<DialogResult>([&] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      return runDialog(dialog);
    });
  }

 private:
  static DialogResult runDialog(GtkFileChooserNative* dialog) {
    DialogResult result;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        result.path = name;
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return result;
  }

  GtkWindow* window_;
  DesktopNotifier notifier_;  // used on the main thread only
  std::mutex dialogMutex_;
};

// The driver asks for a browsing context to drive: it gets the window's own view,
// once; a request for a further window or tab is refused, so one window stays one.
WebKitWebView* offerViewToDriver(WebKitAutomationSession* /*session*/, gpointer data) {
  auto** view = static_cast<WebKitWebView**>(data);
  return std::exchange(*view, nullptr);
}

void allowAutomation(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the process: the view is handed out at most once.
  static WebKitWebView* offered = nullptr;
  offered = view;
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, "kelvo");
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view", G_CALLBACK(offerViewToDriver), &offered);
                   }),
                   nullptr);
}

// A context like the default one (the same data folders) whose web process
// gives memory back sooner.
// WebKit measures the process every few seconds and frees its caches (a full
// garbage collection, decoded images, fonts, memory returned to the system)
// when it passes a threshold; by default that is a third of 3 GB, looked at
// every 30 s, which a form and a small player never reach, so what the player
// used stays with the process after it closes. Past 40 MB it frees what it
// can spare, past 60 MB all it can; it is never ended for its size.
WebKitWebContext* newWebContext() {
  constexpr guint kMemoryLimitMb = 120;  // the thresholds are fractions of it
  constexpr double kPollSeconds = 5;
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 1.0 / 3);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

}  // namespace

std::string runGtkWindow(const WindowOptions& options,
                         const std::function<void(std::shared_ptr<ShellContext>)>& onStartup) {
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry minimum{};
  minimum.min_width = options.width;
  minimum.min_height = options.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Lives until the main loop ends, as the window does.
  static std::function<bool()> holdClose;
  holdClose = options.holdClose;
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     return holdClose && holdClose() ? TRUE : FALSE;
                   }),
                   nullptr);

  // The context keeps local storage under the user's data folder, so the sign-in
  // and the language survive a restart (the origin is fixed by the port); it lives
  // as long as the process. Whether automation may drive the view is fixed when
  // the view is made.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", newWebContext(),
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  if (options.viewMade) options.viewMade();  // before the view starts its web process
  if (options.automation) {
    allowAutomation(WEBKIT_WEB_VIEW(view));
    // The driver ends its session by closing the view: the window goes with it.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  }
  // One document that stays: no page cache, and the smallest memory cache.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // A form and a small player draw well without the GPU; composited layers cost
  // the web process about 90 MB (on software GL even more) for nothing a person sees.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &white);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  auto context = std::make_shared<GtkShellContext>(GTK_WINDOW(window));
  std::thread([context, onStartup] { onStartup(context); }).detach();

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.address.c_str());
  const auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  unblockStopSignals();
  gtk_main();
  return "";
}

}  // namespace kelvo::shell

extern "C" std::string kelvo_run_window(const kelvo::shell::WindowOptions& options,
                                        const std::function<void(std::shared_ptr<kelvo::shell::ShellContext>)>& onStartup) {
  return kelvo::shell::runGtkWindow(options, onStartup);
}
