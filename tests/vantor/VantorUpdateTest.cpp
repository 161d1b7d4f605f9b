/*
 * Runs the update engine end to end against a local HTTP server, with releases published from
 * folders in a temporary directory. A typical test writes the folders, publishes them, runs the
 * update through the fixture and compares the folder read back from disk with the published
 * manifest. The fixture keeps the server, the request queue, the target and staging folders and
 * the last result, so a second update in the same test starts from what the first one left. Faults
 * come from scripted server answers, from a file system that fails on request or from files
 * planted on disk, and request counts show what was fetched again.
 */
#include "vantor/VantorUpdate.h"
#include "vantor/Apply.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "net/NetRequest.h"
#include "support/FaultyFilesystem.h"
#include "support/LogCapture.h"
#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/ManifestSignature.h"
#include "vantor/Manifests.h"
#include "vantor/Packs.h"
#include "vantor/SHA1.h"
#include "vantor/InstalledRelease.h"
#include "vantor/Staging.h"

using tarnex::filesystem::path;
using tarnex::filesystem::posix_filesystem;
using testsupport::LogCapture;
using vantor::release;

namespace {


// The stream is a temporary, so the file is closed and its content written when the statement
// ends. An existing file is truncated in place and keeps its inode. The folder must exist, and a
// failure to open is not reported here.
void writeFile(const std::string& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// Uses lstat so that a link counts as present even when it points nowhere.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// What a folder holds, in a form that prints readably when two differ.
std::string describe(const release& r) {
    // Sources are left out, which lets a folder read from disk be compared with a manifest that
    // names downloads. A folder holding nothing prints as the single line "dir .", the text
    // several tests expect after a refused update.
    std::ostringstream out;
    for (const path& d : r.directories)
        out << "dir " << d << "\n";
    for (const auto& [p, f] : r.files)
        out << "file " << p << " " << f.sha1 << " " << f.size
            << (f.permissions == vantor::permissions::executable ? " x" : "") << "\n";
    for (const auto& [p, target] : r.symlinks)
        out << "link " << p << " -> " << target << "\n";
    return out.str();
}

// The callables' reports; progress arrives from the network thread too.
struct Reports {
    std::mutex mutex;
    std::vector<double> progress;
    std::vector<std::string> status;

    // The returned callable refers to this object, which therefore has to outlive the update it is
    // passed to.
    vantor::VantorProgress progressFn() {
        return [this](double p) {
            std::lock_guard lock(mutex);
            progress.push_back(p);
        };
    }
    vantor::VantorStatus statusFn() {
        // The text is copied into the list, so it stays readable after the update has returned.
        return [this](const std::string& s) {
            std::lock_guard lock(mutex);
            status.push_back(s);
        };
    }
};

// Each test gets its own temporary directory, server and queue. The members depend on one another
// in the order they are declared: the output folder lies in the directory, the server serves that
// folder, and the queue needs the network library.
class VantorUpdateTest : public ::testing::Test {
protected:
    // The folder is created while the argument for the server is evaluated, so it is there before
    // the server is given it.
    VantorUpdateTest() : out(dir / "out"), server(makeFolder(out)) {}

    // Static because it runs in the initialiser list, when the object is not complete. Returning
    // its argument lets it stand directly in the constructor call.
    static std::string makeFolder(const std::string& p) {
        ::mkdir(p.c_str(), 0755);
        return p;
    }

    // A failed ASSERT here keeps the test body from running, so no test goes on without a network
    // library or a listening server.
    void SetUp() override {
        vantor::init();
        ASSERT_TRUE(netReady);
        ASSERT_NE(server.port(), 0);
        // The two paths are named but not created. Several tests check that a refused update
        // leaves one of them missing.
        target = dir / "component";
        staging = dir / "staging";
    }

    // Ends in a slash. Cutting baseUrl().size() characters from a URL thus leaves a path relative
    // to the output folder, and cutting one fewer leaves the path as the server sees it in a
    // request.
    std::string baseUrl() const { return server.url("/"); }

    // Publishes the folder below dir as a release; the entry that installs it.
    vantor::UpdateEntry publish(const std::string& source, const testsupport::ReleaseOptions& options = {}) {
        // The name of the source folder becomes the target version, which is why the tests with a
        // version file expect to read r1 in it.
        const auto published = testsupport::publishRelease(dir / source, out, baseUrl(), options);
        // An empty entry is returned when publishing fails, so the test that uses it fails at its
        // update.
        if (!published)
            return {};
        return vantor::UpdateEntry{source, published->url, published->sha1, std::nullopt, published->size};
    }

    // Rewrites a published release manifest; the entry that now points at it.
    vantor::UpdateEntry rewrite(const vantor::UpdateEntry& entry, const std::function<void(Json::Value&)>& edit) {
        // The edit is written over the published file. The entry passed in then describes a text
        // that is gone, and rewriting the same entry again starts from the result of the earlier
        // edit.
        const std::string relative = entry.manifestUrl.substr(baseUrl().size());
        Json::Value json;
        std::istringstream(testsupport::readWholeFile(out + "/" + relative)) >> json;
        edit(json);
        writeFile(out + "/" + relative, Json::writeString(Json::StreamWriterBuilder(), json));
        // The size and the digest are taken afresh, so the edited manifest passes the checks on
        // its own bytes and the test reaches the check it is about.
        const testsupport::Published described = testsupport::describeFile(out, relative, baseUrl());
        return vantor::UpdateEntry{entry.targetVersion, described.url, described.sha1, std::nullopt, described.size};
    }

    // The URL path the update downloads the content of `file` (in the release of `entry`) from.
    std::string contentPath(const vantor::UpdateEntry& entry, const std::string& file) {
        // Goes through the manifest, because objects are found by content digest there and not by
        // file name.
        const release r = release::fromVantorManifestContents(manifestText(entry));
        // Takes the first source in the order of the set, so with several formats published it is
        // the first that counts. The file must be listed in the manifest and have a source; at()
        // throws otherwise.
        const vantor::source_entry& source = *r.sources.at(r.files.at(path::fromUnixyPath(file)).sha1).begin();
        return source.url.substr(baseUrl().size() - 1);
    }

    // Reads the folder as it is on disk. The check is an EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    release inspect(const std::string& folder) {
        posix_filesystem fs;
        std::error_code ec;
        release r = release::fromInspectedFolder(fs, path::fromUnixyPath(folder), ec);
        EXPECT_TRUE(r.valid) << folder;
        return r;
    }

    // The text of `entry`'s release manifest as published.
    std::string manifestText(const vantor::UpdateEntry& entry) {
        // Reads from disk and not over HTTP, so looking at a manifest adds nothing to the request
        // counts.
        return testsupport::readWholeFile(out + "/" + entry.manifestUrl.substr(baseUrl().size()));
    }

    // What the start check finds damaged in the component folder against `recorded`, sorted.
    std::vector<std::string> damageFound(const vantor::InstalledRecord& record, const release& recorded) {
        // Sorted by text so that expected lists can be written down without knowing the order in
        // which the check reports.
        posix_filesystem fs;
        std::vector<std::string> found;
        for (const path& p : vantor::findDamage(fs, record, path::fromUnixyPath(target), recorded))
            found.push_back(p.toUnixyPath());
        std::sort(found.begin(), found.end());
        return found;
    }

    // The release as its manifest states it, which is the expected side of most folder
    // comparisons.
    release published(const vantor::UpdateEntry& entry) {
        return release::fromVantorManifestContents(manifestText(entry));
    }

    // Runs one update with the fixture's folders and queue and tells whether it succeeded. Without
    // a file system of its own a test gets the real one, and without Reports the callables are
    // empty.
    bool update(const std::vector<vantor::UpdateEntry>& entries, Reports* reports = nullptr,
                tarnex::filesystem::base_filesystem* fs = nullptr, const vantor::UpdateOptions& options = {}) {
        vantor::VantorProgress progress = reports ? reports->progressFn() : vantor::VantorProgress();
        vantor::VantorStatus status = reports ? reports->statusFn() : vantor::VantorStatus();
        ::testing::internal::CaptureStdout();
        // Standard output is being captured from here until the call returns. gtest allows one
        // such capture at a time, so a test must not hold its own while it calls this method.
        const path t = path::fromUnixyPath(target), s = path::fromUnixyPath(staging);
        // Kept as a member so that a test can look at the stage, the detail and the error after
        // the plain yes or no.
        lastResult = vantor::vantorUpdate(fs ? *fs : posixFs, queue, entries, t, s, progress, status, options);
        stdoutText = ::testing::internal::GetCapturedStdout();
        return lastResult.ok();
    }


    // Declared first and so destroyed last: the server and the queue are gone before the directory
    // they work with is removed.
    testsupport::TempDir dir;
    std::string out;
    testsupport::TestServer server;
    // The HTTP library is set up before the first queue is built.
    bool netReady = tarnex::net::initialize();
    // Must stay below netReady, since members are initialised in the order of their declaration.
    testsupport::LoopbackQueue queue;
    std::string target;
    std::string staging;
    std::string stdoutText;
    vantor::UpdateResult lastResult;
    posix_filesystem posixFs;
};

// Limits the encodings a release is published in. With raw the served bytes are the content
// itself, while lzma forces a decode.
testsupport::ReleaseOptions formats(const std::string& formats) {
    testsupport::ReleaseOptions options;
    options.formats = formats;
    return options;
}

// Release 1: two files, a folder with a file.
void makeRelease1(const testsupport::TempDir& dir) {
    // Later tests depend on these exact bytes: a.txt has 6 with its newline, d/c.txt has 5 without
    // one, and b.bin has 70000 equal bytes that compress to very little.
    dir.writeFile("r1/a.txt", "alpha\n");
    dir.writeFile("r1/b.bin", std::string(70000, 'b'));
    dir.writeFile("r1/d/c.txt", "gamma");
}

} // namespace

TEST_F(VantorUpdateTest, FreshInstallIntoAnEmptyFolder) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    Reports reports;
    // Set up before the update so that it holds the lines of the whole run, and its text goes into
    // the failure message.
    LogCapture log;
    ASSERT_TRUE(update({entry}, &reports)) << log.text();

    // Standard output stays clear of the progress display; the log has it.
    EXPECT_EQ(stdoutText, "");
    EXPECT_TRUE(log.contains("OK"));
    // The central comparison: paths, digests, sizes, executable flags and links read from disk
    // must equal those of the manifest.
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));
    EXPECT_EQ(testsupport::readWholeFile(target + "/b.bin"), std::string(70000, 'b'));
    EXPECT_FALSE(exists(staging)) << "staging is removed after success";
    EXPECT_EQ(reports.status, (std::vector<std::string>{"Downloading manifest...",
                                                        "Inspecting current version and preparing for update...",
                                                        "Downloading update files...", "Updating...",
                                                        "Cleaning up..."}));
    // The apply phase climbs from 85 (its files install in parallel, so the steps between
    // vary) to the step after its next-to-last operation, then cleanup is indeterminate.
    ASSERT_GE(reports.progress.size(), 3u);
    // Searches backwards for the last report below 85 and takes the element after it. With the
    // reports 5, 60, 85, 90 and -1 the search skips -1, passes 90 and 85, stops at 60, and base()
    // points at 85. The final report is skipped because -1 is also below 85.
    const auto applying =
        std::find_if(reports.progress.rbegin() + 1, reports.progress.rend(), [](double p) { return p < 85.0; }).base();
    ASSERT_GE(reports.progress.end() - applying, 2);
    // Leaves out the closing -1, which would break the order.
    EXPECT_TRUE(std::is_sorted(applying, reports.progress.end() - 1));
    // The report before the closing one is the last of the apply phase, and it stays short of 100.
    EXPECT_LT(*(reports.progress.end() - 2), 100.0);
    EXPECT_EQ(reports.progress.back(), -1.0);
    for (double p : reports.progress)
        EXPECT_TRUE(p == -1.0 || (p >= 0.0 && p <= 100.0)) << p;
    EXPECT_TRUE(log.contains("Mkdir(" + target + "/d)"));
}

