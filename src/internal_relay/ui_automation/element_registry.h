#pragma once

// The ids "e1", "e2", … a connection's agent names elements by between commands: one registry
// per connection, at most 20,000 elements, the oldest registrations dropped first. Owned by the
// automation worker thread.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "src/internal_relay/ui_automation/atspi_call.h"
#include "src/internal_relay/ui_automation/atspi_element.h"

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::uint64_t kRegistryCapacity = 20000;

// RegistryEntry (also RegisteredElement).
struct RegistryEntry {
  AccessibleElement element;
  // element_identity_key, which is also the runtime id's text.
  std::string key;
  std::uint64_t window = 0;
};

struct ElementRegistry {
  // Ids in issue order; may also hold ids removed one by one.
  std::deque<std::uint64_t> order;
  std::unordered_map<std::uint64_t, RegistryEntry> entries;
  std::unordered_map<std::string, std::uint64_t> ids_by_key;
  // The last id issued (next_handle).
  std::uint64_t issued = 0;
  std::uint64_t capacity = kRegistryCapacity;
};

struct ResolvedElement {
  AccessibleElement element;
  std::uint64_t window = 0;
};

// Every connection's registry, keyed by connection id.
class ElementRegistries {
 public:
  // registry_for_connection: created empty on first use.
  ElementRegistry& registry_for_connection(std::int32_t connection_id);
  // registry_register (also registry_register_element): the element's written id, "e{}". The
  // same accessible object keeps its id while it is registered.
  std::string registry_register(std::int32_t connection_id, const AccessibleElement& element,
                                std::uint64_t window);
  // registry_resolve (also registry_lookup): never touches the bus.
  std::expected<ResolvedElement, AutomationFailure> registry_resolve(std::int32_t connection_id,
                                                                     std::uint64_t id);
  // registry_remove (also registry_evict): an absent id changes nothing.
  void registry_remove(std::int32_t connection_id, std::uint64_t id);
  // The connection closed: its ids are gone, a new connection starts again at "e1".
  void drop_connection(std::int32_t connection_id);

 private:
  std::unordered_map<std::int32_t, ElementRegistry> registries_;
};

std::string invalid_element_text(std::uint64_t element_id);

}  // namespace libquorvane::internal_relay::ui_automation
