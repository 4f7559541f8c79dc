// ctest-label: integration
#include "libs/vqz_common/config/machine_id.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/fingerprint.h"
#include "libs/vqz_common/config/store_test_support.h"

namespace vqz_common::config {
namespace {

using config::testing::ConfigFixture;
using config::testing::run_in_child;

class MachineIdTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    int probe = run_in_child([] { return ::unshare(CLONE_NEWNS) == 0 ? 0 : 1; });
    if (probe != 0) GTEST_SKIP() << "mount namespaces unavailable";
  }

  // In the child: a private mount table where both identifier files show `content`.
  static bool bind_machine_id(const std::filesystem::path& dir, const std::string& content) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    auto file = dir / "machine-id";
    std::ofstream(file) << content;
    for (const char* target : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (!std::filesystem::exists(target)) continue;
      if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
  }
};

TEST_F(MachineIdTest, TrailingNewlineIsTrimmed) {
  auto dir = home_.root();
  EXPECT_EQ(run_in_child([&] {
              if (!bind_machine_id(dir, "0123456789abcdef0123456789abcdef\n")) return 2;
              auto id = get_uuid();
              return std::string(id.begin(), id.end()) == "0123456789abcdef0123456789abcdef" ? 0
                                                                                             : 1;
            }),
            0);
}

TEST_F(MachineIdTest, MissingIdentifierFallsBackToPublicKey) {
  auto dir = home_.root();
  EXPECT_EQ(run_in_child([&] {
              if (!bind_machine_id(dir, "")) return 2;
              auto first = get_uuid();
              auto pair = config::get_key_pair();
              if (first != pair.public_key || first.size() != 32) return 1;
              // Secrets sealed now open again in a later process with the same key pair.
              std::string id = config::get_id();
              config::reset_store_for_test(config::StoreReset::kConfig);
              config::reset_store_for_test(config::StoreReset::kKeyPair);
              return config::get_id() == id && get_uuid() == pair.public_key ? 0 : 3;
            }),
            0);
}

class NetNamespaceTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (::geteuid() != 0 || !base::find_executable("ip")) GTEST_SKIP() << "needs root and ip";
  }

  // In the child: a fresh network namespace with one bridge of address `mac`.
  static bool one_interface(const std::string& mac) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    if (mac.empty()) return true;
    auto add = base::run_process({"ip", "link", "add", "pv0", "type", "bridge"});
    auto set = base::run_process({"ip", "link", "set", "pv0", "address", mac});
    return add && add->success() && set && set->success();
  }
};

TEST_F(NetNamespaceTest, IdFromHardwareAddress) {
  EXPECT_EQ(run_in_child([] {
              if (!one_interface("00:11:22:ab:cd:ef")) return 2;
              auto id = config::gen_id();
              return id && *id == std::to_string(0x02ABCDEF) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(run_in_child([] {
              if (!one_interface("00:11:ff:ff:ff:ff")) return 2;
              return config::gen_id().value_or("") == "536870911" ? 0 : 1;
            }),
            0);
}

TEST_F(NetNamespaceTest, NoInterfaceMeansNoIdAndNoFile) {
  auto path = config::config_path("");
  EXPECT_EQ(run_in_child([&] {
              if (!one_interface("")) return 2;
              if (!config::get_id().empty() || !config::get_id().empty()) return 1;
              return std::filesystem::exists(path) ? 3 : 0;
            }),
            0);
}

TEST_F(NetNamespaceTest, FingerprintIsStableAndUsesPlatformAddress) {
  EXPECT_EQ(run_in_child([] {
              if (!one_interface("aa:bb:cc:dd:ee:ff")) return 2;
              const auto& info = config::collect_machine_info();
              // No default route here: the platform's upper-case form is used.
              if (info.addr != "AABBCCDDEEFF0000") return 1;
              auto a = config::machine_fingerprint(config::canonical_keys());
              auto b = config::compute_fingerprint(config::canonical_keys());
              return a == b && a.size() == 96 ? 0 : 3;
            }),
            0);
}

}  // namespace
}  // namespace vqz_common::config
