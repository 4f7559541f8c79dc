#include "src/ipc/fake_ipc_handler_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace libquorvane::ipc::testing {

void EventFile::note(std::string_view line) const {
  if (path_.empty()) return;
  std::ofstream(path_, std::ios::app) << line << "\n";
}

std::vector<std::string> EventFile::lines() const {
  std::vector<std::string> out;
  if (path_.empty()) return out;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string FakeHostStatus::host_status_json() {
  if (!stall_fifo.empty()) {
    const int fd = ::open(stall_fifo.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
  }
  return status_json;
}

void FakeAudioControl::switch_audio_input(const std::string& input, bool restart) {
  events_.note("voice-input:" + input + (restart ? ":restart" : ""));
}

std::optional<std::string> FakeRendezvousControl::internal_protocol_item(std::string_view name) {
  if (name == "internal-protocol-version") return protocol_version;
  return std::nullopt;
}

void FakePlatformControl::privacy_mode_impl_lookup(const std::string& key) {
  events_.note("privacy-impl:" + key);
}

}  // namespace libquorvane::ipc::testing
