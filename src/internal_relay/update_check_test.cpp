/*
 * Tests the update check from reading a version document to the handlers polled by the page,
 * without a real update server. The document tests feed JSON text through read_version_document
 * and offered_update, while the signature test makes its own key pairs. FakeMachine supplies a
 * temporary folder tree, so the install kind and the removal of leftovers can be tested on real
 * files. The thread test replaces the 60-second pause with a callback that counts passes and ends
 * the loop. The handler tests use an UpdateState of their own, so one test's result does not show
 * up in the next.
 */
#include "src/internal_relay/update_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/internal_relay/update_signature.h"
#include "src/internal_relay/version_numbers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHost = "up.test:8443";
// Exactly 64 hexadecimal digits, the length a valid entry needs; the cases with 63 and 65 digits
// sit just beside it.
const std::string kDigest(64, 'a');

// Doubled braces are fmt's escape for one literal brace. The entry goes in unquoted because it is
// a JSON object already: version "1.13" and entry {} give {"version":"1.13","files":{"tar":{}}}.
std::string document(std::string_view version, std::string_view entry) {
  return fmt::format(R"({{"version":"{}","files":{{"tar":{}}}}})", version, entry);
}
// The size is text and is inserted without quotes, so a case can supply forms that no integer
// parameter could carry, such as 10.5, 1e3 or a quoted "10".
std::string entry(std::string_view url = "https://up.test:8443/p.tar.gz",
                  std::string_view sha256 = kDigest, std::string_view size = "10") {
  return fmt::format(R"({{"url":"{}","sha256":"{}","size":{}}})", url, sha256, size);
}

// What one pass makes of a body: the offered version, "none", or the error text.
std::string outcome(std::string_view body, std::string_view key = "tar") {
  // Runs the two steps in the order they depend on each other and folds the results into one
  // string, so a table row can expect a version, "none" or an error text alike.
  auto doc = read_version_document(body, key);
  if (!doc) return "parse error";
  auto offer = offered_update(*doc, kHost, kOwnVersion);
  if (!offer) return offer.error().message();
  return *offer ? (*offer)->version : "none";
}

TEST(UpdateDocumentTest, EdgeCasesOfTheVersionDocument) {
  const std::string incomplete_13 = "Die Angaben zur Version 1.13 sind unvollständig.";
  // Each row changes one thing about a good document. A size must be a positive integer literal,
  // so even 1e3 is refused although its value is 1000. The address must match scheme and host
  // exactly and go on with a slash; that slash is what rejects "up.test:8443.other.test". After
  // the JSON document only white space may follow.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {document("1.12.2", entry()), "none"},
      {document("1.12.10", entry()), "1.12.10"},
      {document("1.12.2.1", entry()), "1.12.2.1"},
      {document("1.12", entry()), "none"},
      {document(" 1.13 ", entry()), " 1.13 "},
      {document("1.13.0-beta", entry()), "Die Versionsangabe „1.13.0-beta“ ist ungültig."},
      {R"({"files":{"tar":{}}})", "Die Versionsangabe „“ ist ungültig."},
      {R"(["1.13"])", "Die Versionsangabe „“ ist ungültig."},
      {R"({"version":1.13,"files":{}})", "Die Versionsangabe „“ ist ungültig."},
      {R"({"version":"1.13","files":{"deb":{}}})", incomplete_13},
      {R"({"version":"1.13","files":[]})", incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", kDigest, "0")), incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", kDigest, "-5")), incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", kDigest, "10.5")), incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", kDigest, "1e3")), incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", kDigest, "\"10\"")), incomplete_13},
      {document("1.13", entry("http://up.test:8443/p")), incomplete_13},
      {document("1.13", entry("https://other.test/p")), incomplete_13},
      {document("1.13", entry("https://up.test:8443.other.test/p")), incomplete_13},
      {document("1.13", entry("https://up.test:8443")), incomplete_13},
      {document("1.13", entry("HTTPS://up.test:8443/p")), incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", std::string(63, 'a'))), incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", std::string(65, 'a'))), incomplete_13},
      {document("1.13", entry("https://up.test:8443/p", std::string(63, 'a') + "g")),
       incomplete_13},
      // The entry is checked even when the offered version is not newer.
      {document("1.0", entry("http://up.test:8443/p")),
       "Die Angaben zur Version 1.0 sind unvollständig."},
      {document("1.13", entry()) + " \n\t", "1.13"},
      {document("1.13", entry()) + " x", "parse error"},
      {document("1.13", entry()) + document("1.13", entry()), "parse error"},
      {"", "parse error"},
      {"{\"version\":\"1.13\xff\"}", "parse error"},
  };
  // The body is printed on failure because the rows have no names and many expect the same text.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

