/*
 * Turns log messages into encrypted hex records and back with libsodium. The writing side,
 * Session, runs a key exchange on first use and keeps its transmit key and public header; each
 * later call derives the record key, draws fresh random bytes for the nonce and seals the message.
 * The reading side, decrypt, needs no session: it takes the writer's public key from the record
 * and recomputes the same key from the secret key. Both sides share recordKey and nonceFrom, so
 * changing what either produces makes existing records unreadable.
 */
#include "logging/HiddenData.h"

#include "logging/LogDataSettings.h"
#include "utils/StringUtils.h"

#include <sodium.h>

#include <cstring>
#include <utility>
#include <vector>

namespace logging::hidden {

namespace {

constexpr std::size_t randomBytes = 20;
constexpr std::uint64_t messageId = 0;
// The buffers are sized with this module's own constants, so a mismatch with libsodium's sizes
// must stop the build: the nonce is 20 + 4 = 24 bytes, the overhead 20 + 16 = 36.
static_assert(crypto_kx_PUBLICKEYBYTES == keyBytes && crypto_kx_SESSIONKEYBYTES == keyBytes);
static_assert(crypto_kdf_CONTEXTBYTES == contextChars && crypto_kdf_KEYBYTES == keyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == randomBytes + 4);
static_assert(randomBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES == overheadBytes);

std::string toHex(const unsigned char* data, std::size_t size)
{
    // One char more than the digits, because sodium_bin2hex also writes a terminating null;
    // pop_back then removes it.
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

bool fromHex(std::string_view hex, unsigned char* out, std::size_t size)
{
    std::size_t written = 0;
    const char* end = nullptr;
    // When given an end pointer, sodium_hex2bin stops at a non-hex character and still returns 0,
    // so the byte count and end position are what reject such text.
    return hex.size() == 2 * size
        && sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, &end) == 0
        && written == size && end == hex.data() + hex.size();
}

// The per-record key: message id 0 under the context, from the session key.
bool recordKey(unsigned char (&key)[crypto_aead_xchacha20poly1305_ietf_KEYBYTES], const unsigned char* sessionKey,
    std::string_view context)
{
    // The derivation reads exactly 8 context bytes and looks for no terminator, so a shorter view
    // would be read past its end.
    if (context.size() != contextChars)
        return false;
    return crypto_kdf_derive_from_key(key, sizeof key, messageId, context.data(), sessionKey) == 0;
}

void nonceFrom(unsigned char (&nonce)[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES], const unsigned char* random)
{
    std::memcpy(nonce, random, randomBytes);
    // The last four nonce bytes are the low 32 bits of the message id, least significant first;
    // with id 0 they are all zero, and only the random part varies.
    for (std::size_t i = 0; i < 4; ++i)
        nonce[randomBytes + i] = static_cast<unsigned char>((messageId >> (8 * i)) & 0xff);
}

} // namespace

Session::Session(std::function<std::string()> publicKeyHex, std::string context)
    : publicKeyHex_(std::move(publicKeyHex)), context_(std::move(context))
{
}

Session::~Session()
{
    sodium_memzero(transmitKey_.data(), transmitKey_.size());
}

bool Session::setUp()
{
    if (initialized_.load(std::memory_order_acquire))
        return true;
    // Two threads may make their first hidden statement at the same moment: one runs the key
    // exchange, the other waits for it and then uses its result.
    std::lock_guard lock(setUpMutex_);
    // Another thread may have finished while this one waited. Relaxed is enough here, since the
    // mutex already orders its writes before this read.
    if (initialized_.load(std::memory_order_relaxed))
        return true;
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0 || context_.size() != contextChars)
        return false;
    unsigned char serverKey[keyBytes];
    if (!fromHex(util::trim(publicKeyHex_()), serverKey, sizeof serverKey))
        return false;
    unsigned char ephemeralPublic[crypto_kx_PUBLICKEYBYTES];
    unsigned char ephemeralSecret[crypto_kx_SECRETKEYBYTES];
    unsigned char receiveKey[crypto_kx_SESSIONKEYBYTES];
    crypto_kx_keypair(ephemeralPublic, ephemeralSecret);
    const bool exchanged = crypto_kx_client_session_keys(receiveKey, transmitKey_.data(), ephemeralPublic,
                               ephemeralSecret, serverKey) == 0;
    // Both are wiped before the result is checked, so the failure path leaves no copies either; a
    // record needs only the transmit key.
    sodium_memzero(ephemeralSecret, sizeof ephemeralSecret);
    sodium_memzero(receiveKey, sizeof receiveKey);
    if (!exchanged)
        return false;
    std::memcpy(header_.data(), ephemeralPublic, header_.size());
    // Must stay the last write: encrypt reads transmitKey_ and header_ without the lock, relying
    // on this store to publish them.
    initialized_.store(true, std::memory_order_release);
    return true;
}

