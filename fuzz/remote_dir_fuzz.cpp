// The remembered remote folders: the stored "remote_dir" value is whatever the peer's settings
// file holds, the user name is what the peer reported, the folder what the page sends. Input:
// two 32-bit little-endian lengths, then the stored value, the user name and the folder (any
// bytes, up to a peer's largest message). The updated value is a JSON object of texts, valid
// UTF-8, and reading it back finds the folder (as its replacement form) or, for an empty folder,
// nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "src/client/login_config.h"
#include "src/ui_session_interface/toggle_options.h"

namespace {

std::uint32_t read_length(const uint8_t* data) {
  std::uint32_t n = 0;
  std::memcpy(&n, data, sizeof n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace client = libquorvane::client;
  namespace usi = libquorvane::ui_session_interface;
  if (size < 8) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::size_t stored_len = std::min<std::size_t>(read_length(data), rest.size());
  const std::string_view stored = rest.substr(0, stored_len);
  rest.remove_prefix(stored_len);
  const std::size_t user_len = std::min<std::size_t>(read_length(data + 4), rest.size());
  const std::string_view user = rest.substr(0, user_len);
  const std::string_view folder = rest.substr(user_len);

  libquorvane::client::SessionLoginConfig lc;
  lc.config.options["remote_dir"] = std::string(stored);
  lc.config.info.username = std::string(user);
  (void)client::remembered_remote_dirs(lc);

  const std::string updated = usi::update_remote_dir(lc, folder);
  if (!base::utf8_valid(updated)) std::abort();
  lc.config.options["remote_dir"] = updated;
  const auto folders = client::remembered_remote_dirs(lc);
  if (!folders.is_object()) std::abort();
  const auto it = folders.find(client::remote_dir_user(lc));
  if (folder.empty()) {
    if (it != folders.end()) std::abort();
  } else if (it == folders.end() || *it != base::utf8_lossy(folder)) {
    std::abort();
  }
  return 0;
}
