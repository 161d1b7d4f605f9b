/*
 * Signs product manifests with detached libsodium signatures and decides whether a signed one may
 * be accepted. The signature covers a fixed line-by-line text built from the statement's fields,
 * not the JSON that carries them, so signer and verifier each rebuild that text with the same
 * function. Verification parses the document, looks for a listed key that matches, and only then
 * compares the statement with the manifest, channel, time and last sequence number. The remaining
 * functions make key pairs, recover a public key from a secret one, and find release manifests the
 * statement does not cover.
 */
#include "vantor/ManifestSignature.h"

#include "reflection/JsonParseContext.h"

#include <json/json.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>

namespace vantor {

namespace {

// Goes into both the signed text and the JSON. Raising it changes the bytes that are signed and
// makes readSignatureDocument refuse documents carrying the earlier number.
constexpr std::uint32_t kFormatVersion = 1;

// The document's JSON form; read and written through the type registry like the manifests.
struct SignatureJson {
    REFLECTED_STRUCT(SignatureJson);
    REFLECT_FIELD(std::uint32_t, version);
    REFLECT_FIELD(std::string, channel);
    REFLECT_FIELD(std::string, sha256);
    REFLECT_FIELD(std::uint64_t, issued);
    REFLECT_FIELD(std::uint64_t, expires);
    REFLECT_FIELD(std::uint64_t, sequence);
    REFLECT_FIELD(std::map<std::string, std::string>, releaseManifests); // URL -> SHA-256
    REFLECT_FIELD(std::string, signature);                               // 128 hex digits
};

std::string toHex(const unsigned char* data, std::size_t size) {
    // sodium_bin2hex also writes a terminating NUL: a 32-byte digest needs 65 characters, and
    // pop_back leaves 64.
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

// Exactly 2 * out.size() hex digits, nothing else.
bool fromHex(std::string_view hex, std::string& out, std::size_t size) {
    out.assign(size, '\0');
    std::size_t written = 0;
    const char* end = nullptr;
    // sodium_hex2bin can succeed after stopping at a character that is not a hex digit, so the
    // count written and the end position are checked as well. Upper-case digits are accepted here,
    // unlike in isDigest.
    return hex.size() == 2 * size &&
           sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), size, hex.data(), hex.size(), nullptr,
                          &written, &end) == 0 &&
           written == size && end == hex.data() + hex.size();
}

// Lower case only, which gives each digest a single spelling: verifyProductManifest compares it as
// text with the output of toHex.
bool isDigest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The signed text puts one field on each line, so a line break inside a channel or URL could pass
// for a further field. Bytes from 0x80 up are allowed, which lets UTF-8 through.
bool isLineText(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Formats seconds since the Unix epoch for messages; 0 gives 1970-01-01T00:00:00Z.
std::string utcText(std::uint64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

SignatureVerdict refuse(std::string why) {
    SignatureVerdict verdict;
    verdict.refusal = std::move(why);
    return verdict;
}

} // namespace

std::string sha256Hex(std::string_view data) {
    // Small documents (a product manifest, a signature): libcrypto's first digest starts its
    // provider tables, some milliseconds that a start with nothing to update would notice.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return toHex(digest, sizeof digest);
}

// Any change to the wording, order or spacing of these lines makes existing signatures fail,
// because the verifier rebuilds the text instead of receiving it. Gives nothing when a text or
// digest could not stand unambiguously on its line.
std::optional<std::string> signedBytes(const SignedStatement& statement) {
    if (!isLineText(statement.channel) || !isDigest(statement.manifestSha256))
        return std::nullopt;
    std::string text = "zorvane-product-manifest-signature " + std::to_string(kFormatVersion) + "\n";
    text += "channel " + statement.channel + "\n";
    text += "sha256 " + statement.manifestSha256 + "\n";
    text += "issued " + std::to_string(statement.issued) + "\n";
    text += "expires " + std::to_string(statement.expires) + "\n";
    text += "sequence " + std::to_string(statement.sequence) + "\n";
    // std::map orders its keys byte-wise.
    for (const auto& [url, digest] : statement.releaseManifests) {
        if (!isLineText(url) || !isDigest(digest))
            return std::nullopt;
        // The digest has a fixed length and comes first, so the line splits in only one way even
        // if the URL contains spaces.
        text += "release-manifest " + digest + " " + url + "\n";
    }
    return text;
}

std::optional<std::string> writeSignatureDocument(const SignedStatement& statement, std::string_view secretKey) {
    const std::optional<std::string> bytes = signedBytes(statement);
    // The signing call takes a bare pointer and reads a full key from it, hence the length check.
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (!bytes || secretKey.size() != kSigningSecretKeyBytes || sodium_init() < 0)
        return std::nullopt;
    unsigned char signature[crypto_sign_BYTES];
    if (crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                             reinterpret_cast<const unsigned char*>(secretKey.data())) != 0)
        return std::nullopt;
    SignatureJson json;
    json.version = kFormatVersion;
    json.channel = statement.channel;
    json.sha256 = statement.manifestSha256;
    json.issued = statement.issued;
    json.expires = statement.expires;
    json.sequence = statement.sequence;
    json.releaseManifests = statement.releaseManifests;
    json.signature = toHex(signature, sizeof signature);
    Json::StreamWriterBuilder builder;
    // The layout is free to change, since the signature does not cover the JSON's own bytes.
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, reflection::json::serialize(json)) + "\n";
}