std::string Session::encrypt(std::string_view message)
{
    if (!setUp())
        return std::string(failedRecord);
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    if (!recordKey(key, transmitKey_.data(), context_))
        return std::string(failedRecord);
    // Layout is random bytes, ciphertext, tag. A 5-byte message gives 41 bytes, so 82 hex digits
    // after the 6-character marker and 64 header digits: 152 characters.
    std::vector<unsigned char> sealed(overheadBytes + message.size());
    randombytes_buf(sealed.data(), randomBytes);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    nonceFrom(nonce, sealed.data());
    unsigned long long sealedSize = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + randomBytes, &sealedSize,
        reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0, nullptr, nonce, key);
    sodium_memzero(key, sizeof key);
    std::string record(recordMarker);
    record += toHex(header_.data(), header_.size());
    record += toHex(sealed.data(), randomBytes + sealedSize);
    return record;
}

std::string_view buildPublicKeyHex()
{
    return ZORVANE_LOG_DATA_PUBLIC_KEY;
}

std::string_view buildContext()
{
    return ZORVANE_LOG_DATA_CONTEXT;
}

// Creating the session does no cryptography; the public key is parsed when the first record
// triggers setUp.
std::string encrypt(std::string_view message)
{
    // Never destroyed: hidden statements of static destructors at exit may still use it.
    static Session* const session =
        new Session([] { return std::string(buildPublicKeyHex()); }, std::string(buildContext()));
    return session->encrypt(message);
}

std::optional<SecretKey> secretKeyFromHex(std::string_view text)
{
    SecretKey key;
    if (!fromHex(util::trim(text), key.bytes.data(), key.bytes.size()))
        return std::nullopt;
    return key;
}

// Returns an empty string when libsodium cannot start or the multiplication fails.
std::string publicKeyHexOf(const SecretKey& key)
{
    unsigned char publicKey[crypto_kx_PUBLICKEYBYTES];
    if (sodium_init() < 0 || crypto_scalarmult_base(publicKey, key.bytes.data()) != 0)
        return {};
    return toHex(publicKey, sizeof publicKey);
}

std::optional<std::pair<std::string, std::string>> newKeyPairHex()
{
    if (sodium_init() < 0)
        return std::nullopt;
    unsigned char publicKey[crypto_kx_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_kx_SECRETKEYBYTES];
    crypto_kx_keypair(publicKey, secretKey);
    auto pair = std::make_pair(toHex(secretKey, sizeof secretKey), toHex(publicKey, sizeof publicKey));
    sodium_memzero(secretKey, sizeof secretKey);
    return pair;
}

std::optional<std::string> decrypt(std::string_view record, const SecretKey& key, std::string_view context)
{
    if (!record.starts_with(recordMarker) || sodium_init() < 0)
        return std::nullopt;
    const std::string_view hex = record.substr(recordMarker.size());
    // The minimum, 64 + 72 = 136 digits, is the record of an empty message. It also keeps the size
    // subtractions below from wrapping around.
    if (hex.size() < headerHexChars + 2 * overheadBytes || hex.size() % 2 != 0)
        return std::nullopt;
    unsigned char clientKey[crypto_kx_PUBLICKEYBYTES];
    std::vector<unsigned char> sealed((hex.size() - headerHexChars) / 2);
    if (!fromHex(hex.substr(0, headerHexChars), clientKey, sizeof clientKey)
        || !fromHex(hex.substr(headerHexChars), sealed.data(), sealed.size()))
        return std::nullopt;

    unsigned char serverPublic[crypto_kx_PUBLICKEYBYTES];
    unsigned char receiveKey[crypto_kx_SESSIONKEYBYTES];
    unsigned char transmitKey[crypto_kx_SESSIONKEYBYTES];
    // The exchange hashes both public keys, so the reader's own is recomputed first. The server's
    // receive key equals the client's transmit key, which is why receiveKey goes into recordKey.
    if (crypto_scalarmult_base(serverPublic, key.bytes.data()) != 0
        || crypto_kx_server_session_keys(receiveKey, transmitKey, serverPublic, key.bytes.data(), clientKey) != 0)
        return std::nullopt;
    sodium_memzero(transmitKey, sizeof transmitKey);
    unsigned char recordKeyBytes[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    const bool derived = recordKey(recordKeyBytes, receiveKey, context);
    sodium_memzero(receiveKey, sizeof receiveKey);
    if (!derived)
        return std::nullopt;

    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    nonceFrom(nonce, sealed.data());
    std::string message(sealed.size() - overheadBytes, '\0');
    unsigned long long messageSize = 0;
    // The tag is verified here, so a wrong key, another context or a changed ciphertext all end in
    // a nonzero result and no message.
    const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(message.data()),
        &messageSize, nullptr, sealed.data() + randomBytes, sealed.size() - randomBytes, nullptr, 0, nonce,
        recordKeyBytes);
    sodium_memzero(recordKeyBytes, sizeof recordKeyBytes);
    if (opened != 0)
        return std::nullopt;
    message.resize(messageSize);
    return message;
}

} // namespace logging::hidden
