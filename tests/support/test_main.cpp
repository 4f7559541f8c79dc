#include "tests/support/test_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_home.h"

namespace test_support {
namespace {

// The folder and the process that made it: a forked child that ends through exit() runs the
// same handler and must leave the folder to its parent.
std::filesystem::path g_root;
constexpr const char* kHomeMarker = "PELVANTOR_TEST_PRIVATE_HOME";
pid_t g_owner = -1;

void remove_private_home() {
  if (::getpid() != g_owner || g_root.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  g_root.clear();
}

}  // namespace

int run_tests_in_private_home(int argc, char** argv) {
  // A test program that runs itself again (a death test's child, a role run as a process of its
  // own) keeps the home its parent made, which the parent removes.
  if (const char* inherited = std::getenv(kHomeMarker);
      inherited && *inherited && std::filesystem::is_directory(inherited)) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  // Named after the program, so that a folder left by one that was killed says whose it was.
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  try {
    g_root = make_temp_dir("pelvantor-test-home-" + program + "-");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot make the tests' home folder: %s\n", e.what());
    return 1;
  }
  g_owner = ::getpid();
  // A test that ends the program through exit() still leaves no folder behind.
  std::atexit(remove_private_home);
  ::setenv(kHomeMarker, g_root.c_str(), 1);
  std::error_code ec;
  for (const auto& [var, path] : home_folders(g_root / "home")) {
    std::filesystem::create_directories(path, ec);
    ::setenv(var.c_str(), path.c_str(), 1);
  }
  // testing::TempDir() answers a folder of this run too, so that the files tests name there
  // (pictures, scratch folders) go with it instead of staying in the machine's /tmp.
  const std::filesystem::path scratch = g_root / "tmp";
  std::filesystem::create_directories(scratch, ec);
  ::setenv("TEST_TMPDIR", scratch.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  remove_private_home();
  return result;
}

}  // namespace test_support
