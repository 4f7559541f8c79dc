// ctest-needs: test-rendezvous
// The update check and the download against a real HTTPS update server on loopback.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/tls_test_support.h"
#include "src/internal_relay/update_check.h"
#include "src/internal_relay/update_download.h"
#include "src/internal_relay/update_signature.h"
#include "tests/support/temp_home.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"
#include "tools/test-rendezvous/update_pattern.h"

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's own count of live heap bytes (its interface header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;

struct KeyPair {
  UpdateKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
  KeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk);
  }
  std::string public_base64() const {
    return vqz_common::config::base64_encode(pk.data(), pk.size());
  }
  std::string sign(std::string_view doc) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(doc.data()),
                         doc.size(), sk);
    return vqz_common::config::base64_encode(sig, sizeof sig) + "\n";
  }
};

std::string pattern_digest(std::uint64_t size) {
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t offset = 0; offset < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset));
    test_rendezvous::fill_update_pattern(offset, chunk.data(), n);
    crypto_hash_sha256_update(&hash, chunk.data(), n);
    offset += n;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Bytes the process holds on its heap now (freed blocks a sanitizer keeps back do not count).
std::size_t live_heap() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The largest heap seen while it lives, sampled every millisecond.
class HeapWatch {
 public:
  HeapWatch()
      : base_(live_heap()), thread_([this] {
          while (!done_) {
            peak_ = std::max(peak_.load(), live_heap());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~HeapWatch() { stop(); }
  // Growth over the start, in bytes.
  std::size_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A machine of the folder kind and an update server with a certificate made for this test.
class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served_);
    fs::create_directories(home_.root() / "apps");
    ASSERT_TRUE(base::write_file_atomic(home_.root() / "cert.pem", cert_.cert_pem));
    ASSERT_TRUE(base::write_file_atomic(home_.root() / "key.pem", cert_.key_pem));
  }

  void start(std::string_view fault = "none") {
    auto server = test_rendezvous::TestRendezvousProcess::start(
        {"--update-tls-cert=" + (home_.root() / "cert.pem").string(),
         "--update-tls-key=" + (home_.root() / "key.pem").string(),
         "--update-root=" + served_.string(), "--update-fault=" + std::string(fault)});
    ASSERT_TRUE(server) << server.error().message();
    server_.emplace(std::move(*server));
  }

  std::string host() const { return server_->address("update"); }

  UpdateDeps deps() const {
    UpdateDeps d;
    d.paths.unit_file = home_.root() / "no-unit";
    d.paths.executable = [exe = home_.root() / "apps/QuorvaneInternal"] {
      return base::Result<fs::path>(exe);
    };
    d.paths.appimage = [] { return std::optional<std::string>(); };
    d.paths.temp_root = home_.root();
    d.host = host();
    d.public_key = key_.public_base64();
    d.trust_roots_pem = cert_.cert_pem;
    d.sleep = [](std::chrono::seconds) { return false; };
    return d;
  }

  std::string offer(std::string_view version, std::uint64_t size, std::string_view digest) const {
    return fmt::format(
        R"({{"version":"{}","files":{{"tar":{{"url":"https://{}/synthetic/{}","sha256":"{}",)"
        R"("size":{}}},"deb":{{}}}}}})",
        version, host(), size, digest, size);
  }

  // The document and, unless `signer` is null, its signature.
  void publish(const std::string& doc, const KeyPair* signer) {
    ASSERT_TRUE(base::write_file_atomic(served_ / "version-linux.json", doc));
    fs::remove(served_ / "version-linux.json.sig");
    if (signer) {
      ASSERT_TRUE(base::write_file_atomic(served_ / "version-linux.json.sig", signer->sign(doc)));
    }
  }

  UpdateInfo info_for(std::uint64_t size, std::string digest) const {
    return UpdateInfo{"1.13", fmt::format("https://{}/synthetic/{}", host(), size),
                      std::move(digest), size};
  }

  test_support::TempHome home_;
  fs::path served_ = home_.root() / "served";
  vqz_common::transport::testing::TestCertificate cert_ =
      vqz_common::transport::testing::make_self_signed_certificate();
  KeyPair key_;
  std::optional<test_rendezvous::TestRendezvousProcess> server_;
};

TEST_F(UpdateServerTest, SignedDocumentSetsAndClearsTheFoundUpdate) {
  start();
  UpdateState state;
  publish(offer("1.13", 1000, std::string(64, 'a')), &key_);
  ASSERT_TRUE(check_update_once(state, deps()));
  ASSERT_TRUE(state.found);
  EXPECT_EQ(*state.found, info_for(1000, std::string(64, 'a')));
  EXPECT_EQ(get_internal_update_version(state), "1.13");

  // The request names no cache, and nothing but the document and its signature is asked for.
  EXPECT_EQ(server_->count_events("update GET /version-linux.json.sig"), 1u);
  EXPECT_EQ(server_->count_events("update GET /synthetic"), 0u);

  // An installation keeps what it took.
  publish(offer("1.12.2", 1000, std::string(64, 'a')), &key_);
  state.install_running = true;
  ASSERT_TRUE(check_update_once(state, deps()));
  EXPECT_TRUE(state.found);
  state.install_running = false;
  ASSERT_TRUE(check_update_once(state, deps()));
  EXPECT_FALSE(state.found);
}

// The page's road: one call starts the thread, whose pass the page then reads.
TEST_F(UpdateServerTest, TheCheckThreadPublishesWhatThePageReads) {
  start();
  publish(offer("1.12.10", 1000, std::string(64, 'c')), &key_);
  std::mutex mutex;
  std::condition_variable paused;
  int passes = 0;
  auto d = deps();
  d.sleep = [&](std::chrono::seconds) {
    std::lock_guard lock(mutex);
    ++passes;
    paused.notify_all();
    return false;
  };
  UpdateState state;
  ASSERT_TRUE(check_internal_update(state, d));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(paused.wait_for(lock, std::chrono::seconds(60), [&] { return passes == 1; }));
  }
  EXPECT_EQ(get_internal_update_version(state), "1.12.10");
  EXPECT_EQ(get_internal_update_status(state), "");
  EXPECT_EQ(take_internal_update_error(state), "");
}

