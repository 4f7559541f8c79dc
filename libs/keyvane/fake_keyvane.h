#pragma once

// Recording stand-ins for the input library's devices: X11 devices, a custom keyboard and a
// custom mouse that write each call as one line ("xtest 64 down", "xdo key Option down",
// "kbd down Shift", "mouse scroll_y -3") into a shared journal. A `Keyvane` built over them
// (`recording_keyvane`) is the input library as tests see it.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/keyvane/keyvane.h"

namespace keyvane {

using Journal = std::shared_ptr<std::vector<std::string>>;

inline std::string key_text(const Key& key) {
  if (key.name == Key::Name::Layout)
    return fmt::format("Layout(U+{:04X})", std::uint32_t(key.layout));
  if (key.name == Key::Name::Raw) return fmt::format("Raw({})", key.raw);
  return std::string(key_variant_name(key.name));
}

class FakeX11Devices : public X11Devices {
 public:
  explicit FakeX11Devices(Journal journal) : journal_(std::move(journal)) {}

  bool xtest = true;
  bool xdo = true;
  // Key codes (and characters) whose XTest events the server rejects.
  std::set<std::uint8_t> rejected_keycodes;
  bool reject_characters = false;
  unsigned int input_state = 0;
  // How many times the modifier mask was read.
  int input_state_reads = 0;

  bool has_xtest() const override { return xtest; }
  bool xtest_keycode(std::uint8_t keycode, bool down) override {
    if (rejected_keycodes.count(keycode)) return false;
    journal_->push_back(fmt::format("xtest {} {}", keycode, down ? "down" : "up"));
    return true;
  }
  bool xtest_character(char32_t c, bool down) override {
    if (reject_characters) return false;
    journal_->push_back(
        fmt::format("xtest char U+{:04X} {}", std::uint32_t(c), down ? "down" : "up"));
    return true;
  }
  void clear_remapped_keycodes() override { journal_->push_back("xtest clear"); }
  bool has_xdo() const override { return xdo; }
  void xdo_keysequence(const char* name, bool down, std::uint32_t delay) override {
    journal_->push_back(fmt::format("xdo key '{}' {} {}", name, down ? "down" : "up", delay));
  }
  void xdo_enter_text(const char* text, std::uint32_t delay) override {
    journal_->push_back(fmt::format("xdo text '{}' {}", text, delay));
  }
  void xdo_move_mouse(std::int32_t x, std::int32_t y) override {
    journal_->push_back(fmt::format("xdo move {} {}", x, y));
  }
  void xdo_move_mouse_relative(std::int32_t dx, std::int32_t dy) override {
    journal_->push_back(fmt::format("xdo move_relative {} {}", dx, dy));
  }
  void xdo_mouse_down(int button) override {
    journal_->push_back(fmt::format("xdo down {}", button));
  }
  void xdo_mouse_up(int button) override { journal_->push_back(fmt::format("xdo up {}", button)); }
  void xdo_click(int button) override { journal_->push_back(fmt::format("xdo click {}", button)); }
  unsigned int xdo_input_state() override {
    ++input_state_reads;
    return input_state;
  }

 private:
  Journal journal_;
};

class FakeCustomKeyboard : public CustomKeyboard {
 public:
  explicit FakeCustomKeyboard(Journal journal) : journal_(std::move(journal)) {}
  std::set<Key::Name> down_keys;  // what get_key_state answers true for
  std::optional<std::string> key_down_error;

  void key_sequence(std::string_view text) override {
    journal_->push_back(fmt::format("kbd sequence '{}'", text));
  }
  base::Result<void> key_down(const Key& key) override {
    journal_->push_back("kbd down " + key_text(key));
    if (key_down_error) return base::make_error(*key_down_error);
    return {};
  }
  void key_up(const Key& key) override { journal_->push_back("kbd up " + key_text(key)); }
  void key_click(const Key& key) override { journal_->push_back("kbd click " + key_text(key)); }
  bool get_key_state(const Key& key) override { return down_keys.count(key.name) > 0; }

 private:
  Journal journal_;
};

class FakeCustomMouse : public CustomMouse {
 public:
  explicit FakeCustomMouse(Journal journal) : journal_(std::move(journal)) {}
  void mouse_move_to(std::int32_t x, std::int32_t y) override {
    journal_->push_back(fmt::format("mouse move {} {}", x, y));
  }
  void mouse_move_relative(std::int32_t dx, std::int32_t dy) override {
    journal_->push_back(fmt::format("mouse move_relative {} {}", dx, dy));
  }
  base::Result<void> mouse_down(MouseButton b) override {
    journal_->push_back(fmt::format("mouse down {}", mouse_button_name(b)));
    return {};
  }
  void mouse_up(MouseButton b) override {
    journal_->push_back(fmt::format("mouse up {}", mouse_button_name(b)));
  }
  void mouse_click(MouseButton b) override {
    journal_->push_back(fmt::format("mouse click {}", mouse_button_name(b)));
  }
  void mouse_scroll_x(std::int32_t steps) override {
    journal_->push_back(fmt::format("mouse scroll_x {}", steps));
  }
  void mouse_scroll_y(std::int32_t steps) override {
    journal_->push_back(fmt::format("mouse scroll_y {}", steps));
  }

 private:
  Journal journal_;
};

// An instance in X11 mode over recording devices (the devices stay owned by it; `devices` points
// at them), or in custom mode with a recording keyboard and mouse installed.
struct RecordingKeyvane {
  Journal journal = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<Keyvane> keyvane;
  FakeX11Devices* devices = nullptr;

  static RecordingKeyvane x11() {
    RecordingKeyvane r;
    auto devices = std::make_unique<FakeX11Devices>(r.journal);
    r.devices = devices.get();
    r.keyvane = std::make_unique<Keyvane>(std::move(devices), LedFiles{});
    return r;
  }
  static RecordingKeyvane custom() {
    RecordingKeyvane r;
    r.keyvane = std::make_unique<Keyvane>(nullptr, LedFiles{});
    r.keyvane->set_custom_keyboard(std::make_unique<FakeCustomKeyboard>(r.journal));
    r.keyvane->set_custom_mouse(std::make_unique<FakeCustomMouse>(r.journal));
    return r;
  }
  std::vector<std::string> take() {
    std::vector<std::string> out = std::move(*journal);
    journal->clear();
    return out;
  }
};

}  // namespace keyvane
