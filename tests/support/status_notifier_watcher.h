#pragma once

// The desktop's side of tray icons on a test's private session bus: the StatusNotifierWatcher
// that icons register with, and a reader of a registered icon's menu (the dbusmenu layout)
// that can click its entries as a status area does.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace test_support {

class StatusNotifierWatcher {
 public:
  struct Item {
    std::string bus_name;
    std::string object_path;
  };
  struct MenuEntry {
    int id = 0;
    std::string label;
    bool visible = true;
    bool enabled = true;
  };

  // Owns "org.kde.StatusNotifierWatcher" on the bus at `address`; its own thread answers.
  static base::Result<std::unique_ptr<StatusNotifierWatcher>> start(const std::string& address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // The first icon registered, once one is (nothing after `timeout`).
  std::optional<Item> wait_item(std::chrono::milliseconds timeout);
  // An icon's property as text (strings and object paths), e.g. "Menu", "IconName", "Id".
  base::Result<std::string> item_property(const Item& item, const std::string& name);
  // The top-level entries of the icon's menu, in order.
  base::Result<std::vector<MenuEntry>> menu(const Item& item);
  // Sends the "clicked" event of entry `id`.
  base::Result<void> click(const Item& item, int id);

  struct State;

 private:
  StatusNotifierWatcher() = default;
  std::unique_ptr<State> state_;
};

}  // namespace test_support