// Only a window of downloads is queued at a time and their records are reused: the
// download phase must still count every file once, climbing to its end and no further.
TEST_F(VantorUpdateTest, DownloadProgressCountsEveryFileWhenMoreAreQueuedThanRun) {
    // The contents differ in length and text, because equal ones would share a download. They run
    // from 1000 filler bytes for the first file to 6513 for the last, each followed by its number.
    for (int i = 0; i < 150; ++i)
        dir.writeFile("many/f" + std::to_string(i), std::string(1000 + 37 * i, static_cast<char>('a' + i % 26)) +
                                                       std::to_string(i));
    const vantor::UpdateEntry entry = publish("many");
    Reports reports;
    LogCapture log;
    ASSERT_TRUE(update({entry}, &reports)) << log.text();
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));

    // Keeps the part of the scale from 5 to 85, where the downloads report. The manifest step
    // comes before it and the apply phase after it.
    std::vector<double> downloading;
    for (double p : reports.progress)
        if (p >= 5.0 && p <= 85.0)
            downloading.push_back(p);
    // The apply's first report may be 85 as well; the downloads' own end is 85 too.
    ASSERT_FALSE(downloading.empty());
    // A record that was reused without being reset, or a file counted twice, would show as a step
    // back or as an end other than 85.
    EXPECT_TRUE(std::is_sorted(downloading.begin(), downloading.end()));
    EXPECT_EQ(downloading.back(), 85.0);
}

// Downloads are refilled as each one ends, not in the order they were queued: the first one
// is answered only once every other has been asked for, which a window waiting for its
// oldest download first would never reach (the server gives up on it then, with a 503).
TEST_F(VantorUpdateTest, ASlowFirstDownloadDoesNotHoldUpTheOthers) {
    constexpr int kFiles = 80;
    for (int i = 0; i < kFiles; ++i) {
        // Padding to two digits makes the order by name the same as the order by number, so f00 is
        // the first file.
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        dir.writeFile("many/f" + n, "content of file " + n + "\n");
    }
    // One format gives each file a single source, so the path looked up for f00 is sure to be the
    // one requested.
    const vantor::UpdateEntry entry = publish("many", formats("raw"));
    // A pack would bring them all in one request: this is about the single downloads.
    const std::string packIndex = out + "/" + vantor::packIndexUrl(entry.manifestUrl).substr(baseUrl().size());
    ASSERT_TRUE(std::filesystem::remove(packIndex));
    // The result is not checked, since a compressed copy of the index need not be there.
    std::filesystem::remove(packIndex + ".gz");
    const std::string first = contentPath(entry, "f00");
    testsupport::ScriptedAnswer held;
    held.holdForRequests = 2 + kFiles;  // the release manifest, the pack index asked for, every download
    held.holdLimitSeconds = 5;
    // Installed on the path of the first file alone; the other 79 are answered at once.
    server.script(first, held);
    LogCapture log;
    ASSERT_TRUE(update({entry})) << log.text();
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));
    EXPECT_EQ(server.requestsFor(first), 1);
    // That is 82: the manifest, the request for the index that was removed, and 80 contents. If
    // the held answer ran into its limit, the retry would make it 83.
    EXPECT_EQ(server.requests().size(), 2u + kFiles) << "nothing is fetched twice";
}

TEST_F(VantorUpdateTest, UpdateToTheNextReleaseMakesTheFolderEqualIt) {
    // Release 1 and release 2 differ in one way per path: kept, changed, removed, made executable,
    // a nested tree dropped, a link turned elsewhere, a folder added, two new files with one
    // content and an empty file.
    dir.writeFile("r1/keep.txt", "same");
    dir.writeFile("r1/change.txt", "old content");
    dir.writeFile("r1/remove.txt", "bye");
    // The same bytes as in release 2 but not executable, so the update has to change the mode
    // without a download.
    dir.writeFile("r1/bin/tool", "#!/bin/sh\necho 1\n", false);
    dir.writeFile("r1/old/deep/er/file", "nested");
    dir.makeDir("r1/old/empty");
    dir.makeLink("r1/current", "bin");
    dir.writeFile("r2/keep.txt", "same");
    dir.writeFile("r2/change.txt", "new content, longer than before");
    dir.writeFile("r2/bin/tool", "#!/bin/sh\necho 1\n", true);
    dir.writeFile("r2/new/file.txt", "added");
    dir.writeFile("r2/new/twin.txt", "added");
    dir.writeFile("r2/new/empty", "");
    dir.makeLink("r2/current", "new");
    const vantor::UpdateEntry first = publish("r1");
    const vantor::UpdateEntry second = publish("r2");

    ASSERT_TRUE(update({first}));
    EXPECT_EQ(describe(inspect(target)), describe(published(first)));
    // Forgets the requests of the first update, so the count at the end covers the second one
    // alone.
    server.clear();

    LogCapture log;
    ASSERT_TRUE(update({second}));
    EXPECT_EQ(describe(inspect(target)), describe(published(second)));
    EXPECT_FALSE(exists(target + "/old"));
    // Zeroed and read with one byte held back, because readlink does not terminate the text it
    // returns.
    char link[64] = {};
    ASSERT_GT(::readlink((target + "/current").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "new");
    // Shows that the tool got its new mode through a permission change, in line with the four
    // requests counted below, none of which is for its content.
    EXPECT_TRUE(log.contains("SetPermissions(" + target + "/bin/tool, executable)"));
    EXPECT_EQ(testsupport::readWholeFile(target + "/new/empty"), "");
    // The manifest, the changed content, the new one (shared by two paths) and the empty one.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(VantorUpdateTest, NothingToChangeDownloadsNothing) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    ASSERT_TRUE(update({entry}));
    // From here the server's list holds the second run alone, which finds the folder already equal
    // to the release.
    server.clear();

    Reports reports;
    ASSERT_TRUE(update({entry}, &reports));
    EXPECT_EQ(stdoutText, "");
    ASSERT_EQ(server.requests().size(), 1u) << "the manifest only";
    EXPECT_EQ(server.requests()[0].path, entry.manifestUrl.substr(baseUrl().size() - 1));
    EXPECT_FALSE(exists(staging));
    // The two statuses must follow one another directly: with an empty plan nothing is reported
    // between them.
    const auto updating = std::find(reports.status.begin(), reports.status.end(), "Updating...");
    ASSERT_NE(updating, reports.status.end());
    EXPECT_EQ(*(updating + 1), "Cleaning up...");
}

TEST_F(VantorUpdateTest, ContentFailingItsDigestStopsTheUpdate) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    // Just one object is spoiled, which makes it possible to see that the others are fetched
    // normally and once.
    const std::string corrupt = contentPath(entry, "d/c.txt");
    testsupport::ScriptedAnswer answer;
    answer.corrupt = true;
    server.script(corrupt, answer);

    LogCapture log;
    EXPECT_FALSE(update({entry}));
    EXPECT_EQ(server.requestsFor(corrupt), 4) << "tried once and retried three times";
    // The retries are for the failing object alone. The two good contents are not asked for again.
    EXPECT_EQ(server.requestsFor(contentPath(entry, "a.txt")), 1);
    EXPECT_EQ(server.requestsFor(contentPath(entry, "b.bin")), 1);
    const auto messages = log.messages();
    // The line that gives up says why: the digest that arrived and the one expected.
    const std::regex why("Download of " + baseUrl() + corrupt.substr(1) +
                         " failed: SHA-1 [0-9a-f]{40} where the release has [0-9a-f]{40}\\.");
    // The digests are matched as patterns, as the text of the one that arrived is not known here.
    const auto failed = std::find_if(messages.begin(), messages.end(),
                                     [&why](const std::string& m) { return std::regex_match(m, why); });
    ASSERT_NE(failed, messages.end()) << log.text();
    // The search starts at the line found before, so the summary has to come after the reason.
    EXPECT_NE(std::find(failed, messages.end(), "Some downloads failed, update will not proceed."), messages.end());
    EXPECT_EQ(describe(inspect(target)), "dir .\n") << "the folder is untouched";
    EXPECT_TRUE(exists(staging)) << "staging stays for the next run";
    EXPECT_EQ(stdoutText, "");

    // The next run reuses the staging folder and succeeds.
    server.unscript(corrupt);
    // With the server answering properly again, the folder left over from the failed run must not
    // stand in the way.
    ASSERT_TRUE(update({entry}));
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));
}

TEST_F(VantorUpdateTest, OversizedDeliveryFailsTheAttemptBeforeItIsWritten) {
    makeRelease1(dir);
    // Raw, so that the bytes sent are the ones counted against the size of the file.
    const vantor::UpdateEntry entry = publish("r1", formats("raw"));
    const std::string victim = contentPath(entry, "a.txt");
    testsupport::ScriptedAnswer answer;
    // Starts with the 6 right bytes and goes on for another MiB. An engine that looked at the
    // beginning alone would see nothing wrong.
    answer.body = "alpha\n" + std::string(1 << 20, 'X');
    server.script(victim, answer);

    LogCapture log;
    EXPECT_FALSE(update({entry}));
    EXPECT_EQ(server.requestsFor(victim), 4) << log.text();
    vantor::SHA1 sha1;
    sha1.update(std::string("alpha\n"));
    // Rebuilds the staging name of the content, which is its SHA-1 in hex.
    const std::string stagingFile = staging + "/" + sha1.final();
    EXPECT_LE(testsupport::readWholeFile(stagingFile).size(), 6u) << "never more than the manifest's size";
}

TEST_F(VantorUpdateTest, FileThatCannotBeRemovedStopsAtItsDelete) {
    // In path order a comes before z, and deletions come before the copy of b. A failure at a must
    // therefore leave z in place and b unwritten.
    dir.writeFile("r1/a", "1");
    dir.writeFile("r1/z", "2");
    dir.writeFile("r2/b", "3");
    const vantor::UpdateEntry first = publish("r1");
    const vantor::UpdateEntry second = publish("r2");
    ASSERT_TRUE(update({first}));

    testsupport::FaultyFilesystem fs;
    // Bound to the path of a, so a removal of z would have succeeded had it been tried.
    fs.inject({testsupport::FaultyFilesystem::Op::remove_impl, EACCES, 0, path::fromUnixyPath(target + "/a")});
    LogCapture log;
    EXPECT_FALSE(update({second}, nullptr, &fs));
    EXPECT_TRUE(log.contains("Update failed for: a, Error: " + std::make_error_code(std::errc::permission_denied).message()));
    EXPECT_TRUE(exists(target + "/a"));
    EXPECT_TRUE(exists(target + "/z")) << "later operations are not attempted";
    EXPECT_FALSE(exists(target + "/b"));
    // A failed run keeps staging, as with failed downloads, so that the contents in it can serve
    // the next run.
    EXPECT_TRUE(exists(staging));
}

// What an update changed is on disk before it reports success: a small one syncs the entries
// it wrote and their folders (not the whole filesystem, which may hold much else to write), a
// large one the filesystem. A sync that fails fails the update.
TEST_F(VantorUpdateTest, WhatAnUpdateChangedIsDurableBeforeItSucceeds) {
    using Op = testsupport::FaultyFilesystem::Op;
    // Crosses two sizes of update with a working and a failing sync.
    struct Case {
        const char* name;
        int files;
        int syncError; // injected into every sync of its kind; 0: none
    };
    for (const Case& c : {Case{"small", 3, 0}, Case{"large", 40, 0}, Case{"small, sync fails", 3, EIO},
                          Case{"large, sync fails", 40, EIO}}) {
        SCOPED_TRACE(c.name);
        // Gives each case a release and a component folder of its own, such as r-3-0 and
        // r-3-0-installed, so no case finds files from the one before.
        const std::string name = std::string("r-") + std::to_string(c.files) + "-" + std::to_string(c.syncError);
        // Spreads the files over up to four folders, d0 to d3, so a small update has several
        // folders to sync as well.
        for (int i = 0; i < c.files; ++i)
            dir.writeFile(name + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), "content " + std::to_string(i));
        const vantor::UpdateEntry entry = publish(name);
        target = dir.path() + "/" + name + "-installed";
        // A dividing line for this test's expectations; the 3 and 40 files of the cases lie
        // clearly to either side of it.
        const bool large = c.files > 16;
        testsupport::FaultyFilesystem fs;
        // The fault goes into the kind of sync that this size is expected to use. If the other
        // kind were used, the update would succeed and the next check fail.
        if (c.syncError)
            fs.inject({large ? Op::sync_filesystem : Op::sync_path, c.syncError});
        LogCapture log;
        EXPECT_EQ(update({entry}, nullptr, &fs), c.syncError == 0) << log.text();
        // One sync of the whole file system for the large update and none for the small one.
        EXPECT_EQ(fs.calls(Op::sync_filesystem), large ? 1 : 0);
        // Compares two truth values: a small update must sync at least one path, and a large one
        // none.
        EXPECT_EQ(fs.calls(Op::sync_path) > 0, !large);
        if (c.syncError) {
            EXPECT_TRUE(log.contains("The update of " + target + " could not be written to disk. Error: " +
                                     std::error_code(c.syncError, std::generic_category()).message()))
                << log.text();
        }
    }
}

