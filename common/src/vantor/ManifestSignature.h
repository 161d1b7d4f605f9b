#pragma once

// The detached signature of a product manifest: "<manifest URL>.sig", a small JSON document
// the maker's publisher writes offline with an Ed25519 key the content service never holds.
// It binds the manifest's exact bytes (SHA-256), the channel it was published for, an issue
// and an expiry time, a sequence number that only grows, and the SHA-256 of every release
// manifest the product manifest names. The product manifest itself is unchanged, so a client
// that does not verify reads it as before.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/Manifests.h"
#include "vantor/SHA1.h"

namespace vantor {

// Larger signature documents are refused unread; one names every release manifest once
// (about 150 bytes each).
inline constexpr std::uint64_t kSignatureMaxBytes = 1024 * 1024;
inline constexpr std::size_t kSigningPublicKeyBytes = 32;
inline constexpr std::size_t kSigningSecretKeyBytes = 64;
inline constexpr std::size_t kSignatureBytes = 64;
// The channel whose manifest lies at the build's own product-manifest URL.
inline constexpr const char* kDefaultChannel = "release";

// What a signature says.
struct SignedStatement {
    std::string channel;
    std::string manifestSha256; // 64 lowercase hex digits
    std::uint64_t issued = 0;   // UTC seconds since 1970
    std::uint64_t expires = 0;  // UTC seconds; the manifest is refused from then on
    std::uint64_t sequence = 0;
    std::map<std::string, std::string> releaseManifests; // URL -> SHA-256, 64 lowercase hex digits
};

// The bytes an Ed25519 signature covers: ASCII lines, each ended by "\n", in this order:
//
//     zorvane-product-manifest-signature 1
//     channel <channel>
//     sha256 <manifestSha256>
//     issued <issued>
//     expires <expires>
//     sequence <sequence>
//     release-manifest <SHA-256> <URL>        one line per release manifest, by URL (byte-wise)
//
// Numbers are decimal without leading zeros. Digests must be 64 lowercase hex digits; the
// channel and the URLs must not be empty nor hold a control character (bytes below 0x20 and
// 0x7f), so each line ends where it seems to and the text reads back one way only. Nothing
// when a field breaks these rules. The signer and the verifier both use this function.
std::optional<std::string> signedBytes(const SignedStatement& statement);

// The signature document of `statement` signed with a 64-byte Ed25519 secret key (libsodium's
// form: seed followed by public key), as JSON text; nothing when signedBytes refuses it or the
// key is malformed.
std::optional<std::string> writeSignatureDocument(const SignedStatement& statement, std::string_view secretKey);

// A signature document as read: what it says and the signature over it.
struct SignatureDocument {
    SignedStatement statement;
    std::string signature; // kSignatureBytes raw bytes
};

// Reads a signature document with the manifest readers' rules (unknown keys refused, keys
// matched regardless of case); `error` says what is wrong otherwise.
std::optional<SignatureDocument> readSignatureDocument(const std::string& text, std::string& error);

// The outcome of checking a product manifest against its signature.
struct SignatureVerdict {
    bool accepted = false;
    std::string refusal;     // which rule failed, for the log; empty when accepted
    SignedStatement statement;
    std::size_t keyIndex = 0; // of the key that signed it, when accepted
};

// Accepts `manifest` only when `signatureText` is a readable signature document made by one
// of `publicKeys` (each 64 hex digits), the manifest's SHA-256 is the signed one, it was
// signed for `channel`, it has not expired at `now` (UTC seconds), and its sequence number
// is not lower than `lastSequence` (the last one accepted for this manifest, when any).
SignatureVerdict verifyProductManifest(const std::string& manifest, const std::string& signatureText,
                                       const std::vector<std::string>& publicKeys, const std::string& channel,
                                       std::uint64_t now, std::optional<std::uint64_t> lastSequence);

// The URL of the first release manifest `product` names that the statement gives no SHA-256
// for; nothing when every one is covered.
std::optional<std::string> firstUnsignedReleaseManifest(const ProductManifest& product,
                                                        const SignedStatement& statement);

// SHA-256 of a stream of bytes; final() gives 64 lowercase hex digits and starts afresh.
// Through the same library as the SHA-1 digests, which uses the processor's SHA
// instructions: a release manifest of 50 MB is hashed as it arrives.
class Sha256 {
public:
    void update(const void* data, std::size_t length) { digest_.update(data, length); }
    std::string final() { return digest_.final(); }

private:
    Digest digest_{Digest::Algorithm::Sha256};
};

// SHA-256 of `data` as 64 lowercase hex digits, for small documents; a large stream goes
// through Sha256.
std::string sha256Hex(std::string_view data);

// A new Ed25519 key pair: the 64-byte secret key and the public key as 64 hex digits.
bool generateSigningKeyPair(std::string& secretKey, std::string& publicKeyHex);
// The public half of a 64-byte secret key as 64 hex digits; empty when the key is malformed
// or damaged (its halves do not belong together).
std::string publicKeyOf(std::string_view secretKey);

} // namespace vantor
