#include "src/ui/window_start.h"

#include <cstdio>

#include "libs/base/text_split.h"
#include "libs/vqz_common/log/log.h"
#include "src/ui/window_command.h"

#ifdef PELVANTOR_TEST_HOOKS
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#endif

namespace libquorvane::ui {
namespace {

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                   ? 1
               : (c >= 0xc2 && c <= 0xdf) ? 2
               : (c >= 0xe0 && c <= 0xef) ? 3
               : (c >= 0xf0 && c <= 0xf4) ? 4
                                          : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; ok && k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xc0) == 0x80;
      cp = (cp << 6) | (t & 0x3f);
    }
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
               (n == 4 && (cp < 0x10000 || cp > 0x10ffff))))
      ok = false;
    if (!ok) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

using base::replace_all;

#ifdef PELVANTOR_TEST_HOOKS
// Test builds only: the end-to-end tests drive a page of the real program through the script
// file kPageScriptVariable names, run once the page has loaded. Its result (a promise's value
// once it settles) and its error come back as the engine's console lines, which the program
// prints; nothing else of the page changes.
constexpr const char* kPageScriptVariable = "PELVANTOR_TEST_PAGE_SCRIPT";

std::string page_script_hook() {
  const char* path = std::getenv(kPageScriptVariable);
  if (!path || !*path) return {};
  auto text = base::read_file(path);
  if (!text) {
    write_engine_debug(2, "TIS", (std::string("page script error: cannot read ") + path).c_str());
    return {};
  }
  // One JSON string literal; no '<' of the script can end the element or open a comment.
  const std::string literal = replace_all(
      nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "<",
      "\\u003c");
  return "<script>window.addEventListener('load', function () {\n"
         "  var fail = function (e) { console.error('page script error: ' + (e && e.stack ? "
         "e.message + '\\n' + e.stack : e)); };\n"
         "  var done = function (r) { console.log('page script result: ' + "
         "(typeof r == 'string' ? r : JSON.stringify(r))); };\n"
         "  try { Promise.resolve((0, eval)(" +
         literal + ")).then(done, fail); } catch (e) { fail(e); }\n});</script>\n";
}
#endif

}  // namespace

std::string compose_page_html(std::string_view page, std::string_view common_css,
                              std::string_view common_tis) {
  const std::string css = utf8_lossy(common_css);
  std::string text = replace_all(utf8_lossy(page), "@import url(common.css);", css);
  return replace_all(std::move(text), "include \"common.tis\";", utf8_lossy(common_tis));
}

std::string compose_page_parts(std::string_view page, const PagePartLookup& part) {
  struct Marker {
    std::string_view open, close, suffix;
  };
  static constexpr Marker kMarkers[] = {{"@import url(", ");", ".css"},
                                        {"include \"", "\";", ".tis"}};
  const std::string text = utf8_lossy(page);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    // The nearest marker of either kind from here.
    size_t found = std::string::npos;
    const Marker* kind = nullptr;
    for (const Marker& m : kMarkers) {
      const size_t pos = text.find(m.open, at);
      if (pos < found) found = pos, kind = &m;
    }
    if (!kind) break;
    const size_t name_at = found + kind->open.size();
    const size_t end = text.find(kind->close, name_at);
    const std::string_view name = end == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(text).substr(name_at, end - name_at);
    std::optional<std::string> body;
    // The shared style sheet and library keep their own two passes below.
    if (!name.empty() && name.ends_with(kind->suffix) && name != "common.css" &&
        name != "common.tis" && name.find_first_of("\"()\n") == std::string_view::npos && part)
      body = part(name);
    if (!body) {
      out.append(text, at, name_at - at);
      at = name_at;
      continue;
    }
    out.append(text, at, found - at);
    out.append(utf8_lossy(*body));
    at = end + kind->close.size();
  }
  if (at < text.size()) out.append(text, at);
  const auto shared = [&](std::string_view name) {
    return part ? part(name).value_or("") : std::string();
  };
  return compose_page_html(out, shared("common.css"), shared("common.tis"));
}