// The "tar" entry holds nothing but a size, so picking it instead of "deb" would end in an error.
// The size is the largest 64-bit unsigned value, which would not survive a detour through a
// double, and the unknown "extra" field must do no harm.
TEST(UpdateDocumentTest, KeepsTheDigestInLowerCaseAndTakesTheEntryOfTheKey) {
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789ABCDEF";
  auto doc = read_version_document(
      R"({"version":"2.0","files":{"tar":{"size":1},"deb":{"url":"https://up.test:8443/d",)"
      R"("sha256":")" +
          upper + R"(","size":18446744073709551615,"extra":[1]}}})",
      "deb");
  ASSERT_TRUE(doc);
  auto offer = offered_update(*doc, kHost, kOwnVersion);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ(**offer, (UpdateInfo{"2.0", "https://up.test:8443/d",
                                 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                 18446744073709551615ull}));
  // Without a host of its own nothing can be offered.
  EXPECT_FALSE(offered_update(*doc, "", kOwnVersion));
}

// The signature covers the document's bytes and not its JSON meaning: one added space makes it
// fail. The signature text itself may end in a newline.
TEST(UpdateSignatureTest, OnlyTheKeysSignatureOverTheExactBytesPasses) {
  // sodium_init returns 0 the first time and 1 when the library is already initialised, so both
  // pass whatever test ran before.
  ASSERT_GE(sodium_init(), 0);
  UpdateKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk.data(), sk);
  UpdateKey other{};
  unsigned char other_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other.data(), other_sk);
  const std::string doc = document("1.13", entry());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(doc.data()), doc.size(),
                       sk);
  const std::string text = vqz_common::config::base64_encode(sig, sizeof sig);

  EXPECT_TRUE(verify_update_signature(doc, text, pk));
  EXPECT_TRUE(verify_update_signature(doc, text + "\n", pk));
  EXPECT_FALSE(verify_update_signature(doc + " ", text, pk));
  EXPECT_FALSE(verify_update_signature(doc, text, other));
  EXPECT_FALSE(verify_update_signature(doc, "", pk));
  EXPECT_FALSE(verify_update_signature(doc, "not base64!", pk));
  // Valid base64 that decodes to 63 bytes instead of the 64 of an Ed25519 signature, so the
  // decoded length is tested apart from the encoding.
  EXPECT_FALSE(verify_update_signature(doc, vqz_common::config::base64_encode(sig, 63), pk));
  EXPECT_FALSE(verify_update_signature(doc, std::string(kMaxSignatureText + 1, 'A'), pk));

  EXPECT_EQ(parse_update_key(vqz_common::config::base64_encode(pk.data(), pk.size())), pk);
  EXPECT_EQ(parse_update_key(""), std::nullopt);
  // A key of 31 bytes, one short of the 32 required, gives no key rather than a padded one.
  EXPECT_EQ(parse_update_key(vqz_common::config::base64_encode(pk.data(), 31)), std::nullopt);
}

// A folder standing in for the machine: unit file, package root, dpkg and the executable.
struct FakeMachine {
  // Members are initialised in the order they are declared: root reads home, and exe reads root,
  // so the three must stay in this order.
  test_support::TempHome home;
  fs::path root = home.root();
  fs::path exe = root / "apps" / "QuorvaneInternal";
  std::optional<std::string> appimage;
  UpdatePaths paths() const {
    UpdatePaths p;
    p.unit_file = root / "etc/pelvantor.service";
    p.package_root = root / "opt/dorbelcue/pelvantor";
    p.dpkg = root / "usr/bin/dpkg";
    // The lambdas capture copies, so a set of paths keeps the values from the moment of the call.
    // After changing exe or appimage a test has to call paths() again.
    p.executable = [exe = exe] { return base::Result<fs::path>(exe); };
    p.appimage = [a = appimage] { return a; };
    p.temp_root = root;
    return p;
  }
};

