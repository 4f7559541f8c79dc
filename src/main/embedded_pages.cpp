#include "src/main/embedded_pages.h"

#include "src/main/ui_texts.h"

namespace quorvane {

std::optional<std::string> embedded_page(std::string_view name) {
  for (const EmbeddedText& text : kEmbeddedTexts)
    if (name == text.name) return std::string(reinterpret_cast<const char*>(text.bytes), text.size);
  return std::nullopt;
}

}  // namespace quorvane