TEST_F(UpdateServerTest, ADocumentWithoutItsKeysSignatureIsNeverRead) {
  const KeyPair other;
  const UpdateInfo earlier{"1.12.9", "https://x/y", std::string(64, 'b'), 9};
  struct Case {
    std::string name;
    std::string fault;
    const KeyPair* signer;
  } cases[] = {
      {"bad", "bad-signature", &key_},
      {"absent", "none", nullptr},
      {"other key", "none", &other},
  };
  for (const auto& c : cases) {
    start(c.fault);
    publish(offer("1.13", 1000, std::string(64, 'a')), c.signer);
    UpdateState state;
    state.found = earlier;
    auto pass = check_update_once(state, deps());
    EXPECT_FALSE(pass) << c.name;
    EXPECT_EQ(state.found, earlier) << c.name;
    EXPECT_EQ(server_->count_events("update GET /synthetic", std::chrono::milliseconds(100)), 0u)
        << c.name;
  }
  // The same document signed by the built-in key passes.
  start();
  publish(offer("1.13", 1000, std::string(64, 'a')), &key_);
  UpdateState state;
  EXPECT_TRUE(check_update_once(state, deps()));
  EXPECT_TRUE(state.found);
}

TEST_F(UpdateServerTest, StatusErrorsAndAnUntrustedCertificateFailThePass) {
  for (std::string_view fault : {"status-404", "status-503"}) {
    start(fault);
    publish(offer("1.13", 1000, std::string(64, 'a')), &key_);
    UpdateState state;
    auto pass = check_update_once(state, deps());
    ASSERT_FALSE(pass);
    EXPECT_NE(pass.error().message().find(fault.substr(7)), std::string::npos)
        << pass.error().message();
    EXPECT_FALSE(state.found);
  }
  start();
  publish(offer("1.13", 1000, std::string(64, 'a')), &key_);
  auto untrusting = deps();
  untrusting.trust_roots_pem =
      vqz_common::transport::testing::make_self_signed_certificate().cert_pem;
  UpdateState state;
  EXPECT_FALSE(check_update_once(state, untrusting));
  EXPECT_FALSE(state.found);
}

