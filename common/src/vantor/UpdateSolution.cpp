#include "vantor/UpdateSolution.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace vantor {

using tarnex::filesystem::path;

namespace {

constexpr std::uint64_t kEntryWeight = 4096;

const path& keyOf(const path& p) { return p; }
template <typename Value>
const path& keyOf(const std::pair<const path, Value>& element) {
    return element.first;
}

// The release's maps and sets share one key order, so what is only in `a`, only in `b` or
// in both is one merge, not a lookup per key; the callbacks get the elements in place.
template <typename Container, typename OnlyA, typename OnlyB, typename Both>
void mergeByKey(const Container& a, const Container& b, OnlyA onlyA, OnlyB onlyB, Both both) {
    const auto less = a.key_comp();
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (less(keyOf(*i), keyOf(*j))) {
            onlyA(*i++);
        } else if (less(keyOf(*j), keyOf(*i))) {
            onlyB(*j++);
        } else {
            both(*i++, *j++);
        }
    }
    while (i != a.end())
        onlyA(*i++);
    while (j != b.end())
        onlyB(*j++);
}

// Folders are few: their pointers are sorted in place.
template <typename Order>
void sortByPath(std::vector<const path*>& folders, Order order) {
    std::sort(folders.begin(), folders.end(), [&](const path* a, const path* b) { return order(*a, *b); });
}

// Sorts elements into path::compare's order. The elements are scattered over the heap, so
// each one's key is written into one buffer when it is added, while the element is still in
// the cache, and the sort runs on that buffer.
template <typename Element>
class natural_sorter {
public:
    void reserve(std::size_t n) { items_.reserve(n); }

    void add(const Element& e) {
        const std::size_t offset = keys_.size();
        appendKey(keyOf(e));
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < 8; ++i)
            head = (head << 8) | (offset + i < keys_.size() ? static_cast<unsigned char>(keys_[offset + i]) : 0u);
        items_.push_back({head, offset, keys_.size() - offset, &e});
    }

    // Once: the keys are given back, so that what the solution allocates next can use their
    // room.
    std::vector<const Element*> sorted() {
        const char* base = keys_.data();
        std::sort(items_.begin(), items_.end(), [base](const item& a, const item& b) {
            if (a.head != b.head)
                return a.head < b.head;
            const int c = std::memcmp(base + a.offset, base + b.offset, std::min(a.length, b.length));
            return c != 0 ? c < 0 : a.length < b.length;
        });
        std::vector<const Element*> out;
        out.reserve(items_.size());
        for (const item& i : items_)
            out.push_back(i.element);
        std::vector<item>().swap(items_);
        std::string().swap(keys_);
        return out;
    }

private:
    struct item {
        std::uint64_t head; // the key's first 8 bytes, big-endian, zero-padded: most comparisons end here
        std::size_t offset;
        std::size_t length;
        const Element* element;
    };

    // A byte string whose unsigned byte order is path::compare's order: the root, then each
    // component, each ended by 00 01 with a 00 byte inside written 00 FF.
    void appendKey(const path& p) {
        appendName(p.root);
        for (const std::string& component : p.components)
            appendName(component);
    }
    void appendName(const std::string& name) {
        std::string_view rest = name;
        for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1)) {
            keys_.append(rest.data(), nul);
            keys_.append("\0\xff", 2);
        }
        keys_.append(rest);
        keys_.append("\0\x01", 2);
    }

    std::string keys_;
    std::vector<item> items_;
};

// The distinct contents of the files to add, numbered in the order they are first met, with
// where each is fetched from and whether its download was already chosen. The hash table
// holds only small slots, so its probes stay in the cache; the contents themselves are
// dense and read in order.
class content_table {
public:
    struct content {
        std::string_view sha1; // the file entry's digest: one hop less than a pointer to it
        const release::source_set* sources = nullptr;
        release::source_map_iterator where{}; // of `sources` in the release's map
        bool decided = false;
        CompressionType compression = CompressionType::Raw;
    };

    explicit content_table(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        slots_.resize(capacity);
        contents_.reserve(expected);
    }

