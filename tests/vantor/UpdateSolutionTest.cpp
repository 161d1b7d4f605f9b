/*
 * Checks how a pair of releases, the installed one and the wanted one, becomes an ordered plan of
 * file operations plus a list of downloads. The helpers build the releases in memory, and the
 * first tests compare the plan, rendered as text, with lists written out by hand. The last test
 * draws pairs of releases from a seeded generator and demands the same plan from a plain set-based
 * model, field for field. It then runs the variant that takes entries out of the target release
 * and passes the returned operations to the call that restores them, so those two calls have a
 * fixed order.
 */
#include "vantor/UpdateSolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using tarnex::filesystem::path;
using vantor::CompressionType;
using vantor::permissions;
using vantor::release;
using vantor::update_operation;

namespace {

// Used as a plain path value: joined with a digest it gives the expected destination of a
// download, such as /stage/ followed by forty 2s.
const path kStaging = path::fromUnixyPath("/stage");

// Forty characters is the length of a SHA-1 in hex. The character need not be a hex digit, because
// these tests compare digests as text and do not compute them; randomRelease passes letters well
// past F.
std::string digest(char c) { return std::string(40, c); }

// The valid flag has to be set by hand, since an invalid input makes the whole solution invalid.
// The root entry is put into both sides of a comparison, so no plan expected below has a Mkdir for
// it.
release emptyRelease() {
    release r;
    r.valid = true;
    r.directories.insert(path::fromAbstractPath("."));
    return r;
}

// Adds a file with one raw source (and optionally an lzma one) to a target release.
void addFile(release& r, const std::string& p, const std::string& sha1, std::uint64_t size,
             permissions perms = permissions::not_executable, std::uint64_t lzmaSize = 0) {
    // The digest doubles as the key into sources, so two paths added with the same digest share
    // one set of sources.
    const path at = path::fromUnixyPath(p);
    // Walks up until the parent is empty: for a/b/c/deep it inserts a/b/c, a/b and a. The path
    // must be relative for the walk to end at an empty parent.
    for (path parent = at.parent_path(); !parent.empty(); parent = parent.parent_path())
        r.directories.insert(parent);
    r.files[at] = vantor::file_entry{sha1, perms, size};
    // The first field is the kind of source. Kind 2 is the one that leads to a download;
    // ContentWithoutDownloadSourceIsCopiedWithoutDownload uses kind 1 and gets none.
    r.sources[sha1].insert(vantor::source_entry{2, CompressionType::Raw, sha1, "http://x/" + sha1, size});
    // The lzma source carries a digest of its own, because the packed bytes differ from the
    // content, yet it is filed under the digest of the content it unpacks to.
    if (lzmaSize)
        r.sources[sha1].insert(
            vantor::source_entry{2, CompressionType::Lzma, digest('f'), "http://x/" + sha1 + ".lzma", lzmaSize});
}

// Turns an operation type into the word used in expected plans and in failure messages.
const char* name(update_operation::operation_type t) {
    switch (t) {
    case update_operation::operation_type::CopyFile: return "CopyFile";
    case update_operation::operation_type::DeleteFile: return "DeleteFile";
    case update_operation::operation_type::Mklink: return "Mklink";
    case update_operation::operation_type::Mkdir: return "Mkdir";
    case update_operation::operation_type::Rmdir: return "Rmdir";
    case update_operation::operation_type::SetPermissions: return "SetPermissions";
    case update_operation::operation_type::Decompress: return "Decompress";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default label, so
    // a compiler can warn when a new type is left out.
    return "?";
}

// "Type(to)" per operation, with the link content for Mklink, so a failing case shows the
// whole plan.
std::vector<std::string> describe(const vantor::update_solution& s) {
    std::vector<std::string> out;
    for (const update_operation& op : s.operations) {
        std::ostringstream line;
        // For Mklink the two paths swap their usual roles: from is where the link itself lies and
        // to is what it points at. For the other types to is the path that changes.
        line << name(op.type) << "(";
        if (op.type == update_operation::operation_type::Mklink)
            line << op.from << " -> " << op.to;
        else
            line << op.to;
        line << ")";
        out.push_back(line.str());
    }
    return out;
}

using Lines = std::vector<std::string>;

} // namespace

TEST(UpdateSolution, InvalidInputGivesInvalidEmptySolution) {
    release good = emptyRelease();
    addFile(good, "x", digest('1'), 3);
    // The copy differs from the original in its valid flag alone, so a refusal can have no other
    // cause.
    release bad = good;
    bad.valid = false;
    // Tries the invalid release once as the installed side and once as the target, since either
    // one must be enough to refuse.
    for (const auto& [current, target] : {std::pair{&bad, &good}, std::pair{&good, &bad}}) {
        const auto s = vantor::computeUpdateSolution(kStaging, *current, *target);
        EXPECT_FALSE(s.valid);
        EXPECT_TRUE(s.operations.empty());
        EXPECT_TRUE(s.downloads.empty());
    }
}

TEST(UpdateSolution, IdenticalReleasesNeedNothing) {
    release r = emptyRelease();
    addFile(r, "a/b", digest('1'), 3);
    r.symlinks[path::fromUnixyPath("l")] = path::fromUnixyPath("a/b");
    // One object serves as both sides, with a nested file, its folder and a link, so each of the
    // three containers has something to compare equal.
    const auto s = vantor::computeUpdateSolution(kStaging, r, r);
    EXPECT_TRUE(s.valid);
    EXPECT_TRUE(s.operations.empty());
    EXPECT_TRUE(s.downloads.empty());
}

TEST(UpdateSolution, FreshInstallCreatesParentsThenDownloadsEachFile) {
    release target = emptyRelease();
    addFile(target, "x", digest('1'), 10);
    addFile(target, "d/y", digest('2'), 20, permissions::executable);
    const auto s = vantor::computeUpdateSolution(kStaging, emptyRelease(), target);
    // The folder comes before the file inside it, and files follow in path order, so d/y precedes
    // x although x was added first.
    EXPECT_EQ(describe(s), (Lines{"Mkdir(d)", "CopyFile(d/y)", "CopyFile(x)"}));
    ASSERT_EQ(s.downloads.size(), 2u);
    EXPECT_EQ(s.downloads[0].file_sha1, digest('2'));
    // Downloads are listed in the order of the file operations that need them, which puts the
    // content of d/y at index 0.
    EXPECT_EQ(s.downloads[0].destination, kStaging / digest('2'));
    const update_operation& y = s.operations[1];
    // The operation names its source relative to the staging folder, while the download above
    // holds the full staged path.
    EXPECT_EQ(y.from, path::fromUnixyPath(digest('2')));
    EXPECT_EQ(y.permissions, permissions::executable);
    EXPECT_EQ(y.sha1, digest('2'));
    EXPECT_EQ(y.size, 20u);
}

TEST(UpdateSolution, OrderOfAllKindsOfChanges) {
    release current = emptyRelease();
    addFile(current, "gone.txt", digest('1'), 111);
    addFile(current, "changed", digest('2'), 222);
    addFile(current, "flag", digest('3'), 3);
    // The only entry below a, so removing it leaves three nested folders to take away, from the
    // inside out.
    addFile(current, "a/b/c/deep", digest('4'), 4);
    current.symlinks[path::fromUnixyPath("link")] = path::fromUnixyPath("old");
    current.symlinks[path::fromUnixyPath("dropped")] = path::fromUnixyPath("x");

    release target = emptyRelease();
    addFile(target, "changed", digest('5'), 5);
    // Same digest as in the installed release but another permission, which must end as a
    // SetPermissions and not as a new copy.
    addFile(target, "flag", digest('3'), 3, permissions::executable);
    addFile(target, "p/q/new", digest('6'), 6);
    target.symlinks[path::fromUnixyPath("link")] = path::fromUnixyPath("new");
    target.symlinks[path::fromUnixyPath("added")] = path::fromUnixyPath("p");

    // The order lets each step find what it needs. Deletions empty the folders, Rmdir goes from
    // the deepest folder up, Mkdir from the top down, and files and links arrive once their
    // folders exist. Inside a group the paths are sorted, but removed files come before removed
    // links, which is why gone.txt precedes dropped.
    const auto s = vantor::computeUpdateSolution(kStaging, current, target);
    ASSERT_TRUE(s.valid);
    // A changed file or link is not deleted: its replacement is renamed over it.
    EXPECT_EQ(describe(s), (Lines{
                               "DeleteFile(a/b/c/deep)",
                               "DeleteFile(gone.txt)",
                               "DeleteFile(dropped)",
                               "Rmdir(a/b/c)",
                               "Rmdir(a/b)",
                               "Rmdir(a)",
                               "Mkdir(p)",
                               "Mkdir(p/q)",
                               "CopyFile(changed)",
                               "CopyFile(p/q/new)",
                               "Mklink(added -> p)",
                               "Mklink(link -> new)",
                               "SetPermissions(flag)",
                           }));
    EXPECT_EQ(s.operations[1].size, 111u) << "a deleted file weighs its installed size";
    EXPECT_EQ(s.operations[8].size, 5u) << "a changed file weighs its new size";
    // Operations that write no content weigh a flat 4096: here the deletion of a link, an Rmdir, a
    // Mkdir, a Mklink and a SetPermissions.
    for (std::size_t i : {2u, 3u, 6u, 10u, 12u})
        EXPECT_EQ(s.operations[i].size, 4096u) << describe(s)[i];
    EXPECT_EQ(s.operations[12].permissions, permissions::executable);
    EXPECT_EQ(s.downloads.size(), 2u) << "an unchanged content with a new flag is not downloaded";
}

TEST(UpdateSolution, SharedContentIsDownloadedOnce) {
    release target = emptyRelease();
    addFile(target, "one", digest('1'), 10);
    addFile(target, "two", digest('1'), 10);
    const auto s = vantor::computeUpdateSolution(kStaging, emptyRelease(), target);
    ASSERT_EQ(s.downloads.size(), 1u);
    ASSERT_EQ(s.operations.size(), 2u);
    // Both paths read the same staged file, so one download is enough for two operations.
    EXPECT_EQ(s.operations[0].from, s.operations[1].from);
}

TEST(UpdateSolution, SmallestSourceDecidesTheEncoding) {
    // The raw source is 1000 bytes in all cases. At 400 the lzma source is smaller and wins, at
    // 2000 it loses, and at 0 it does not exist.
    struct Case {
        std::uint64_t lzmaSize; // 0: raw source only
        update_operation::operation_type op;
        CompressionType compression;
    } cases[] = {
        {400, update_operation::operation_type::Decompress, CompressionType::Lzma},
        {0, update_operation::operation_type::CopyFile, CompressionType::Raw},
        {2000, update_operation::operation_type::CopyFile, CompressionType::Raw},
    };
    for (const Case& c : cases) {
        release target = emptyRelease();
        addFile(target, "f", digest('1'), 1000, permissions::not_executable, c.lzmaSize);
        // A second path with the same content must get the same kind of operation as the first,
        // although its download is not listed again. A choice remembered wrongly would show here
        // as a mix of CopyFile and Decompress.
        addFile(target, "g", digest('1'), 1000, permissions::not_executable, c.lzmaSize);
        const auto s = vantor::computeUpdateSolution(kStaging, emptyRelease(), target);
        ASSERT_EQ(s.downloads.size(), 1u) << "lzma size " << c.lzmaSize;
        EXPECT_EQ(s.downloads[0].compression, c.compression) << "lzma size " << c.lzmaSize;
        // The size of a download is that of the chosen source, 400 packed or 1000 raw, and not the
        // size of the unpacked file.
        EXPECT_EQ(s.downloads[0].size, c.lzmaSize == 400 ? 400u : 1000u);
        EXPECT_EQ(s.downloads[0].file_sha1, digest('1'));
        for (const update_operation& op : s.operations)
            EXPECT_EQ(op.type, c.op) << "lzma size " << c.lzmaSize << ", " << op.to;
    }
}

TEST(UpdateSolution, ContentWithoutDownloadSourceIsCopiedWithoutDownload) {
    release target = emptyRelease();
    const path f = path::fromUnixyPath("f");
    target.files[f] = vantor::file_entry{digest('1'), permissions::not_executable, 5};
    // Kind 1 is not a download source. The file is still planned as a copy from staging, and it is
    // the list of downloads that stays empty.
    target.sources[digest('1')].insert(vantor::source_entry{1, CompressionType::Raw, digest('1'), "x", 5});
    const auto s = vantor::computeUpdateSolution(kStaging, emptyRelease(), target);
    EXPECT_TRUE(s.downloads.empty());
    EXPECT_EQ(describe(s), (Lines{"CopyFile(f)"}));
}

namespace {

// The solution as first written, with a std::set per kind of change: it defines the result
// the faster merge must give, operation for operation.
vantor::update_solution referenceSolution(const path& staging, const release& current, const release& target) {
    using vantor::download_operation;
    using vantor::file_entry;
    using vantor::source_entry;
    // Returned as it is when either input is invalid, with no operations and no downloads.
    vantor::update_solution solution;
    if (!current.valid || !target.valid)
        return solution;
    solution.valid = true;
    // Orders paths by compare, which sets the order of operations within the sets that use it. The
    // two directory sets below have orderings of their own.
    struct natural {
        bool operator()(const path& a, const path& b) const { return a.compare(b) < 0; }
    };
    using path_set = std::set<path, natural>;
    auto keys = [](const auto& map) {
        path_set out;
        for (const auto& [key, value] : map)
            out.insert(key);
        return out;
    };
    // Sorts the keys of two sets into those of the first alone, those of the second alone and
    // those in both. With a holding x and y, and b holding y and z, that gives x, z and y.
    auto split = [](const path_set& a, const path_set& b, path_set& onlyA, path_set& onlyB, path_set& both) {
        for (const path& p : a)
            (b.count(p) ? both : onlyA).insert(p);
        for (const path& p : b)
            if (!a.count(p))
                onlyB.insert(p);
    };
    path_set filesToRemove, filesToAdd, permissionsToSet, filesInBoth;
    split(keys(current.files), keys(target.files), filesToRemove, filesToAdd, filesInBoth);
    for (const path& p : filesInBoth) {
        // A changed file joins the additions and stays out of the removals, since its replacement
        // takes the place of the old file. The else matters: a copy already carries the new
        // permissions, so a file changed in both respects gets no SetPermissions.
        if (current.files.at(p).sha1 != target.files.at(p).sha1)
            filesToAdd.insert(p);
        else if (current.files.at(p).permissions != target.files.at(p).permissions)
            permissionsToSet.insert(p);
    }
    path_set linksToRemove, linksToAdd, linksInBoth;
    split(keys(current.symlinks), keys(target.symlinks), linksToRemove, linksToAdd, linksInBoth);
    for (const path& p : linksInBoth)
        if (current.symlinks.at(p).compare(target.symlinks.at(p)) != 0)
            linksToAdd.insert(p);
    // Longest first puts a/b/c before a/b and a, so a folder is empty of its subfolders when its
    // turn comes.
    std::set<path, tarnex::filesystem::longest_path_first> directoriesToRemove;
    for (const path& d : current.directories)
        if (!target.directories.count(d))
            directoriesToRemove.insert(d);
    // Shortest first puts p before p/q, so the parent exists when the child is made.
    std::set<path, tarnex::filesystem::shortest_path_first> directoriesToCreate;
    for (const path& d : target.directories)
        if (!current.directories.count(d))
            directoriesToCreate.insert(d);

    // Fills in the three fields these operations share and leaves the rest, such as the digest, at
    // their defaults; full() prints those too, so the tested code has to leave them alike.
    auto simple = [](update_operation::operation_type type, const path& to, std::uint64_t size) {
        update_operation op;
        op.type = type;
        op.to = to;
        op.size = size;
        return op;
    };
    auto& ops = solution.operations;
    for (const path& p : filesToRemove)
        ops.push_back(simple(update_operation::operation_type::DeleteFile, p, current.files.at(p).size));
    for (const path& p : linksToRemove)
        ops.push_back(simple(update_operation::operation_type::DeleteFile, p, 4096));
    for (const path& p : directoriesToRemove)
        ops.push_back(simple(update_operation::operation_type::Rmdir, p, 4096));
    for (const path& p : directoriesToCreate)
        ops.push_back(simple(update_operation::operation_type::Mkdir, p, 4096));
    // Remembers the compression chosen for a digest, which both avoids a second download and keeps
    // later paths on the same encoding. Contents without a download source are not entered and
    // fall back to Raw at each path.
    std::map<std::string, CompressionType> decided;
    for (const path& p : filesToAdd) {
        const file_entry& e = target.files.at(p);
        const path staged = staging / e.sha1;
        // A relative path made of the digest alone, in contrast to the full staged path given to
        // the download.
        const path name = path() / e.sha1;
        CompressionType compression = CompressionType::Raw;
        if (auto known = decided.find(e.sha1); known != decided.end()) {
            compression = known->second;
        } else if (auto sources = target.sources.find(e.sha1); sources != target.sources.end()) {
            // The first source of the download kind wins, so the ordering of the set makes the
            // choice and the sources after it are not looked at.
            for (const source_entry& source : sources->second) {
                if (source.kind != source_entry::kDownload)
                    continue;
                solution.downloads.emplace_back(e, source, staged);
                decided.emplace(e.sha1, source.compression);
                compression = source.compression;
                break;
            }
        }
        ops.push_back(compression == CompressionType::Lzma
                          ? update_operation::Decompress(name, p, e.permissions, e.sha1, e.size)
                          : update_operation::CopyFile(name, p, e.permissions, e.sha1, e.size));
    }
    for (const path& p : linksToAdd) {
        // The helper stores its path in to, which for a link is the content; the link's own path
        // goes into from on the next line.
        update_operation op = simple(update_operation::operation_type::Mklink, target.symlinks.at(p), 4096);
        op.from = p;
        ops.push_back(op);
    }
    for (const path& p : permissionsToSet) {
        update_operation op = simple(update_operation::operation_type::SetPermissions, p, 4096);
        op.permissions = target.files.at(p).permissions;
        ops.push_back(op);
    }
    return solution;
}

// Every field, so a difference anywhere shows.
std::string full(const vantor::update_solution& s) {
    // Enumerators are printed as numbers, so a value outside the known ones still shows up as a
    // difference.
    std::ostringstream out;
    out << "valid " << s.valid << "\n";
    for (const update_operation& op : s.operations)
        out << name(op.type) << " from " << op.from << " to " << op.to << " sha1 " << op.sha1 << " perm "
            << static_cast<int>(op.permissions) << " size " << op.size << "\n";
    for (const vantor::download_operation& d : s.downloads)
        out << "download " << static_cast<int>(d.compression) << " " << d.file_sha1 << " " << d.sha1 << " "
            << d.url << " " << d.size << " " << d.file_size << " " << d.destination << "\n";
    return out.str();
}

// A release drawn from small pools of names and contents, so that paths are shared,
// changed, retyped and nested between two draws, names are prefixes of one another (also
// through a NUL byte) and have bytes above 0x7f, contents are shared between paths, some
// contents have no download source, and some sources belong to no file.
release randomRelease(std::mt19937& rng) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes: a plain literal would end at the first one, and those two
    // names would shrink to a.
    static const std::string names[] = {"a", "b", "ab", "B", "a b", "\xc3\xa9", "\x7f", "a\0"s, "a\0b"s, "\x01", "zz"};
    // Takes the remainder instead of using a distribution, because the standard fixes the numbers
    // mt19937 yields but not what its distributions make of them. The same seed thus gives the
    // same releases with another standard library.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto randomPath = [&] {
        std::vector<std::string> components(1 + pick(3));
        for (std::string& c : components)
            c = names[pick(11)];
        return path(components.begin(), components.end(), "");
    };
    release r;
    r.valid = true;
    r.directories.insert(path());
    // About half of the releases are small, with at most 19 entries, and the others have up to
    // 199. Zero entries can come up as well.
    const int entries = pick(2) ? pick(20) : pick(200);
    for (int i = 0; i < entries; ++i) {
        const path p = randomPath();
        // The three containers are filled independently, so one path can be a file, a link and a
        // folder at once, and a file may lack its parent folder. No real folder looks like that,
        // but the two algorithms must still agree.
        switch (pick(3)) {
        case 0: {
            // Twenty contents, A to T, for up to 199 entries, so many paths share one.
            const std::string sha1 = digest(static_cast<char>('A' + pick(20)));
            r.files[p] = vantor::file_entry{sha1, pick(2) ? permissions::executable : permissions::not_executable,
                                            static_cast<std::uint64_t>(pick(1000))};
            break;
        }
        case 1:
            r.symlinks[p] = randomPath();
            break;
        default:
            r.directories.insert(p);
        }
    }
    // The first choice stops after T, the last digest a file can have. The second runs on to y and
    // leaves sources that belong to no file.
    const char last = pick(2) ? 'A' + 20 : 'z';
    for (char c = 'A'; c < last; ++c) {
        const int sources = pick(4); // 0: none
        // Sizes from 0 to 4 make ties between the sources of one content common, so the
        // tie-breaking of the set is exercised too.
        for (int k = 0; k < sources; ++k)
            r.sources[digest(c)].insert(vantor::source_entry{
                pick(3) ? 2 : 1, pick(2) ? CompressionType::Lzma : CompressionType::Raw, digest('a' + k),
                "u" + std::to_string(pick(100)), static_cast<std::uint64_t>(pick(5))});
    }
    return r;
}

} // namespace

