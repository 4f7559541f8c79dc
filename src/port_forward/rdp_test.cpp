#include "src/port_forward/rdp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace libquorvane::port_forward {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CmdkeyArguments, OnlyWhatTheSessionHolds) {
  struct Case {
    RdpCredentials credentials;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"", ""}, {}},
      {{"", "s3cret"}, {"/generic:localhost", "/pass:s3cret"}},
      {{"ann", ""}, {"/generic:localhost", "/user:ann"}},
      {{"ann", "s3cret"}, {"/generic:localhost", "/user:ann", "/pass:s3cret"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmdkey_store_args(c.credentials), c.args) << c.credentials.username;
}

// Fake "cmdkey" and "mstsc" first on the search path, each appending its arguments (and mstsc its
// environment) to a file.
class RdpProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rdp-fakes-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write_script("cmdkey", "echo \"$*\" >> '" + (dir_ / "cmdkey.log").string() + "'\necho noise\n");
    write_script("mstsc", "echo \"$*\" >> '" + (dir_ / "mstsc.log").string() + "'\nenv > '" +
                              (dir_ / "mstsc.env").string() + "'\n");
    const char* path = ::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void write_script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  std::string read(const std::string& name, int lines) {
    // mstsc is not waited for: its lines come when it has run.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(dir_ / name);
      std::stringstream text;
      text << in.rdbuf();
      auto s = text.str();
      if (std::count(s.begin(), s.end(), '\n') >= lines) return s;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(RdpProgramsTest, CredentialsReachCmdkeyFromTheSessionAndNeverTheClientsEnvironment) {
  launch_rdp_client(50123, {"ann", "s3cret"});
  EXPECT_EQ(read("cmdkey.log", 2),
            "/delete:localhost\n/generic:localhost /user:ann /pass:s3cret\n");
  EXPECT_EQ(read("mstsc.log", 1), "/v:localhost:50123\n");
  const auto env = read("mstsc.env", 1);
  EXPECT_EQ(env.find("rdp_password"), std::string::npos);
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
}

TEST_F(RdpProgramsTest, EmptyCredentialsOnlyDeleteAndEachLaunchStartsAnotherClient) {
  launch_rdp_client(40001, {});
  launch_rdp_client(40001, {});
  EXPECT_EQ(read("cmdkey.log", 2), "/delete:localhost\n/delete:localhost\n");
  EXPECT_EQ(read("mstsc.log", 2), "/v:localhost:40001\n/v:localhost:40001\n");
}

TEST_F(RdpProgramsTest, TheProgramsInheritNoneOfTheProcesssSockets) {
  // A socket of the program, as the listener's and every forwarded connection's are.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string fd = std::to_string(listener.native_handle());
  for (const std::string name : {"cmdkey", "mstsc"}) {
    const auto list = (dir_ / (name + ".fds")).string();
    write_script(name,
                 "ls /proc/$$/fd > '" + list + ".new'\nmv '" + list + ".new' '" + list + "'\n");
  }
  launch_rdp_client(50123, {"ann", "s3cret"});
  for (const std::string name : {"cmdkey", "mstsc"}) {
    std::istringstream open_fds(read(name + ".fds", 1));
    std::vector<std::string> fds;
    for (std::string line; std::getline(open_fds, line);) fds.push_back(line);
    ASSERT_FALSE(fds.empty()) << name;
    EXPECT_EQ(std::count(fds.begin(), fds.end(), fd), 0)
        << name << " holds the program's socket " << fd;
  }
}

TEST_F(RdpProgramsTest, MissingProgramsChangeNothing) {
  fs::remove(dir_ / "cmdkey");
  fs::remove(dir_ / "mstsc");
  ::setenv("PATH", dir_.c_str(), 1);  // nothing else to find either
  std::vector<std::string> started;
  RdpRunner runner;
  launch_rdp_client(1, {"a", "b"});  // logs "Failed to launch mstsc: No such file or directory"
  runner.run = [&](const std::string& p, const std::vector<std::string>&) { started.push_back(p); };
  runner.start = [&](const std::string& p, const std::vector<std::string>&) -> base::Result<void> {
    started.push_back(p);
    return std::unexpected(base::Error("No such file or directory"));
  };
  launch_rdp_client(1, {"a", ""}, runner);
  EXPECT_EQ(started, (std::vector<std::string>{"cmdkey", "cmdkey", "mstsc"}));
}

}  // namespace
}  // namespace libquorvane::port_forward
