#pragma once

// Per-stream sealing with the symmetric key of the signed key exchange (libsodium secret box,
// XSalsa20-Poly1305). Each direction counts its payloads; the count is the nonce.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/beside.h"

namespace vqz_common::transport {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSealOverhead = 16;
inline constexpr const char* kDecryptionError = "decryption error";

// What the key exchange hands to the derivation.
struct KeyTranscript {
  std::vector<std::uint8_t> first_public_key;
  std::vector<std::uint8_t> second_public_key;
  std::uint32_t announced_version = 0;
  std::uint32_t version = 0;
};

class SessionEncryption {
 public:
  // Version 0: one key for both directions.
  static SessionEncryption shared_key(const Key& key);
  // Version 1: separate keys for sending and receiving.
  static SessionEncryption direction_keys(const Key& send_key, const Key& receive_key);

  SessionEncryption(const SessionEncryption&) = delete;
  SessionEncryption& operator=(const SessionEncryption&) = delete;
  SessionEncryption(SessionEncryption&& other) noexcept;
  SessionEncryption& operator=(SessionEncryption&& other) noexcept;
  ~SessionEncryption();

  // Advances the send sequence and seals with it; the result is 16 bytes longer.
  std::vector<std::uint8_t> seal_payload(std::span<const std::uint8_t> plain);
  // seal_payload() written into `out` (plain.size() + 16 bytes, not overlapping `plain`): the
  // authenticator, then the cipher text. The send path seals straight into its output buffer.
  void seal_into(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
  // Opens in place. Inputs of 0 or 1 bytes pass unchanged and consume no sequence number;
  // anything else advances the receive sequence, also when it fails ("decryption error").
  base::Result<void> open_payload(std::vector<std::uint8_t>& bytes);
  // What a receive does with a frame once keys are set: true when the frame opened (deliver it),
  // false for a frame too short to have been sealed (0 or 1 bytes: not data under the key, never
  // delivered, no sequence number used), or "decryption error".
  base::Result<bool> open_received(std::vector<std::uint8_t>& bytes);
  // open_received() without moving the plain text: it is opened where it lies, behind the
  // authenticator, and returned as the last size() - 16 bytes of `bytes`; std::nullopt for a frame
  // of 0 or 1 bytes (skipped, no sequence number used), or "decryption error".
  base::Result<std::optional<std::span<std::uint8_t>>> open_received_in_place(
      std::span<std::uint8_t> bytes);
  // How a pair of frames was opened: whether the helper opened the second, how long this thread
  // took to open the first, and how long it then waited for the second.
  struct PairOutcome {
    bool beside = false;
    std::chrono::steady_clock::duration own{};
    std::chrono::steady_clock::duration waited{};
  };
  // Two frames received one after the other, opened as open_received_in_place() would open them
  // in turn (the same sequence numbers, the same results), the second on a helper thread while
  // the first is opened here. `outcome`, when given, tells how that went.
  std::pair<base::Result<std::optional<std::span<std::uint8_t>>>,
            base::Result<std::optional<std::span<std::uint8_t>>>>
  open_two_received_in_place(std::span<std::uint8_t> first, std::span<std::uint8_t> second,
                             runtime::BesideHelpers& helpers, PairOutcome* outcome = nullptr);

  std::uint64_t send_sequence() const { return send_sequence_; }
  std::uint64_t receive_sequence() const { return receive_sequence_; }
  bool has_direction_keys() const { return direction_keys_; }

  // The 24-byte nonce for sequence number s: s little-endian in bytes 0..7, zeros after.
  static std::array<std::uint8_t, 24> nonce_for(std::uint64_t sequence);

 private:
  SessionEncryption() = default;
  void wipe();
  // Opens a frame of 2 bytes or more in place under the receive key with `sequence`'s nonce.
  base::Result<std::optional<std::span<std::uint8_t>>> open_at(std::uint64_t sequence,
                                                               std::span<std::uint8_t> bytes) const;

  Key send_key_{};
  Key receive_key_{};
  std::uint64_t send_sequence_ = 0;
  std::uint64_t receive_sequence_ = 0;
  bool direction_keys_ = false;
};

// BLAKE2b keyed by the shared secret over "qvkx-spl", the direction byte, both versions (LE) and
// both public keys.
base::Result<Key> derive_session_key(const Key& shared_secret, std::uint8_t direction,
                                     const KeyTranscript& transcript);

// Version 1 key pair: the connecting side (is_connecting true) sends with key 1 and receives with
// key 2, the accepting side the other way round. Wipes `shared_secret` in every case.
base::Result<SessionEncryption> derive_direction_keys(Key& shared_secret, bool is_connecting,
                                                      const KeyTranscript& transcript);

// Opens the symmetric key the peer sealed with crypto_box (all-zero nonce).
base::Result<Key> open_key_box(std::span<const std::uint8_t> sealed,
                               std::span<const std::uint8_t, 32> peer_public_key,
                               std::span<const std::uint8_t, 32> our_secret_key);

// Zeroes memory in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace vqz_common::transport
