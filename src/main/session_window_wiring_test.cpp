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

// The client objects a session window is built from, as the program makes them.
class SessionWindowWiringTest : public cfg::testing::ConfigFixture {
 protected:
  libquorvane::clipboard::SystemClipboard clipboard_;
  const vqz_common::transport::Connector connector_;
  vqz_common::transport::StreamThreads threads_;
  vqz_common::transport::TlsMemory tls_;
  ClientWiring client_{clipboard_, connector_, threads_, tls_};
};

// The session page's texts ("t") come in the user's language, as the main window's and the
// connection manager's do.
TEST_F(SessionWindowWiringTest, ThePagesTextsAreInTheUsersLanguage) {
  cfg::set_local_option("lang", "de");
  const auto deps = session_window_handler_deps(client_);
  ASSERT_TRUE(deps.translate) << "the page's texts stay untranslated";
  EXPECT_EQ(deps.translate("Close"), "Schließen");
  cfg::set_local_option("lang", "en");
  EXPECT_EQ(deps.translate("Close"), "Close");
}

// A session's own API post (the note after a session) learns into the program's TLS memory, which
// the rest of the process shares, not into one of its own that goes with the post.
TEST_F(SessionWindowWiringTest, TheSessionsPostsShareTheProgramsTlsMemory) {
  const auto deps = session_window_handler_deps(client_);
  ASSERT_TRUE(deps.session);
  EXPECT_EQ(deps.session->tls_memory, &tls_);
  EXPECT_EQ(deps.session->stream_threads, &threads_);
}

}  // namespace
}  // namespace quorvane