std::optional<SignatureDocument> readSignatureDocument(const std::string& text, std::string& error) {
    // Checked before parsing, so an oversized text costs no JSON work.
    if (text.size() > kSignatureMaxBytes) {
        error = "it has more than " + std::to_string(kSignatureMaxBytes) + " bytes";
        return std::nullopt;
    }
    reflection::json::ParseRootContext context([] { return std::string("signature"); });
    Json::Value value = reflection::json::valueFromString(text, context);
    SignatureJson json;
    reflection::json::deserialize(json, value, context);
    // Both parsing and deserializing report into the context, so the fields are not used until it
    // is known to hold no errors. Only the first error is passed on.
    if (context.hasErrors()) {
        const auto& [location, message] = *context.getErrors().begin();
        error = location + ": " + message;
        return std::nullopt;
    }
    // Comes before the other checks so that a document of another format is reported as such, not
    // as one with a bad signature or digest.
    if (*json.version != kFormatVersion) {
        error = "its format version is " + std::to_string(*json.version) + ", not " + std::to_string(kFormatVersion);
        return std::nullopt;
    }
    SignatureDocument document;
    if (!fromHex(json.signature, document.signature, kSignatureBytes)) {
        error = "its signature is not " + std::to_string(2 * kSignatureBytes) + " hex digits";
        return std::nullopt;
    }
    document.statement = {json.channel, json.sha256, *json.issued, *json.expires, *json.sequence,
                          json.releaseManifests};
    // Builds the signed text only to see that it can be built; verifyProductManifest relies on
    // this when it dereferences the same call's result.
    if (!signedBytes(document.statement)) {
        error = "a digest is not 64 lowercase hex digits, or a text is empty or holds a control character";
        return std::nullopt;
    }
    return document;
}