TEST_F(VantorUpdateTest, ManifestReachingOutsideTheFolderChangesNothing) {
    makeRelease1(dir);
    const vantor::UpdateEntry good = publish("r1");
    dir.writeFile("outside", "precious");
    // The first value is the path to plant, the second the file whose entry is copied to it. An
    // empty second value stands for the case that plants a link.
    for (const auto& [key, entryJson] : std::vector<std::pair<std::string, std::string>>{
             {"../outside", "a.txt"}, {"../planted", "a.txt"}, {"escape", ""}}) {
        const vantor::UpdateEntry evil = rewrite(good, [&](Json::Value& json) {
            if (entryJson.empty()) {
                json["files"]["escape"]["type"] = "link";
                // Relative to the component folder this leads up and out of the temporary
                // directory, which a link of a release may not do.
                json["files"]["escape"]["target"] = "../../outside";
            } else {
                json["files"][key] = json["files"][entryJson];
            }
        });
        LogCapture log;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(update({evil})) << key;
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // This reason goes to standard error, and the log gets the general message checked on the
        // next line.
        EXPECT_NE(printed.find("the folder..."), std::string::npos) << printed;
        EXPECT_TRUE(log.contains("Specified file is not a valid manifest or there was an error while reading the file."));
        // The component folder lies in dir, so ../outside from there would be this very file.
        EXPECT_EQ(testsupport::readWholeFile(dir / "outside"), "precious");
        EXPECT_FALSE(exists(dir / "planted"));
        EXPECT_FALSE(exists(target + "/escape"));
        EXPECT_FALSE(exists(target + "/a.txt")) << "nothing was installed";
    }
}

TEST_F(VantorUpdateTest, OneFailingManifestOfSeveralStopsBeforeAnythingIsDeleted) {
    makeRelease1(dir);
    dir.writeFile("extra/e.txt", "e");
    const vantor::UpdateEntry first = publish("r1");
    const vantor::UpdateEntry extra = publish("extra");
    ASSERT_TRUE(update({first}));
    // The state after the good release, against which the failed update is compared.
    const std::string before = describe(inspect(target));

    // Changes the address alone. The digest and the size still belong to a real manifest, so the
    // failure comes from the fetch.
    vantor::UpdateEntry missing = extra;
    missing.manifestUrl = baseUrl() + "no/such/manifest.json";
    LogCapture log;
    // The unreadable manifest stands first and a good one second. Going on with the second alone
    // would treat the files of release 1 as strays and delete them.
    EXPECT_FALSE(update({missing, extra}));
    EXPECT_TRUE(log.contains("Could not get manifest from vantor backend."));
    EXPECT_EQ(describe(inspect(target)), before);

    // Both readable: the folder holds both releases.
    ASSERT_TRUE(update({first, extra}));
    // One file from each release shows that the manifests were merged and that the later one did
    // not replace the earlier.
    EXPECT_TRUE(exists(target + "/e.txt"));
    EXPECT_TRUE(exists(target + "/a.txt"));
}

TEST_F(VantorUpdateTest, UnknownEncodingIsRefusedBeforeAnyDownload) {
    makeRelease1(dir);
    // Adds a third encoding with size 1, which makes it the smallest source and so the one the
    // plan picks. Being picked is what brings the unknown name to light.
    const vantor::UpdateEntry entry = rewrite(publish("r1"), [](Json::Value& json) {
        Json::Value& downloads = json["files"]["a.txt"]["downloads"];
        downloads["zstd"] = downloads["raw"];
        downloads["zstd"]["size"] = 1;
        downloads["zstd"]["url"] = "http://127.0.0.1:1/a.zst";
    });
    LogCapture log;
    EXPECT_FALSE(update({entry}));
    EXPECT_TRUE(log.contains("Could not construct download object for http://127.0.0.1:1/a.zst"));
    // The plan is built before any content is requested, so neither the address given for the
    // unknown encoding nor a source of another file is asked for.
    EXPECT_EQ(server.requests().size(), 1u) << "the manifest only";
    EXPECT_EQ(describe(inspect(target)), "dir .\n");
}

TEST_F(VantorUpdateTest, ManifestWithWrongDigestIsRetriedThenRefused) {
    makeRelease1(dir);
    vantor::UpdateEntry entry = publish("r1");
    // A digest of the right length that the manifest does not have, so the transfer works and the
    // check fails.
    entry.manifestSha1 = std::string(40, '0');
    LogCapture log;
    EXPECT_FALSE(update({entry}));
    // One attempt and three retries, the same number as for a content that fails its digest.
    EXPECT_EQ(server.requestsFor(entry.manifestUrl.substr(baseUrl().size() - 1)), 4);
    EXPECT_TRUE(log.contains("Could not get manifest from vantor backend."));
    // The manifest comes before the planning, and a run that fails on it leaves no staging folder
    // behind.
    EXPECT_FALSE(exists(staging));
}

TEST_F(VantorUpdateTest, CorruptManifestAttemptIsDiscardedBeforeTheRetry) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    testsupport::ScriptedAnswer answer;
    answer.corrupt = true;
    // The first two answers are spoiled and the third is good, which is within the four attempts.
    // If bytes of a spoiled attempt stayed in the buffer, the good one would fail its digest as
    // well.
    answer.times = 2;
    server.script(entry.manifestUrl.substr(baseUrl().size() - 1), answer);
    LogCapture log;
    ASSERT_TRUE(update({entry})) << log.text();
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));
}

TEST_F(VantorUpdateTest, SingleFileIsDecodedStraightToItsDestination) {
    makeRelease1(dir);
    // Published as lzma alone, so the file cannot come out right unless it was decoded on the way.
    const vantor::UpdateEntry entry = publish("r1", formats("lzma"));
    Reports reports;
    const path destination = path::fromUnixyPath(dir / "single.bin");
    // Takes no staging folder and no component folder: one file of the release goes to a path of
    // the caller's choice.
    ASSERT_TRUE(vantor::vantorGetSingleFile(posixFs, queue, entry, path::fromUnixyPath("b.bin"), destination, reports.progressFn(),
                                    reports.statusFn()));
    EXPECT_EQ(testsupport::readWholeFile(dir / "single.bin"), std::string(70000, 'b'));
    EXPECT_EQ(reports.status.back(), "Downloading b.bin");
    EXPECT_EQ(reports.progress.front(), 0.0);

    LogCapture log;
    // The same entry with a path it does not list. The empty callables show that both reports may
    // be left out.
    EXPECT_FALSE(vantor::vantorGetSingleFile(posixFs, queue, entry, path::fromUnixyPath("nope"), destination, {}, {}));
    EXPECT_TRUE(log.contains("The manifest does not contain the requested file (nope).\n"));
}

// The digest as lower-case hex, in the form used for the names in staging and in manifests.
std::string sha1Of(const std::string& content) {
    vantor::SHA1 sha1;
    sha1.update(content);
    return sha1.final();
}

// The permission bits without the file type, taken from the entry itself when it is a link. The
// structure starts zeroed, so a missing path reads as mode 0, which matches none of the modes
// expected here.
mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Names in a folder that an update left behind as temporaries.
std::vector<std::string> temporariesIn(const std::string& folder) {
    std::vector<std::string> found;
    // The pattern is the engine's own prefix followed by a star, so the helper follows if that
    // prefix changes.
    const auto listing = testsupport::runProcess({"find", folder, "-name", std::string(tarnex::filesystem::temporary_prefix) + "*"});
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);)
        found.push_back(line);
    return found;
}

TEST_F(VantorUpdateTest, StagingFolderThatIsNotTheUsersOwnIsNeverUsed) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    dir.makeDir("elsewhere");
    // A way to put something unsuitable at the staging path, and the reason the log must give for
    // refusing it.
    struct Case {
        const char* what;
        std::function<bool()> plant; // false: cannot be set up here (the reason is printed)
        std::string reason;
    };
    // In the first case the link leads to a folder the user does own, so the refusal is about the
    // link as such.
    const std::vector<Case> cases = {
        {"a link to a folder", [&] { return ::symlink((dir / "elsewhere").c_str(), staging.c_str()) == 0; },
         "it is a symbolic link"},
        {"a file", [&] { return writeFile(staging, "x"), true; }, "it is not a folder"},
        {"another user's folder",
         [&] { return ::mkdir(staging.c_str(), 0777) == 0 && ::geteuid() == 0 && ::chown(staging.c_str(), 65534, 65534) == 0; },
         "it belongs to user id 65534"},
    };
    for (const Case& c : cases) {
        // Clears what the case before planted. For a link this removes the link and not the folder
        // it leads to.
        testsupport::runProcess({"rm", "-rf", staging});
        if (!c.plant()) {
            std::cout << "skipped \"" << c.what << "\": only root can give a folder to another user\n";
            continue;
        }
        LogCapture log;
        EXPECT_FALSE(update({entry})) << c.what;
        EXPECT_TRUE(log.contains("The staging folder " + staging + " cannot be used: " + c.reason + ". No update will run."))
            << c.what << "\n" << log.text();
        EXPECT_EQ(describe(inspect(target)), "dir .\n") << c.what;
        // Lists what lies below the folder without the folder itself. No output means nothing was
        // written through the link.
        EXPECT_TRUE(testsupport::runProcess({"find", dir / "elsewhere", "-mindepth", "1"}).out.empty()) << c.what;
    }
}

TEST_F(VantorUpdateTest, StagingFolderIsCreatedPrivateAndAnOpenOneIsTightened) {
    posix_filesystem fs;
    std::string problem;
    // Two parent folders are missing as well, so the call has to create the whole chain.
    const path nested = path::fromUnixyPath(dir / "cache/zorvane/VantorStaging");
    ASSERT_TRUE(vantor::prepareStagingFolder(fs, nested, problem)) << problem;
    EXPECT_EQ(modeOf(dir / "cache/zorvane/VantorStaging"), 0700u);

    ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
    // A separate chmod is needed because the mode given to mkdir is cut down by the umask.
    ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
    ASSERT_TRUE(vantor::prepareStagingFolder(fs, path::fromUnixyPath(staging), problem)) << problem;
    // An existing folder of the user is accepted, but its group and other bits are taken away
    // before it is used.
    EXPECT_EQ(modeOf(staging), 0700u);
}

TEST_F(VantorUpdateTest, LinksAndFifosPlantedInStagingAreNeverFollowed) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    dir.writeFile("victim", "precious");
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    // The link bears the name under which the content of a.txt will be staged. Opening it for
    // writing without care would overwrite the file it points at.
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (staging + "/" + sha1Of("alpha\n")).c_str()), 0);
    // Opening a FIFO can block until someone opens the other end, so a mistake here would show as
    // a test that hangs.
    ASSERT_EQ(::mkfifo((staging + "/" + sha1Of("gamma")).c_str(), 0666), 0);

    LogCapture log;
    // The planted entries must not stop the update either: it replaces them and installs the real
    // contents.
    ASSERT_TRUE(update({entry})) << log.text();
    EXPECT_EQ(testsupport::readWholeFile(dir / "victim"), "precious");
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));
}

