// The launcher start's decisions as tables: each row is a start as the facts describe it and
// what it must do. They run in microseconds; the end-to-end tests show the same starts with
// real processes.
#include "startup/StartDecision.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace startup;
using State = InstalledCore::State;

// Joins the statement names in order, each followed by a blank, so the tests compare lists as
// strings and a failed check prints names. {UpdaterFailedExiting, DamagedNotRepaired} becomes
// "UpdaterFailedExiting DamagedNotRepaired ", so swapping the two fails the comparison as well.
std::string text(const std::vector<Statement>& statements) {
    std::string out;
    for (Statement s : statements) {
        // There is no default branch: a Statement without a case adds nothing to the text, so any
        // new enumerator needs a line here before a table can check it.
        switch (s) {
        case Statement::StagingProblem: out += "StagingProblem "; break;
        case Statement::ForcedUpdateRan: out += "ForcedUpdateRan "; break;
        case Statement::StillOutdated: out += "StillOutdated "; break;
        case Statement::NothingInstalledNoManifest: out += "NothingInstalledNoManifest "; break;
        case Statement::UpdaterFailedExiting: out += "UpdaterFailedExiting "; break;
        case Statement::UpdaterFailedStartingInstalled: out += "UpdaterFailedStartingInstalled "; break;
        case Statement::DamagedNotRepaired: out += "DamagedNotRepaired "; break;
        }
    }
    return out;
}

// Whatever is neither Skip nor Force prints as "normal".
const char* behaviourName(UpdateBehaviour b) {
    return b == UpdateBehaviour::Skip ? "skip" : b == UpdateBehaviour::Force ? "force" : "normal";
}

// Puts the facts of a table row on one line for the failure trace. The leading std::string turns
// the + chain into string concatenation; two plain literals could not be added. staging prints as
// the number of its enumerator.
std::string describe(const UpdateFacts& f) {
    return std::string("needsUpdate=") + (f.needsUpdate ? "1" : "0") + " bootstrap=" + (f.shouldUpdateBootstrap ? "1" : "0") +
           " relaunchedAfter='" + relaunchMarkText(f.relaunchedAfter) + "' behaviour=" + behaviourName(f.updateBehaviour) +
           " lockHeld=" + (f.updateLockHeld ? "1" : "0") + " staging=" + std::to_string(static_cast<int>(f.staging));
}

// The same for planStart's facts. A core that is neither Whole nor Damaged prints as "missing".
// shouldUpdateBootstrap is left out; the table that uses this text never sets it.
std::string describe(const StartFacts& f) {
    return std::string("manifest=") + (f.hasManifest ? "1" : "0") + " entry=" + (f.hasLauncherEntry ? "1" : "0") +
           " relaunchedAfter='" + relaunchMarkText(f.relaunchedAfter) + "' behaviour=" + behaviourName(f.updateBehaviour) +
           " core=" + (f.core == State::Whole ? "whole" : f.core == State::Damaged ? "damaged" : "missing") +
           " updaterFailed=" + (f.updaterFailed ? "1" : "0") + " stagingUsable=" + (f.stagingUsable ? "1" : "0");
}

// Starting point for the rows that need an update. The lock counts as held unless the behaviour is
// Skip, so outdated(RelaunchMark::Components, UpdateBehaviour::Force) describes a start that holds
// the lock. Staging and the bootstrap flag keep their defaults, and rows change them afterwards.
UpdateFacts outdated(RelaunchMark after = RelaunchMark::None, UpdateBehaviour behaviour = UpdateBehaviour::Normal) {
    UpdateFacts f;
    f.needsUpdate = true;
    f.relaunchedAfter = after;
    f.updateBehaviour = behaviour;
    f.updateLockHeld = behaviour != UpdateBehaviour::Skip;
    return f;
}

