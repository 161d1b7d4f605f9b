#include "vantor/UpdateSolution.h"

#include <map>
#include <set>

namespace vantor {

using tarnex::filesystem::path;

namespace {

constexpr std::uint64_t kEntryWeight = 4096;

struct compare_paths {
    bool operator()(const path& a, const path& b) const { return a.compare(b) < 0; }
};
using path_set = std::set<path, compare_paths>;

template <typename Map>
path_set extract_keys(const Map& map) {
    path_set keys;
    for (const auto& [key, value] : map)
        keys.insert(key);
    return keys;
}

void split_by_presence(const path_set& a, const path_set& b, path_set& onlyA, path_set& onlyB, path_set& both) {
    for (const path& p : a) {
        if (b.count(p))
            both.insert(p);
        else
            onlyA.insert(p);
    }
    for (const path& p : b) {
        if (!a.count(p))
            onlyB.insert(p);
    }
}

update_operation simple(update_operation::operation_type type, const path& to, std::uint64_t size) {
    update_operation op;
    op.type = type;
    op.to = to;
    op.size = size;
    return op;
}

update_operation fileOperation(update_operation::operation_type type, const path& from, const path& to,
                               vantor::permissions permissions, const std::string& sha1, std::uint64_t size) {
    update_operation op;
    op.type = type;
    op.from = from;
    op.to = to;
    op.permissions = permissions;
    op.sha1 = sha1;
    op.size = size;
    return op;
}

} // namespace

update_operation update_operation::CopyFile(const path& from, const path& to, vantor::permissions permissions,
                                            const std::string& sha1, std::uint64_t size) {
    return fileOperation(update_operation::operation_type::CopyFile, from, to, permissions, sha1, size);
}

update_operation update_operation::Decompress(const path& from, const path& to, vantor::permissions permissions,
                                              const std::string& sha1, std::uint64_t size) {
    return fileOperation(update_operation::operation_type::Decompress, from, to, permissions, sha1, size);
}

download_operation::download_operation(const file_entry& file, const source_entry& source, const path& destination)
    : compression(source.compression), file_sha1(file.sha1), sha1(source.sha1), url(source.url),
      size(source.size), file_size(file.size), destination(destination) {}

update_solution computeUpdateSolution(const path& staging, const release& current, const release& target) {
    update_solution solution;
    if (!current.valid || !target.valid)
        return solution;
    solution.valid = true;

    path_set filesToRemove, filesToAdd, permissionsToSet, filesInBoth;
    split_by_presence(extract_keys(current.files), extract_keys(target.files), filesToRemove, filesToAdd,
                      filesInBoth);
    for (const path& p : filesInBoth) {
        const file_entry& installed = current.files.at(p);
        const file_entry& wanted = target.files.at(p);
        if (installed.sha1 != wanted.sha1) {
            // Not deleted first: its new content is renamed over it, so the path never lacks
            // a whole file.
            filesToAdd.insert(p);
        } else if (installed.permissions != wanted.permissions) {
            permissionsToSet.insert(p);
        }
    }

    path_set linksToRemove, linksToAdd, linksInBoth;
    split_by_presence(extract_keys(current.symlinks), extract_keys(target.symlinks), linksToRemove, linksToAdd,
                      linksInBoth);
    for (const path& p : linksInBoth) {
        if (current.symlinks.at(p).compare(target.symlinks.at(p)) != 0)
            linksToAdd.insert(p); // replaced by a rename too

    }

    std::set<path, tarnex::filesystem::longest_path_first> directoriesToRemove;
    for (const path& d : current.directories) {
        if (!target.directories.count(d))
            directoriesToRemove.insert(d);
    }
    std::set<path, tarnex::filesystem::shortest_path_first> directoriesToCreate;
    for (const path& d : target.directories) {
        if (!current.directories.count(d))
            directoriesToCreate.insert(d);
    }

    auto& ops = solution.operations;
    for (const path& p : filesToRemove)
        ops.push_back(simple(update_operation::operation_type::DeleteFile, p, current.files.at(p).size));
    for (const path& p : linksToRemove)
        ops.push_back(simple(update_operation::operation_type::DeleteFile, p, kEntryWeight));
    for (const path& p : directoriesToRemove)
        ops.push_back(simple(update_operation::operation_type::Rmdir, p, kEntryWeight));
    for (const path& p : directoriesToCreate)
        ops.push_back(simple(update_operation::operation_type::Mkdir, p, kEntryWeight));

    // Each distinct content is downloaded once; later paths with it reuse the staging file.
    std::map<std::string, CompressionType> decided;
    for (const path& p : filesToAdd) {
        const file_entry& e = target.files.at(p);
        const path staged = staging / e.sha1;
        CompressionType compression = CompressionType::Raw;
        if (auto known = decided.find(e.sha1); known != decided.end()) {
            compression = known->second;
        } else if (auto sources = target.sources.find(e.sha1); sources != target.sources.end()) {
            for (const source_entry& source : sources->second) {
                if (source.kind != source_entry::kDownload)
                    continue;
                solution.downloads.emplace_back(e, source, staged);
                decided.emplace(e.sha1, source.compression);
                compression = source.compression;
                break;
            }
        }
        // Without a download source the copy fails when applied: its staging file never arrives.
        ops.push_back(compression == CompressionType::Lzma
                          ? update_operation::Decompress(staged, p, e.permissions, e.sha1, e.size)
                          : update_operation::CopyFile(staged, p, e.permissions, e.sha1, e.size));
    }

    for (const path& p : linksToAdd) {
        update_operation op;
        op.type = update_operation::operation_type::Mklink;
        op.from = p;
        op.to = target.symlinks.at(p);
        op.size = kEntryWeight;
        ops.push_back(op);
    }
    for (const path& p : permissionsToSet) {
        update_operation op = simple(update_operation::operation_type::SetPermissions, p, kEntryWeight);
        op.permissions = target.files.at(p).permissions;
        ops.push_back(op);
    }
    return solution;
}

} // namespace vantor