TEST_F(UpdateServerTest, DownloadChecksSizeAndDigestAndStopsAtTheFirstByteTooMany) {
  constexpr std::uint64_t kSize = 300000;
  const std::string digest = pattern_digest(kSize);
  const std::string damaged =
      "Die heruntergeladene Datei ist unvollständig oder beschädigt. Bitte versuchen Sie es "
      "später erneut.";
  struct Case {
    std::string fault;
    std::string expected;  // "" for success
    std::string digest;
  } cases[] = {
      {"none", "", digest},
      {"none", damaged, std::string(64, 'a')},
      {"extra-byte", "Die heruntergeladene Datei ist größer als angekündigt.", digest},
      {"short", damaged, digest},
      {"wrong-digest", damaged, digest},
      {"status-404", "HTTP status 404", digest},
      {"status-503", "HTTP status 503", digest},
  };
  int n = 0;
  for (const auto& c : cases) {
    start(c.fault);
    const fs::path target = home_.root() / fmt::format("package-{}", n++);
    UpdateState state;
    auto done = download_update_file(info_for(kSize, c.digest), target, state, deps());
    if (c.expected.empty()) {
      EXPECT_TRUE(done) << c.fault << ": " << done.error().message();
      struct stat info {};
      ASSERT_EQ(::lstat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), kSize);
      EXPECT_EQ(state.status, "Das Update wird geladen … 100 %");
    } else {
      ASSERT_FALSE(done) << c.fault;
      EXPECT_TRUE(done.error().message().starts_with(c.expected))
          << c.fault << ": " << done.error().message();
    }
    if (c.fault == "extra-byte") {
      // Nothing beyond the announced size reached the file.
      std::error_code ec;
      EXPECT_LE(fs::file_size(target, ec), kSize);
    }
    if (c.fault.starts_with("status-")) {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(UpdateServerTest, DownloadRefusesAnExistingTargetAndALinkAndTimesOut) {
  start();
  const fs::path existing = home_.root() / "existing";
  ASSERT_TRUE(base::write_file_atomic(existing, "keep"));
  const fs::path link = home_.root() / "link";
  fs::create_symlink(home_.root() / "elsewhere", link);
  UpdateState state;
  for (const fs::path& target : {existing, link}) {
    auto done = download_update_file(info_for(10, pattern_digest(10)), target, state, deps());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              fmt::format("Im Ordner „{}“ darf keine Datei angelegt werden. Ursache: File exists",
                          home_.root().string()));
  }
  EXPECT_EQ(*base::read_file(existing), "keep");
  EXPECT_FALSE(fs::exists(home_.root() / "elsewhere"));

  // The time-out covers the whole body: a server that stalls and one whose bytes keep coming,
  // too slowly to finish in time, both end the download.
  for (std::string_view fault : {"slow", "trickle"}) {
    start(fault);
    auto impatient = deps();
    impatient.download_timeout = std::chrono::milliseconds(1500);
    UpdateState slow_state;
    auto done = download_update_file(info_for(100000, pattern_digest(100000)),
                                     home_.root() / std::string(fault), slow_state, impatient);
    ASSERT_FALSE(done) << fault;
    EXPECT_NE(done.error().message().find("operation timed out"), std::string::npos)
        << fault << ": " << done.error().message();
  }
}

TEST_F(UpdateServerTest, TemporaryFoldersAreNewEachTimeAndPrivate) {
  UpdatePaths paths;
  paths.temp_root = home_.root();
  auto first = make_update_temp_dir(paths);
  auto second = make_update_temp_dir(paths);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(
      first->filename().string().starts_with(fmt::format("pelvantor-update-{}-", ::getpid())));
  struct stat info {};
  ASSERT_EQ(::lstat(first->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  paths.temp_root = home_.root() / "missing";
  EXPECT_FALSE(make_update_temp_dir(paths));
}

// 200 MiB through TLS: the body passes in pieces of at most 64 KiB and is never held whole.
TEST_F(UpdateServerTest, TwoHundredMebibytesInFlatMemory) {
  constexpr std::uint64_t kSize = 200ull << 20;
  const std::string digest = pattern_digest(kSize);
  start();
  HeapWatch client_heap;

  auto client = strict_https_client(info_for(kSize, digest).url, deps());
  ASSERT_TRUE(client);
  common::HttpRequest get;
  get.method = "GET";
  get.url = info_for(kSize, digest).url;
  get.timeout = std::chrono::minutes(5);
  std::size_t largest = 0;
  std::uint64_t total = 0;
  common::HttpBodySink sink;
  sink.piece = [&](std::string_view piece) -> base::Result<void> {
    largest = std::max(largest, piece.size());
    total += piece.size();
    return {};
  };
  auto streamed = vqz_common::runtime::block_on((*client)->send_streaming(get, sink));
  ASSERT_TRUE(streamed && *streamed);
  EXPECT_EQ((*streamed)->status, 200);
  EXPECT_EQ(total, kSize);
  EXPECT_LE(largest, common::kMaxBodyPiece);
  EXPECT_GT(largest, 0u);
  // A body held whole would add 200 MiB.
  EXPECT_LT(client_heap.stop(), 16u << 20);

  UpdateState state;
  const fs::path target = home_.root() / "big";
  HeapWatch download_heap;
  auto done = download_update_file(info_for(kSize, digest), target, state, deps());
  EXPECT_LT(download_heap.stop(), 16u << 20);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(state.status, "Das Update wird geladen … 100 %");
  EXPECT_EQ(state.status_writes, 101u);
  EXPECT_EQ(fs::file_size(target), kSize);
  fs::remove(target);
}

}  // namespace
}  // namespace libquorvane::internal_relay
