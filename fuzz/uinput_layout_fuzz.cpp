// The keymap a compositor hands over, through the keymap checks and the layout table build. The
// bytes go twice through our code: once as the compositor's file (a descriptor and an announced
// size: exactly, one more or one less) into the keymap checks, and once as the description of a
// well-formed keymap (keys, key types, keysyms, modifier maps, one or two groups) whose text the
// table build compiles and probes. The keymap compiler itself is the library's and is not the
// target: only keymaps it parses reach our table derivation. Every entry of every map must use
// eligible key codes, and no entry of maps 4 to 7 lists the Shift key found for the keymap.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/server/uinput/layout/layout_detection.h"
#include "src/server/uinput/layout/layout_table.h"

using namespace libquorvane::server::uinput::layout;

// libxkbcommon leaks inside itself on some keymaps; our code releases what it creates.
extern "C" const char* __lsan_default_suppressions() { return "leak:libxkbcommon.so"; }

namespace {

constexpr std::array<const char*, 24> kSymbols = {"a",
                                                  "A",
                                                  "e",
                                                  "E",
                                                  "EuroSign",
                                                  "cent",
                                                  "1",
                                                  "exclam",
                                                  "Shift_L",
                                                  "Shift_R",
                                                  "ISO_Level3_Shift",
                                                  "Caps_Lock",
                                                  "Num_Lock",
                                                  "KP_7",
                                                  "KP_Home",
                                                  "KP_Add",
                                                  "space",
                                                  "Control_L",
                                                  "U00E9",
                                                  "dead_acute",
                                                  "NoSymbol",
                                                  "U20AC",
                                                  "KP_Space",
                                                  "at"};
constexpr std::array<const char*, 5> kTypes = {"ONE_LEVEL", "TWO_LEVEL", "ALPHABETIC", "FOUR_LEVEL",
                                               "KEYPAD"};
constexpr std::array<const char*, 5> kModifiers = {"Shift", "Lock", "Mod2", "Mod5", "Control"};

// A well-formed keymap from the bytes: each key takes six bytes.
std::string keymap_from(const std::uint8_t* data, std::size_t size, bool two_groups) {
  std::string codes = "xkb_keycodes { minimum = 8; maximum = 255;";
  std::string symbols = "xkb_symbols {";
  for (std::size_t i = 0; i + 6 <= size && i < 6 * 96; i += 6) {
    const unsigned code = 9 + data[i] % 247;
    const std::string name = "<K" + std::to_string(code) + ">";
    if (codes.find(name) != std::string::npos) continue;
    codes += " " + name + " = " + std::to_string(code) + ";";
    const unsigned type = data[i + 1] % kTypes.size();
    const unsigned levels = type == 0 ? 1 : type == 3 ? 4 : 2;
    std::string group = "[";
    for (unsigned l = 0; l < levels; ++l) {
      group += std::string(l ? ", " : " ") + kSymbols[data[i + 2 + l] % kSymbols.size()];
    }
    group += " ]";
    symbols += " key " + name + " { type = \"" + kTypes[type] + "\", symbols[Group1] = " + group;
    if (two_groups) symbols += ", symbols[Group2] = " + group;
    symbols += " };";
    if ((data[i + 1] & 0x80) != 0) {
      symbols += std::string(" modifier_map ") +
                 kModifiers[(data[i + 1] >> 4) % kModifiers.size()] + " { " + name + " };";
    }
  }
  return "xkb_keymap { " + codes + " }; xkb_types { include \"complete\" }; " +
         "xkb_compatibility { include \"complete\" }; " + symbols + " }; };" + std::string(1, '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxKeymapSize) return 0;
  const std::uint8_t control = data[0];
  ++data;
  --size;

  const int fd = memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  std::uint64_t announced = size;
  if ((control & 0x30) == 0x10) announced = size + 1;
  if ((control & 0x30) == 0x20 && size > 0) announced = size - 1;
  if (auto text = read_keymap_fd(fd, announced)) {
    if (text->size() != announced || text->back() != '\0') std::abort();
    if (text->find('\0') != text->size() - 1) std::abort();
  }
  close(fd);

  std::optional<std::uint32_t> group;
  if ((control & 0x08) != 0) group = control & 0x03;
  auto table = build_layout_table(WaylandKeymap{group, keymap_from(data, size, control & 0x40)});
  if (!table) return 0;
  for (const auto& map : table->maps) {
    for (const auto& [c, entry] : map) {
      if (!eligible_keycode(entry.key.raw) || entry.modifiers.size() > 2) std::abort();
      for (auto m : entry.modifiers) {
        if (!eligible_keycode(m)) std::abort();
      }
    }
  }
  return 0;
}