// The match is exact, capitals included: "bootstrap" still permits an updater run, while
// "Bootstrap" falls to Components and blocks it. Only the empty text reads as no mark.
TEST(StartDecision, RelaunchMarkReadsOnlyBootstrapAsASelfUpdate) {
    const struct {
        const char* text;
        RelaunchMark mark;
        bool mayRunUpdater;
    } cases[] = {
        {"", RelaunchMark::None, true},
        {"bootstrap", RelaunchMark::Bootstrap, true},
        {"components", RelaunchMark::Components, false},
        // Whatever else a mark says, it must not open the way to another updater run.
        {"Bootstrap", RelaunchMark::Components, false},
        {"something", RelaunchMark::Components, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readRelaunchMark(c.text), c.mark);
        EXPECT_EQ(mayRunUpdater(c.mark), c.mayRunUpdater);
    }
    // Each mark must survive being written by relaunchMarkText and read back. As unknown text
    // reads as Components, a misspelt text for Bootstrap would show up here as the wrong mark.
    for (RelaunchMark mark : {RelaunchMark::None, RelaunchMark::Bootstrap, RelaunchMark::Components})
        EXPECT_EQ(readRelaunchMark(relaunchMarkText(mark)), mark);
}

// Runs wantsUpdater and planUpdate on the same facts, because the two may disagree: with unusable
// staging the updater is wanted, yet the plan does not run it.
TEST(StartDecision, BeforeTheUpdater) {
    struct Case {
        const char* name;
        UpdateFacts facts;
        // wants is the expected answer of wantsUpdater, runs that of plan.runUpdater. They differ
        // only in the two staging rows.
        bool wants, runs;
        // Compared only when runs is true; in the other rows the value is a filler.
        RelaunchMark relaunchAs;
        std::vector<Statement> statements;
        Box box;
        // True only for the rows that have nothing to update and hold the lock.
        bool removeStaging;
    };
    UpdateFacts withBootstrap = outdated();
    withBootstrap.shouldUpdateBootstrap = true;
    UpdateFacts temporaryUnusable = outdated();
    temporaryUnusable.staging = Staging::TemporaryFolderUnusable;
    UpdateFacts unpreparable = outdated();
    unpreparable.staging = Staging::Unpreparable;
    // Combines two reasons not to update. The expected statement is StillOutdated alone, so the
    // relaunch mark has to be weighed before staging; the other order would add StagingProblem.
    UpdateFacts staleAfterComponents = outdated(RelaunchMark::Components);
    staleAfterComponents.staging = Staging::Unpreparable; // never looked at
    UpdateFacts current;
    current.updateLockHeld = true;
    // Leaves updateLockHeld alone, unlike current above, and its row therefore expects the staging
    // folder to stay.
    UpdateFacts currentSkipped;
    currentSkipped.updateBehaviour = UpdateBehaviour::Skip;
    // Copied after current got its lock, so this start holds it too and may remove staging.
    UpdateFacts currentAfterComponents = current;
    currentAfterComponents.relaunchedAfter = RelaunchMark::Components;

    // Read in sequence, the rows bound the number of relaunches. An outdated bootstrap runs the
    // updater and relaunches as Bootstrap; that start, still outdated, runs it again and
    // relaunches as Components; a third start that is still outdated runs nothing and reports
    // StillOutdated.
    const std::vector<Case> cases = {
        {"outdated", outdated(), true, true, RelaunchMark::Components, {}, Box::None, false},
        {"bootstrap outdated", withBootstrap, true, true, RelaunchMark::Bootstrap, {}, Box::None, false},
        {"after a self-update the rest may update", outdated(RelaunchMark::Bootstrap), true, true,
         RelaunchMark::Components, {}, Box::None, false},
        // The rule against an endless relaunch.
        {"still outdated after components", outdated(RelaunchMark::Components), false, false,
         RelaunchMark::Components, {Statement::StillOutdated}, Box::None, false},
        {"staging is not looked at after components", staleAfterComponents, false, false, RelaunchMark::Components,
         {Statement::StillOutdated}, Box::None, false},
        {"forced update has run", outdated(RelaunchMark::Components, UpdateBehaviour::Force), false, false,
         RelaunchMark::Components, {Statement::ForcedUpdateRan}, Box::None, false},
        {"temporary folder unusable", temporaryUnusable, true, false, RelaunchMark::Components, {},
         Box::TemporaryFolder, false},
        {"staging unpreparable", unpreparable, true, false, RelaunchMark::Components, {Statement::StagingProblem},
         Box::None, false},
        {"current with the lock", current, false, false, RelaunchMark::Components, {}, Box::None, true},
        {"current without the lock", currentSkipped, false, false, RelaunchMark::Components, {}, Box::None, false},
        {"current after components", currentAfterComponents, false, false, RelaunchMark::Components, {}, Box::None,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.facts));
        EXPECT_EQ(wantsUpdater(c.facts), c.wants);
        const UpdatePlan plan = planUpdate(c.facts);
        EXPECT_EQ(plan.runUpdater, c.runs);
        // The mark has a meaning only for a plan that relaunches, so the fillers in the other rows
        // are not checked.
        if (plan.runUpdater) {
            EXPECT_EQ(plan.relaunchAs, c.relaunchAs);
        }
        EXPECT_EQ(text(plan.statements), text(c.statements));
        EXPECT_EQ(plan.box, c.box);
        EXPECT_EQ(plan.removeStaging, c.removeStaging);
    }
}