TEST_F(VantorUpdateTest, StagedContentChangedBeforeItsInstallIsNotInstalled) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1", formats("raw"));
    const std::string stagedA = staging + "/" + sha1Of("alpha\n");
    // What happens to the staged file and which reason the log must give for it.
    struct Case {
        const char* what;
        std::function<void()> swap;
        std::string logged; // empty: only the failed operation is logged
    };
    // The first swap keeps the 6 bytes and can be found by digest alone, the second by counting
    // bytes, and the third by the type of the entry.
    const std::vector<Case> cases = {
        {"same size, other bytes", [&] { writeFile(stagedA, "ALPHA\n"); },
         "has SHA-1 " + sha1Of("ALPHA\n") + " where the release has " + sha1Of("alpha\n") + "."},
        {"longer", [&] { writeFile(stagedA, "alpha\nand more"); }, "has more than 6 bytes where the release has 6."},
        {"a FIFO", [&] { ::unlink(stagedA.c_str()), ::mkfifo(stagedA.c_str(), 0600); }, ""},
    };
    for (const Case& c : cases) {
        testsupport::runProcess({"rm", "-rf", target, staging});
        testsupport::FaultyFilesystem fs;
        // Makes the change at the moment the engine opens the staged file. The download and its
        // check are over by then, so it is the check at install time that has to notice.
        fs.setOpenHook([&](const path& opened) {
            if (opened.toUnixyPath() == stagedA)
                c.swap();
        });
        LogCapture log;
        EXPECT_FALSE(update({entry}, nullptr, &fs)) << c.what;
        // Exactly one such line, as the update stops at the failed operation.
        EXPECT_EQ(log.containing("Update failed for: a.txt, Error: ").size(), 1u) << c.what << "\n" << log.text();
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains("The content for " + target + "/a.txt " + c.logged)) << c.what << "\n" << log.text();
        }
        // Neither the wrong bytes under the final name nor a half-written temporary may be left in
        // the component folder.
        EXPECT_FALSE(exists(target + "/a.txt")) << c.what;
        EXPECT_EQ(temporariesIn(target), std::vector<std::string>{}) << c.what;
    }
}

// A short LZMA content is decoded as it arrives; a long one stays a stream in staging and is
// decoded by a writer thread once it is whole. Either way it is checked before it is staged.
TEST_F(VantorUpdateTest, DecodedContentThatDiffersFromItsEntryIsNotInstalled) {
    // Hex digits compress to about half: these streams are long enough to stay streams.
    std::string longOne, longTwo;
    // Each round adds 40 characters, so both texts end at exactly 3000000 after 75000 rounds. With
    // equal sizes the long case can be told by its digest alone.
    for (int i = 0; longOne.size() < 3000000; ++i) {
        longOne += sha1Of(std::to_string(i));
        longTwo += sha1Of("two " + std::to_string(i));
    }
    dir.writeFile("r1/a.txt", "alpha\n");
    dir.writeFile("r1/d/c.txt", "gamma");
    dir.writeFile("r1/one.bin", longOne);
    dir.writeFile("r1/two.bin", longTwo);
    const vantor::UpdateEntry entry = publish("r1", formats("lzma"));
    // Checks the assumption behind the long case. If the packed object were short it would be
    // decoded as it arrives, and both cases would test the same way through the code.
    ASSERT_GT(testsupport::readWholeFile(out + contentPath(entry, "one.bin")).size(), 1200000u);
    struct Case {
        const char* name;
        const char* file;
        const char* other;  // whose genuine object of the store it is given instead
        std::string message;
    };
    // The short case differs in size, 5 bytes for 6, and the long one in digest alone.
    const Case cases[] = {
        {"short", "a.txt", "d/c.txt",
         "decodes to 5 bytes with SHA-1 " + sha1Of("gamma") + " where the release has 6 bytes"},
        {"long", "one.bin", "two.bin",
         "decodes to " + std::to_string(longTwo.size()) + " bytes with SHA-1 " + sha1Of(longTwo) +
             " where the release has " + std::to_string(longOne.size()) + " bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::runProcess({"rm", "-rf", target, staging});
        const std::string file = c.file, other = c.other;
        // Its own digest checks out, the decoded bytes do not.
        const vantor::UpdateEntry edited = rewrite(entry, [&](Json::Value& json) {
            // The whole download entry is swapped: address, size and digest belong together, so
            // the transfer is faultless in itself.
            json["files"][file]["downloads"]["lzma"] = json["files"][other]["downloads"]["lzma"];
        });
        // Found while it downloads, before the folder changes.
        LogCapture log;
        EXPECT_FALSE(update({edited}));
        EXPECT_FALSE(log.containing(c.message).empty()) << log.text();
        // This message would mean that the error came up while the folder was being changed, which
        // is too late.
        EXPECT_TRUE(log.containing("Update failed for").empty()) << log.text();
        EXPECT_FALSE(exists(target + "/" + file));
        EXPECT_EQ(temporariesIn(target), std::vector<std::string>{});
        // Nothing in staging bears the name of a checked content for it.
        const std::string wanted = sha1Of(c.file == std::string("a.txt") ? "alpha\n" : longOne);
        // Later runs take a file with this name for a checked content, so a wrong one must not get
        // it, neither decoded nor as a stream.
        EXPECT_FALSE(exists(staging + "/" + wanted)) << c.name;
        EXPECT_FALSE(exists(staging + "/" + wanted + ".lzma")) << c.name;
    }
}

// What a hostile or broken store sends is held to what the manifests state, as it arrives.
TEST_F(VantorUpdateTest, ManifestsAndDecodedContentAreHeldToTheirStatedSizes) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1", formats("lzma"));

    // A release manifest longer than its product manifest says fails at once, unretried
    // bytes never reaching the reader.
    vantor::UpdateEntry shortened = entry;
    // One byte less than the manifest has. The digest is still right, so the size has to be what
    // stops it.
    shortened.manifestSize = *entry.manifestSize - 1;
    {
        LogCapture log;
        EXPECT_FALSE(update({shortened}));
        // The message quotes the limit and not the real length, because reading stops once the
        // limit is passed.
        EXPECT_TRUE(log.contains("The release manifest " + entry.manifestUrl + " has more than " +
                                 std::to_string(*shortened.manifestSize) + " bytes where the product manifest has " +
                                 std::to_string(*shortened.manifestSize) + "."))
            << log.text();
        EXPECT_FALSE(exists(target + "/a.txt"));
    }

    // A small LZMA object that decodes to 64 MiB, served for a file of 70000 bytes.
    const std::string bomb = out + "/bomb.lzma";
    // Written by the shell with head and the lzma tool, and the exit code is checked, so the test
    // fails plainly where the tool is missing. 67108864 bytes are 64 MiB.
    ASSERT_EQ(testsupport::runProcess({"sh", "-c", "head -c 67108864 /dev/zero | lzma -c > '" + bomb + "'"}).exitCode, 0);
    const std::string bombBytes = testsupport::readWholeFile(bomb);
    // An edit of the manifest, the file to fetch with it, and the message that must appear in the
    // log.
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> edit;
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bomb",
         [&](Json::Value& json) {
             Json::Value& lzma = json["files"]["b.bin"]["downloads"]["lzma"];
             // The digest and the size are those of the packed object. The transfer passes its own
             // checks, and what is left to catch is the decoded length.
             lzma["sha1"] = sha1Of(bombBytes);
             lzma["size"] = Json::UInt64(bombBytes.size());
             lzma["url"] = baseUrl() + "bomb.lzma";
         },
         "b.bin",
         "The content of " + baseUrl() + "bomb.lzma decodes to more than 70000 bytes where the release has 70000."},
        // Content of another file: the download's own digest checks out, the decoded bytes not.
        {"other content",
         [](Json::Value& json) {
             json["files"]["a.txt"]["downloads"]["lzma"] = json["files"]["d/c.txt"]["downloads"]["lzma"];
         },
         "a.txt",
         "decodes to 5 bytes with SHA-1 " + sha1Of("gamma") + " where the release has 6 bytes with SHA-1 " +
             sha1Of("alpha\n") + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantor::UpdateEntry edited = rewrite(entry, c.edit);
        LogCapture log;
        const std::string destination = dir / "single.bin";
        // Uses the single-file call, which decodes straight to the destination without a staged
        // copy in between.
        EXPECT_FALSE(vantor::vantorGetSingleFile(posixFs, queue, edited, path::fromUnixyPath(c.file), path::fromUnixyPath(destination), {}, {}));
        EXPECT_FALSE(log.containing(c.message).empty()) << log.text();
        // The output is held to the stated size while it is decoded, so at most 70000 of the 64
        // MiB reach the disk.
        EXPECT_LE(testsupport::readWholeFile(destination).size(), 70000u);
    }
}

// A release manifest that trickles without end ends at the time limit of each attempt.
TEST_F(VantorUpdateTest, TricklingReleaseManifestEndsAtItsTimeLimit) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1", formats("raw"));
    testsupport::ScriptedAnswer answer;
    // At 40 bytes a second about 20 bytes arrive within the half second set below, far less than a
    // manifest with three files. The connection is never idle for long, so a limit on silence
    // alone would not end it.
    answer.trickleBytesPerSecond = 40;
    server.script(entry.manifestUrl.substr(baseUrl().size() - 1), answer);
    vantor::UpdateOptions options;
    // Applies to a single attempt, so the test takes a few times half a second and not for ever.
    options.manifestTimeoutMs = 500;
    posix_filesystem fs;
    LogCapture log;
    EXPECT_FALSE(vantor::vantorUpdate(fs, queue, {entry}, path::fromUnixyPath(target), path::fromUnixyPath(staging), {}, {},
                              options));
    EXPECT_TRUE(log.contains("Could not get manifest from vantor backend.")) << log.text();
}

// A content staged and checked by an update that then failed is not fetched again; one that
// changed in staging since is found when it is installed, and fetched again by the next run.
TEST_F(VantorUpdateTest, ContentsStagedByAnInterruptedUpdateAreNotFetchedAgain) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    const std::string a = contentPath(entry, "a.txt"), b = contentPath(entry, "b.bin"), c = contentPath(entry, "d/c.txt");
    testsupport::ScriptedAnswer missing;
    missing.status = 404;
    // One content of three is missing. The run fails, but the other two have been staged by then.
    server.script(c, missing);
    EXPECT_FALSE(update({entry}));
    EXPECT_EQ(server.requestsFor(a), 1);
    EXPECT_EQ(server.requestsFor(b), 1);
    EXPECT_EQ(testsupport::runProcess({"find", staging, "-name", "*.part"}).out, "")
        << "a short download is kept in memory until it is whole: a failed one leaves nothing";

    // b.bin's staged content changes (same size) before the next run.
    server.unscript(c);
    const std::string stagedB = staging + "/" + sha1Of(std::string(70000, 'b'));
    // The same length as the real content, so that a comparison of sizes on reuse finds nothing
    // and the digest at install has to.
    const std::string changed(testsupport::readWholeFile(stagedB).size(), 'x');
    writeFile(stagedB, changed);
    {
        LogCapture log;
        // Contents a and b are taken from staging and c is fetched. The run then stops at b.bin,
        // whose bytes no longer fit.
        EXPECT_FALSE(update({entry}));
        EXPECT_FALSE(log.containing("2 of 3 contents were staged by an earlier, interrupted update").empty()) << log.text();
        EXPECT_FALSE(log.containing("Update failed for: b.bin").empty()) << log.text();
    }
    EXPECT_EQ(server.requestsFor(a), 1);
    EXPECT_EQ(server.requestsFor(b), 1);
    EXPECT_EQ(server.requestsFor(c), 5);  // four attempts, then one

    // The spoiled copy is gone by now, so b.bin is fetched a second time, while a and c stay at
    // their counts.
    EXPECT_TRUE(update({entry}));
    EXPECT_EQ(server.requestsFor(a), 1);
    EXPECT_EQ(server.requestsFor(b), 2);
    EXPECT_EQ(server.requestsFor(c), 5);
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));
}