void new_engine_host_handler(const qv_engine_api* api, qv_window* window,
                             std::shared_ptr<WindowResources> resources) {
  struct Held {
    const qv_engine_api* api;
    std::shared_ptr<WindowResources> resources;
  };
  qv_host host{};
  host.object = new Held{api, std::move(resources)};
  host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
    auto& res = *static_cast<Held*>(object)->resources;
    const std::string wanted = utf8_lossy(name ? name : "");
    for (auto& [entry, factory] : res.behaviors)
      if (entry == wanted) {
        auto handler = factory();
        if (!handler) return 0;
        *out = to_engine(std::move(handler));
        return 1;
      }
    return 0;
  };
  host.load_data = [](void* object, const char* url) -> qv_value* {
    const Held& held = *static_cast<Held*>(object);
    const WindowResources& res = *held.resources;
    if (!res.archive || !url) return nullptr;
    std::string_view path(url);
    if (const size_t origin = path.find("://"); origin != std::string_view::npos) {
      const size_t slash = path.find('/', origin + 3);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    auto bytes = res.archive(path);
    if (!bytes) {
      std::fprintf(stderr, "[sciter] error: can't load %.*s\n", int(path.size()), path.data());
      return nullptr;
    }
    return held.api->value_bytes(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  };
  host.graphics_failure = [](void*) {
    LOG_ERROR("libquorvane::ui",
              "Critical rendering error: e.g. DirectX gfx driver error. Most probably bad gfx "
              "drivers.");
  };
  host.release = [](void* object) { delete static_cast<Held*>(object); };
  api->window_set_host(window, &host);
}

std::string play_file_stem(std::string_view path) {
  if (path.empty() || path.back() == '/') return "";
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return "";
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

SessionRecord session_record(const std::vector<std::string>& args) {
  SessionRecord r;
  if (!args.empty()) r.command = args[0];
  if (args.size() > 1) r.peer_id = args[1];
  // The main window asks for the relay with "--relay" right after the peer ID: that is the
  // relay request, never a password.
  std::size_t rest = 2;
  if (args.size() > 2 && args[2] != "--relay") r.password = args[rest++];
  if (args.size() > rest)
    r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end());
  return r;
}

void write_engine_debug(int severity, const char* subsystem, const char* message) {
  std::string text = message ? message : "";
  for (char& c : text)
    if (c == '\r') c = '\n';
  if (text.empty()) return;
  const char* name = severity == 0 ? "INFO" : severity == 1 ? "WARNING" : "ERROR";
  // Each line reaches the output as it is written: where that is a file or a pipe, stdout is
  // fully buffered and the lines would otherwise wait for the process's end (or be lost with it).
  FILE* out = severity == 0 ? stdout : stderr;
  std::fprintf(out, "%s:%s: %s\n", name, subsystem ? subsystem : "", text.c_str());
  std::fflush(out);
}

int window_start(const qv_engine_api* api, std::vector<std::string> args,
                 const WindowRoles& roles) {
  if (api->set_option(QV_OPTION_SCRIPT_RUNTIME_FEATURES, kAllRuntimeFeatures) != 0)
    LOG_DEBUG("libquorvane::ui", "The engine refused the script runtime features option");
  api->set_debug_callback(
      [](void*, int severity, const char* subsystem, const char* message) {
        write_engine_debug(severity, subsystem, message);
      },
      nullptr);
  qv_window* window = api->window_create(kWindowFlags);
  if (!window) {
    std::fprintf(stderr, "Failed to create window!\n");
    LOG_ERROR("libquorvane::ui", "Failed to create window!");
    return 1;
  }
  api->window_set_title(window, "Pelvantor");

  if (args.size() >= 2 && args[0] == "--play") {
    args[0] = "--connect";
    args[1] = play_file_stem(args[1]);
  }
  auto resources = std::make_shared<WindowResources>();
  std::string page;
  bool hidden = false;
  switch (window_kind(args)) {
    case WindowKind::kMain:
      if (roles.main_window_threads) roles.main_window_threads();
      if (roles.main_window_handler) {
        qv_handler h = to_engine(roles.main_window_handler());
        api->window_attach_handler(window, &h);
      }
      page = "index.html";
      break;
    case WindowKind::kConnectionManager:
      if (roles.connection_manager_handler)
        resources->behaviors.emplace_back("connection-manager", roles.connection_manager_handler);
      hidden = roles.hide_connection_manager ? roles.hide_connection_manager() : true;
      page = "cm.html";
      break;
    case WindowKind::kInstall:
      if (roles.main_window_handler) {
        qv_handler h = to_engine(roles.main_window_handler());
        api->window_attach_handler(window, &h);
      }
      page = "install.html";
      break;
    case WindowKind::kSession: {
      const SessionRecord record = session_record(args);
      api->window_set_title(window, record.peer_id.c_str());
      if (roles.session_handler)
        resources->behaviors.emplace_back(
            "native-remote", [factory = roles.session_handler, record] { return factory(record); });
      page = "remote.html";
      break;
    }
    case WindowKind::kNone:
      LOG_ERROR("libquorvane::ui", "Wrong command: {}", debug_list(args));
      api->window_destroy(window);
      return 0;
  }
  new_engine_host_handler(api, window, resources);

  auto text = [&](std::string_view name) {
    return roles.embedded ? roles.embedded(name).value_or("") : std::string();
  };
#ifdef PELVANTOR_TEST_HOOKS
  const std::string html = compose_page_parts(text(page), roles.embedded) + page_script_hook();
#else
  const std::string html = compose_page_parts(text(page), roles.embedded);
#endif
  api->window_load_html(window, html.data(), html.size(), page.c_str());
  if (hidden)
    api->window_hide(window);
  else
    api->window_show(window);
  api->run_main_loop();
  api->window_destroy(window);
  return 0;
}

}  // namespace libquorvane::ui
