#include "vantor/InstalledRelease.h"

#include <map>
#include <utility>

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

// Calls visit(relative path, entry, status) for every file of `installed` as it is in
// `folder`: one lookup of each folder, then one of each name in it.
template <typename Visit>
void forEachFileStatus(base_filesystem& fs, const path& folder, const release& installed, Visit visit) {
    std::map<path, std::vector<std::pair<const path*, const file_entry*>>> byFolder;
    for (const auto& [relative, file] : installed.files)
        byFolder[relative.parent_path()].emplace_back(&relative, &file);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& [parent, entries] : byFolder) {
        names.clear();
        for (const auto& entry : entries)
            names.push_back(entry.first->components.back());
        const std::vector<file_status> statuses = fs.symlink_status_in(folder / parent, names, ec);
        for (std::size_t i = 0; i < entries.size(); ++i)
            visit(*entries[i].first, *entries[i].second, statuses[i]);
    }
}

} // namespace

bool writeInstalledRecord(base_filesystem& fs, const InstalledRecord& record, const path& folder,
                          const std::string& manifestText, const release& installed, std::error_code& ec) {
    {
        Sha1Cacher hashes(fs, record.hashes);
        forEachFileStatus(fs, folder, installed, [&](const path& relative, const file_entry& file, const file_status& st) {
            if (st.type == file_type::regular)
                hashes.put(relative, file.sha1, st.modified);
        });
    }
    // A fixed name, like the hash cache's: one left by a killed run is simply written again.
    const path temporary = path::fromAbstractPath(record.manifest.toAbstractPath() + "_tmp");
    file_handle out = fs.open_private_file(temporary, "w", ec);
    if (ec)
        return false;
    fs.write_file(out, manifestText.data(), manifestText.size(), ec);
    if (!ec)
        fs.flush_file(out, ec);
    std::error_code closeError;
    fs.close_file(out, closeError);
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
    Sha1Cacher hashes(fs, record.hashes);
    std::error_code ec;
    for (const path& d : installed.directories) {
        if (fs.symlink_status(folder / d, ec).type != file_type::directory || ec)
            damaged.push_back(d);
    }
    forEachFileStatus(fs, folder, installed, [&](const path& relative, const file_entry& file, const file_status& st) {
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

} // namespace vantor
