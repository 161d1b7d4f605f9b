// Signed product manifests, from the real executables against the test server: release 1 is
// installed from a signed manifest, then the service offers release 2 in some way. Only a
// manifest signed by a trusted key, unchanged, unexpired and not older than one accepted
// before leads to an update; every other start says which rule failed, changes nothing and
// starts the installed core.
#include "EndToEndFixture.h"

#include "vantor/ManifestSignature.h"

#include <sodium.h>

#include <fstream>

namespace {

using namespace endtoend;

constexpr auto kRunLimit = std::chrono::seconds(30);

enum class Build { Default, Unsigned, Rotated };

struct Row {
    const char* name;
    Build build;
    // Offers release 2 of the core; returns what the start must say (in a log).
    std::string (*plant)(class SignedManifest&);
    // Release 2 is installed by the start.
    bool updates;
    // The installed core version afterwards when it is not updated (the rollback row installs
    // release 2 before it is offered the older manifest).
    const char* keeps = "core-1";
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SignedManifest : public EndToEnd, public ::testing::WithParamInterface<Row> {
public:
    static std::vector<Row> rows();

    std::vector<const char*> executables() const override {
        switch (GetParam().build) {
        case Build::Unsigned:
            return {ZORVANE_E2E_UNSIGNED_LAUNCHER, ZORVANE_E2E_UNSIGNED_UPDATER};
        case Build::Rotated:
            return {ZORVANE_E2E_ROTATED_LAUNCHER, ZORVANE_E2E_ROTATED_UPDATER};
        default:
            return EndToEnd::executables();
        }
    }

    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
        productUrl = baseUrl + service.productPath;
        signedByDefault.sign = GetParam().build != Build::Unsigned;
    }

    // Publishes release 2 of the core with these product options.
    void offerReleaseTwo(testsupport::ProductOptions options) {
        core2 = coreFolder("core-2", "release 2", {{"data/strings.txt", "two"}});
        publish("launcher-core-v2", "core-2", core2, options);
    }
    void offerReleaseTwo() { offerReleaseTwo(signedByDefault); }

    std::string served(const std::string& path) const { return www + "/" + path; }
    void overwrite(const std::string& path, const std::string& content) const {
        std::ofstream(served(path), std::ios::binary | std::ios::trunc) << content;
    }

    // The rows' set-ups.

    static std::string signedAndValid(SignedManifest& t) {
        t.offerReleaseTwo();
        return "The product manifest is signed by trusted key 1";
    }

    static std::string changedAfterSigning(SignedManifest& t) {
        t.offerReleaseTwo();
        // One byte more; still a valid manifest, naming the same releases.
        t.overwrite(t.service.productPath, testsupport::readWholeFile(t.served(t.service.productPath)) + " ");
        return "The product manifest " + t.productUrl + " is refused: it was changed after it was signed (SHA-256 ";
    }

    static std::string signedByAnotherKey(SignedManifest& t) {
        const std::string key = t.root / "other.key";
        const ProcessResult made = testsupport::runProcess({testsupport::publisherPath(), "keygen", "--out", key});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        testsupport::ProductOptions options;
        options.signingKey = key;
        t.offerReleaseTwo(options);
        return "The product manifest " + t.productUrl + " is refused: it is not signed by a trusted key (1 listed)";
    }

    static std::string signatureMissing(SignedManifest& t) {
        t.offerReleaseTwo();
        stdfs::remove(t.served(t.service.productPath + ".sig"));
        return "The product manifest " + t.productUrl + " is refused: its signature " + t.productUrl +
               ".sig did not arrive: HTTP status 404";
    }

    static std::string expired(SignedManifest& t) {
        testsupport::ProductOptions options;
        options.expiresIn = "0s";
        t.offerReleaseTwo(options);
        return "The product manifest " + t.productUrl + " is refused: its signature expired at ";
    }