// A large download cut off part-way continues where it stopped, with a range request; a
// server that sends the whole content instead has it fetched again from the start. A large
// LZMA content stays a stream in staging for that, and is decoded when it is installed.
TEST_F(VantorUpdateTest, ADownloadCutOffPartWayResumes) {
    std::string content;
    for (int i = 0; content.size() < 3000000; ++i)
        content += sha1Of(std::to_string(i));
    // The file holds 3000000 bytes, 75000 digests of 40 characters each. Hex text packs to about
    // half, so the object stays long in both formats.
    dir.writeFile("big/big.bin", content);

    // The format, whether the server answers a range with the rest, and the name the partial file
    // gets in staging.
    struct Case {
        const char* name;
        const char* format;
        bool serverHonoursRanges;
        const char* stagedAs;  // what the partial download is called, after the content's SHA-1
    };
    const Case cases[] = {
        {"raw, range honoured", "raw", true, ".part"},
        {"raw, range ignored", "raw", false, ".part"},
        {"lzma, range honoured", "lzma", true, ".lzma.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::runProcess({"rm", "-rf", target, staging});
        const vantor::UpdateEntry entry = publish("big", formats(c.format));
        const std::string object = contentPath(entry, "big.bin");
        // Read from the published object, as the length of the lzma stream is not known
        // beforehand. It has to be well above the point where the transfer is cut.
        const std::uint64_t objectSize = testsupport::readWholeFile(out + object).size();
        ASSERT_GT(objectSize, 1500000u);
        const std::string part = staging + "/" + sha1Of(content) + c.stagedAs;
        testsupport::ScriptedAnswer cut;
        // The connection ends after 1200000 bytes, which is less than either object.
        cut.dropAfter = 1200000;
        server.clear();
        server.script(object, cut);
        EXPECT_FALSE(update({entry}));
        // The part that arrived stays on disk in full length. The next run asks for the rest from
        // this offset.
        ASSERT_EQ(testsupport::readWholeFile(part).size(), 1200000u);

        server.clear();
        if (!c.serverHonoursRanges) {
            testsupport::ScriptedAnswer whole;
            // A scripted body is sent whole whatever the request asked for, and this one is used
            // once. The request after it gets the server's usual answer.
            whole.body = testsupport::readWholeFile(out + object);
            whole.times = 1;
            server.script(object, whole);
        }
        LogCapture log;
        ASSERT_TRUE(update({entry})) << log.text();
        EXPECT_EQ(testsupport::readWholeFile(target + "/big.bin"), content);
        // The Range header of each request for the object, with an empty text where there was
        // none.
        std::vector<std::string> ranges;
        for (const auto& r : server.requests())
            if (r.path == object)
                ranges.push_back(r.header("Range"));
        // With ranges honoured a single request for the rest is enough. When the whole content
        // comes back instead, a second request without a range starts over.
        const std::vector<std::string> expected =
            c.serverHonoursRanges ? std::vector<std::string>{"bytes=1200000-"} : std::vector<std::string>{"bytes=1200000-", ""};
        EXPECT_EQ(ranges, expected);
    }
}

// A long LZMA content is fetched as its stream (resumable while it is partial), decoded once
// when the stream is whole into the staging file of the content itself, and that file is
// moved into place at install: no second decode.
TEST_F(VantorUpdateTest, ALongLzmaContentIsDecodedOnceIntoStaging) {
    std::string content;
    for (int i = 0; content.size() < 3000000; ++i)
        content += sha1Of(std::to_string(i));
    dir.writeFile("big/big.bin", content);
    dir.writeFile("big/small.txt", "small\n");
    const vantor::UpdateEntry entry = publish("big", formats("lzma"));
    const std::string object = contentPath(entry, "big.bin"), small = contentPath(entry, "small.txt");
    // The stream must be longer than the engine's own limit for resumable downloads, or it would
    // not be kept as a stream.
    ASSERT_GT(testsupport::readWholeFile(out + object).size(), vantor::kResumableDownloadSize);
    const std::string staged = staging + "/" + sha1Of(content);
    testsupport::ScriptedAnswer missing;
    // A second content that cannot be had keeps the first two runs from succeeding, so staging is
    // still there to look into.
    missing.status = 404;
    server.script(small, missing);
    testsupport::ScriptedAnswer cut;
    cut.dropAfter = 1200000;
    server.script(object, cut);
    EXPECT_FALSE(update({entry}));
    // After the first run there is a partial stream and no decoded file.
    EXPECT_EQ(testsupport::readWholeFile(staged + ".lzma.part").size(), 1200000u);
    EXPECT_FALSE(exists(staged));

    // The rest of the stream arrives; the other download still fails, so staging stays.
    server.clear();
    server.script(small, missing);
    EXPECT_FALSE(update({entry}));
    // The name without a suffix belongs to the checked content, and it now holds the 3000000
    // decoded bytes.
    EXPECT_EQ(testsupport::readWholeFile(staged), content) << "staged as the file, decoded";
    // The pattern needs a dot after the digest, so it matches the stream and its partial form but
    // not the decoded file.
    EXPECT_EQ(testsupport::runProcess({"find", staging, "-name", sha1Of(content) + ".*"}).out, "")
        << "the stream is gone once its content is staged";
    std::vector<std::string> ranges;
    for (const auto& r : server.requests())
        if (r.path == object)
            ranges.push_back(r.header("Range"));
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=1200000-"});

    server.unscript(small);
    LogCapture log;
    ASSERT_TRUE(update({entry})) << log.text();
    // Counted since the second run began: one request for the rest of the stream, and none in the
    // third run.
    EXPECT_EQ(server.requestsFor(object), 1) << "a staged content is not fetched again";
    EXPECT_EQ(testsupport::readWholeFile(target + "/big.bin"), content);
    // The plan starts from an lzma source, yet the logged operation is a copy of the decoded file,
    // which shows that no second decode took place.
    EXPECT_FALSE(log.containing("CopyFile(" + staged + ", " + target + "/big.bin").empty()) << log.text();
    EXPECT_TRUE(log.containing("Decompress(").empty()) << log.text();
}

// A staged content is installed by renaming it into place (its bytes checked where they lie);
// a content used at several paths is copied for all but its last; with staging on another
// filesystem every one is copied. Small LZMA contents arrive decoded, so they move too.
namespace {
// With `apart`, a rename out of staging fails as one across filesystems does; renames within
// staging (a download getting its final name) work.
class SeparateStaging : public testsupport::FaultyFilesystem {
public:
    // The slash added to the staging path keeps a neighbour whose name merely begins the same from
    // counting as inside it.
    SeparateStaging(std::string staging, bool apart) : staging_(std::move(staging) + "/"), apart_(apart) {}
    bool rename(const path& from, const path& to, std::error_code& ec) override {
        // rfind with position 0 tests for a prefix. The rename fails when the source lies in
        // staging and the destination does not.
        if (apart_ && from.toUnixyPath().rfind(staging_, 0) == 0 && to.toUnixyPath().rfind(staging_, 0) != 0) {
            // The error rename gives between two file systems, which tells the engine to copy
            // instead.
            ec = std::make_error_code(std::errc::cross_device_link);
            return false;
        }
        return FaultyFilesystem::rename(from, to, ec);
    }

private:
    const std::string staging_;
    const bool apart_;
};
} // namespace

TEST_F(VantorUpdateTest, StagedContentsAreMovedIntoPlaceOrCopied) {
    // Four files with three contents, one of them shared, so a plain move cannot serve them all.
    const std::map<std::string, std::string> files = {{"one.txt", "same content\n"},
                                                      {"d/two.txt", "same content\n"},
                                                      {"tool", "#!/bin/sh\necho tool\n"},
                                                      {"packed.bin", std::string(50000, 'p')}};
    for (const auto& [name, content] : files)
        dir.writeFile("r/" + name, content, name == "tool");
    for (const bool otherFilesystem : {false, true}) {
        SCOPED_TRACE(otherFilesystem ? "staging on another filesystem" : "one filesystem");
        testsupport::runProcess({"rm", "-rf", target, staging});
        const vantor::UpdateEntry entry = publish("r", formats("lzma"));
        SeparateStaging fs(staging, otherFilesystem);
        std::mutex mutex;
        // A rename keeps the inode and a copy gets a new one, so comparing inodes tells the two
        // ways of installing apart.
        std::map<std::string, ino_t> stagedInodes;  // by content, as the apply step opened them
        fs.setOpenHook([&](const path& opened) {
            const std::string p = opened.toUnixyPath();
            struct stat info {};
            if (p.rfind(staging + "/", 0) == 0 && ::lstat(p.c_str(), &info) == 0) {
                // Files are installed in parallel, so the hook can run on several threads at once.
                std::lock_guard lock(mutex);
                // What follows the staging path is the digest, which serves as the key.
                stagedInodes[p.substr(staging.size() + 1)] = info.st_ino;
            }
        });
        LogCapture log;
        ASSERT_TRUE(update({entry}, nullptr, &fs)) << log.text();
        EXPECT_EQ(describe(inspect(target)), describe(published(entry)));

        int moved = 0;
        for (const auto& [name, content] : files) {
            struct stat info {};
            ASSERT_EQ(::stat((target + "/" + name).c_str(), &info), 0) << name;
            // The mode must be right for both ways, as a moved file brings along the private mode
            // it had in staging unless that is changed.
            EXPECT_EQ(info.st_mode & 07777, name == "tool" ? 0755u : 0644u) << name;
            // The count comes first so that a content that was not opened does not match an entry
            // freshly made by the lookup.
            moved += stagedInodes.count(sha1Of(content)) && stagedInodes[sha1Of(content)] == info.st_ino;
        }
        // Three contents can be moved once each, and the fourth file is the copy. Across file
        // systems no inode can be carried over.
        EXPECT_EQ(moved, otherFilesystem ? 0 : 3) << "one of the two paths sharing a content is a copy";
        EXPECT_EQ(temporariesIn(target), std::vector<std::string>{});
        EXPECT_FALSE(exists(staging));
    }
}

// What the folder already holds at another path is copied locally, not downloaded: a file the
// new release moves, and one it duplicates.
TEST_F(VantorUpdateTest, ContentsTheFolderHoldsAreCopiedNotDownloaded) {
    makeRelease1(dir);
    // Release 2 has a.txt at a new path, keeps b.bin and adds a copy of it, and changes d/c.txt.
    // The last is the one content the folder does not hold.
    dir.writeFile("r2/moved/a.txt", "alpha\n");
    dir.writeFile("r2/b.bin", std::string(70000, 'b'));
    dir.writeFile("r2/b-copy.bin", std::string(70000, 'b'));
    dir.writeFile("r2/d/c.txt", "gamma, changed");
    const vantor::UpdateEntry first = publish("r1"), second = publish("r2");
    ASSERT_TRUE(update({first}));
    // The first update did download these contents, so its requests have to be forgotten before
    // the counts mean anything.
    server.clear();

    LogCapture log;
    ASSERT_TRUE(update({second})) << log.text();
    EXPECT_EQ(server.requestsFor(contentPath(second, "moved/a.txt")), 0);
    EXPECT_EQ(server.requestsFor(contentPath(second, "b-copy.bin")), 0);
    EXPECT_EQ(server.requestsFor(contentPath(second, "d/c.txt")), 1);
    // The two are moved/a.txt and b-copy.bin. The kept b.bin needs no operation and is not
    // counted.
    EXPECT_FALSE(log.containing("2 contents are copied from").empty()) << log.text();
    EXPECT_EQ(describe(inspect(target)), describe(published(second)));
}

TEST_F(VantorUpdateTest, InstalledModesDoNotFollowTheUmask) {
    dir.writeFile("r1/bin/tool", "#!/bin/sh\n", true);
    dir.writeFile("r1/share/data.txt", "data");
    const vantor::UpdateEntry entry = publish("r1");
    // With a umask of 0 a file created with mode 0666 really gets it, so a mode left to the umask
    // would show up as write permission for everyone.
    const mode_t umask = ::umask(0);
    // Stored and not asserted at once: the umask belongs to the whole process and has to be
    // restored before an ASSERT can leave the test.
    const bool ok = update({entry});
    ::umask(umask);
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(target + "/bin/tool"), 0755u);
    EXPECT_EQ(modeOf(target + "/share/data.txt"), 0644u);
    EXPECT_EQ(modeOf(target + "/bin"), 0755u);
    EXPECT_EQ(modeOf(target + "/share"), 0755u);
}

