/*
 * Remembers file digests by key, each valid only while the file's last-write time equals the
 * stored one. A lookup takes the key's shard lock to compare times, hashes the file without the
 * lock on a miss, then locks again to store the result. Stores raise changed_, and saveNow lowers
 * it to decide whether the text file must be written. Loading and saving take saveMutex_ before
 * any shard mutex, and new code must keep that order to avoid a deadlock.
 */
#include "vantor/Sha1Cacher.h"

#include "logging/Log.h"
#include "sentry/SentryAPI.h"
#include "vantor/SHA1.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <string_view>
#include <vector>

namespace vantor {

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::path;

namespace {

const std::string_view kSeparator = " /#// ";

// On failure `time` keeps its old value and false is returned, so callers must test the result
// before using it.
bool readTime(base_filesystem& filesystem, const path& file, std::int64_t& time) {
    std::error_code ec;
    auto stamp = filesystem.last_write_time(file, ec);
    if (ec) {
        LOG(Error) << "Error while caching hash for " << file << ", error: " << ec.category().name() << ':'
                   << ec.value();
        return false;
    }
    time = std::chrono::duration_cast<std::chrono::microseconds>(stamp.time_since_epoch()).count();
    return true;
}

// The cast matters: std::isspace is undefined for a negative char, which bytes above 127 can be.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "<digest> <time>": one whitespace-delimited word, then a signed decimal 64-bit number
// that ends the text. Blanks before either are skipped, nothing may follow the number.
bool parseRemainder(std::string_view text, std::string& digest, std::int64_t& time) {
    // For " ab12 1700" the digest becomes "ab12" and the time 1700.
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i]))
        ++i;
    if (i == start)
        return false;
    digest.assign(text.substr(start, i - start));
    while (i < text.size() && isBlank(text[i]))
        ++i;
    // std::from_chars takes no leading plus, so one is skipped here: "+5" gives 5. In "+-5" the
    // plus stays, so the parse fails instead of giving -5.
    if (i < text.size() && text[i] == '+' && i + 1 < text.size() && text[i + 1] != '-')
        ++i;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, time);
    // A number beyond 64 bits sets `error`, and "12x" stops before `last`; both are rejected.
    return error == std::errc() && end == last;
}

} // namespace

Sha1Cacher::Sha1Cacher(base_filesystem& filesystem) : persistent_(false), filesystem_(filesystem) {}

Sha1Cacher::Sha1Cacher(base_filesystem& filesystem, const path& cacheFile)
    : persistent_(true), filesystem_(filesystem), cacheFile_(cacheFile) {
    // Every early return in load() leaves changed_ at its initial true, so the next save writes
    // the file even if the cache is still empty.
    load();
}

Sha1Cacher::~Sha1Cacher() { saveNow(); }

std::string Sha1Cacher::getHash(const path& file, const path& key) {
    LOG(Info) << "SHA1 cacher get " << file << ", internal: " << key;
    std::int64_t time = 0;
    if (!readTime(filesystem_, file, time))
        return {};
    return hashUnlessKnown(file, key, time);
}

std::string Sha1Cacher::getHash(const path& file, const path& key, std::int64_t modified) {
    LOG(Info) << "SHA1 cacher get " << file << ", internal: " << key;
    return hashUnlessKnown(file, key, modified);
}

Sha1Cacher::Shard& Sha1Cacher::shardOf(const path& key) {
    // The file name and its folder's name tell most keys apart.
    std::size_t h = std::hash<std::string>{}(key.root);
    // With components a, b, c the loop starts at 1 and mixes in b and c. The n > 2 test keeps the
    // unsigned subtraction from wrapping for shorter keys.
    const std::size_t n = key.components.size();
    for (std::size_t i = n > 2 ? n - 2 : 0; i < n; ++i)
        h = h * 31 + std::hash<std::string>{}(key.components[i]);
    return shards_[h % kShards];
}

std::string Sha1Cacher::hashUnlessKnown(const path& file, const path& key, std::int64_t time) {
    Shard& shard = shardOf(key);
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.entries.find(key);
        // Equality, not "newer than": a file put back with an older time is hashed again too.
        if (it != shard.entries.end() && it->second.second == time)
            return it->second.first;
    }
    // Hashed outside the lock, so the pool's threads hash different files at once.
    std::string digest = SHA1::from_file(file.toUnixyPath());
    // Two threads missing the same key both hash the file, and the later one to arrive here
    // overwrites the entry.
    std::lock_guard<std::mutex> lock(shard.mutex);
    // `time` was taken before hashing, so a write during the hashing that moves the file's time
    // makes the next lookup miss.
    shard.entries[key] = {digest, time};
    changed_ = true;
    return digest;
}

std::optional<std::string> Sha1Cacher::find(const path& key, std::int64_t modified) {
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || it->second.second != modified)
        return std::nullopt;
    return it->second.first;
}

void Sha1Cacher::put(const path& key, const std::string& sha1, std::int64_t modified) {
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // A new key starts with an empty digest and time 0, so storing a real digest counts as a
    // change. Storing the same pair again does not, and causes no rewrite.
    Entry& entry = shard.entries[key];
    if (entry.second != modified || entry.first != sha1) {
        entry = {sha1, modified};
        changed_ = true;
    }
}

