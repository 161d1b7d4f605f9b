#pragma once

// Hidden log data: a hidden statement's message is encrypted for the one holder of the
// log-data secret key. A record is
//
//     "[DATA]" + hex(header, 32 bytes) + hex(r ‖ AEAD(message)), r = 20 random bytes,
//
// so 64 + 2 × (message length + 36) lowercase hex digits. The header is the ephemeral public
// key of this process's key exchange against the log-data public key; every record of one run
// carries the same header. Each record is sealed with XChaCha20-Poly1305 under a key derived
// (message id 0, the 8-character context) from the session's transmit key, nonce r ‖ 0000.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace logging::hidden {

inline constexpr std::size_t keyBytes = 32;
inline constexpr std::size_t contextChars = 8;
inline constexpr std::size_t headerHexChars = 2 * keyBytes;
// Random prefix of the nonce plus the authentication tag.
inline constexpr std::size_t overheadBytes = 36;
inline constexpr std::string_view recordMarker = "[DATA]";
inline constexpr std::string_view failedRecord = "[DATA SAVE FAILED]";

// One writer session for a single reader. The key exchange runs once, under a lock, on the
// first record; when it fails that record is failedRecord and the next one tries again.
class Session {
public:
    // publicKeyHex yields the reader's public key as 64 hex digits; it is asked at each set-up
    // attempt. context must be exactly 8 characters.
    Session(std::function<std::string()> publicKeyHex, std::string context);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The record for the message, or failedRecord.
    std::string encrypt(std::string_view message);

private:
    bool setUp();

    std::function<std::string()> publicKeyHex_;
    const std::string context_;
    std::mutex setUpMutex_;
    // Set (release) after transmitKey_ and header_ were written; they never change afterwards.
    std::atomic<bool> initialized_{false};
    std::array<unsigned char, keyBytes> transmitKey_{};
    std::array<unsigned char, keyBytes> header_{};
};

// The process-wide session for the build's log-data public key and context.
std::string encrypt(std::string_view message);

// The build's log-data settings.
std::string_view buildPublicKeyHex();
std::string_view buildContext();

// Reader side.
struct SecretKey {
    std::array<unsigned char, keyBytes> bytes{};
};

// 64 hex digits, surrounding white space ignored.
std::optional<SecretKey> secretKeyFromHex(std::string_view text);
std::string publicKeyHexOf(const SecretKey& key);
// A fresh key pair for a new reader: the secret key and the public key, each as hex.
std::optional<std::pair<std::string, std::string>> newKeyPairHex();

// The message of a record ("[DATA]" + hex digits, nothing else); empty when the record is
// malformed, was made for another key or context, or was altered.
std::optional<std::string> decrypt(std::string_view record, const SecretKey& key, std::string_view context);

} // namespace logging::hidden
