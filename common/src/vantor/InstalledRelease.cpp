#include "vantor/InstalledRelease.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/ThreadPool.h"

#include "vantor/SHA1.h"
#include "vantor/Sha1Cacher.h"

namespace vantor {

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::file_status;
using tarnex::filesystem::file_type;
using tarnex::filesystem::path;

InstalledRecord recordBeside(const path& folder) {
    const std::string name = folder.components.empty() ? std::string("folder") : folder.components.back();
    return {folder.parent_path() / path::fromAbstractPath(name + ".release.json"),
            folder.parent_path() / path::fromAbstractPath(name + ".sha1cache")};
}

namespace {

// The status of every file of `installed` as it is in `folder` (one lookup of each folder,
// then one of each name in it), taken on a few threads while the caller goes on with other
// work. Each folder's statuses are taken by whoever claims it first, the caller included,
// so the work gets done without the threads too.
class FileStatuses {
public:
    FileStatuses(base_filesystem& fs, const path& folder, const release& installed) : fs_(fs), folder_(folder) {
        std::size_t rank = 0;
        for (const auto& [relative, file] : installed.files)
            byFolder_[relative.parent_path()].push_back({&relative, &file, rank++});
        folders_.reserve(byFolder_.size());
        for (const auto& entry : byFolder_)
            folders_.push_back(&entry);
        statuses_.resize(folders_.size());
        // A few folders are not worth a thread.
        const std::size_t threads =
            std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), folders_.size() / 4});
        if (threads < 2)
            return;
        try {
            pool_.emplace("status", static_cast<int>(threads));
            for (std::size_t t = 0; t < threads; ++t)
                workers_.push_back(pool_->addTask([this] { work(); }, 0));
        } catch (const std::system_error&) {
            // No thread to spare: forEach takes every status itself.
        }
    }
    ~FileStatuses() { stopping_ = true; }
    FileStatuses(const FileStatuses&) = delete;
    FileStatuses& operator=(const FileStatuses&) = delete;

    // Calls visit(relative path, entry, status, rank) for every file, folder by folder, in
    // the same order whatever thread took the statuses; `rank` is the file's place in the
    // release's order.
    template <typename Visit>
    void forEach(Visit visit) {
        work();
        for (std::future<void>& worker : workers_)
            worker.wait();
        for (std::size_t g = 0; g < folders_.size(); ++g) {
            const auto& entries = folders_[g]->second;
            for (std::size_t i = 0; i < entries.size(); ++i)
                visit(*entries[i].relative, *entries[i].file, statuses_[g][i], entries[i].rank);
        }
    }

private:
    struct Entry {
        const path* relative;
        const file_entry* file;
        std::size_t rank;
    };
    using Entries = std::vector<Entry>;

    void work() {
        std::vector<std::string> names;
        for (;;) {
            const std::size_t g = next_.fetch_add(1, std::memory_order_relaxed);
            if (g >= folders_.size() || stopping_.load(std::memory_order_relaxed))
                return;
            const auto& [parent, entries] = *folders_[g];
            names.clear();
            for (const auto& entry : entries)
                names.push_back(entry.relative->components.back());
            std::error_code ec;
            statuses_[g] = fs_.symlink_status_in(folder_ / parent, names, ec);
        }
    }

    base_filesystem& fs_;
    const path& folder_;
    std::map<path, Entries> byFolder_;
    std::vector<const std::pair<const path, Entries>*> folders_;
    std::vector<std::vector<file_status>> statuses_; // by folder; each slot written by one thread
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::future<void>> workers_;
    // Last, so that it is destroyed first: no worker outlives the state it uses.
    std::optional<threadpool::Executer> pool_;
};

} // namespace

namespace {

// A fixed name, like the hash cache's: one left by a killed run is simply written again.
path temporaryOf(const InstalledRecord& record) {
    return path::fromAbstractPath(record.manifest.toAbstractPath() + "_tmp");
}

} // namespace

std::optional<RecordText> stageRecordText(base_filesystem& fs, const InstalledRecord& record,
                                          const std::string& manifestText, std::error_code& ec) {
    const path temporary = temporaryOf(record);
    // A repair records the text it found there already.
    if (fs.holds_exactly(record.manifest, manifestText)) {
        dropStagedRecordText(fs, record);
        return RecordText::Current;
    }
    // A first install may come before the folder's parent exists (runtime/ of runtime/jre-x64);
    // the update creates it right after anyway.
    if (!fs.recursive_mkdir(temporary.parent_path(), ec))
        return std::nullopt;
    file_handle out = fs.open_private_file(temporary, "w", ec);
    if (ec)
        return std::nullopt;
    fs.write_file(out, manifestText.data(), manifestText.size(), ec);
    std::error_code closeError;
    fs.close_file(out, closeError);
    if (!ec && closeError)
        ec = closeError;
    if (ec) {
        std::error_code ignored;
        fs.remove(temporary, ignored);
        return std::nullopt;
    }
    return RecordText::Staged;
}