TEST_F(VantorUpdateTest, NamesLikeTheOldTemporaryAndStrayFifosAreHandledExactly) {
    // Entries whose names an earlier way of writing through "<name>.tmp" clashed with.
    dir.writeFile("r1/x", "x one");
    dir.writeFile("r1/x.tmp", "x.tmp one");
    dir.writeFile("r1/y.tmp/inside", "in a folder");
    // Content x changes while x.tmp stays. Writing the new x through a file called x.tmp would
    // destroy a file the release keeps.
    dir.writeFile("r2/x", "x two, longer");
    dir.writeFile("r2/x.tmp", "x.tmp one");
    dir.writeFile("r2/y.tmp/inside", "changed inside");
    // A new link y next to the folder y.tmp, so a temporary made by adding that suffix would meet
    // a folder.
    dir.makeLink("r2/y", "y.tmp");
    const vantor::UpdateEntry first = publish("r1");
    const vantor::UpdateEntry second = publish("r2");
    ASSERT_TRUE(update({first}));
    EXPECT_EQ(describe(inspect(target)), describe(published(first)));

    // An entry that is in neither release and is no regular file, link or folder. Opening it to
    // take its digest could block.
    ASSERT_EQ(::mkfifo((target + "/pipe").c_str(), 0600), 0);
    LogCapture log;
    ASSERT_TRUE(update({second})) << log.text();
    EXPECT_EQ(describe(inspect(target)), describe(published(second)));
    EXPECT_EQ(testsupport::readWholeFile(target + "/x.tmp"), "x.tmp one");
    EXPECT_FALSE(exists(target + "/pipe")) << "a FIFO is removed like any stray entry";
    EXPECT_EQ(temporariesIn(target), std::vector<std::string>{});
}

TEST_F(VantorUpdateTest, ReleaseUsingTheTemporariesNamesIsRefused) {
    makeRelease1(dir);
    const vantor::UpdateEntry good = publish("r1");
    const vantor::UpdateEntry evil = rewrite(good, [](Json::Value& json) {
        // A regular entry, copied from a.txt, under a name that starts with the prefix reserved
        // for temporaries. The refusal rests on the name alone.
        json["files"][std::string("d/") + tarnex::filesystem::temporary_prefix + "1-0"] = json["files"]["a.txt"];
    });
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(update({evil}));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("uses the name prefix of the update's temporaries"), std::string::npos) << printed;
    // The component folder did not exist before, and the check of the manifest comes before its
    // creation.
    EXPECT_FALSE(exists(target)) << "refused before anything is made";
}

TEST_F(VantorUpdateTest, TooLittleSpaceStopsBeforeAnythingChanges) {
    makeRelease1(dir);
    dir.writeFile("r2/a.txt", "alpha\n");
    // The one content that release 2 adds. The unchanged a.txt needs no room.
    dir.writeFile("r2/big.bin", std::string(300000, 'z'));
    const vantor::UpdateEntry first = publish("r1", formats("raw"));
    const vantor::UpdateEntry second = publish("r2", formats("raw"));
    ASSERT_TRUE(update({first}));
    const std::string before = describe(inspect(target));
    server.clear();

    testsupport::FaultyFilesystem fs;
    // Makes the file system report 120000 free bytes whatever the disk really has.
    fs.setAvailableSpace(120000);
    LogCapture log;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(update({second}, nullptr, &fs));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Staging and folder share one disk here: the downloads and the new file both need room.
    const std::string message = "The update needs 600 kB free in " + target + "; 120 kB are free.";
    EXPECT_TRUE(log.contains(message)) << log.text();
    EXPECT_EQ(lastResult.stage, vantor::UpdateStage::Space);
    EXPECT_EQ(lastResult.detail, message);
    EXPECT_EQ(printed.find(message), std::string::npos) << "the application prints it, not the engine";
    EXPECT_EQ(describe(inspect(target)), before) << "nothing deleted";
    // The check sits between the planning and the downloads, so nothing but the manifest has been
    // fetched.
    EXPECT_EQ(server.requests().size(), 1u) << "the manifest only";
}

// Staging holds what it downloads decoded: a content that compresses well needs its decoded
// size there, not the size of its stream.
TEST_F(VantorUpdateTest, TheSpaceCheckCountsStagedContentsDecoded) {
    makeRelease1(dir);
    dir.writeFile("r2/a.txt", "alpha\n");
    dir.writeFile("r2/big.bin", std::string(300000, 'z'));
    const vantor::UpdateEntry first = publish("r1", formats("raw"));
    const vantor::UpdateEntry second = publish("r2", formats("lzma"));
    ASSERT_TRUE(update({first}));
    server.clear();

    testsupport::FaultyFilesystem fs;
    // Lies between the two ways of counting. The stream of 300000 equal bytes is tiny, so counting
    // it packed would ask for little more than 300 kB and pass. Counting it decoded asks for 600
    // kB and must fail.
    fs.setAvailableSpace(450000);
    LogCapture log;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(update({second}, nullptr, &fs));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lastResult.stage, vantor::UpdateStage::Space) << log.text();
    EXPECT_EQ(lastResult.detail, "The update needs 600 kB free in " + target + "; 450 kB are free.");
}

TEST_F(VantorUpdateTest, ComponentFolderThatIsALinkStaysALink) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    dir.makeDir("elsewhere/real");
    // The component folder is reached through a link to an empty folder elsewhere, as when it was
    // moved to another disk.
    ASSERT_EQ(::symlink((dir / "elsewhere/real").c_str(), target.c_str()), 0);
    ASSERT_TRUE(update({entry}));
    struct stat st {};
    // Looks at the entry itself with lstat, since stat would follow the link and report a folder
    // in both cases.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(describe(inspect(dir / "elsewhere/real")), describe(published(entry)));
}

TEST_F(VantorUpdateTest, SharedFolderKeepsWhatNoReleaseInstalled) {
    dir.writeFile("r1/bin/tool", "1", true);
    dir.writeFile("r1/old.txt", "from release 1");
    dir.writeFile("r1/lib/gone.so", "dropped in release 2");
    dir.writeFile("r2/bin/tool", "2", true);
    const vantor::UpdateEntry first = publish("r1");
    const vantor::UpdateEntry second = publish("r2");
    // The folder holds files of its own before the first update, one of them in a folder that
    // release 1 uses too.
    dir.writeFile("component/bin/othertool", "the player's");
    dir.writeFile("component/notes.txt", "the player's");
    dir.writeFile("component/lib/mine.so", "the player's, in a folder release 1 used");

    vantor::UpdateOptions firstTime;
    // With this option the update removes only what a release is known to have installed. The
    // other tests, without it, delete every stray entry.
    firstTime.ownedPathsOnly = true;
    const path t = path::fromUnixyPath(target), st = path::fromUnixyPath(staging);
    posix_filesystem fs;
    ::testing::internal::CaptureStdout();
    // Nothing is known about an earlier release here, so nothing already in the folder may be
    // removed.
    ASSERT_TRUE(vantor::vantorUpdate(fs, queue, {first}, t, st, {}, {}, firstTime));
    const release previous = published(first);
    vantor::UpdateOptions later = firstTime;
    // A pointer to a local release, which must live until the update has returned. It tells the
    // engine which paths release 1 brought.
    later.previous = &previous;
    ASSERT_TRUE(vantor::vantorUpdate(fs, queue, {second}, t, st, {}, {}, later));
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(testsupport::readWholeFile(target + "/bin/tool"), "2");
    EXPECT_FALSE(exists(target + "/old.txt")) << "release 1 installed it";
    EXPECT_FALSE(exists(target + "/lib/gone.so"));
    EXPECT_EQ(testsupport::readWholeFile(target + "/bin/othertool"), "the player's");
    EXPECT_EQ(testsupport::readWholeFile(target + "/notes.txt"), "the player's");
    // The folder lib has lost its last released file but stays, as it still holds a file of the
    // player.
    EXPECT_EQ(testsupport::readWholeFile(target + "/lib/mine.so"), "the player's, in a folder release 1 used");
}

TEST_F(VantorUpdateTest, DamageIsFoundAgainstTheRecordedRelease) {
    dir.writeFile("r1/liblauncher.so", std::string(5000, 'L'));
    dir.writeFile("r1/bin/tool", "#!/bin/sh\n", true);
    dir.writeFile("r1/data/a.txt", "alpha");
    dir.makeLink("r1/current", "data");
    const vantor::UpdateEntry entry = publish("r1");
    const release installed = published(entry);
    // The record lies beside the component folder and not in it, so deleting the folder in the
    // loop does not touch it.
    const vantor::InstalledRecord record = vantor::recordBeside(path::fromUnixyPath(target));
    posix_filesystem fs;

    // A change made to the installed folder and the paths the check must then name, in sorted
    // order.
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> found;
    };
    // The cases cover size, content, presence, mode, link target and file type. A missing folder
    // is named together with the file it held, while a change within a file names that file alone.
    const std::vector<Case> cases = {
        {"nothing", [] {}, {}},
        {"truncated", [&] { ::truncate((target + "/liblauncher.so").c_str(), 100); }, {"liblauncher.so"}},
        {"same size, other bytes", [&] { writeFile(target + "/data/a.txt", "ALPHA"); }, {"data/a.txt"}},
        {"deleted", [&] { ::unlink((target + "/bin/tool").c_str()); }, {"bin/tool"}},
        {"not executable", [&] { ::chmod((target + "/bin/tool").c_str(), 0644); }, {"bin/tool"}},
        {"link changed", [&] { ::unlink((target + "/current").c_str()), ::symlink("bin", (target + "/current").c_str()); },
         {"current"}},
        {"folder gone", [&] { testsupport::runProcess({"rm", "-r", target + "/data"}); }, {"data", "data/a.txt"}},
        {"a FIFO in place of a file", [&] { ::unlink((target + "/data/a.txt").c_str()), ::mkfifo((target + "/data/a.txt").c_str(), 0600); },
         {"data/a.txt"}},
    };
    for (const Case& c : cases) {
        // Each case starts from a complete installation, so damage from one case cannot show up in
        // the next.
        testsupport::runProcess({"rm", "-rf", target});
        ASSERT_TRUE(update({entry}));
        std::error_code ec;
        // Written while the folder is whole, because it notes the state that later checks compare
        // with.
        ASSERT_TRUE(vantor::writeInstalledRecord(fs, record, path::fromUnixyPath(target), manifestText(entry), installed, ec))
            << ec.message();
        const auto recorded = vantor::readInstalledRecord(fs, record);
        ASSERT_TRUE(recorded.has_value());
        c.damage();
        // Compares with the release read back from the record, which is what a start has at hand.
        EXPECT_EQ(damageFound(record, *recorded), c.found) << c.what;
    }
}