    // The number of `sha1`'s content, added if new.
    std::uint32_t insert(const std::string& sha1) {
        const std::size_t h = std::hash<std::string>{}(sha1);
        slot& s = probe(sha1, h);
        if (s.index == 0) {
            contents_.push_back({sha1});
            s.tag = tagOf(h);
            s.index = static_cast<std::uint32_t>(contents_.size());
        }
        return s.index - 1;
    }
    content* find(const std::string& sha1) {
        const slot& s = probe(sha1, std::hash<std::string>{}(sha1));
        return s.index != 0 ? &contents_[s.index - 1] : nullptr;
    }
    std::vector<content>& contents() { return contents_; }

private:
    struct slot {
        std::uint32_t tag = 0;   // the hash's high bits, to skip most string comparisons
        std::uint32_t index = 0; // 1 + the content's number; 0: free
    };
    static std::uint32_t tagOf(std::size_t h) { return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h); }

    // Never full: the capacity is at least twice the number of files to add.
    slot& probe(const std::string& sha1, std::size_t h) {
        const std::size_t mask = slots_.size() - 1;
        const std::uint32_t tag = tagOf(h);
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.index == 0 || (s.tag == tag && contents_[s.index - 1].sha1 == sha1))
                return s;
        }
    }

    std::vector<slot> slots_;
    std::vector<content> contents_;
};

// staging / sha1 without parsing, for a name that parsing would keep whole.
path stagingFile(const path& staging, const std::string& sha1) {
    if (sha1.empty() || sha1 == "." || sha1.find('/') != std::string::npos)
        return staging / sha1;
    path file;
    file.root = staging.root;
    file.components.reserve(staging.components.size() + 1);
    file.components = staging.components;
    file.components.push_back(sha1);
    return file;
}

