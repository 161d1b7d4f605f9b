#include "vantor/UpdateSolution.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using tarnex::filesystem::path;
using vantor::CompressionType;
using vantor::permissions;
using vantor::release;
using vantor::update_operation;

namespace {

const path kStaging = path::fromUnixyPath("/stage");

std::string digest(char c) { return std::string(40, c); }

release emptyRelease() {
    release r;
    r.valid = true;
    r.directories.insert(path::fromAbstractPath("."));
    return r;
}

// Adds a file with one raw source (and optionally an lzma one) to a target release.
void addFile(release& r, const std::string& p, const std::string& sha1, std::uint64_t size,
             permissions perms = permissions::not_executable, std::uint64_t lzmaSize = 0) {
    const path at = path::fromUnixyPath(p);
    for (path parent = at.parent_path(); !parent.empty(); parent = parent.parent_path())
        r.directories.insert(parent);
    r.files[at] = vantor::file_entry{sha1, perms, size};
    r.sources[sha1].insert(vantor::source_entry{2, CompressionType::Raw, sha1, "http://x/" + sha1, size});
    if (lzmaSize)
        r.sources[sha1].insert(
            vantor::source_entry{2, CompressionType::Lzma, digest('f'), "http://x/" + sha1 + ".lzma", lzmaSize});
}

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
    return "?";
}

// "Type(to)" per operation, with the link content for Mklink, so a failing case shows the
// whole plan.
std::vector<std::string> describe(const vantor::update_solution& s) {
    std::vector<std::string> out;
    for (const update_operation& op : s.operations) {
        std::ostringstream line;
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
    release bad = good;
    bad.valid = false;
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
    EXPECT_EQ(describe(s), (Lines{"Mkdir(d)", "CopyFile(d/y)", "CopyFile(x)"}));
    ASSERT_EQ(s.downloads.size(), 2u);
    EXPECT_EQ(s.downloads[0].file_sha1, digest('2'));
    EXPECT_EQ(s.downloads[0].destination, kStaging / digest('2'));
    const update_operation& y = s.operations[1];
    EXPECT_EQ(y.from, kStaging / digest('2'));
    EXPECT_EQ(y.permissions, permissions::executable);
    EXPECT_EQ(y.sha1, digest('2'));
    EXPECT_EQ(y.size, 20u);
}

TEST(UpdateSolution, OrderOfAllKindsOfChanges) {
    release current = emptyRelease();
    addFile(current, "gone.txt", digest('1'), 111);
    addFile(current, "changed", digest('2'), 222);
    addFile(current, "flag", digest('3'), 3);
    addFile(current, "a/b/c/deep", digest('4'), 4);
    current.symlinks[path::fromUnixyPath("link")] = path::fromUnixyPath("old");
    current.symlinks[path::fromUnixyPath("dropped")] = path::fromUnixyPath("x");

    release target = emptyRelease();
    addFile(target, "changed", digest('5'), 5);
    addFile(target, "flag", digest('3'), 3, permissions::executable);
    addFile(target, "p/q/new", digest('6'), 6);
    target.symlinks[path::fromUnixyPath("link")] = path::fromUnixyPath("new");
    target.symlinks[path::fromUnixyPath("added")] = path::fromUnixyPath("p");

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
    EXPECT_EQ(s.operations[0].from, s.operations[1].from);
}

TEST(UpdateSolution, SmallestSourceDecidesTheEncoding) {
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
        addFile(target, "g", digest('1'), 1000, permissions::not_executable, c.lzmaSize);
        const auto s = vantor::computeUpdateSolution(kStaging, emptyRelease(), target);
        ASSERT_EQ(s.downloads.size(), 1u) << "lzma size " << c.lzmaSize;
        EXPECT_EQ(s.downloads[0].compression, c.compression) << "lzma size " << c.lzmaSize;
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
    target.sources[digest('1')].insert(vantor::source_entry{1, CompressionType::Raw, digest('1'), "x", 5});
    const auto s = vantor::computeUpdateSolution(kStaging, emptyRelease(), target);
    EXPECT_TRUE(s.downloads.empty());
    EXPECT_EQ(describe(s), (Lines{"CopyFile(f)"}));
}
