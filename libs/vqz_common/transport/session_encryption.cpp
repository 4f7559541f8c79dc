/*
 * Seals and opens the payloads of a stream with libsodium secret boxes, and derives the keys from
 * a key exchange. Sending and receiving each have a counter that is raised before use and turned
 * into the nonce, so two ends stay in step only while frames are opened in the order they were
 * sealed, with none lost. Frames of 2 bytes or more are opened in open_at(), which picks the key
 * and checks the authenticator; its callers decide which number a frame gets. An object zeroes its
 * keys when it is moved from or destroyed.
 */
#include "libs/vqz_common/transport/session_encryption.h"

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/runtime/beside.h"

namespace vqz_common::transport {

namespace {

// An array of eight characters with no terminating zero, so sizeof gives exactly the bytes to
// hash. Both ends need the same label to reach the same key.
constexpr std::uint8_t kLabel[8] = {'q', 'v', 'k', 'x', '-', 's', 'p', 'l'};

// Low byte first whatever the machine's byte order, so both ends hash the same bytes: 0x0102
// becomes 02 01 00 00.
void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// An empty span may carry a null pointer, so it is kept away from sodium_memzero().
void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

std::array<std::uint8_t, 24> SessionEncryption::nonce_for(std::uint64_t sequence) {
  std::array<std::uint8_t, 24> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

SessionEncryption SessionEncryption::shared_key(const Key& key) {
  SessionEncryption e;
  e.send_key_ = key;
  return e;
}

SessionEncryption SessionEncryption::direction_keys(const Key& send_key, const Key& receive_key) {
  SessionEncryption e;
  e.send_key_ = send_key;
  e.receive_key_ = receive_key;
  e.direction_keys_ = true;
  return e;
}

// The counters move with the keys, so the new object goes on at the next number and does not use a
// nonce again under the same key. The source keeps its counters but has zeroed keys, so it must
// not seal or open afterwards.
SessionEncryption::SessionEncryption(SessionEncryption&& other) noexcept
    : send_key_(other.send_key_),
      receive_key_(other.receive_key_),
      send_sequence_(other.send_sequence_),
      receive_sequence_(other.receive_sequence_),
      direction_keys_(other.direction_keys_) {
  other.wipe();
}

SessionEncryption& SessionEncryption::operator=(SessionEncryption&& other) noexcept {
  // Without this test a self-assignment would zero the keys before copying them.
  if (this != &other) {
    wipe();
    send_key_ = other.send_key_;
    receive_key_ = other.receive_key_;
    send_sequence_ = other.send_sequence_;
    receive_sequence_ = other.receive_sequence_;
    direction_keys_ = other.direction_keys_;
    other.wipe();
  }
  return *this;
}

SessionEncryption::~SessionEncryption() { wipe(); }

void SessionEncryption::wipe() {
  // Qualified, because a plain wipe(send_key_) would find this member, which takes no argument,
  // and not compile.
  transport::wipe(send_key_);
  transport::wipe(receive_key_);
}

std::vector<std::uint8_t> SessionEncryption::seal_payload(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> sealed(plain.size() + crypto_secretbox_MACBYTES);
  seal_into(plain, sealed);
  return sealed;
}

void SessionEncryption::seal_into(std::span<const std::uint8_t> plain,
                                  std::span<std::uint8_t> out) {
  (void)base::sodium_ready();
  // Raised before use: the first payload is sealed under 1, as the receiving side also counts up
  // before it opens.
  ++send_sequence_;
  const auto nonce = nonce_for(send_sequence_);
  // The layout crypto_secretbox_easy writes; the detached form with separate buffers skips the
  // overlap check and its copy.
  crypto_secretbox_detached(out.data() + crypto_secretbox_MACBYTES, out.data(), plain.data(),
                            plain.size(), nonce.data(), send_key_.data());
}

base::Result<void> SessionEncryption::open_payload(std::vector<std::uint8_t>& bytes) {
  auto opened = open_received_in_place(bytes);
  if (!opened) return std::unexpected(opened.error());
  // The plain text lies behind the authenticator: it moves to the front.
  if (*opened) bytes.erase(bytes.begin(), bytes.begin() + crypto_secretbox_MACBYTES);
  return {};
}

base::Result<bool> SessionEncryption::open_received(std::vector<std::uint8_t>& bytes) {
  // The length is tested here too because open_payload() succeeds both for an opened frame and for
  // a skipped one, and this method must tell them apart.
  if (bytes.size() <= 1) return false;
  auto opened = open_payload(bytes);
  if (!opened) return std::unexpected(opened.error());
  return true;
}

base::Result<std::optional<std::span<std::uint8_t>>> SessionEncryption::open_received_in_place(
    std::span<std::uint8_t> bytes) {
  if (bytes.size() <= 1) return std::optional<std::span<std::uint8_t>>();
  (void)base::sodium_ready();
  return open_at(++receive_sequence_, bytes);
}

std::pair<base::Result<std::optional<std::span<std::uint8_t>>>,
          base::Result<std::optional<std::span<std::uint8_t>>>>
SessionEncryption::open_two_received_in_place(std::span<std::uint8_t> first,
                                              std::span<std::uint8_t> second,
                                              runtime::BesideHelpers& helpers,
                                              PairOutcome* outcome) {
  using Opened = base::Result<std::optional<std::span<std::uint8_t>>>;
  (void)base::sodium_ready();
  // The numbers one open after the other would take: a frame of 0 or 1 bytes takes none.
  const std::uint64_t first_sequence = receive_sequence_ + (first.size() > 1 ? 1 : 0);
  // With receive_sequence_ at 2, two long frames get 3 and 4. If the first has one byte,
  // first_sequence stays 2 and goes unused, and the second gets 3.
  const std::uint64_t second_sequence = first_sequence + (second.size() > 1 ? 1 : 0);
  // Settled before the work is split, so neither open writes the counter while the other thread
  // runs.
  receive_sequence_ = second_sequence;
  auto open = [this](std::uint64_t sequence, std::span<std::uint8_t> bytes) -> Opened {
    if (bytes.size() <= 1) return std::optional<std::span<std::uint8_t>>();
    return open_at(sequence, bytes);
  };
  // Each callable fills its own slot. Both are dereferenced at the end, so both callables must
  // have finished when run_beside() returns.
  std::optional<Opened> opened_first, opened_second;
  const auto caller = std::this_thread::get_id();
  std::thread::id second_opener;
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first_done;
  runtime::run_beside(
      helpers,
      [&] {
        opened_second = open(second_sequence, second);
        // Noted inside the callable, since only there is it known which thread runs it.
        second_opener = std::this_thread::get_id();
      },
      [&] {
        opened_first = open(first_sequence, first);
        first_done = std::chrono::steady_clock::now();
      });
  if (outcome) {
    outcome->beside = second_opener != caller;
    // Counted from before run_beside(), so it includes whatever that does before the first open
    // starts.
    outcome->own = first_done - began;
    outcome->waited = std::chrono::steady_clock::now() - first_done;
  }
  return {std::move(*opened_first), std::move(*opened_second)};
}

base::Result<std::optional<std::span<std::uint8_t>>> SessionEncryption::open_at(
    std::uint64_t sequence, std::span<std::uint8_t> bytes) const {
  const auto nonce = nonce_for(sequence);
  // With a shared key receive_key_ was never set, so the key that seals also opens.
  const Key& key = direction_keys_ ? receive_key_ : send_key_;
  // Stops frames of 2 to 15 bytes, for which the subspan() below would start past the end. A frame
  // of exactly 16 bytes goes on with an empty text.
  if (bytes.size() < crypto_secretbox_MACBYTES) {
    return base::make_error(kDecryptionError, base::ErrorKind::kIo);
  }
  const auto text = bytes.subspan(crypto_secretbox_MACBYTES);
  // The authenticator is checked before anything is decrypted, so a frame that fails keeps its
  // bytes.
  if (crypto_secretbox_open_detached(text.data(), text.data(), bytes.data(), text.size(),
                                     nonce.data(), key.data()) != 0) {
    return base::make_error(kDecryptionError, base::ErrorKind::kIo);
  }
  // A sealed empty payload gives an empty span here, not the std::nullopt of a skipped frame.
  return std::optional<std::span<std::uint8_t>>(text);
}

base::Result<Key> derive_session_key(const Key& shared_secret, std::uint8_t direction,
                                     const KeyTranscript& transcript) {
  // With both key lengths fixed, every field of the hash input has a fixed size, so different
  // transcripts cannot run together into the same bytes.
  if (transcript.first_public_key.size() != 32 || transcript.second_public_key.size() != 32) {
    return base::make_error("key exchange transcript has a public key of the wrong length");
  }
  if (!base::sodium_ready()) return base::make_error("key derivation failed");
  crypto_generichash_state state;
  std::uint8_t versions[8];
  put_le32(versions, transcript.announced_version);
  put_le32(versions + 4, transcript.version);
  Key key{};
  const bool ok = crypto_generichash_init(&state, shared_secret.data(), shared_secret.size(),
                                          key.size()) == 0 &&
                  crypto_generichash_update(&state, kLabel, sizeof kLabel) == 0 &&
                  crypto_generichash_update(&state, &direction, 1) == 0 &&
                  crypto_generichash_update(&state, versions, sizeof versions) == 0 &&
                  crypto_generichash_update(&state, transcript.first_public_key.data(), 32) == 0 &&
                  crypto_generichash_update(&state, transcript.second_public_key.data(), 32) == 0 &&
                  crypto_generichash_final(&state, key.data(), key.size()) == 0;
  // The state depends on the shared secret, so it is zeroed before the result is looked at, on
  // success and failure alike.
  sodium_memzero(&state, sizeof state);
  if (!ok) {
    wipe(key);
    return base::make_error("key derivation failed");
  }
  return key;
}

base::Result<SessionEncryption> derive_direction_keys(Key& shared_secret, bool is_connecting,
                                                      const KeyTranscript& transcript) {
  auto key1 = derive_session_key(shared_secret, 1, transcript);
  if (!key1) {
    wipe(shared_secret);
    return std::unexpected(key1.error());
  }
  auto key2 = derive_session_key(shared_secret, 2, transcript);
  // Both derivations are done with the secret, so this one wipe covers the failure below and the
  // success.
  wipe(shared_secret);
  if (!key2) {
    wipe(*key1);
    return std::unexpected(key2.error());
  }
  auto encryption = is_connecting ? SessionEncryption::direction_keys(*key1, *key2)
                                  : SessionEncryption::direction_keys(*key2, *key1);
  // The factory has copied the keys into the object; these local copies would otherwise stay
  // behind in memory.
  wipe(*key1);
  wipe(*key2);
  return encryption;
}

base::Result<Key> open_key_box(std::span<const std::uint8_t> sealed,
                               std::span<const std::uint8_t, 32> peer_public_key,
                               std::span<const std::uint8_t, 32> our_secret_key) {
  constexpr const char* kBoxFailure = "Handshake failed: box decryption failure";
  // The size is tested first because the subtraction below is unsigned: 15 - 16 would wrap to a
  // huge length.
  if (sealed.size() < crypto_box_MACBYTES || !base::sodium_ready())
    return base::make_error(kBoxFailure);
  std::vector<std::uint8_t> opened(sealed.size() - crypto_box_MACBYTES);
  const std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  if (crypto_box_open_easy(opened.data(), sealed.data(), sealed.size(), nonce,
                           peer_public_key.data(), our_secret_key.data()) != 0) {
    return base::make_error(kBoxFailure);
  }
  // A box that opens can still hold any length, and the memcpy below reads 32 bytes regardless.
  // Only a sealed input of 48 bytes gets past this.
  if (opened.size() != 32) {
    wipe(opened);
    return base::make_error("Handshake failed: invalid secret key length from peer");
  }
  Key key;
  std::memcpy(key.data(), opened.data(), 32);
  // A vector frees its memory without clearing it.
  wipe(opened);
  return key;
}

}  // namespace vqz_common::transport