// Checks planStart, which chooses between starting the core, repairing it and giving up.
// relaunchAs is not compared here; the next test covers it.
TEST(StartDecision, AfterTheUpdaterOrWithoutIt) {
    struct Case {
        const char* name;
        StartFacts facts;
        StartAction action;
        std::vector<Statement> statements;
        Box box;
    };
    // Sets everything a repair needs, so a row can take away one condition at a time.
    // stagingUsable keeps its default, which has to be true for the plain "damaged" row to expect
    // a repair.
    auto facts = [](State core, bool updaterFailed = false) {
        StartFacts f;
        f.hasManifest = true;
        f.hasLauncherEntry = true;
        f.core = core;
        f.updaterFailed = updaterFailed;
        return f;
    };
    // Takes the facts by value, so the shared bases stay unchanged, and accepts any callable.
    // Nested calls apply the inner change first: with(with(missing, noManifest), skip) clears the
    // manifest, then sets Skip.
    auto with = [](StartFacts f, auto change) {
        change(f);
        return f;
    };
    const StartFacts whole = facts(State::Whole), damaged = facts(State::Damaged), missing = facts(State::Missing);
    // Clears the manifest only; hasLauncherEntry stays true unless a row clears it as well, as
    // "damaged, no manifest" does.
    const auto noManifest = [](StartFacts& f) { f.hasManifest = false; };
    const auto skip = [](StartFacts& f) { f.updateBehaviour = UpdateBehaviour::Skip; };
    const auto force = [](StartFacts& f) { f.updateBehaviour = UpdateBehaviour::Force; };
    const std::vector<Statement> damagedFail = {Statement::DamagedNotRepaired};

    // A repair needs a damaged core, a manifest with a launcher entry, usable staging, no failed
    // updater, no Skip and no Components mark; losing any one of these gives FailDamaged. A
    // missing core is still StartCore when a manifest is there or updates are skipped, and fails
    // otherwise or after a failed updater.
    const std::vector<Case> cases = {
        {"whole core", whole, StartAction::StartCore, {}, Box::None},
        {"whole core, skipped", with(whole, skip), StartAction::StartCore, {}, Box::None},
        {"whole core, no manifest", with(whole, noManifest), StartAction::StartCore, {}, Box::None},
        // Nothing installed and nothing learnt.
        {"nothing installed, no manifest", with(missing, noManifest), StartAction::FailNothingInstalled,
         {Statement::NothingInstalledNoManifest}, Box::ManifestFailed},
        {"nothing installed, no manifest, forced", with(with(missing, noManifest), force),
         StartAction::FailNothingInstalled, {Statement::NothingInstalledNoManifest}, Box::ManifestFailed},
        {"nothing installed, no manifest, skipped", with(with(missing, noManifest), skip), StartAction::StartCore, {},
         Box::None},
        {"nothing installed, with a manifest", missing, StartAction::StartCore, {}, Box::None},
        // A damaged core.
        {"damaged", damaged, StartAction::RepairAndRelaunch, {}, Box::None},
        {"damaged, forced", with(damaged, force), StartAction::RepairAndRelaunch, {}, Box::None},
        {"damaged after a self-update", with(damaged, [](StartFacts& f) { f.relaunchedAfter = RelaunchMark::Bootstrap; }),
         StartAction::RepairAndRelaunch, {}, Box::None},
        {"damaged after components", with(damaged, [](StartFacts& f) { f.relaunchedAfter = RelaunchMark::Components; }),
         StartAction::FailDamaged, damagedFail, Box::CoreDamaged},
        {"damaged, skipped", with(damaged, skip), StartAction::FailDamaged, damagedFail, Box::CoreDamaged},
        {"damaged, no launcher entry", with(damaged, [](StartFacts& f) { f.hasLauncherEntry = false; }),
         StartAction::FailDamaged, damagedFail, Box::CoreDamaged},
        {"damaged, no manifest", with(with(damaged, noManifest), [](StartFacts& f) { f.hasLauncherEntry = false; }),
         StartAction::FailDamaged, damagedFail, Box::CoreDamaged},
        {"damaged, staging unusable", with(damaged, [](StartFacts& f) { f.stagingUsable = false; }),
         StartAction::FailDamaged, damagedFail, Box::CoreDamaged},
        // A failed updater run is reported as such whatever the core looks like.
        {"damaged after a failed update", facts(State::Damaged, true), StartAction::FailDamaged,
         {Statement::UpdaterFailedExiting, Statement::DamagedNotRepaired}, Box::CoreDamaged},
        {"failed update, whole core", facts(State::Whole, true), StartAction::StartCoreAfterFailedUpdate,
         {Statement::UpdaterFailedStartingInstalled}, Box::UpdateFailedStartingInstalled},
        {"failed update, nothing installed", facts(State::Missing, true), StartAction::FailUpdateFailed,
         {Statement::UpdaterFailedExiting}, Box::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.facts));
        const StartPlan plan = planStart(c.facts);
        EXPECT_EQ(plan.action, c.action);
        EXPECT_EQ(text(plan.statements), text(c.statements));
        EXPECT_EQ(plan.box, c.box);
    }
}