SignatureVerdict verifyProductManifest(const std::string& manifest, const std::string& signatureText,
                                       const std::vector<std::string>& publicKeys, const std::string& channel,
                                       std::uint64_t now, std::optional<std::uint64_t> lastSequence) {
    if (sodium_init() < 0)
        return refuse("the signature library could not start");
    std::string error;
    const std::optional<SignatureDocument> document = readSignatureDocument(signatureText, error);
    if (!document)
        return refuse("its signature document is unreadable: " + error);
    const SignedStatement& statement = document->statement;
    const std::string bytes = *signedBytes(statement);

    std::optional<std::size_t> signer;
    // Stops at the first key that verifies. A key that is not valid hex of the right length is
    // passed over, and fromHex runs first so that the verify call gets a key of full length.
    for (std::size_t i = 0; i < publicKeys.size() && !signer; ++i) {
        std::string key;
        if (fromHex(publicKeys[i], key, kSigningPublicKeyBytes) &&
            crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(document->signature.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                        reinterpret_cast<const unsigned char*>(key.data())) == 0)
            signer = i;
    }
    if (!signer)
        return refuse("it is not signed by a trusted key (" + std::to_string(publicKeys.size()) + " listed)");
    // The signature covers the manifest only through this digest, so the manifest's own bytes must
    // be hashed and compared. The statement's values are relied on only from here on, once a
    // listed key has vouched for them.
    const std::string actual = sha256Hex(manifest);
    if (actual != statement.manifestSha256)
        return refuse("it was changed after it was signed (SHA-256 " + actual + ", signed " +
                      statement.manifestSha256 + ")");
    if (statement.channel != channel)
        return refuse("it was signed for the channel " + statement.channel + ", not " + channel);
    // The expiry second itself is already too late: with expires at 1000, 999 passes and 1000 is
    // refused.
    if (now >= statement.expires)
        return refuse("its signature expired at " + utcText(statement.expires));
    // An equal number passes, so the manifest accepted last time can be accepted again: after 7,
    // both 7 and 8 pass and 6 is refused. Without an earlier number there is nothing to compare.
    if (lastSequence && statement.sequence < *lastSequence)
        return refuse("its sequence number " + std::to_string(statement.sequence) +
                      " is lower than the one accepted before, " + std::to_string(*lastSequence) +
                      " (an older manifest)");
    SignatureVerdict verdict;
    verdict.accepted = true;
    verdict.statement = statement;
    // The position in publicKeys, which tells the caller which of the listed keys signed.
    verdict.keyIndex = *signer;
    return verdict;
}

std::optional<std::string> firstUnsignedReleaseManifest(const ProductManifest& product,
                                                        const SignedStatement& statement) {
    // Looks up the URL alone; the digest the statement lists for it is not compared here. Returns
    // the first URL missing from the statement, or nothing when each one is listed.
    for (const auto& [component, releases] : product)
        for (const Release& release : releases)
            if (!statement.releaseManifests.count(release.manifest.url))
                return release.manifest.url;
    return std::nullopt;
}

bool generateSigningKeyPair(std::string& secretKey, std::string& publicKeyHex) {
    if (sodium_init() < 0)
        return false;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // The secret key is returned as raw bytes, the form writeSignatureDocument takes, and the
    // public key as hex, the form verifyProductManifest takes. If key generation fails, secretKey
    // has already been overwritten while publicKeyHex is untouched.
    secretKey.assign(crypto_sign_SECRETKEYBYTES, '\0');
    if (crypto_sign_keypair(publicKey, reinterpret_cast<unsigned char*>(secretKey.data())) != 0)
        return false;
    publicKeyHex = toHex(publicKey, sizeof publicKey);
    return true;
}

std::string publicKeyOf(std::string_view secretKey) {
    if (secretKey.size() != kSigningSecretKeyBytes || sodium_init() < 0)
        return {};
    // The key is made again from its seed: a damaged file would sign what no one verifies.
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char remade[crypto_sign_SECRETKEYBYTES];
    const auto* key = reinterpret_cast<const unsigned char*>(secretKey.data());
    // A libsodium Ed25519 secret key is a 32-byte seed followed by the 32-byte public key.
    // Remaking the pair from the seed and comparing all 64 bytes therefore shows damage in either
    // half.
    const bool whole = crypto_sign_seed_keypair(publicKey, remade, key) == 0 &&
                       sodium_memcmp(remade, key, sizeof remade) == 0;
    // remade holds a full secret key; sodium_memzero clears it in a way the compiler does not
    // optimise away, as it may a plain memset.
    sodium_memzero(remade, sizeof remade);
    return whole ? toHex(publicKey, sizeof publicKey) : std::string();
}

// The length checks above use these constants while libsodium reads and writes its own sizes
// through bare pointers, so a mismatch has to stop the build.
static_assert(crypto_sign_PUBLICKEYBYTES == kSigningPublicKeyBytes);
static_assert(crypto_sign_SECRETKEYBYTES == kSigningSecretKeyBytes);
static_assert(crypto_sign_BYTES == kSignatureBytes);

} // namespace vantor
