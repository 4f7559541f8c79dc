#include "src/ui_interface/session_children.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/wait_until.h"

namespace libquorvane::ui_interface {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// A child that runs until its pipe closes, then exits.
struct Child {
  pid_t pid = -1;
  int release = -1;  // closing it ends the child
};

Child start_child() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The release ends of the other children must not stay open here.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != fds[0]) ::close(fd);
    }
    char byte;
    while (::read(fds[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  return {pid, fds[1]};
}

// Waits until the child has exited, without reaping it (the registry does that).
void wait_exited(pid_t pid) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST(SessionChildren, AnEndedWindowLeavesTheRegistryAndTheChangeIsReadOnce) {
  SessionChildren children;
  Child ended = start_child();
  Child running = start_child();
  ASSERT_GT(ended.pid, 0);
  ASSERT_GT(running.pid, 0);
  children.insert("123456789", "--connect", SessionChild(ended.pid));
  children.insert("123456789", "--file-transfer", SessionChild(running.pid));

  std::jthread reaper([&](std::stop_token stop) { reap_session_children(children, stop); });
  EXPECT_FALSE(children.take_changed());
  const auto closed_at = std::chrono::steady_clock::now();
  ::close(ended.release);
  ASSERT_TRUE(wait_until([&] { return !children.contains("123456789", "--connect"); }, 5s, 5ms));
  const auto gone_after = std::chrono::steady_clock::now() - closed_at;
  std::printf("[ figure ] an ended child left the registry after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(gone_after).count()));
  EXPECT_TRUE(children.contains("123456789", "--file-transfer"));
  EXPECT_TRUE(children.take_changed());
  EXPECT_FALSE(children.take_changed());
  // The reaper took the exit status: no zombie is left.
  EXPECT_EQ(::waitpid(ended.pid, nullptr, WNOHANG), -1);

  ::close(running.release);
  ASSERT_TRUE(wait_until([&] { return children.size() == 0; }, 5s, 5ms));
  EXPECT_TRUE(children.take_changed());
  EXPECT_FALSE(children.take_changed());
}

TEST(SessionChildren, TwoChildrenEndingInOnePassSetTheFlagOnce) {
  SessionChildren children;
  Child first = start_child();
  Child second = start_child();
  children.insert("1", "--connect", SessionChild(first.pid));
  children.insert("2", "--connect", SessionChild(second.pid));
  children.reap_once();
  EXPECT_EQ(children.size(), 2u);
  EXPECT_FALSE(children.take_changed());
  ::close(first.release);
  ::close(second.release);
  wait_exited(first.pid);
  wait_exited(second.pid);
  children.reap_once();
  EXPECT_EQ(children.size(), 0u);
  EXPECT_TRUE(children.take_changed());
  EXPECT_FALSE(children.take_changed());
}

TEST(SessionChildren, AChildOfTheSameKeyReplacesTheOldOneWhichRunsOn) {
  SessionChildren children;
  Child old_child = start_child();
  Child new_child = start_child();
  children.insert("1", "--connect", SessionChild(old_child.pid));
  children.insert("1", "--connect", SessionChild(new_child.pid));
  EXPECT_EQ(children.size(), 1u);
  // Released, not signalled: the old window still runs.
  EXPECT_EQ(::kill(old_child.pid, 0), 0);
  ::close(old_child.release);
  EXPECT_EQ(::waitpid(old_child.pid, nullptr, 0), old_child.pid);
  children.reap_once();
  EXPECT_TRUE(children.contains("1", "--connect"));
  ::close(new_child.release);
  wait_exited(new_child.pid);
  children.reap_once();
  EXPECT_FALSE(children.contains("1", "--connect"));
}

TEST(SessionChildren, TheProtocolWindowIsMadeOnceUntilItCloses) {
  ProtocolWindowFlag flag;
  EXPECT_TRUE(flag.try_open());
  EXPECT_FALSE(flag.try_open());
  EXPECT_TRUE(flag.is_open());
  flag.closed();
  EXPECT_TRUE(flag.try_open());
}

TEST(SessionChildren, ThePagesRowsAndEntries) {
  vqz_common::config::PeerConfig peer;
  EXPECT_EQ(make_peer_row("42", peer), (std::array<std::string, 5>{"42", "", "", "", ""}));
  peer.info = {"anna", "desk", "Linux"};
  EXPECT_EQ(make_peer_row("42", peer),
            (std::array<std::string, 5>{"42", "anna", "desk", "Linux", ""}));
  peer.options["alias"] = "Anna's desk";
  EXPECT_EQ(make_peer_row("42", peer)[4], "Anna's desk");

  vqz_common::config::DiscoveryPeer lan;
  lan.id = "7";
  lan.username = "u";
  lan.hostname = "h";
  lan.platform = "Windows";
  lan.online = true;
  lan.ip_mac = {{"10.0.0.1", "aa:bb"}};
  EXPECT_EQ(lan_peer_entry(lan),
            (std::map<std::string, std::string>{
                {"id", "7"}, {"username", "u"}, {"hostname", "h"}, {"platform", "Windows"}}));

  EXPECT_EQ(language_list_entries({{"de", "Deutsch"}, {"ca", "Català"}, {"en", "English"}}),
            (std::vector<std::pair<std::string, std::string>>{
                {"ca", "Català (ca)"}, {"de", "Deutsch (de)"}, {"en", "English (en)"}}));

  struct Case {
    std::string token, api, custom, kind, url;
  } cases[] = {
      {"", "https://api.example.org", "", "conn", ""},
      {"t", "https://api.example.org", "", "conn", "https://api.example.org/api/audit/conn"},
      {"t", "", "rs.example.org", "file", "http://rs.example.org:21114/api/audit/file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit_server_url(c.token, c.api, c.custom, c.kind), c.url) << c.api << c.custom;
  }
}

}  // namespace
}  // namespace libquorvane::ui_interface
