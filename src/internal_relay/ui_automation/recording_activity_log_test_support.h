#pragma once

// An activity log that records what the automation writes to it, for the executor's tests.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/server/interfaces/automation.h"

namespace libquorvane::internal_relay::ui_automation::testing {

struct Entry {
  std::string source;
  std::string element;
  std::string action;
  bool running = true;
  std::optional<std::string> error;
};

class RecordingLog final : public server::interfaces::AutomationActivityLog {
 public:
  std::uint64_t log_command(std::int32_t, std::string action) override {
    return push({"Fensterautomatisierung", "", std::move(action), true, std::nullopt});
  }
  std::uint64_t log_action(std::int32_t, std::string title, std::string element,
                           std::string action) override {
    return push(
        {title.empty() ? "Fenster ohne Titel" : title, element, action, true, std::nullopt});
  }
  std::uint64_t log_finished_action(std::int32_t, std::string title, std::string element,
                                    std::string action, std::optional<std::string> error) override {
    return push({title, element, action, false, error});
  }
  void complete_entry(std::uint64_t sequence, std::optional<std::string> error) override {
    std::lock_guard lock(mutex);
    entries.at(sequence - 1).running = false;
    entries.at(sequence - 1).error = std::move(error);
  }
  std::uint64_t push(Entry entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    return entries.size();
  }
  Entry last() {
    std::lock_guard lock(mutex);
    return entries.empty() ? Entry{} : entries.back();
  }
  std::mutex mutex;
  std::vector<Entry> entries;
};

}  // namespace libquorvane::internal_relay::ui_automation::testing
