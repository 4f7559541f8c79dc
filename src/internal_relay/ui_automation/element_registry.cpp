#include "src/internal_relay/ui_automation/element_registry.h"

#include <fmt/format.h>

namespace libquorvane::internal_relay::ui_automation {

namespace {

void erase_entry(ElementRegistry& registry, std::uint64_t id) {
  const auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return;
  if (!it->second.key.empty()) {
    const auto by_key = registry.ids_by_key.find(it->second.key);
    if (by_key != registry.ids_by_key.end() && by_key->second == id) {
      registry.ids_by_key.erase(by_key);
    }
  }
  registry.entries.erase(it);
}

}  // namespace

std::string invalid_element_text(std::uint64_t element_id) {
  return fmt::format(
      "Die Elementkennung „e{}“ stammt nicht aus dieser Verbindung. Fragen Sie das Element mit "
      "win_get_tree oder win_find_elements ab.",
      element_id);
}

ElementRegistry& ElementRegistries::registry_for_connection(std::int32_t connection_id) {
  return registries_[connection_id];
}

std::string ElementRegistries::registry_register(std::int32_t connection_id,
                                                 const AccessibleElement& element,
                                                 std::uint64_t window) {
  std::string key = element_identity_key(element);
  ElementRegistry& registry = registry_for_connection(connection_id);
  if (!key.empty()) {
    if (const auto known = registry.ids_by_key.find(key); known != registry.ids_by_key.end()) {
      if (const auto entry = registry.entries.find(known->second);
          entry != registry.entries.end()) {
        entry->second.element = element;
        entry->second.window = window;
        return fmt::format("e{}", known->second);
      }
    }
  }
  while (registry.entries.size() >= registry.capacity && !registry.order.empty()) {
    const std::uint64_t oldest = registry.order.front();
    registry.order.pop_front();
    erase_entry(registry, oldest);
  }
  // Ids removed one by one stay in the queue; once they outnumber the live ones the queue is
  // rebuilt, so it never grows without bound.
  if (registry.order.size() > 2 * registry.capacity) {
    std::deque<std::uint64_t> live;
    for (const auto id : registry.order) {
      if (registry.entries.contains(id)) live.push_back(id);
    }
    registry.order = std::move(live);
  }
  const std::uint64_t id = ++registry.issued;
  if (!key.empty()) registry.ids_by_key[key] = id;
  registry.entries.emplace(id, RegistryEntry{element, std::move(key), window});
  registry.order.push_back(id);
  return fmt::format("e{}", id);
}

std::expected<ResolvedElement, AutomationFailure> ElementRegistries::registry_resolve(
    std::int32_t connection_id, std::uint64_t id) {
  ElementRegistry& registry = registry_for_connection(connection_id);
  if (const auto it = registry.entries.find(id); it != registry.entries.end()) {
    return ResolvedElement{it->second.element, it->second.window};
  }
  if (id >= 1 && id <= registry.issued) {
    return std::unexpected(AutomationFailure{"stale", stale_element_text(id)});
  }
  return std::unexpected(AutomationFailure{"invalid", invalid_element_text(id)});
}

void ElementRegistries::registry_remove(std::int32_t connection_id, std::uint64_t id) {
  erase_entry(registry_for_connection(connection_id), id);
}

void ElementRegistries::drop_connection(std::int32_t connection_id) {
  registries_.erase(connection_id);
}

}  // namespace libquorvane::internal_relay::ui_automation
