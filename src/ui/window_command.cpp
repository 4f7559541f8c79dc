#include "src/ui/window_command.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui {

WindowKind window_kind(const std::vector<std::string>& args) {
  if (args.empty()) return WindowKind::kMain;
  const std::string& first = args[0];
  if (first == "--cm") return WindowKind::kConnectionManager;
  if (first == "--install") return WindowKind::kInstall;
  if (args.size() >= 2 && (first == "--connect" || first == "--rdp" || first == "--port-forward" ||
                           first == "--file-transfer" || first == "--play"))
    return WindowKind::kSession;
  return WindowKind::kNone;
}

std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

WindowKind window_for_command(const std::vector<std::string>& args) {
  const WindowKind kind = window_kind(args);
  if (kind == WindowKind::kNone)
    LOG_ERROR("libquorvane::ui", "Wrong command: {}", debug_list(args));
  return kind;
}

}  // namespace libquorvane::ui