void Sha1Cacher::putHash(const path& file, const path& key, const std::string& sha1) {
    LOG(Info) << "SHA1 cacher put " << file << ", internal: " << key << ", hash: " << sha1;
    std::int64_t time = 0;
    if (!readTime(filesystem_, file, time))
        return;
    put(key, sha1, time);
}

void Sha1Cacher::load() {
    std::error_code ec;
    std::uint64_t size = filesystem_.file_size(cacheFile_, ec);
    // All ones: not a regular file (a folder, say), which has no size to read.
    if (ec || size == ~std::uint64_t{0})
        return;
    auto file = filesystem_.open_file(cacheFile_, "r", ec);
    if (ec || file.empty())
        return;
    std::string content;
    bool read = filesystem_.read_file(file, content, static_cast<std::size_t>(size), ec);
    // This call reuses `ec`, so the outcome of the read is kept in `read`; a failed close is
    // ignored.
    filesystem_.close_file(file, ec);
    if (!read)
        return;

    std::lock_guard<std::mutex> saving(saveMutex_);
    std::string_view rest(content);
    std::string digest;
    while (!rest.empty()) {
        // The final line feed ends the last line; it does not start an empty one.
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        std::size_t separator = line.find(kSeparator);
        std::int64_t time = 0;
        if (separator == std::string_view::npos ||
            !parseRemainder(line.substr(separator + kSeparator.size()), digest, time)) {
            // One bad line, even a blank one, discards the entries already loaded. changed_ stays
            // true, so the next save replaces the malformed file.
            for (Shard& shard : shards_) {
                std::lock_guard<std::mutex> lock(shard.mutex);
                shard.entries.clear();
            }
            SENTRY_BREADCRUMB_LOG(Error, File) << "Error reading cached SHA-1: " << line;
            SENTRY_EVENT_LOG(Error) << "Failed to read sha1 line";
            return;
        }
        path key = path::fromAbstractPath(line.substr(0, separator));
        // The shard must be chosen before the key is moved from below. If a key occurs twice, the
        // later line wins.
        Shard& shard = shardOf(key);
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.entries[std::move(key)] = {digest, time};
    }
    changed_ = false;
}

namespace {

// The cache file's text: one line per record, in key order.
std::string cacheText(std::vector<Sha1Cacher::Record>& records) {
    auto byKey = [](const Sha1Cacher::Record& a, const Sha1Cacher::Record& b) {
        return tarnex::filesystem::fast_path_compare()(*a.key, *b.key);
    };
    // A release's files come in this order already.
    if (!std::is_sorted(records.begin(), records.end(), byKey))
        std::sort(records.begin(), records.end(), byKey);
    std::string text;
    for (const Sha1Cacher::Record& r : records) {
        text += r.key->toAbstractPath();
        text += kSeparator;
        text += *r.sha1;
        text += ' ';
        text += std::to_string(r.modified);
        text += '\n';
    }
    return text;
}

// Replaces `cacheFile` with `text` through cacheFile + "_tmp"; never written through a link,
// and 0644 like the files it describes, whatever the umask.
bool writeCacheFile(base_filesystem& filesystem, const path& cacheFile, const std::string& text) {
    path temporary = path::fromAbstractPath(cacheFile.toAbstractPath() + "_tmp");
    std::error_code ec;
    auto file = filesystem.open_private_file(temporary, "w", ec);
    if (ec || file.empty())
        return false;
    bool written = filesystem.write_file(file, text.data(), text.size(), ec);
    bool closed = filesystem.close_file(file, ec);
    // The chain stops at the first failure, so the rename happens only after the text is written,
    // the file closed and its mode set.
    return written && closed && filesystem.set_executable(temporary, false, ec) &&
           filesystem.rename(temporary, cacheFile, ec);
}

} // namespace

void Sha1Cacher::saveNow() {
    if (!persistent_)
        return;
    std::lock_guard<std::mutex> saving(saveMutex_);
    // Cleared before the entries are gathered: a store that comes in later raises it again and is
    // not lost to the next save.
    if (!changed_.exchange(false))
        return;
    // One file in key order, whichever shard holds a key.
    std::vector<Record> all;
    // All shards stay locked until the text is built, because the records point into their maps.
    // They are released before the slower disk write.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (Shard& shard : shards_) {
        locks.emplace_back(shard.mutex);
        for (const auto& [key, entry] : shard.entries)
            all.push_back({&key, &entry.first, entry.second});
    }
    const std::string text = cacheText(all);
    locks.clear();
    // Raised again so that a later save retries.
    if (!writeCacheFile(filesystem_, cacheFile_, text))
        changed_ = true;
}

bool Sha1Cacher::replaceFile(base_filesystem& filesystem, const path& cacheFile, std::vector<Record> records) {
    // Sorts its own copy of the records, but the keys and digests they point to must outlive the
    // call.
    const std::string text = cacheText(records);
    return filesystem.holds_exactly(cacheFile, text) || writeCacheFile(filesystem, cacheFile, text);
}

} // namespace vantor
