#include "src/main/embedded_pages.h"

#include "src/main/cm_html.h"
#include "src/main/common_css.h"
#include "src/main/common_tis.h"
#include "src/main/index_page.h"
#include "src/main/remote_page.h"

namespace quorvane {
namespace {

template <std::size_t N>
std::string text_of(const unsigned char (&bytes)[N]) {
  return std::string(reinterpret_cast<const char*>(bytes), N);
}

}  // namespace

std::optional<std::string> embedded_page(std::string_view name) {
  if (name == "index.html") return text_of(kIndexPage);
  if (name == "remote.html") return std::string(kRemotePage);
  if (name == "cm.html") return text_of(kCmHtml);
  if (name == "common.css") return text_of(kCommonCss);
  if (name == "common.tis") return text_of(kCommonTis);
  return std::nullopt;
}

}  // namespace quorvane