// The record's hash cache is what the start check asks: the release's files at their
// present times, nothing an earlier release left. Neither it nor the recorded manifest is
// written again when it is current.
TEST_F(VantorUpdateTest, TheRecordHoldsTheReleaseAndIsLeftAloneWhenCurrent) {
    dir.writeFile("r1/a.txt", "alpha");
    dir.writeFile("r1/d/b.txt", "beta");
    const vantor::UpdateEntry entry = publish("r1");
    const release installed = published(entry);
    const vantor::InstalledRecord record = vantor::recordBeside(path::fromUnixyPath(target));
    const std::string cache = record.hashes.toUnixyPath();
    posix_filesystem fs;
    ASSERT_TRUE(update({entry}));
    // A line for a file that is not in the release, in the format of the cache: the path, a
    // separator, the digest and a number.
    writeFile(cache, "gone.txt /#// " + std::string(40, '0') + " 1\n");
    const std::string text = manifestText(entry);
    std::error_code ec;
    ASSERT_TRUE(vantor::writeInstalledRecord(fs, record, path::fromUnixyPath(target), text, installed, ec)) << ec.message();

    const std::string written = testsupport::readWholeFile(cache);
    // One line for each of the two files, so the entry for gone.txt has been dropped and not
    // merely joined by others.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
    EXPECT_EQ(written.find("gone.txt"), std::string::npos) << written;
    for (const auto& [p, file] : installed.files)
        EXPECT_NE(written.find(p.toAbstractPath() + " /#// " + file.sha1 + " "), std::string::npos) << written;
    // The cache was written after the install, so a check that trusts it must find nothing wrong.
    EXPECT_TRUE(damageFound(record, installed).empty());

    // Written again with nothing changed, as a repair does: neither file is replaced.
    const std::string manifest = record.manifest.toUnixyPath();
    struct stat before {}, after {}, manifestBefore {}, manifestAfter {};
    ASSERT_EQ(::stat(cache.c_str(), &before), 0);
    ASSERT_EQ(::stat(manifest.c_str(), &manifestBefore), 0);
    // The same arguments as before on an unchanged folder. The inode numbers taken before and
    // after show whether a new file was renamed over the old one.
    ASSERT_TRUE(vantor::writeInstalledRecord(fs, record, path::fromUnixyPath(target), text, installed, ec)) << ec.message();
    ASSERT_EQ(::stat(cache.c_str(), &after), 0);
    ASSERT_EQ(::stat(manifest.c_str(), &manifestAfter), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "a current cache file was replaced";
    EXPECT_EQ(manifestBefore.st_ino, manifestAfter.st_ino) << "a current record was replaced";
    EXPECT_EQ(testsupport::readWholeFile(cache), written);
    EXPECT_EQ(testsupport::readWholeFile(manifest), text);
}

// The update plans with the new release's files taken out of it and puts them back for the
// record: after an update that keeps, changes and adds files, the hash cache holds the
// digest of every file of the new release, the ones not touched included.
TEST_F(VantorUpdateTest, AnUpdateRecordsEveryFileOfTheNewRelease) {
    dir.writeFile("r1/same.txt", "same");
    dir.writeFile("r1/changed.txt", "old");
    dir.writeFile("r1/gone.txt", "gone");
    dir.writeFile("r2/same.txt", "same");
    dir.writeFile("r2/changed.txt", "new");
    dir.writeFile("r2/d/added.txt", "added");
    vantor::UpdateOptions options;
    // With a record in its options the update writes it by itself, so this test makes no separate
    // call for it.
    options.record = vantor::recordBeside(path::fromUnixyPath(target));
    ASSERT_TRUE(update({publish("r1")}, nullptr, nullptr, options));
    const vantor::UpdateEntry entry = publish("r2");
    ASSERT_TRUE(update({entry}, nullptr, nullptr, options));

    const release wanted = published(entry);
    const std::string written = testsupport::readWholeFile(options.record->hashes.toUnixyPath());
    // Three lines for same.txt, changed.txt and d/added.txt. The first is the telling one, as no
    // operation of the update concerns it.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3) << written;
    for (const auto& [p, file] : wanted.files)
        EXPECT_NE(written.find(p.toAbstractPath() + " /#// " + file.sha1 + " "), std::string::npos) << written;
    EXPECT_EQ(testsupport::readWholeFile(options.record->manifest.toUnixyPath()), manifestText(entry));
    // The whole folder checks out against the record, including the file that was not touched.
    EXPECT_TRUE(damageFound(*options.record, wanted).empty());
}

// Enough folders that their files' statuses are taken on several threads: what is found
// is the same, wherever it lies.
TEST_F(VantorUpdateTest, DamageIsFoundInEveryFolderOfALargeRelease) {
    // 40 folders with 3 files each make 120 files, and f0, f1 and f2 have 100, 101 and 102 bytes.
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 3; ++f)
            dir.writeFile("r1/d" + std::to_string(d) + "/f" + std::to_string(f), std::string(100 + f, 'a' + d % 26));
    const vantor::UpdateEntry entry = publish("r1");
    const release installed = published(entry);
    const vantor::InstalledRecord record = vantor::recordBeside(path::fromUnixyPath(target));
    posix_filesystem fs;
    ASSERT_TRUE(update({entry}));
    std::error_code ec;
    ASSERT_TRUE(vantor::writeInstalledRecord(fs, record, path::fromUnixyPath(target), manifestText(entry), installed, ec))
        << ec.message();
    const auto recorded = vantor::readInstalledRecord(fs, record);
    ASSERT_TRUE(recorded.has_value());
    // A run without damage first, so that what is found afterwards comes from the three changes
    // below.
    EXPECT_EQ(damageFound(record, *recorded), std::vector<std::string>{});
    ::truncate((target + "/d3/f0").c_str(), 10);
    // 101 bytes is the size f1 already had, so the change cannot be seen from the size.
    writeFile(target + "/d17/f1", std::string(101, '#'));
    ::unlink((target + "/d39/f2").c_str());
    // The order is that of plain text: d3/f0 comes before d39/f2 because a slash sorts before the
    // digit 9, and both follow d17/f1.
    EXPECT_EQ(damageFound(record, *recorded), (std::vector<std::string>{"d17/f1", "d3/f0", "d39/f2"}));
}

TEST(DecompressFile, DecodesWhatTheLzmaToolMade) {
    testsupport::TempDir dir;
    std::string content;
    // Numbers that do not repeat give the decoder more to do than a run of one byte would.
    for (int i = 0; i < 20000; ++i)
        content += std::to_string(i * 7919) + "\n";
    dir.writeFile("plain", content);
    // The packed file is made by the command-line tool, so the decoder is tested against another
    // encoder. The -k flag keeps the plain input.
    const auto made = testsupport::runProcess({"lzma", "-k", "-1", dir / "plain"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    posix_filesystem fs;
    // The call returns an error code, which is false on success.
    EXPECT_FALSE(vantor::decompressFile(fs, path::fromUnixyPath(dir / "plain.lzma"), path::fromUnixyPath(dir / "out")));
    EXPECT_EQ(dir.readFile("out"), content);

    // A hundred 0xff bytes do not form a valid lzma header, so decoding has to fail at the start.
    dir.writeFile("junk", std::string(100, '\xff'));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vantor::decompressFile(fs, path::fromUnixyPath(dir / "junk"), path::fromUnixyPath(dir / "out")),
              std::errc::no_message_available);
    ::testing::internal::GetCapturedStderr();
    // A missing input is told apart from a broken one by its error code.
    EXPECT_EQ(vantor::decompressFile(fs, path::fromUnixyPath(dir / "missing"), path::fromUnixyPath(dir / "out")),
              std::errc::no_such_file_or_directory);
}

TEST(MergeManifests, FirstEntryStaysOnAClash) {
    release a, b;
    a.valid = b.valid = true;
    const path f = path::fromUnixyPath("f");
    // Both releases hold the root and the folder d. The expected messages name d but not the root,
    // which any two releases share.
    a.directories = {path(), path::fromUnixyPath("d")};
    b.directories = {path(), path::fromUnixyPath("d")};
    a.files[f] = {std::string(40, '1'), vantor::permissions::not_executable, 1};
    b.files[f] = {std::string(40, '2'), vantor::permissions::executable, 2};
    b.symlinks[path::fromUnixyPath("l")] = path::fromUnixyPath("f");
    LogCapture log;
    vantor::mergeManifests(a, b);
    // The digest of the first release survives, so the order of the manifests decides a clash.
    EXPECT_EQ(a.files.at(f).sha1, std::string(40, '1'));
    EXPECT_EQ(a.symlinks.size(), 1u);
    // The word folder stands in the message for the file f as well, and the text is compared
    // exactly.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Manifest merge contains duplicate entry for folder: d",
                                                        "Manifest merge contains duplicate entry for folder: f"}));

    // A default release has not been marked valid. Merging it must leave the result as it was and
    // say so in the log.
    release invalid;
    vantor::mergeManifests(a, invalid);
    EXPECT_TRUE(log.contains("Ignoring invalid manifest"));
}

// After operation i (from 0) the apply reports 85 + 15 i / n; the cleanup is indeterminate.
TEST_F(VantorUpdateTest, ApplyProgressStepsAfterEachOperationFrom85) {
    for (const char* name : {"a", "b", "c", "d"})
        dir.writeFile(std::string("r1/") + name, name);
    // Present in both releases, so that release 2 has an entry while the plan consists of
    // deletions alone.
    dir.writeFile("r1/keep", "kept");
    dir.writeFile("r2/keep", "kept");
    const vantor::UpdateEntry first = publish("r1");
    const vantor::UpdateEntry second = publish("r2");
    ASSERT_TRUE(update({first}));
    Reports reports;
    LogCapture log;
    ASSERT_TRUE(update({second}, &reports)) << log.text();
    EXPECT_EQ(log.containing("DeleteFile(").size(), 4u) << "four operations: " << log.text();
    std::vector<double> applying;
    for (double p : reports.progress)
        if (p >= 85.0)
            applying.push_back(p);
    // With n = 4 the steps are 15 / 4 = 3.75 apart, from 85 + 0 to 85 + 11.25. These values are
    // exact in binary, so they can be compared for equality. The single 85 shows that a run
    // without downloads reports no download end of its own.
    EXPECT_EQ(applying, (std::vector<double>{85.0, 88.75, 92.5, 96.25}));
    EXPECT_EQ(reports.progress.back(), -1.0);
}

