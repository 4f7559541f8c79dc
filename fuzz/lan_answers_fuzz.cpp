// A LAN search takes the pongs of anyone on the network and merges them into the stored LAN peers
// file: any stored file and any datagrams, each from a sender of its own choosing, go through the
// search's reading of a datagram, the merge and the file's writer and reader. The merged list
// keeps its bounds (peers, addresses per peer, text lengths of what answered), every answer that
// is kept names its peer online with its texts, no peer that stayed silent is online, and the
// file written reads back to a list that writes the same text again.
//
// Input: a 16-bit little-endian length and that many bytes of the stored file, then records of
// two bytes of sender address (192.168.a.b), a 16-bit little-endian length and the datagram (cut
// where the input ends). As in the search, a sender counts once and only so many answers are
// taken. Inputs run up to fuzz_lan_answers.max_len (128 KiB: two of the largest datagrams).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "libs/vqz_common/config/lan_peers.h"
#include "src/common/lan_discovery.h"

namespace {

namespace common = libquorvane::common;
namespace config = vqz_common::config;

bool kept_texts(const common::LanIdentity& who) {
  for (const std::string* text : {&who.id, &who.mac, &who.username, &who.hostname, &who.platform})
    if (text->size() > common::kMaxLanText) return false;
  return !who.id.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Reader in{std::span(data, size)};
  const std::string stored_text = in.text(in.little_endian(2));
  auto stored_list = config::LanPeerList::from_toml(stored_text);
  std::vector<config::DiscoveryPeer> stored =
      stored_list ? std::move(stored_list->peers) : std::vector<config::DiscoveryPeer>{};

  const common::LanDiscoverSettings settings;
  std::vector<common::LanAnswer> answers;
  std::set<std::string> seen;
  while (in.data.size() >= 4) {
    const std::uint32_t sender = in.number(2);
    const auto datagram = in.take(in.little_endian(2));
    auto d = common::classify_lan_datagram(datagram);
    const std::string address =
        "192.168." + std::to_string(sender >> 8) + "." + std::to_string(sender & 0xff);
    if (d.kind == common::LanDatagramKind::kPong && answers.size() < settings.max_answers &&
        seen.insert(address).second)
      answers.push_back({address, std::move(d.pong)});
  }

  std::map<std::string, std::size_t> stored_addresses;
  for (const auto& peer : stored) {
    auto& most = stored_addresses[peer.id];
    most = std::max(most, peer.ip_mac.size());
  }
  const auto merged = common::merge_lan_answers(stored, answers);
  if (merged.size() > common::kMaxLanPeers) __builtin_trap();

  // The last kept answer of each ID is what its record holds.
  std::map<std::string, const common::LanIdentity*> last;
  for (const auto& answer : answers)
    if (kept_texts(answer.identity)) last[answer.identity.id] = &answer.identity;
  std::set<std::string> online;
  for (const auto& peer : merged) {
    if (!peer.online) continue;
    const auto answered = last.find(peer.id);
    // Only a peer that answered is online, with the texts it sent, once.
    if (answered == last.end() || !online.insert(peer.id).second ||
        peer.username != answered->second->username ||
        peer.hostname != answered->second->hostname || peer.platform != answered->second->platform)
      __builtin_trap();
    // A record the file did not give too many addresses stays within the bound.
    const auto before = stored_addresses.find(peer.id);
    const std::size_t had = before == stored_addresses.end() ? 0 : before->second;
    if (had <= common::kMaxLanPeerAddresses && peer.ip_mac.size() > common::kMaxLanPeerAddresses)
      __builtin_trap();
  }
  // Below the peer bound nothing that answered is dropped.
  if (merged.size() < common::kMaxLanPeers && online.size() != last.size()) __builtin_trap();

  // What is written reads back, and what was read writes the same list again.
  auto reread = config::LanPeerList::from_toml(config::LanPeerList{merged}.to_toml());
  if (!reread || reread->peers.size() != merged.size()) __builtin_trap();
  auto again = config::LanPeerList::from_toml(reread->to_toml());
  if (!again || !(*again == *reread)) __builtin_trap();
  return 0;
}
