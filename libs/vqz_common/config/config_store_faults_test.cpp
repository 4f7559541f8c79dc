// ctest-label: integration
// The store under faults: no free descriptor, files that are not regular, bytes that are not
// UTF-8, writers killed half-way and processes that change the same files at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/lan_peers.h"
#include "libs/vqz_common/config/trusted_devices.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigFixture;
using testing::run_in_child;

class ConfigStoreFaultsTest : public ConfigFixture {
 protected:
  // Entries of the configuration folder other than the records and the lock.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config_dir(), ec)) {
      std::string name = e.path().filename().string();
      if (!name.ends_with(".toml") && !name.ends_with(".lock")) out.push_back(name);
    }
    return out;
  }
};

// Lets this process open no further file: the lowest free descriptor becomes the limit.
void exhaust_descriptors() {
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit limit{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST_F(ConfigStoreFaultsTest, WithoutAFreeDescriptorNothingIsMovedGeneratedOrStored) {
  set_option("kept", "1");
  const KeyPair pair = get_key_pair();
  const std::string id = get_id();
  ASSERT_FALSE(id.empty());
  const std::string main_before = read("");
  const std::string second_before = read("2");
  restart();
  int rc = run_in_child([&] {
    exhaust_descriptors();
    set_option("lost", "2");
    set_local_option("lost", "3");
    set_status_value("lost", "4");
    KeyPair none = get_key_pair();
    std::string no_id = get_id();
    if (!none.secret_key.empty()) return 2;  // a new pair over the one that could not be read
    if (!no_id.empty()) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read(""), main_before);
  EXPECT_EQ(read("2"), second_before);
  EXPECT_TRUE(strays().empty()) << strays().front();
  restart();
  EXPECT_EQ(get_key_pair(), pair);
  EXPECT_EQ(get_id(), id);
  EXPECT_EQ(get_option("kept"), "1");
  EXPECT_EQ(get_option("lost"), "");
}

TEST_F(ConfigStoreFaultsTest, OnlyBadContentIsSetAside) {
  for (const char* text : {"serial = [\n", "serial = 'x\xff'\n", "socks = 5\n"}) {
    write("2", text);
    restart();
    EXPECT_EQ(get_serial(), 3) << text;
    set_option("after", "1");
    EXPECT_EQ(strays().size(), 1u) << text;
    for (const auto& name : strays()) fs::remove(config_dir() / name);
  }
}

TEST_F(ConfigStoreFaultsTest, ReadersTakeRegularFilesUpToTheLimitOnly) {
  test_support::TempDir dir;
  const fs::path fifo = dir.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir.path() / "big.toml";
  {
    std::string line = "# " + std::string(1000, 'x') + "\n";
    std::string text;
    while (text.size() <= kMaxConfigFileSize) text += line;
    ASSERT_TRUE(base::write_file_atomic(big, text));
  }
  for (const fs::path& path : {fs::path("/dev/zero"), fifo, dir.path(), big}) {
    auto text = read_config_file(path);
    ASSERT_FALSE(text) << path;
    EXPECT_EQ(text.error().kind(), ConfigFileError::Kind::kRead) << path;
    EXPECT_EQ(text.error().text(), "Failed to read configuration file") << path;
    EXPECT_FALSE(text.error().content_failure()) << path;
  }
  // Neither is moved aside: they are not ours to judge.
  EXPECT_EQ(load_config_file<Config2>(fifo), Config2{});
  EXPECT_TRUE(fs::exists(fifo));
}

// A whole record handed over by another process (the configuration sync) may hold far more
// than a reader takes back; writing it would leave a file that no later start can read.
TEST_F(ConfigStoreFaultsTest, ARecordTooLargeToReadBackLeavesTheFileAsItWas) {
  set_option("kept", "1");
  const std::string id = get_id();
  const KeyPair pair = get_key_pair();
  ASSERT_FALSE(id.empty());
  const std::string main_before = read("");
  const std::string second_before = read("2");
  log::LogCapture::get().clear();

  Config config = get_config();
  config.salt = std::string(kMaxConfigFileSize, 's');
  set_config(config);
  Config2 config2 = config2_get();
  // Fits one IPC frame as it is, and grows past the limit once sealed for the file.
  config2.unlock_pin = std::string(kMaxConfigFileSize / 8 * 7, '7');
  config2_set(config2);
  EXPECT_TRUE(read("") == main_before);
  EXPECT_TRUE(read("2") == second_before);
  EXPECT_EQ(log::LogCapture::count(log::LogCapture::get().take(), "a configuration file may hold"),
            2u);

  restart();
  EXPECT_EQ(get_id(), id);
  EXPECT_EQ(get_key_pair(), pair);
  EXPECT_EQ(get_option("kept"), "1");
  set_option("after", "2");
  restart();
  EXPECT_EQ(get_option("after"), "2");
}

TEST_F(ConfigStoreFaultsTest, EveryStoredRecordReadsBackAfterBytesThatAreNotUtf8) {
  set_option("opt\xff", "value\xfe");
  set_option("two\xfe", "a");
  set_option("two\xff", "b");  // the same key once written lossily: one of them is kept
  set_option("plain", "kept");
  set_local_option("path", "/home/u/\xff.txt");
  set_status_value("status\xff", "\xc3");
  DiscoveryPeer peer;
  peer.id = "123";
  peer.username = "user\xff";
  peer.hostname = "host\xfe";
  peer.ip_mac = {{"10.0.0.1", "aa\xff"}};
  store_lan_peers({peer});
  restart();
  EXPECT_EQ(get_option("plain"), "kept");
  EXPECT_EQ(get_option("opt\xEF\xBF\xBD"), "value\xEF\xBF\xBD");
  EXPECT_EQ(get_local_option("path"), "/home/u/\xEF\xBF\xBD.txt");
  EXPECT_EQ(get_status_value("status\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  auto peers = load_lan_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].username, "user\xEF\xBF\xBD");
  EXPECT_TRUE(strays().empty());
}

TEST_F(ConfigStoreFaultsTest, TemporaryFilesOfKilledWritersGoWithTheNextStore) {
  set_option("a", "1");
  const fs::path second = config_path("2");
  const fs::path main = config_path("");
  for (const char* suffix : {".Ab12Cd34.tmp", ".x.tmp"}) {
    ASSERT_TRUE(base::write_file_atomic(fs::path(second.string() + suffix), read("2")));
  }
  ASSERT_TRUE(base::write_file_atomic(fs::path(main.string() + ".Zz99.tmp"), "other"));
  set_option("a", "2");
  EXPECT_FALSE(fs::exists(second.string() + ".Ab12Cd34.tmp"));
  EXPECT_FALSE(fs::exists(second.string() + ".x.tmp"));
  // Another file's leftovers wait for a store of that file.
  EXPECT_TRUE(fs::exists(main.string() + ".Zz99.tmp"));
}

// Forks `n` processes that start `body` at the same moment; true when all exit with 0.
bool run_together(int n, const std::function<int(int)>& body) {
  int go[2];
  if (::pipe(go) != 0) return false;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // returns once the parent closes its end
      int rc = 1;
      try {
        rc = body(i);
      } catch (...) {
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

TEST_F(ConfigStoreFaultsTest, ProcessesStartingTogetherEndWithOneKeyPair) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(config_dir());
    restart();
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    ASSERT_TRUE(run_together(2, [&](int) {
      KeyPair pair = get_key_pair();
      if (pair.public_key.size() != 32) return 1;
      return ::write(keys[1], pair.public_key.data(), 32) == 32 ? 0 : 1;
    }));
    ::close(keys[1]);
    ByteVector a(32), b(32);
    ASSERT_EQ(::read(keys[0], a.data(), 32), 32);
    ASSERT_EQ(::read(keys[0], b.data(), 32), 32);
    ::close(keys[0]);
    EXPECT_EQ(a, b) << "round " << round;
    restart();
    EXPECT_EQ(get_key_pair().public_key, a) << "round " << round;
  }
}

TEST_F(ConfigStoreFaultsTest, ProcessesChangingOneRecordKeepEachOthersChanges) {
  (void)get_key_pair();
  restart();
  constexpr int kEach = 15;
  ASSERT_TRUE(run_together(2, [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      TrustedDevice d;
      d.hwid = {static_cast<uint8_t>(who), static_cast<uint8_t>(i)};
      d.time = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
      d.id = std::to_string(who);
      add_trusted_device(d);
      set_option("p" + std::to_string(who) + "-" + std::to_string(i), "Y");
    }
    return 0;
  }));
  restart();
  EXPECT_EQ(get_trusted_devices().size(), 2u * kEach);
  EXPECT_EQ(get_options().size(), 2u * kEach);
}

}  // namespace
}  // namespace vqz_common::config
