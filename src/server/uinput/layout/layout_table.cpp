#include "src/server/uinput/layout/layout_table.h"

#include <glib.h>

#include "src/server/uinput/evdev_key_names.h"
#include "src/server/uinput/evdev_keys.h"
#include "src/server/uinput/layout/xkb_library.h"

namespace libquorvane::server::uinput::layout {
namespace {

constexpr xkb_keysym_t kCapsLock = 0xFFE5;
constexpr xkb_keysym_t kNumLock = 0xFF7F;
constexpr xkb_keysym_t kShiftL = 0xFFE1;
constexpr xkb_keysym_t kShiftR = 0xFFE2;
constexpr xkb_keysym_t kLevel3 = 0xFE03;

struct Modifier {
  xkb_mod_mask_t mask = 0;
  std::uint16_t keycode = 0;
};

// The state of one build; every probe leaves the state at the base mask of the group.
class Probe {
 public:
  Probe(const XkbLibrary& lib, xkb_keymap* keymap, xkb_state* state, xkb_layout_index_t group)
      : lib_(lib), keymap_(keymap), state_(state), group_(group) {
    min_ = lib.keymap_min_keycode(keymap);
    max_ = lib.keymap_max_keycode(keymap);
    reset();
  }
  void reset() { set_mask(0, 0); }
  void set_mask(xkb_mod_mask_t depressed, xkb_mod_mask_t locked) {
    lib_.state_update_mask(state_, depressed, 0, locked, 0, 0, group_);
  }
  xkb_keysym_t sym(xkb_keycode_t k) const { return lib_.state_key_get_one_sym(state_, k); }
  template <class F>
  void each_eligible(F&& f) const {
    for (xkb_keycode_t k = min_; k <= max_ && k != 0; ++k) {
      if (eligible_keycode(k)) f(k);
      if (k == max_) break;
    }
  }

  xkb_mod_mask_t lock_modifier_mask(xkb_keysym_t wanted) {
    std::optional<xkb_keycode_t> found;
    each_eligible([&](xkb_keycode_t k) {
      if (!found && sym(k) == wanted) found = k;
    });
    if (!found) return 0;
    lib_.state_update_key(state_, *found, XKB_KEY_DOWN);
    lib_.state_update_key(state_, *found, XKB_KEY_UP);
    const xkb_mod_mask_t mask = lib_.state_serialize_mods(state_, XKB_STATE_MODS_LOCKED);
    reset();
    return mask;
  }

  std::optional<Modifier> find_modifier_key(std::initializer_list<xkb_keysym_t> wanted) {
    std::vector<xkb_keycode_t> candidates;
    for (xkb_keycode_t k : {42u + 8u, 54u + 8u, 100u + 8u}) {
      if (eligible_keycode(k)) candidates.push_back(k);
    }
    each_eligible([&](xkb_keycode_t k) { candidates.push_back(k); });
    for (xkb_keycode_t k : candidates) {
      const xkb_keysym_t s = sym(k);
      bool match = false;
      for (xkb_keysym_t w : wanted) match = match || s == w;
      if (!match) continue;
      lib_.state_update_key(state_, k, XKB_KEY_DOWN);
      const xkb_mod_mask_t mask = lib_.state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED);
      lib_.state_update_key(state_, k, XKB_KEY_UP);
      reset();
      if (mask != 0) return Modifier{mask, static_cast<std::uint16_t>(k)};
    }
    return std::nullopt;
  }

  xkb_keymap* keymap() const { return keymap_; }