// Where an update stops is the result's stage, with what failed in its detail; a failed
// commit leaves the recorded version as it was.
TEST_F(VantorUpdateTest, TheResultNamesTheStageThatFailedAndWhy) {
    using Op = testsupport::FaultyFilesystem::Op;
    using vantor::UpdateStage;
    dir.writeFile("r1/a.txt", "alpha\n");
    dir.writeFile("r1/d/b.bin", std::string(30000, 'b'));
    // Lies beside the component folder, so it survives the removal of that folder at the start of
    // a case.
    const std::string versionFile = dir / "component.version";
    vantor::UpdateEntry entry = publish("r1", formats("raw"));
    entry.versionFile = path::fromUnixyPath(versionFile);
    const std::string manifestPath = entry.manifestUrl.substr(baseUrl().size() - 1);
    const std::string contentUrl = baseUrl() + contentPath(entry, "d/b.bin").substr(1);
    testsupport::ScriptedAnswer notFound;
    notFound.status = 404;
    // A fault to set up, the stage at which the update must stop, parts of the detail, and the
    // error code where one is expected.
    struct Case {
        const char* name;
        std::function<void(testsupport::FaultyFilesystem&)> arrange;
        UpdateStage stage;
        std::vector<std::string> detail;  // each somewhere in the detail
        int error = 0;
    };
    // The faults follow the course of an update from the manifest to the commit. The two rename
    // faults are bound to one destination, so the steps before them go through. In the space case
    // the content of 6 + 30000 bytes is needed twice, 60012 in all, which is printed as 60 kB.
    const std::vector<Case> cases = {
        {"manifest not found",
         [&](auto&) { server.script(manifestPath, notFound); },
         UpdateStage::Manifest, {entry.manifestUrl, "HTTP status 404"}},
        {"too little space", [](auto& fs) { fs.setAvailableSpace(1000); }, UpdateStage::Space,
         {"The update needs 60 kB free in " + target + "; 1 kB are free."}, ENOSPC},
        {"content not found",
         [&](auto&) { server.script(contentPath(entry, "d/b.bin"), notFound); },
         UpdateStage::Download, {"Download of " + contentUrl + " failed: HTTP status 404."}},
        {"staging not writable", [](auto& fs) { fs.inject({Op::open_private_file, EACCES}); },
         UpdateStage::Download, {"Download of "}},
        {"rename into the folder fails",
         [&](auto& fs) { fs.inject({Op::rename, EIO, 0, path::fromUnixyPath(target + "/a.txt")}); },
         UpdateStage::Apply, {"Update failed for: a.txt"}, EIO},
        {"version file not written",
         [&](auto& fs) { fs.inject({Op::rename, EIO, 0, path::fromUnixyPath(versionFile)}); },
         UpdateStage::Commit, {"The version file " + versionFile + " could not be written"}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::runProcess({"rm", "-rf", target, staging});
        writeFile(versionFile, "old");
        // Drops the scripted answer of the case before as well as its requests; the successful
        // update at the end depends on that too.
        server.clear();
        testsupport::FaultyFilesystem fs;
        c.arrange(fs);
        LogCapture log;
        EXPECT_FALSE(update({entry}, nullptr, &fs));
        EXPECT_EQ(lastResult.stage, c.stage) << vantor::stageName(lastResult.stage) << ": " << lastResult.detail;
        for (const std::string& words : c.detail)
            EXPECT_NE(lastResult.detail.find(words), std::string::npos) << lastResult.detail;
        // Zero means that the case does not fix the error code, as for an HTTP status that has no
        // such code.
        if (c.error) {
            EXPECT_EQ(lastResult.error, std::error_code(c.error, std::generic_category()));
        }
        // Holds for each stage, including a failure while the file itself is being replaced: the
        // old version stays readable.
        EXPECT_EQ(testsupport::readWholeFile(versionFile), "old") << "nothing recorded";
        // Searches the whole temporary directory, because the temporary of the version file would
        // lie beside that file and not in the component folder.
        EXPECT_EQ(temporariesIn(dir.path()), std::vector<std::string>{});
    }
    server.clear();
    writeFile(versionFile, "old");
    ASSERT_TRUE(update({entry}));
    EXPECT_EQ(lastResult.stage, UpdateStage::Done);
    // The same entry without a fault writes its target version, which is the name of the published
    // folder.
    EXPECT_EQ(testsupport::readWholeFile(versionFile), "r1");
}

namespace {
// Notes every rename's destination and every synced path, in order.
class RecordingFilesystem : public posix_filesystem {
public:
    // The call is noted before it is made, so one that fails would be in the list too.
    bool rename(const path& from, const path& to, std::error_code& ec) override {
        note("rename " + to.toUnixyPath());
        return posix_filesystem::rename(from, to, ec);
    }
    bool sync_path(const path& p, std::error_code& ec) override {
        note("sync " + p.toUnixyPath());
        return posix_filesystem::sync_path(p, ec);
    }
    // Returns a copy made under the lock, so the caller can search it while other threads might
    // still add to the list.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Renames and syncs can come from several threads, and the lock keeps the list in one order.
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};
} // namespace

// The version file is the commit point: its new name is durable only once its folder is
// synced after the rename, and it comes after the installed release is kept.
TEST_F(VantorUpdateTest, TheVersionFileIsRenamedIntoPlaceAndItsFolderSyncedAfterTheRecord) {
    makeRelease1(dir);
    // The version file gets a folder of its own, so a sync of that folder cannot be mistaken for
    // one made for the installed files.
    dir.makeDir("versions");
    vantor::UpdateEntry entry = publish("r1");
    entry.versionFile = path::fromUnixyPath(dir / "versions/.version");
    vantor::UpdateOptions options;
    options.record = vantor::recordBeside(path::fromUnixyPath(target));
    RecordingFilesystem fs;
    LogCapture log;
    ASSERT_TRUE(update({entry}, nullptr, &fs, options)) << log.text();
    EXPECT_EQ(testsupport::readWholeFile(dir / "versions/.version"), "r1");
    EXPECT_EQ(testsupport::readWholeFile(options.record->manifest.toUnixyPath()), manifestText(entry));

    const std::vector<std::string> calls = fs.calls();
    const auto renamed = std::find(calls.begin(), calls.end(), "rename " + dir / "versions/.version");
    ASSERT_NE(renamed, calls.end());
    // The search starts at the rename, so a sync of the folder made earlier does not count.
    EXPECT_NE(std::find(renamed, calls.end(), "sync " + dir / "versions"), calls.end()) << "folder not synced after the rename";
    const auto recorded = std::find(calls.begin(), calls.end(), "rename " + options.record->manifest.toUnixyPath());
    // If the record had not been renamed into place, find would return the end of the list, which
    // is not before the rename of the version file. A missing record therefore fails this check
    // too.
    EXPECT_LT(recorded, renamed) << "the record comes before the version file";
}

// The start check on a folder the engine installed and recorded.
TEST_F(VantorUpdateTest, InstalledCoreIsWholeOnlyWhenItMatchesItsRecord) {
    using State = vantor::InstalledCore::State;
    dir.writeFile("r1/liblauncher.so", std::string(5000, 'L'));
    dir.writeFile("r1/data/a.txt", "alpha");
    vantor::UpdateEntry entry = publish("r1");
    // Here the version file lies inside the component folder, where the check of the installed
    // core looks for it.
    entry.versionFile = path::fromUnixyPath(target + "/.version");
    const vantor::InstalledRecord record = vantor::recordBeside(path::fromUnixyPath(target));
    struct Case {
        const char* name;
        std::function<void()> change;
        State state;
        std::vector<std::string> damage;
    };
    // With a record the whole release is compared. Without one the presence of the library decides
    // between Whole and Missing, and without a version file the core counts as Missing although
    // its files are there. The list of damage is filled in the Damaged cases alone.
    const std::vector<Case> cases = {
        {"as installed", [] {}, State::Whole, {}},
        {"a file with other bytes", [&] { writeFile(target + "/data/a.txt", "ALPHA"); }, State::Damaged, {"data/a.txt"}},
        {"the library gone", [&] { ::unlink((target + "/liblauncher.so").c_str()); }, State::Damaged,
         {"liblauncher.so"}},
        {"no version file", [&] { ::unlink((target + "/.version").c_str()); }, State::Missing, {}},
        {"no record, library there", [&] { ::unlink(record.manifest.toUnixyPath().c_str()); }, State::Whole, {}},
        {"no record, no library",
         [&] { ::unlink(record.manifest.toUnixyPath().c_str()), ::unlink((target + "/liblauncher.so").c_str()); },
         State::Missing, {}},
    };
    vantor::UpdateOptions options;
    options.record = record;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record lies beside the folder, so it is removed separately; otherwise the cases that
        // need it gone would affect the others.
        testsupport::runProcess({"rm", "-rf", target, record.manifest.toUnixyPath(), record.hashes.toUnixyPath()});
        ASSERT_TRUE(update({entry}, nullptr, nullptr, options));
        c.change();
        const vantor::InstalledCore core =
            vantor::checkInstalledCore(posixFs, path::fromUnixyPath(target), path::fromUnixyPath("liblauncher.so"));
        EXPECT_EQ(core.state, c.state);
        std::vector<std::string> damage;
        for (const path& p : core.damage)
            damage.push_back(p.toUnixyPath());
        EXPECT_EQ(damage, c.damage);
    }
}

// A release manifest held already is not fetched again when it is the one the entry names:
// the copy an interrupted update kept in staging, and the installed record (a repair, or an
// update to the release installed). Another release's record is no such manifest.
TEST_F(VantorUpdateTest, AReleaseManifestHeldAlreadyIsNotFetchedAgain) {
    makeRelease1(dir);
    const vantor::UpdateEntry entry = publish("r1");
    const std::string manifest = entry.manifestUrl.substr(baseUrl().size() - 1);
    // The kept copy is named after the SHA-1 of the manifest, so another release's manifest would
    // have another name.
    const std::string kept = staging + "/" + entry.manifestSha1 + ".manifest";
    vantor::UpdateOptions recorded;
    recorded.record = vantor::recordBeside(path::fromUnixyPath(target));
    testsupport::ScriptedAnswer missing;
    missing.status = 404;
    // A missing content makes the first run fail after the manifest was read, which is when a kept
    // copy is worth having.
    server.script(contentPath(entry, "d/c.txt"), missing);
    EXPECT_FALSE(update({entry}, nullptr, nullptr, recorded));
    EXPECT_EQ(server.requestsFor(manifest), 1);
    EXPECT_EQ(testsupport::readWholeFile(kept), manifestText(entry));
    // The copy has its final name, so no partial file remains beside it.
    EXPECT_FALSE(exists(kept + ".part"));

    server.unscript(contentPath(entry, "d/c.txt"));
    {
        LogCapture log;
        EXPECT_TRUE(update({entry}, nullptr, nullptr, recorded)) << lastResult.detail;
        EXPECT_TRUE(log.contains("The release manifest " + entry.manifestUrl +
                                 " was kept by an earlier update; it is not fetched again."))
            << log.text();
    }
    EXPECT_EQ(server.requestsFor(manifest), 1);
    // Success clears staging and the copy in it. From here on the installed record is the source
    // for the manifest.
    EXPECT_FALSE(exists(staging));
    EXPECT_EQ(testsupport::readWholeFile(recorded.record->manifest.toUnixyPath()), manifestText(entry));

    // A repair: the installed record holds it, and stays as it is.
    struct stat before {}, after {};
    // Taken before the repair, to show by the inode that the record was not written anew.
    ASSERT_EQ(::stat(recorded.record->manifest.toUnixyPath().c_str(), &before), 0);
    ::unlink((target + "/a.txt").c_str());
    {
        LogCapture log;
        EXPECT_TRUE(update({entry}, nullptr, nullptr, recorded)) << lastResult.detail;
        EXPECT_TRUE(log.contains("The release manifest " + entry.manifestUrl +
                                 " is the one installed; it is not fetched again."))
            << log.text();
    }
    EXPECT_EQ(server.requestsFor(manifest), 1);
    // The missing a.txt is back, so the manifest from the record was good enough to plan and
    // install from.
    EXPECT_EQ(describe(inspect(target)), describe(published(entry)));
    ASSERT_EQ(::stat(recorded.record->manifest.toUnixyPath().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "a current record was replaced";

    // The next release is fetched, even with the size of the one recorded.
    dir.writeFile("r2/a.txt", "ALPHA\n");
    dir.writeFile("r2/b.bin", std::string(70000, 'b'));
    dir.writeFile("r2/d/c.txt", "gamma");
    const vantor::UpdateEntry next = publish("r2");
    // Makes sure of what the case needs: the two manifests have one size, because the contents of
    // a.txt have the same length. The recorded manifest can then be ruled out by its digest and
    // not by its size.
    ASSERT_EQ(next.manifestSize, entry.manifestSize);
    EXPECT_TRUE(update({next}, nullptr, nullptr, recorded)) << lastResult.detail;
    EXPECT_EQ(server.requestsFor(next.manifestUrl.substr(baseUrl().size() - 1)), 1);
    EXPECT_EQ(testsupport::readWholeFile(recorded.record->manifest.toUnixyPath()), manifestText(next));
}

// A copy kept in staging is checked as a download is (size, SHA-1, the signed SHA-256 when
// given) and never read through a link; one that fails is removed and the manifest fetched.
TEST_F(VantorUpdateTest, AKeptReleaseManifestIsCheckedLikeADownload) {
    makeRelease1(dir);
    const vantor::UpdateEntry plain = publish("r1");
    const std::string text = manifestText(plain);
    const std::string manifest = plain.manifestUrl.substr(baseUrl().size() - 1);
    const std::string kept = staging + "/" + plain.manifestSha1 + ".manifest";
    dir.writeFile("elsewhere.json", text);
    std::string flipped = text;
    // Flips one bit in the middle. The length stays the same, so the digest has to give it away.
    flipped[flipped.size() / 2] ^= 1;
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::optional<std::string> sha256; // the entry's signed digest
        int fetched;                        // requests for the manifest
        bool ok;
    };
    // The number is that of requests for the manifest: 0 when the kept copy is accepted, 1 when it
    // is discarded and fetched again. In the last case the published text fails the signed digest
    // too, so four attempts are made and the update fails.
    const std::vector<Case> cases = {
        {"whole", [&] { writeFile(kept, text); }, std::nullopt, 0, true},
        {"whole, with its signed SHA-256", [&] { writeFile(kept, text); }, vantor::sha256Hex(text), 0, true},
        {"changed", [&] { writeFile(kept, flipped); }, std::nullopt, 1, true},
        {"cut short", [&] { writeFile(kept, text.substr(0, text.size() - 1)); }, std::nullopt, 1, true},
        {"a link to the right text", [&] { ::symlink((dir / "elsewhere.json").c_str(), kept.c_str()); }, std::nullopt, 1,
         true},
        // Refused on disk and on the wire alike: four attempts.
        {"another signed SHA-256", [&] { writeFile(kept, text); }, std::string(64, 'a'), 4, false},
    };
    for (const Case& c : cases) {
        testsupport::runProcess({"rm", "-rf", staging, target});
        // Created by hand and private, since the copy has to be in place before the update starts.
        ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
        c.plant();
        server.clear();
        // A fresh copy of the entry, so the signed digest of one case does not carry over to the
        // next.
        vantor::UpdateEntry entry = plain;
        entry.manifestSha256 = c.sha256;
        EXPECT_EQ(update({entry}), c.ok) << c.what << ": " << lastResult.detail;
        EXPECT_EQ(server.requestsFor(manifest), c.fetched) << c.what;
        if (c.ok)
            EXPECT_EQ(describe(inspect(target)), describe(published(entry))) << c.what;
        else
            EXPECT_FALSE(exists(kept)) << c.what << ": a copy that fails its check is removed";
    }
    EXPECT_EQ(testsupport::readWholeFile(dir / "elsewhere.json"), text) << "the link's target is left alone";
}
