#include "src/internal_relay/ui_automation/element_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace libquorvane::internal_relay::ui_automation {
namespace {

AccessibleElement at(const std::string& bus, const std::string& path, std::string name = {}) {
  AccessibleElement e;
  e.bus_name = bus;
  e.path = path;
  e.props.name = std::move(name);
  return e;
}

AccessibleElement numbered(int n) {
  return at(":1.7", "/org/a11y/atspi/accessible/" + std::to_string(n));
}

TEST(ElementRegistryTest, SameObjectKeepsItsIdAndTakesTheNewSnapshotAndWindow) {
  ElementRegistries registries;
  EXPECT_EQ(registries.registry_register(1, at(":1.5", "/a", "old"), 10), "e1");
  EXPECT_EQ(registries.registry_register(1, at(":1.5", "/b"), 10), "e2");
  EXPECT_EQ(registries.registry_register(1, at(":1.5", "/a", "new"), 11), "e1");
  auto resolved = registries.registry_resolve(1, 1);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->element.props.name, "new");
  EXPECT_EQ(resolved->window, 11U);
  EXPECT_EQ(registries.registry_for_connection(1).issued, 2U);
  // The key joins bus name and path without separator, so ":1.5" + "/a" and ":1.5/" + "a"
  // would meet; an object path always starts with "/", so they cannot both be real.
  EXPECT_EQ(element_identity_key(at(":1.5", "/a")), ":1.5/a");
}

TEST(ElementRegistryTest, FullRegistryEvictsTheOldestRegistrationAndItsIdTurnsStale) {
  ElementRegistries registries;
  for (int n = 1; n <= 20000; ++n) registries.registry_register(3, numbered(n), 5);
  // Re-registering e1 does not move it back in the queue.
  EXPECT_EQ(registries.registry_register(3, numbered(1), 5), "e1");
  EXPECT_EQ(registries.registry_register(3, numbered(20001), 5), "e20001");
  auto gone = registries.registry_resolve(3, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "stale");
  EXPECT_EQ(gone.error().message, stale_element_text(1));
  EXPECT_TRUE(registries.registry_resolve(3, 2));
  EXPECT_TRUE(registries.registry_resolve(3, 20001));
  // The evicted object comes back under a new id, which evicts e2.
  EXPECT_EQ(registries.registry_register(3, numbered(1), 5), "e20002");
  EXPECT_EQ(registries.registry_resolve(3, 2).error().code, "stale");
  EXPECT_EQ(registries.registry_for_connection(3).entries.size(), 20000U);
}

TEST(ElementRegistryTest, UnknownIdsAreInvalidAndIdsBelongToTheirConnection) {
  ElementRegistries registries;
  registries.registry_register(1, at(":1.5", "/one"), 1);
  registries.registry_register(2, at(":1.6", "/two"), 2);
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{2}, ~std::uint64_t{0}}) {
    auto failed = registries.registry_resolve(1, id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "invalid");
    EXPECT_EQ(failed.error().message,
              "Die Elementkennung „e" + std::to_string(id) +
                  "“ stammt nicht aus dieser Verbindung. Fragen Sie das Element mit "
                  "win_get_tree oder win_find_elements ab.");
  }
  EXPECT_EQ(registries.registry_resolve(9, 1).error().code, "invalid");
  // e1 of connection 2 is connection 2's element.
  EXPECT_EQ(registries.registry_resolve(2, 1)->element.path, "/two");
  registries.drop_connection(1);
  EXPECT_EQ(registries.registry_resolve(1, 1).error().code, "invalid");
  EXPECT_EQ(registries.registry_register(1, at(":1.5", "/three"), 1), "e1");
}

TEST(ElementRegistryTest, RemovedIdsAreStaleAndTheQueueStaysBounded) {
  ElementRegistries registries;
  registries.registry_remove(4, 77);  // absent: nothing happens
  for (int n = 1; n <= 100000; ++n) {
    const std::string id = registries.registry_register(4, numbered(n), 1);
    registries.registry_remove(4, std::stoull(id.substr(1)));
  }
  const auto& registry = registries.registry_for_connection(4);
  EXPECT_TRUE(registry.entries.empty());
  EXPECT_TRUE(registry.ids_by_key.empty());
  EXPECT_LE(registry.order.size(), 2 * registry.capacity + 1);
  EXPECT_EQ(registries.registry_resolve(4, 5).error().code, "stale");
  // Without address an element is never found again by key.
  EXPECT_EQ(registries.registry_register(4, at("", ""), 1), "e100001");
  EXPECT_EQ(registries.registry_register(4, at("", ""), 1), "e100002");
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
