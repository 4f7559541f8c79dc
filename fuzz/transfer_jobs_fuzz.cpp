// The saved transfer jobs read back from a peer's settings ("read_jobs" and "write_jobs"), which
// a user or another program may have edited: whatever the texts hold, the restore puts on the
// page only the jobs that parse, numbered by their places among the non-empty texts (read jobs
// first), and nothing crashes.
//
// Input: one byte of switches (bit 0: a reconnect, whose jobs start at once), then the texts,
// one per line; a line that starts with "w" is a write job (the rest of it), any other a read job.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/client_session_fuzz.h"
#include "libs/vqz_common/config/peer_config.h"
#include "src/client/file_jobs.h"
#include "src/client/window_data_fixture.h"

namespace {

namespace client = libquorvane::client;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The configuration store writes under the home folder: give it a private one.
  client_fuzz::private_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const bool reconnect = bytes[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(bytes + 1), size - 1);

  client::testing::WindowRig rig(client::kConnFileTransfer);
  if (reconnect) rig.session().reconnect_count->store(2);
  const std::string id =
      rig.session().lc->read([](const client::SessionLoginConfig& lc) { return lc.id; });
  auto config = vqz_common::config::load_peer_config(id);
  config.transfer.read_jobs.clear();
  config.transfer.write_jobs.clear();
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with('w')) {
      config.transfer.write_jobs.emplace_back(line.substr(1));
    } else {
      config.transfer.read_jobs.emplace_back(line);
    }
    at = end + 1;
  }
  vqz_common::config::store_peer_config(config, id);
  // What was stored is what the restore reads (the store may refuse a text it cannot keep).
  const auto stored = vqz_common::config::load_peer_config(id).transfer;
  std::size_t texts = 0;
  for (const auto* list : {&stored.read_jobs, &stored.write_jobs})
    for (const auto& job : *list) texts += job.empty() ? 0 : 1;

  client::restore_transfer_jobs(*rig.loop);
  const auto added = rig.ui->calls_of("addJob");
  if (added.size() > texts) std::abort();
  std::int64_t last = 0;
  for (const auto& args : added) {
    auto value = nlohmann::json::parse(args, nullptr, false);
    if (!value.is_array() || value.size() != 7 || !value[0].is_number_integer()) std::abort();
    const auto n = value[0].get<std::int64_t>();
    if (n <= last || n > static_cast<std::int64_t>(texts)) std::abort();
    if (value[6] != reconnect) std::abort();
    last = n;
  }
  return 0;
}
