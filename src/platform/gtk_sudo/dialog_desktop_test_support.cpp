#include "src/platform/gtk_sudo/dialog_desktop_test_support.h"

#include <gtk/gtk.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

using namespace std::chrono_literals;

std::string one_line(const char* text) {
  std::string line = text != nullptr ? text : "";
  for (char& c : line)
    if (c == '\t' || c == '\n') c = ' ';
  return line;
}

std::string widget_text(GtkWidget* widget, bool plain) {
  const char* text = nullptr;
  if (GTK_IS_LABEL(widget)) {
    text = plain ? gtk_label_get_text(GTK_LABEL(widget)) : gtk_label_get_label(GTK_LABEL(widget));
  } else if (GTK_IS_BUTTON(widget)) {
    text = gtk_button_get_label(GTK_BUTTON(widget));
  } else if (GTK_IS_ENTRY(widget)) {
    // What was typed shows only as its length: the entry may hold a password.
    if (plain) return std::to_string(gtk_entry_get_text_length(GTK_ENTRY(widget)));
    text = gtk_entry_get_placeholder_text(GTK_ENTRY(widget));
  }
  return one_line(text);
}

void describe(GtkWidget* widget, GtkWidget* top, std::ostringstream& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                   gtk_widget_get_allocated_height(widget) / 2, &x, &y);
  out << gtk_widget_get_name(widget) << '\t' << x << '\t' << y << '\t' << widget_text(widget, false)
      << '\t' << widget_text(widget, true) << '\n';
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr; it = it->next) {
      describe(GTK_WIDGET(it->data), top, out);
    }
    g_list_free(children);
  }
}

gboolean publish(gpointer data) {
  const auto& path = *static_cast<std::filesystem::path*>(data);
  std::ostringstream out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr; it = it->next) {
    describe(GTK_WIDGET(it->data), GTK_WIDGET(it->data), out);
  }
  g_list_free(tops);
  (void)base::write_file_atomic(path, out.str());
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::optional<std::string> dialog_desktop_missing() {
  for (const char* tool : {"openbox", "xdotool", "Xvfb"}) {
    if (!base::find_executable(tool)) {
      return std::string(tool) + " is not installed (deps/debian-packages.txt lists it)";
    }
  }
  return std::nullopt;
}

DialogDesktop* shared_dialog_desktop(std::string& why) {
  static std::string failure;
  static const std::unique_ptr<DialogDesktop> desktop = []() -> std::unique_ptr<DialogDesktop> {
    if (auto missing = dialog_desktop_missing()) {
      failure = *missing;
      return nullptr;
    }
    auto started = DialogDesktop::start();
    if (!started) {
      failure = "the desktop did not start: " + started.error().message();
      return nullptr;
    }
    return std::move(*started);
  }();
  why = failure;
  return desktop.get();
}

base::Result<std::unique_ptr<DialogDesktop>> DialogDesktop::start() {
  std::unique_ptr<DialogDesktop> desktop(new DialogDesktop());
  auto xvfb = test_support::Xvfb::start();
  if (!xvfb) return std::unexpected(xvfb.error());
  desktop->xvfb_ = std::move(*xvfb);
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  if (!bus) return std::unexpected(bus.error());
  desktop->bus_ = std::move(*bus);
  base::ProcessOptions options;
  options.env = desktop->env();
  auto openbox = base::spawn_process({"openbox", "--sm-disable"}, options);
  if (!openbox) return std::unexpected(openbox.error());
  desktop->openbox_ = test_support::ChildProcess(*openbox);
  if (!test_support::wait_for_window_manager(options.env, 15s)) {
    return std::unexpected(base::Error("openbox did not start"));
  }
  return desktop;
}

std::map<std::string, std::string> DialogDesktop::env() const {
  auto env = xvfb_->env();
  for (auto& [name, value] : bus_->env()) env[name] = value;
  return env;
}

DialogDesktop::~DialogDesktop() {
  openbox_.stop();
  if (xvfb_) xvfb_->stop();
}

base::Result<std::string> DialogDesktop::xdotool(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& input) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.env = env();
  options.stdin_data = input;
  options.timeout = 20s;
  auto run = base::run_process(argv, options);
  if (!run) return std::unexpected(run.error());
  if (!run->success()) {
    return std::unexpected(base::Error("xdotool " + args.front() + " failed: " + run->err));
  }
  return run->out;
}

base::Result<std::string> DialogDesktop::find_window(const std::string& title,
                                                     std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (found && !found->empty()) return found->substr(0, found->find('\n'));
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(base::Error("no window titled " + title));
    }
    std::this_thread::sleep_for(100ms);
  }
}

bool DialogDesktop::window_shown(const std::string& title) {
  auto found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  return found && !found->empty();
}

base::Result<void> DialogDesktop::type(const std::string& window, const std::string& text) {
  if (auto focus = xdotool({"windowactivate", "--sync", window}); !focus) {
    return std::unexpected(focus.error());
  }
  if (auto typed = xdotool({"type", "--delay", "20", "--file", "-"}, text); !typed) {
    return std::unexpected(typed.error());
  }
  return {};
}

base::Result<void> DialogDesktop::key(const std::string& window, const std::string& key_name) {
  if (auto focus = xdotool({"windowactivate", "--sync", window}); !focus) {
    return std::unexpected(focus.error());
  }
  if (auto pressed = xdotool({"key", key_name}); !pressed) return std::unexpected(pressed.error());
  return {};
}

base::Result<void> DialogDesktop::click(const std::string& window, int x, int y) {
  if (auto focus = xdotool({"windowactivate", "--sync", window}); !focus) {
    return std::unexpected(focus.error());
  }
  // No --sync: it waits for a motion that never comes when the pointer is already there.
  auto clicked = xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y),
                          "sleep", "0.2", "click", "1"});
  if (!clicked) return std::unexpected(clicked.error());
  return {};
}

base::Result<void> DialogDesktop::close(const std::string& window) {
  // openbox's own binding for its Close action.
  return key(window, "alt+F4");
}

base::Result<void> DialogDesktop::destroy(const std::string& window) {
  if (auto destroyed = xdotool({"windowclose", window}); !destroyed) {
    return std::unexpected(destroyed.error());
  }
  return {};
}

void publish_widgets(const std::filesystem::path& path) {
  g_timeout_add(100, publish, new std::filesystem::path(path));
}

std::vector<ShownWidget> read_widgets(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<ShownWidget> widgets;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ShownWidget widget;
    std::string x;
    std::string y;
    std::getline(fields, widget.name, '\t');
    std::getline(fields, x, '\t');
    std::getline(fields, y, '\t');
    std::getline(fields, widget.text, '\t');
    std::getline(fields, widget.plain_text);
    widget.x = std::atoi(x.c_str());
    widget.y = std::atoi(y.c_str());
    widgets.push_back(std::move(widget));
  }
  return widgets;
}

std::optional<ShownWidget> wait_for_widget(const std::filesystem::path& path,
                                           const std::string& name,
                                           std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<ShownWidget> before;
  do {
    std::optional<ShownWidget> now;
    for (auto& widget : read_widgets(path)) {
      if (widget.name == name) now = widget;
    }
    // A window still finding its size moves its widgets: only a place seen twice counts.
    if (now && before && now->x == before->x && now->y == before->y) return now;
    before = now;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace libquorvane::platform::gtk_sudo