// Creates the parent folders first, since opening an ofstream does not create them.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The conditions pile up and are not undone, which shows their precedence: the unit file beats the
// AppImage, the AppImage beats the package root, and the plain folder is what remains.
TEST(UpdateInstallKindTest, DecidesByUnitFileAppImagePackageRootAndFolder) {
  FakeMachine m;
  using K = InstallKind::Kind;
  EXPECT_EQ(*locate_install_kind(m.paths()), (InstallKind{K::kFolder, m.root / "apps"}));
  EXPECT_EQ(package_key_for(locate_install_kind(m.paths()), m.paths()), "tar");

  // The folder name merely starts with the package root's name, so a comparison of bare text
  // prefixes would wrongly report a package here.
  m.exe = m.root / "opt/dorbelcue/pelvantorx/QuorvaneInternal";
  EXPECT_EQ(locate_install_kind(m.paths())->kind, K::kFolder);
  m.exe = m.root / "opt/dorbelcue/pelvantor/bin/QuorvaneInternal";
  EXPECT_EQ(*locate_install_kind(m.paths()), (InstallKind{K::kPackage, m.exe}));
  // Under the package root the presence of dpkg decides the format: "rpm" while the file is
  // absent, "deb" once it has been created below.
  EXPECT_EQ(package_key_for(locate_install_kind(m.paths()), m.paths()), "rpm");
  touch(m.root / "usr/bin/dpkg");
  EXPECT_EQ(package_key_for(locate_install_kind(m.paths()), m.paths()), "deb");

  m.appimage = (m.root / "Pelvantor.AppImage").string();
  EXPECT_EQ(*locate_install_kind(m.paths()), (InstallKind{K::kAppImage, *m.appimage}));
  EXPECT_EQ(package_key_for(locate_install_kind(m.paths()), m.paths()), "appimage");

  touch(m.root / "etc/pelvantor.service");
  EXPECT_EQ(locate_install_kind(m.paths())->kind, K::kService);
  EXPECT_EQ(package_key_for(locate_install_kind(m.paths()), m.paths()), "tar");

  FakeMachine bare;
  // A bare file name has no parent folder, so there is no program folder to report and the lookup
  // fails.
  bare.exe = "QuorvaneInternal";
  EXPECT_EQ(locate_install_kind(bare.paths()).error().message(),
            "Der Programmordner wurde nicht gefunden.");
  auto failing = bare.paths();
  failing.executable = [] { return base::Result<fs::path>(base::make_error("No such file")); };
  EXPECT_EQ(locate_install_kind(failing).error().message(), "No such file");
  EXPECT_EQ(package_key_for(locate_install_kind(failing), failing), "tar");
}

// "APPIMAGE" as the process has it: an empty value names no AppImage (as the path of one it
// would make the check remove ".old" and ".update" in the working folder), nor does one that is
// not text.
TEST(UpdateInstallKindTest, AppImageOfTheEnvironmentOnlyWhenItNamesAFile) {
  FakeMachine m;
  auto paths = m.paths();
  // Emptying the function makes the lookup read the real environment variable, which the loop
  // below sets anew for each case.
  paths.appimage = {};
  using K = InstallKind::Kind;
  const std::string file = (m.root / "Pelvantor.AppImage").string();
  const struct {
    std::string value;
    InstallKind kind;
  } cases[] = {{file, {K::kAppImage, file}},
               {"", {K::kFolder, m.root / "apps"}},
               {m.root.string() + "/\xff.AppImage", {K::kFolder, m.root / "apps"}}};
  for (const auto& c : cases) {
    test_support::ScopedEnv env({{"APPIMAGE", c.value}});
    EXPECT_EQ(*locate_install_kind(paths), c.kind) << c.value;
  }
}

TEST(UpdateInstallKindTest, SuffixesAndHeaderAndClient) {
  test_support::TempHome home;  // the client reads the proxy setting
  EXPECT_EQ(path_with_suffix("/a/b.AppImage", "old"), fs::path("/a/b.AppImage.old"));
  auto request = add_no_cache_header(common::HttpRequest{});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers,
            (std::vector<std::pair<std::string, std::string>>{{"cache-control", "no-cache"}}));
  // An earlier error passes through unchanged, so a caller can add the header first and check for
  // failure once.
  auto failed = add_no_cache_header(base::make_error("earlier failure"));
  EXPECT_EQ(failed.error().message(), "earlier failure");

  UpdateDeps deps;
  EXPECT_EQ(strict_https_client("http://up.test/v", deps).error().message(),
            "Strict HTTP client requires HTTPS: http://up.test/v");
  EXPECT_FALSE(strict_https_client("not a url", deps));
  auto client = strict_https_client("https://up.test/v", deps);
  ASSERT_TRUE(client);
  // Even with no TLS set-up learned for the host, the client must insist on a valid certificate.
  EXPECT_FALSE((*client)->accept_invalid_certs());
}

