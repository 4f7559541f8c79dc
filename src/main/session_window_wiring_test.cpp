#include "src/main/session_window_wiring.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "src/clipboard/system_clipboard.h"

namespace quorvane {
namespace {

namespace cfg = vqz_common::config;

class SessionWindowWiringTest : public cfg::testing::ConfigFixture {};

// The session page's texts ("t") come in the user's language, as the main window's and the
// connection manager's do.
TEST_F(SessionWindowWiringTest, ThePagesTextsAreInTheUsersLanguage) {
  cfg::set_local_option("lang", "de");
  libquorvane::clipboard::SystemClipboard clipboard;
  const vqz_common::transport::Connector connector;
  vqz_common::transport::StreamThreads threads;
  vqz_common::transport::TlsMemory tls;
  ClientWiring client(clipboard, connector, threads, tls);

  const auto deps = session_window_handler_deps(client);
  ASSERT_TRUE(deps.translate) << "the page's texts stay untranslated";
  EXPECT_EQ(deps.translate("Close"), "Schließen");
  cfg::set_local_option("lang", "en");
  EXPECT_EQ(deps.translate("Close"), "Close");
}

// A session's own API post (the note after a session) learns into the program's TLS memory, which
// the rest of the process shares, not into one of its own that goes with the post.
TEST_F(SessionWindowWiringTest, TheSessionsPostsShareTheProgramsTlsMemory) {
  libquorvane::clipboard::SystemClipboard clipboard;
  const vqz_common::transport::Connector connector;
  vqz_common::transport::StreamThreads threads;
  vqz_common::transport::TlsMemory tls;
  ClientWiring client(clipboard, connector, threads, tls);

  const auto deps = session_window_handler_deps(client);
  ASSERT_TRUE(deps.session);
  EXPECT_EQ(deps.session->tls_memory, &tls);
  EXPECT_EQ(deps.session->stream_threads, &threads);
}

}  // namespace
}  // namespace quorvane