void dropStagedRecordText(base_filesystem& fs, const InstalledRecord& record) {
    std::error_code ignored;
    fs.remove(temporaryOf(record), ignored);
}

bool writeInstalledRecord(base_filesystem& fs, const InstalledRecord& record, const path& folder,
                          const std::string& manifestText, const release& installed, std::error_code& ec) {
    const std::optional<RecordText> text = stageRecordText(fs, record, manifestText, ec);
    return text && writeInstalledRecord(fs, record, folder, *text, installed, ec);
}

bool writeInstalledRecord(base_filesystem& fs, const InstalledRecord& record, const path& folder, RecordText text,
                          const release& installed, std::error_code& ec) {
    {
        // The release's digests, at the times its files have now: the whole of what the
        // start check will ask, so the previous file need not be read into a cache first.
        // Kept in the release's order, which is the cache file's.
        std::vector<Sha1Cacher::Record> hashes(installed.files.size(), Sha1Cacher::Record{nullptr, nullptr, 0});
        FileStatuses(fs, folder, installed)
            .forEach([&](const path& relative, const file_entry& file, const file_status& st, std::size_t rank) {
                if (st.type == file_type::regular)
                    hashes[rank] = {&relative, &file.sha1, st.modified};
            });
        std::erase_if(hashes, [](const Sha1Cacher::Record& r) { return r.key == nullptr; });
        // Without it nothing is lost but speed: the start check hashes what it cannot find.
        Sha1Cacher::replaceFile(fs, record.hashes, std::move(hashes));
    }
    if (text == RecordText::Current)
        return true;
    // Staged without a sync, so that its pages could be written back while the update ran;
    // durable only now, before it replaces the record.
    const path temporary = temporaryOf(record);
    file_handle staged = fs.open_private_file(temporary, "r", ec);
    if (!ec)
        fs.flush_file(staged, ec);
    std::error_code closeError;
    fs.close_file(staged, closeError);
    if (!ec && closeError)
        ec = closeError;
    if (!ec)
        fs.set_executable(temporary, false, ec);
    if (!ec)
        fs.rename(temporary, record.manifest, ec);
    if (ec) {
        std::error_code ignored;
        fs.remove(temporary, ignored);
        return false;
    }
    return true;
}

std::optional<release> readInstalledRecord(base_filesystem& fs, const InstalledRecord& record) {
    std::error_code ec;
    if (fs.symlink_status(record.manifest, ec).type != file_type::regular || ec)
        return std::nullopt;
    release recorded = release::fromVantorManifestFile(fs, record.manifest, ec);
    if (ec || !recorded.valid)
        return std::nullopt;
    return recorded;
}

std::vector<path> findDamage(base_filesystem& fs, const InstalledRecord& record, const path& folder,
                             const release& installed) {
    std::vector<path> damaged;
    FileStatuses statuses(fs, folder, installed);
    // Loaded, and the folders looked at, while the statuses are taken.
    Sha1Cacher hashes(fs, record.hashes);
    std::error_code ec;
    for (const path& d : installed.directories) {
        if (fs.symlink_status(folder / d, ec).type != file_type::directory || ec)
            damaged.push_back(d);
    }
    statuses.forEach([&](const path& relative, const file_entry& file, const file_status& st, std::size_t) {
        const bool executable = st.permissions == 1;
        if (st.type != file_type::regular || st.size != file.size ||
            executable != (file.permissions == permissions::executable)) {
            damaged.push_back(relative);
            return;
        }
        std::optional<std::string> digest = hashes.find(relative, st.modified);
        if (!digest) {
            digest = SHA1::from_file((folder / relative).toUnixyPath());
            hashes.put(relative, *digest, st.modified);
        }
        if (*digest != file.sha1)
            damaged.push_back(relative);
    });
    for (const auto& [relative, target] : installed.symlinks) {
        const path content = fs.read_symlink(folder / relative, ec);
        if (ec || content.compare(target) != 0)
            damaged.push_back(relative);
    }
    return damaged;
}

InstalledCore checkInstalledCore(base_filesystem& fs, const path& folder, const path& library) {
    InstalledCore core;
    std::error_code ec;
    const bool versioned = fs.symlink_status(folder / path::fromAbstractPath(".version"), ec).type == file_type::regular;
    const InstalledRecord record = recordBeside(folder);
    if (const std::optional<release> installed = readInstalledRecord(fs, record)) {
        core.damage = findDamage(fs, record, folder, *installed);
        core.state = !core.damage.empty() ? InstalledCore::Damaged
                     : versioned         ? InstalledCore::Whole
                                         : InstalledCore::Missing;
        return core;
    }
    // Installed before records were kept: the library being there is all that can be told.
    const bool hasLibrary = fs.symlink_status(folder / library, ec).type != file_type::not_found;
    core.state = versioned && hasLibrary ? InstalledCore::Whole : InstalledCore::Missing;
    return core;
}

} // namespace vantor