// The first call removes the leftovers and starts the thread; the second must do neither. The
// AppImage itself has to survive the removal.
TEST(UpdateHandlersTest, CheckStartsOneThreadAndRemovesLeftoversOnce) {
  auto& logs = vqz_common::log::LogCapture::get();
  // Drops what earlier tests logged, so that the count at the end covers just the three passes of
  // this one.
  logs.take();
  FakeMachine m;
  m.appimage = (m.root / "Pelvantor.AppImage").string();
  const fs::path old = *m.appimage + ".old";
  const fs::path staged = *m.appimage + ".update";
  touch(old);
  touch(staged);
  touch(*m.appimage);

  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<std::thread::id> sleepers;
  UpdateDeps deps;
  deps.paths = m.paths();
  deps.host = "127.0.0.1:1";  // nothing listens: each pass fails at once
  ASSERT_GE(sodium_init(), 0);
  UpdateKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk.data(), sk);
  // The key must be well formed, because without one no thread is started.
  deps.public_key = vqz_common::config::base64_encode(pk.data(), pk.size());
  // Runs on the check thread and works on the test's locals by reference, so the mutex guards the
  // multiset against the waiting test. The size after each insert is 1, 2 and 3, giving true, true
  // and false.
  deps.sleep = [&](std::chrono::seconds pause) {
    EXPECT_EQ(pause, std::chrono::seconds(60));
    std::lock_guard lock(mutex);
    sleepers.insert(std::this_thread::get_id());
    changed.notify_all();
    return sleepers.size() < 3;  // three passes, then the loop ends
  };

  UpdateState state;
  EXPECT_TRUE(check_internal_update(state, deps));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(*m.appimage));
  // Puts the leftover back, so that its survival proves the second call skipped the removal as
  // well as the thread.
  touch(old);
  EXPECT_FALSE(check_internal_update(state, deps));
  EXPECT_TRUE(fs::exists(old));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return sleepers.size() == 3; }));
    // One id counted three times means all passes ran on the same thread; the next line shows it
    // was not the caller's.
    EXPECT_EQ(sleepers.count(*sleepers.begin()), 3u);
    EXPECT_NE(*sleepers.begin(), std::this_thread::get_id());
  }
  // Each pass logs before its pause.
  EXPECT_EQ(logs.count(logs.take(), "Update check failed: "), 3u);
  EXPECT_EQ(get_internal_update_version(state), "");
}

TEST(UpdateHandlersTest, WithoutAKeyNothingIsAskedButLeftoversGo) {
  FakeMachine m;
  touch(m.root / "apps/QuorvaneInternal.old");
  touch(m.root / "apps/libsciter-gtk.so.update");
  UpdateDeps deps;
  deps.paths = m.paths();
  deps.host = "127.0.0.1:1";
  // The loop pauses after every pass, so a thread started by mistake would reach this callback and
  // fail the test.
  deps.sleep = [](std::chrono::seconds) {
    ADD_FAILURE() << "no check may run without a key";
    return false;
  };
  UpdateState state;
  EXPECT_FALSE(check_internal_update(state, deps));
  EXPECT_FALSE(fs::exists(m.root / "apps/QuorvaneInternal.old"));
  EXPECT_FALSE(fs::exists(m.root / "apps/libsciter-gtk.so.update"));
  // The flag is set although no thread was started, while the return value still says false.
  EXPECT_TRUE(state.check_running);
  EXPECT_FALSE(check_update_once(state, deps));
}

TEST(UpdateHandlersTest, ReadTheStateAndTakeTheErrorOnce) {
  UpdateState state;
  state.found = UpdateInfo{"1.13", "https://u/p", kDigest, 5};
  state.status = "Das Update wird geladen … 5 %";
  state.last_error = "Das Update auf Version 1.13 ist fehlgeschlagen. x";
  EXPECT_EQ(get_internal_update_version(state), "1.13");
  EXPECT_EQ(get_internal_update_status(state), "Das Update wird geladen … 5 %");
  EXPECT_EQ(take_internal_update_error(state), "Das Update auf Version 1.13 ist fehlgeschlagen. x");
  // Taking the error clears it, so a page that polls repeatedly shows a failure once; version and
  // status can be read again and again.
  EXPECT_EQ(take_internal_update_error(state), "");
  EXPECT_EQ(get_internal_version(), "1.12.2");
  EXPECT_EQ(&update_state(), &update_state());
}

}  // namespace
}  // namespace libquorvane::internal_relay