// The name of that file in staging, as a path relative to it.
path stagedName(const std::string& sha1) {
    if (sha1.empty() || sha1 == "." || sha1.find('/') != std::string::npos)
        return path::fromUnixyPath(sha1);
    path name;
    name.components.push_back(sha1);
    return name;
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

download_operation::download_operation(const file_entry& file, source_entry&& source, const path& destination)
    : compression(source.compression), file_sha1(file.sha1), sha1(std::move(source.sha1)), url(std::move(source.url)),
      size(source.size), file_size(file.size), destination(destination) {}

namespace {

// `spent` is `target` when the chosen sources may be taken out of it.
update_solution solve(const path& staging, const release& current, const release& target, release* spent) {
    update_solution solution;
    if (!current.valid || !target.valid)
        return solution;
    solution.valid = true;

    using file_element = std::pair<const path, file_entry>;
    using link_element = std::pair<const path, path>;

    natural_sorter<file_element> removedFiles, addedFiles, changedPermissions;
    addedFiles.reserve(current.files.empty() ? target.files.size() : 0);
    mergeByKey(
        current.files, target.files, [&](const file_element& installed) { removedFiles.add(installed); },
        [&](const file_element& wanted) { addedFiles.add(wanted); },
        [&](const file_element& installed, const file_element& wanted) {
            if (installed.second.sha1 != wanted.second.sha1) {
                // Not deleted first: its new content is renamed over it, so the path never
                // lacks a whole file.
                addedFiles.add(wanted);
            } else if (installed.second.permissions != wanted.second.permissions) {
                changedPermissions.add(wanted);
            }
        });
    const std::vector<const file_element*> filesToRemove = removedFiles.sorted();
    const std::vector<const file_element*> filesToAdd = addedFiles.sorted();
    const std::vector<const file_element*> permissionsToSet = changedPermissions.sorted();

    natural_sorter<link_element> removedLinks, addedLinks;
    mergeByKey(
        current.symlinks, target.symlinks, [&](const link_element& installed) { removedLinks.add(installed); },
        [&](const link_element& wanted) { addedLinks.add(wanted); },
        [&](const link_element& installed, const link_element& wanted) {
            if (installed.second.compare(wanted.second) != 0)
                addedLinks.add(wanted); // replaced by a rename too
        });
    const std::vector<const link_element*> linksToRemove = removedLinks.sorted();
    const std::vector<const link_element*> linksToAdd = addedLinks.sorted();

    std::vector<const path*> directoriesToRemove, directoriesToCreate;
    mergeByKey(
        current.directories, target.directories, [&](const path& d) { directoriesToRemove.push_back(&d); },
        [&](const path& d) { directoriesToCreate.push_back(&d); }, [](const path&, const path&) {});
    sortByPath(directoriesToRemove, tarnex::filesystem::longest_path_first());
    sortByPath(directoriesToCreate, tarnex::filesystem::shortest_path_first());

    auto& ops = solution.operations;
    ops.reserve(filesToRemove.size() + linksToRemove.size() + directoriesToRemove.size() +
                directoriesToCreate.size() + filesToAdd.size() + linksToAdd.size() + permissionsToSet.size());
    for (const file_element* f : filesToRemove)
        ops.push_back(simple(update_operation::operation_type::DeleteFile, f->first, f->second.size));
    for (const link_element* l : linksToRemove)
        ops.push_back(simple(update_operation::operation_type::DeleteFile, l->first, kEntryWeight));
    for (const path* d : directoriesToRemove)
        ops.push_back(simple(update_operation::operation_type::Rmdir, *d, kEntryWeight));
    for (const path* d : directoriesToCreate)
        ops.push_back(simple(update_operation::operation_type::Mkdir, *d, kEntryWeight));

    // Each distinct content is downloaded once; later paths with it reuse the staging file.
    content_table table(filesToAdd.size());
    std::vector<std::uint32_t> contentOf;
    contentOf.reserve(filesToAdd.size());
    for (const file_element* f : filesToAdd)
        contentOf.push_back(table.insert(f->second.sha1));
    std::vector<content_table::content>& contents = table.contents();
    if (contents.size() * 8 < target.sources.size()) {
        for (content_table::content& c : contents)
            if (auto sources = target.sources.find(std::string(c.sha1)); sources != target.sources.end()) {
                c.sources = &sources->second;
                c.where = sources;
            }
    } else {
        // Most contents are needed: one walk over the sources beats a tree search for each.
        for (auto sources = target.sources.begin(); sources != target.sources.end(); ++sources)
            if (content_table::content* c = table.find(sources->first)) {
                c->sources = &sources->second;
                c->where = sources;
            }
    }

    solution.downloads.reserve(contents.size());
    for (std::size_t i = 0; i < filesToAdd.size(); ++i) {
        const path& p = filesToAdd[i]->first;
        const file_entry& e = filesToAdd[i]->second;
        content_table::content& content = contents[contentOf[i]];
        if (!content.decided && content.sources) {
            for (auto source = content.sources->begin(); source != content.sources->end(); ++source) {
                if (source->kind != source_entry::kDownload)
                    continue;
                content.decided = true;
                content.compression = source->compression;
                if (spent) {
                    // The set belongs to `spent`; the chosen source moves into the download and
                    // the content's entry (with the sources not chosen) is given back at once,
                    // for the operations that follow to reuse.
                    auto node = const_cast<release::source_set*>(content.sources)->extract(source);
                    solution.downloads.emplace_back(e, std::move(node.value()), path());
                    spent->sources.erase(content.where);
                    content.sources = nullptr;
                } else {
                    solution.downloads.emplace_back(e, *source, path());
                }
                // The download holds the staging file's whole path; its operation only the name
                // in staging: at a large release the staging paths were a good part of the
                // solution's memory.
                solution.downloads.back().destination = stagingFile(staging, e.sha1);
                break;
            }
        }
        // Without a download source the copy fails when applied: its staging file never arrives.
        update_operation& op = ops.emplace_back();
        op.type = content.decided && content.compression == CompressionType::Lzma
                      ? update_operation::operation_type::Decompress
                      : update_operation::operation_type::CopyFile;
        op.from = stagedName(e.sha1);
        op.permissions = e.permissions;
        op.size = e.size;
        if (spent) {
            // The file leaves `spent` for its operation, which holds its path and digest until
            // putSpentFilesBack; the other pointers into `spent` stay valid. (The content
            // table's view of this digest is not read again.)
            auto node = spent->files.extract(spent->files.find(p));
            op.to = std::move(node.key());
            op.sha1 = std::move(node.mapped().sha1);
        } else {
            op.to = p;
            op.sha1 = e.sha1;
        }
    }

    for (const link_element* l : linksToAdd) {
        update_operation& op = ops.emplace_back();
        op.type = update_operation::operation_type::Mklink;
        op.from = l->first;
        op.to = l->second;
        op.size = kEntryWeight;
    }
    for (const file_element* f : permissionsToSet) {
        update_operation& op = ops.emplace_back(simple(update_operation::operation_type::SetPermissions, f->first,
                                                       kEntryWeight));
        op.permissions = f->second.permissions;
    }
    return solution;
}

} // namespace

update_solution computeUpdateSolution(const path& staging, const release& current, const release& target) {
    return solve(staging, current, target, nullptr);
}

update_solution computeUpdateSolutionSpendingRelease(const path& staging, const release& current, release& target) {
    return solve(staging, current, target, &target);
}

void putSpentFilesBack(release& target, std::vector<update_operation>& operations) {
    for (update_operation& op : operations) {
        if (op.type != update_operation::operation_type::CopyFile &&
            op.type != update_operation::operation_type::Decompress)
            continue;
        file_entry file;
        file.sha1 = std::move(op.sha1);
        file.permissions = op.permissions;
        file.size = op.size;
        target.files.emplace(std::move(op.to), std::move(file));
    }
    std::vector<update_operation>().swap(operations);
}

} // namespace vantor