TEST(UpdateSolution, SameAsTheSetBasedSolutionOnRandomReleases) {
    // A fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
        const release current = randomRelease(rng);
        release target = randomRelease(rng);
        if (round % 2 == 0) {
            // Mostly the installed release, as a real update is: a third of the other draw's
            // entries added or replacing, a few installed ones dropped.
            release changes = std::move(target);
            target = current;
            target.sources = changes.sources;
            for (const auto& [p, f] : changes.files)
                if (rng() % 3 == 0)
                    target.files[p] = f;
            for (const auto& [p, l] : changes.symlinks)
                if (rng() % 3 == 0)
                    target.symlinks[p] = l;
            // Drops about one file in eight. The iterator comes from erase when an entry goes, as
            // the erased one may no longer be advanced.
            for (auto it = target.files.begin(); it != target.files.end();)
                it = rng() % 8 == 0 ? target.files.erase(it) : std::next(it);
            for (auto it = target.directories.begin(); it != target.directories.end();)
                it = rng() % 8 == 0 ? target.directories.erase(it) : std::next(it);
        }
        const auto s = vantor::computeUpdateSolution(kStaging, current, target);
        ASSERT_EQ(full(s), full(referenceSolution(kStaging, current, target))) << "round " << round;
        // Spending the release gives the same solution, takes out just the contents downloaded
        // (all their sources) and the files installed, and with those files put back the
        // release is whole but for its sources.
        release spent = target;
        // Works on a copy because this call removes entries from the release it is given; the
        // untouched target is needed for the comparisons below.
        auto fromSpent = vantor::computeUpdateSolutionSpendingRelease(kStaging, current, spent);
        ASSERT_EQ(full(fromSpent), full(s)) << "round " << round;
        std::size_t installed = 0;
        for (const update_operation& op : s.operations)
            installed += op.type == update_operation::operation_type::CopyFile ||
                         op.type == update_operation::operation_type::Decompress;
        // Installed files are exactly the ones missing: with 10 files in the target and 3 copied
        // or decompressed, 7 must remain.
        EXPECT_EQ(spent.files.size() + installed, target.files.size()) << "round " << round;
        // Empties the list of operations while it restores the files, so whatever has to be read
        // from the plan is read from s afterwards.
        vantor::putSpentFilesBack(spent, fromSpent.operations);
        EXPECT_TRUE(fromSpent.operations.empty());
        // A set, as the question is which contents were fetched. A content with several sources
        // must lose its whole entry in the release.
        std::set<std::string> downloaded;
        for (const vantor::download_operation& d : s.downloads)
            downloaded.insert(d.file_sha1);
        std::set<std::string> left, expectedLeft;
        for (const auto& [sha1, sources] : spent.sources)
            left.insert(sha1);
        for (const auto& [sha1, sources] : target.sources)
            if (!downloaded.count(sha1))
                expectedLeft.insert(sha1);
        EXPECT_EQ(left, expectedLeft) << "round " << round;
        // Must stop the test on a mismatch: std::equal below walks the second map by the length of
        // the first and would run past its end.
        ASSERT_EQ(spent.files.size(), target.files.size());
        EXPECT_TRUE(std::equal(spent.files.begin(), spent.files.end(), target.files.begin(), [](const auto& a, const auto& b) {
            return a.first == b.first && a.second.sha1 == b.second.sha1 && a.second.size == b.second.size &&
                   a.second.permissions == b.second.permissions;
        }));
        EXPECT_EQ(spent.symlinks, target.symlinks);
        EXPECT_EQ(spent.directories, target.directories);
    }
}