    // Release 2 is installed from a newer manifest; then the service goes back to the older
    // one, which names release 1.
    static std::string rollback(SignedManifest& t) {
        const std::string manifest = testsupport::readWholeFile(t.served(t.service.productPath));
        const std::string signature = testsupport::readWholeFile(t.served(t.service.productPath + ".sig"));
        t.offerReleaseTwo();
        const testsupport::BoundedResult update = t.runLauncherWithin(kRunLimit);
        EXPECT_EQ(update.exitCode, 0) << describe(update);
        EXPECT_EQ(t.version("launcher/.version"), "core-2");
        t.overwrite(t.service.productPath, manifest);
        t.overwrite(t.service.productPath + ".sig", signature);
        // Release 1 was published in two steps (core, runtime), release 2 in a third.
        return "The product manifest " + t.productUrl +
               " is refused: its sequence number 2 is lower than the one accepted before, 3";
    }

    // The player moves to a channel whose manifest was signed fewer times than the default
    // one: each manifest URL keeps a sequence of its own. The new channel's manifest starts
    // with the default channel's runtime.
    static std::string channelSwitch(SignedManifest& t) {
        testsupport::ProductOptions beta = t.signedByDefault;
        beta.channel = "beta";
        t.offerReleaseTwo(beta);
        t.root.writeFile("home/.local/share/zorvane/launcher_profiles.json",
                         R"({"clientToken":"00","settings":{"channel":"beta"}})");
        return "The product manifest is signed by trusted key 1 (sequence 1).";
    }

    // The signature names a release manifest SHA-256 that the served bytes do not have, while
    // their SHA-1 is the one the product manifest names (as after a SHA-1 collision).
    static std::string releaseManifestNotTheSignedOne(SignedManifest& t) {
        t.core2 = t.coreFolder("core-2", "release 2", {{"data/strings.txt", "two"}});
        const std::string manifestPath = t.publishRelease("launcher-core-v2", "core-2", t.core2);
        const std::string sigPath = t.served(t.service.productPath + ".sig");
        std::string error;
        std::optional<vantor::SignatureDocument> document =
            vantor::readSignatureDocument(testsupport::readWholeFile(sigPath), error);
        EXPECT_TRUE(document) << error;
        if (!document || manifestPath.empty())
            return {};
        const std::string url = t.baseUrl + manifestPath;
        const std::string forged = vantor::sha256Hex("not the release manifest");
        EXPECT_EQ(document->statement.releaseManifests.count(url), 1u);
        document->statement.releaseManifests[url] = forged;
        std::ofstream(sigPath, std::ios::binary | std::ios::trunc)
            << *vantor::writeSignatureDocument(document->statement, secretKey(testsupport::devSigningKey()));
        return "The release manifest " + url + " has SHA-256 " +
               vantor::sha256Hex(testsupport::readWholeFile(t.served(manifestPath))) +
               " where the product manifest's signature has " + forged + ".";
    }

    // The build trusts the development key (release 1 is signed with it) and a new one.
    static std::string signedByTheNewKey(SignedManifest& t) {
        testsupport::ProductOptions options;
        options.signingKey = ZORVANE_E2E_ROTATED_SIGNING_KEY;
        t.offerReleaseTwo(options);
        return "The product manifest is signed by trusted key 2";
    }

    static std::string unsignedBuild(SignedManifest& t) {
        t.offerReleaseTwo();
        return "We should change launcher-core-v2 from core-1 to core-2";
    }

    static std::string secretKey(const std::string& file) {
        std::string hex = testsupport::readWholeFile(file);
        hex.erase(hex.find_last_not_of("\n") + 1);
        std::string key(vantor::kSigningSecretKeyBytes, '\0');
        sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), hex.data(), hex.size(), nullptr,
                       nullptr, nullptr);
        return key;
    }

    testsupport::ProductOptions signedByDefault;
    std::string productUrl, core1, core2;
};

std::vector<Row> SignedManifest::rows() {
    return {
        {"SignedAndValid", Build::Default, &signedAndValid, true},
        {"ChangedAfterSigning", Build::Default, &changedAfterSigning, false},
        {"SignedByAnotherKey", Build::Default, &signedByAnotherKey, false},
        {"SignatureMissing", Build::Default, &signatureMissing, false},
        {"Expired", Build::Default, &expired, false},
        {"RollbackToAnOlderManifest", Build::Default, &rollback, false, "core-2"},
        {"ChannelSwitchIsNoRollback", Build::Default, &channelSwitch, true},
        {"ReleaseManifestNotTheSignedOne", Build::Default, &releaseManifestNotTheSignedOne, false},
        {"KeyRotationNewKeySigns", Build::Rotated, &signedByTheNewKey, true},
        {"UnsignedBuildAsBefore", Build::Unsigned, &unsignedBuild, true},
    };
}

