#pragma once

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor {

// Maps a file's key (its path relative to the inspected folder) to its SHA-1 and the
// last-write time at which that digest was taken, so a file is hashed again only when its
// time changes. Thread-safe: getHash and putHash may run on many threads at once.
//
// The persistent form loads its cache file on construction and writes it back on saveNow()
// and on destruction. One line per entry, in map order:
//     <key in abstract form> /#// <40 hex digits> <microseconds since the epoch>\n
class Sha1Cacher {
public:
    // In memory only; never touches the disk for itself.
    explicit Sha1Cacher(tarnex::filesystem::base_filesystem& filesystem);
    // Persistent: loads `cacheFile`. A missing, unreadable or malformed file leaves the cache
    // empty (a malformed one is reported).
    Sha1Cacher(tarnex::filesystem::base_filesystem& filesystem, const tarnex::filesystem::path& cacheFile);
    // Saves (persistent form).
    ~Sha1Cacher();
    Sha1Cacher(const Sha1Cacher&) = delete;
    Sha1Cacher& operator=(const Sha1Cacher&) = delete;

    // The SHA-1 of `file` (absolute), cached under `key`; empty when the file's last-write
    // time cannot be read.
    std::string getHash(const tarnex::filesystem::path& file, const tarnex::filesystem::path& key);
    // The same for a caller that has the file's last write (microseconds since the epoch, as
    // file_status has it) already, from the status it took anyway: the file is not looked
    // up again unless it must be hashed.
    std::string getHash(const tarnex::filesystem::path& file, const tarnex::filesystem::path& key,
                        std::int64_t modified);
    // Records a digest the caller already knows (of a file it has just written) under `key`,
    // with the file's current last-write time.
    void putHash(const tarnex::filesystem::path& file, const tarnex::filesystem::path& key, const std::string& sha1);
    // The digest cached under `key` when it was taken at `modified` (microseconds since the
    // epoch, as file_status has it); nothing when there is none or the file changed since.
    std::optional<std::string> find(const tarnex::filesystem::path& key, std::int64_t modified);
    // Records a digest known for the file under `key` as it was at `modified`.
    void put(const tarnex::filesystem::path& key, const std::string& sha1, std::int64_t modified);
    // Replaces the cache file through cacheFile + "_tmp" (persistent form; otherwise nothing).
    // A failure leaves the previous file as it was. A cache loaded and not changed since is
    // not written again.
    void saveNow();

    // One entry of a cache file as a caller that knows them all has it.
    struct Record {
        const tarnex::filesystem::path* key;
        const std::string* sha1;
        std::int64_t modified; // microseconds since the epoch
    };
    // Makes `cacheFile` hold exactly `records`, in the file's own order, as saveNow writes
    // it; a file that holds them already is left alone. Nothing is loaded: for a caller
    // that knows every entry, such as the record of an installed release. False when the
    // file could not be written; the previous one is then as it was.
    static bool replaceFile(tarnex::filesystem::base_filesystem& filesystem,
                            const tarnex::filesystem::path& cacheFile, std::vector<Record> records);

private:
    void load();
    // The cached digest when it was taken at `time`, else the file's hash, recorded.
    std::string hashUnlessKnown(const tarnex::filesystem::path& file, const tarnex::filesystem::path& key,
                                std::int64_t time);

    using Entry = std::pair<std::string, std::int64_t>; // digest, microseconds since the epoch
    using Entries = std::map<tarnex::filesystem::path, Entry, tarnex::filesystem::fast_path_compare>;

    // The entries are spread over shards by key, so that the hashing threads of an inspection
    // seldom wait for one another.
    struct Shard {
        std::mutex mutex;
        Entries entries; // guarded by mutex
    };
    static constexpr std::size_t kShards = 32;
    Shard& shardOf(const tarnex::filesystem::path& key);

    bool persistent_;
    tarnex::filesystem::base_filesystem& filesystem_;
    tarnex::filesystem::path cacheFile_;
    std::mutex saveMutex_; // one load or save at a time
    std::array<Shard, kShards> shards_;
    std::atomic<bool> changed_{true}; // false while the entries are the cache file's
};

} // namespace vantor