// Follows a repair beyond its first decision: which mark the relaunch carries, and what the start
// decides once the repair itself has failed.
TEST(StartDecision, ARepairRelaunchesAsAnUpdateAndEndsWhenItCannotRun) {
    StartFacts damaged;
    damaged.hasManifest = true;
    damaged.hasLauncherEntry = true;
    damaged.core = State::Damaged;
    // The Components mark keeps the next start from repairing again: the table above expects
    // FailDamaged for a core still damaged under it.
    EXPECT_EQ(planStart(damaged).relaunchAs, RelaunchMark::Components);
    damaged.shouldUpdateBootstrap = true;
    // With a bootstrap update due the mark is Bootstrap, under which the next start may still
    // repair a damaged core.
    EXPECT_EQ(planStart(damaged).relaunchAs, RelaunchMark::Bootstrap);

    // The start decides again after its repair could not stage or its updater failed: both
    // end the start, never in another repair.
    StartFacts noStaging = damaged;
    // The copy was taken after shouldUpdateBootstrap was set, so a pending bootstrap update must
    // not open another repair either.
    noStaging.stagingUsable = false;
    EXPECT_EQ(planStart(noStaging).action, StartAction::FailDamaged);
    EXPECT_EQ(text(planStart(noStaging).statements), text({Statement::DamagedNotRepaired}));
    StartFacts repairFailed = damaged;
    repairFailed.updaterFailed = true;
    EXPECT_EQ(planStart(repairFailed).action, StartAction::FailDamaged);
    // Both facts are reported, the updater's failure first; text() keeps that order in the
    // comparison.
    EXPECT_EQ(text(planStart(repairFailed).statements),
              text({Statement::UpdaterFailedExiting, Statement::DamagedNotRepaired}));
}

} // namespace