TEST_P(SignedManifest, OnlyATrustedCurrentManifestUpdates) {
    const Row& row = GetParam();
    core1 = coreFolder("core-1", "release 1");
    publish("launcher-core-v2", "core-1", core1, signedByDefault);
    publish("jre-x64", "jre-1", runtimeFolder("jre-1"), signedByDefault);
    const testsupport::BoundedResult first = runLauncherWithin(kRunLimit);
    ASSERT_EQ(first.exitCode, 0) << describe(first) << "\n--- log\n" << log();
    ASSERT_EQ(version("launcher/.version"), "core-1");

    const std::string expected = row.plant(*this);
    ASSERT_FALSE(HasFailure());
    const std::string installedBefore = version("launcher/.version");
    const std::size_t handOversBefore = handOvers();
    const testsupport::BoundedResult run = runLauncherWithin(kRunLimit);
    const std::string said = run.out + run.err + log() + updaterLog();
    const std::string story = describe(run) + "\n--- launcher log\n" + log() + "\n--- updater log\n" + updaterLog();
    ASSERT_FALSE(run.timedOut) << story;

    EXPECT_TRUE(contains(said, expected)) << "expected: " << expected;
    // The installed core starts in every case.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(handOvers(), handOversBefore + 1);
    EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
    if (row.updates) {
        EXPECT_EQ(version("launcher/.version"), "core-2");
        EXPECT_EQ(treeDifferences(data + "/launcher", core2, {".version"}), "");
    } else {
        EXPECT_EQ(installedBefore, row.keeps);
        EXPECT_EQ(version("launcher/.version"), row.keeps);
        EXPECT_EQ(treeDifferences(data + "/launcher", row.keeps == std::string("core-2") ? core2 : core1, {".version"}),
                  "");
    }
    bool askedForSignature = false;
    for (const testsupport::RecordedRequest& request : server->requests())
        askedForSignature = askedForSignature || request.path == "/" + service.productPath + ".sig";
    if (row.plant == &channelSwitch) {
        // The channel's manifest lists the default channel's runtime, which is current.
        EXPECT_TRUE(contains(log(), "Version of jre-x64 is current")) << log();
    } else if (row.build == Build::Unsigned) {
        // Exactly as before signing existed: no signature is asked for nor any sequence kept.
        EXPECT_FALSE(askedForSignature);
        EXPECT_FALSE(exists("manifest.sequence"));
        EXPECT_FALSE(contains(said, "signature"));
    } else {
        EXPECT_TRUE(askedForSignature);
    }
    if (HasFailure())
        ADD_FAILURE() << "what the start did:\n" << story;
}

INSTANTIATE_TEST_SUITE_P(Rows, SignedManifest, ::testing::ValuesIn(SignedManifest::rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// With nothing installed a refused manifest leaves nothing to start: the player is told, as
// when no manifest arrives.
TEST_F(EndToEnd, RefusedManifestWithNothingInstalledIsToldInABox) {
    englishMessages();
    publishDefaultProduct();
    const std::string product = www + "/" + service.productPath;
    const std::string signedText = testsupport::readWholeFile(product);
    std::ofstream(product, std::ios::binary | std::ios::trunc) << signedText << " ";
    const testsupport::BoundedResult run = runLauncherWithin(kRunLimit);
    ASSERT_FALSE(run.timedOut) << describe(run);
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(contains(run.err, "Unable to download Zorvane. Please try again later.")) << describe(run);
    EXPECT_TRUE(contains(log(), "is refused: it was changed after it was signed")) << log();
    EXPECT_FALSE(exists("launcher/.version"));
    EXPECT_EQ(handOvers(), 0u);
}

} // namespace