 private:
  const XkbLibrary& lib_;
  xkb_keymap* keymap_;
  xkb_state* state_;
  xkb_layout_index_t group_;
  xkb_keycode_t min_ = 0;
  xkb_keycode_t max_ = 0;
};

bool is_scalar_value(std::uint32_t c) {
  return c != 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

std::optional<std::uint32_t> reported_group(const LayoutSource& source) {
  if (const auto* w = std::get_if<WaylandKeymap>(&source)) return w->group;
  if (const auto* x = std::get_if<XwaylandKeymap>(&source)) return x->group;
  return std::nullopt;
}

}  // namespace

bool eligible_keycode(std::uint32_t keycode) {
  if (keycode < 9 || keycode > 751) return false;
  return !kEvdevKeyNames[keycode - 8].empty();
}

base::Result<LayoutCharacterTable> build_layout_table(const LayoutSource& source) {
  const XkbLibrary* lib = xkb_library();
  if (lib == nullptr) return base::make_error("Cannot load libxkbcommon");
  xkb_context* ctx = lib->context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (ctx == nullptr) return base::make_error("Cannot create XKB context");
  xkb_keymap* keymap = nullptr;
  if (const auto* names = std::get_if<XkbNames>(&source)) {
    xkb_rule_names rules{};
    rules.rules = nullptr;
    rules.model = names->model.c_str();
    rules.layout = names->layout.c_str();
    rules.variant = names->variant.c_str();
    rules.options = names->options.c_str();
    keymap = lib->keymap_new_from_names(ctx, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
  } else {
    const std::string& text = std::holds_alternative<WaylandKeymap>(source)
                                  ? std::get<WaylandKeymap>(source).keymap
                                  : std::get<XwaylandKeymap>(source).keymap;
    // The text ends with its NUL byte; the library reads up to the first NUL.
    keymap = lib->keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  lib->context_unref(ctx);
  if (keymap == nullptr) return base::make_error("Cannot compile the detected XKB keyboard map");

  struct KeymapRef {
    const XkbLibrary* lib;
    xkb_keymap* keymap;
    ~KeymapRef() { lib->keymap_unref(keymap); }
  } keymap_ref{lib, keymap};

  xkb_layout_index_t group = 0;
  const xkb_layout_index_t layouts = lib->keymap_num_layouts(keymap);
  if (!std::holds_alternative<XkbNames>(source) && layouts >= 2) {
    const auto reported = reported_group(source);
    if (!reported) return base::make_error("Cannot determine the active XKB group");
    group = *reported;
  }
  if (group >= layouts) {
    return base::make_error("The detected keyboard layout group is absent from the keymap");
  }
  xkb_state* state = lib->state_new(keymap);
  if (state == nullptr) return base::make_error("Cannot create XKB state");
  struct StateRef {
    const XkbLibrary* lib;
    xkb_state* state;
    ~StateRef() { lib->state_unref(state); }
  } state_ref{lib, state};

  Probe probe(*lib, keymap, state, group);
  const xkb_mod_mask_t caps = probe.lock_modifier_mask(kCapsLock);
  const xkb_mod_mask_t num = probe.lock_modifier_mask(kNumLock);
  const auto shift = probe.find_modifier_key({kShiftL, kShiftR});
  const auto level3 = probe.find_modifier_key({kLevel3});

  LayoutCharacterTable table;
  for (unsigned i = 0; i < 8; ++i) {
    const xkb_mod_mask_t locked = ((i & 1) ? caps : 0) | ((i & 2) ? num : 0);
    xkb_mod_mask_t base = 0;
    std::vector<std::optional<Modifier>> candidates;
    if (i >= 4 && shift) {
      base = shift->mask;
      candidates = {level3};
    } else {
      candidates = {shift, level3};
    }
    std::unordered_map<char32_t, LayoutKeyEntry> main;
    std::unordered_map<char32_t, LayoutKeyEntry> keypad;
    for (unsigned w = 0; w < (1u << candidates.size()); ++w) {
      std::vector<const Modifier*> selected;
      for (std::size_t b = 0; b < candidates.size(); ++b) {
        if ((w & (1u << b)) && candidates[b]) selected.push_back(&*candidates[b]);
      }
      xkb_mod_mask_t depressed = base;
      std::vector<std::uint16_t> modifiers;
      for (const Modifier* m : selected) depressed |= m->mask;
      for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
        modifiers.push_back((*it)->keycode);
      }
      probe.set_mask(depressed, locked);
      probe.each_eligible([&](xkb_keycode_t k) {
        const xkb_keysym_t sym = probe.sym(k);
        const std::uint32_t c = lib->keysym_to_utf32(sym);
        if (!is_scalar_value(c)) return;
        auto& target = (sym >= 0xFF80 && sym <= 0xFFBD) ? keypad : main;
        target.try_emplace(
            static_cast<char32_t>(c),
            LayoutKeyEntry{modifiers, keyvane::Key::raw_code(static_cast<std::uint16_t>(k))});
      });
    }
    probe.reset();
    if (i < 4 || !shift) {
      for (auto& [c, entry] : keypad) main.try_emplace(c, std::move(entry));
    }
    table.maps[i] = std::move(main);
  }
  return table;
}

base::Result<LookupAnswer> lookup_in_table(const LayoutCharacterTable& table,
                                           const LayoutLockState& state, char32_t c) {
  const unsigned i = (state.caps_lock ? 1u : 0u) + (state.num_lock ? 2u : 0u);
  const bool ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  if (state.shortcut_shift == true && !ascii_letter &&
      !g_unichar_isalpha(static_cast<gunichar>(c))) {
    const auto& shifted = table.maps[4 + i];
    if (auto it = shifted.find(c); it != shifted.end()) {
      return LookupAnswer{LayoutKeys{it->second.modifiers, it->second.key}, false};
    }
  }
  const auto& plain = table.maps[i];
  if (auto it = plain.find(c); it != plain.end()) {
    return LookupAnswer{LayoutKeys{it->second.modifiers, it->second.key}, false};
  }
  if (state.shortcut_shift.has_value() && c >= 33 && c <= 126) {
    char32_t lowered = c;
    if (c >= U'A' && c <= U'Z') lowered = c - U'A' + U'a';
    auto key = evdev_key_for(keyvane::Key::character(lowered));
    if (!key) return std::unexpected(key.error());
    LayoutKeys keys;
    if (key->shift) keys.modifiers = {50};
    keys.key = keyvane::Key::raw_code(static_cast<std::uint16_t>(key->code + 8));
    return LookupAnswer{std::move(keys), true};
  }
  return base::make_error(kCannotGenerate);
}

}  // namespace libquorvane::server::uinput::layout
