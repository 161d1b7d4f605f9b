#include "startup/StartDecision.h"

namespace startup {

RelaunchMark readRelaunchMark(std::string_view text) {
    if (text.empty())
        return RelaunchMark::None;
    return text == "bootstrap" ? RelaunchMark::Bootstrap : RelaunchMark::Components;
}

const char* relaunchMarkText(RelaunchMark mark) {
    switch (mark) {
    case RelaunchMark::None:
        return "";
    case RelaunchMark::Bootstrap:
        return "bootstrap";
    case RelaunchMark::Components:
        return "components";
    }
    return "components";
}

bool mayRunUpdater(RelaunchMark relaunchedAfter) { return relaunchedAfter != RelaunchMark::Components; }

bool wantsUpdater(const UpdateFacts& facts) { return facts.needsUpdate && mayRunUpdater(facts.relaunchedAfter); }

namespace {

RelaunchMark markAfterUpdate(bool shouldUpdateBootstrap) {
    return shouldUpdateBootstrap ? RelaunchMark::Bootstrap : RelaunchMark::Components;
}

} // namespace

UpdatePlan planUpdate(const UpdateFacts& facts) {
    UpdatePlan plan;
    plan.relaunchAs = markAfterUpdate(facts.shouldUpdateBootstrap);
    if (wantsUpdater(facts)) {
        // Nothing can be staged: as after a failed update check, what is installed starts.
        switch (facts.staging) {
        case Staging::Usable:
            plan.runUpdater = true;
            break;
        case Staging::TemporaryFolderUnusable:
            plan.box = Box::TemporaryFolder;
            break;
        case Staging::Unpreparable:
            plan.statements = {Statement::StagingProblem};
            break;
        }
    } else if (facts.needsUpdate) {
        plan.statements = {facts.updateBehaviour == UpdateBehaviour::Force ? Statement::ForcedUpdateRan
                                                                            : Statement::StillOutdated};
    } else {
        // Only the lock's holder may touch staging.
        plan.removeStaging = facts.updateLockHeld;
    }
    return plan;
}

StartPlan planStart(const StartFacts& facts) {
    StartPlan plan;
    // Nothing installed to start, and nothing learnt about what to install.
    if (facts.core == InstalledCore::Missing && !facts.hasManifest && facts.updateBehaviour != UpdateBehaviour::Skip) {
        plan.action = StartAction::FailNothingInstalled;
        plan.statements = {Statement::NothingInstalledNoManifest};
        plan.box = Box::ManifestFailed;
        return plan;
    }
    // A damaged core is never loaded (a truncated library ends the process with SIGBUS); it
    // is repaired first where that is possible.
    if (facts.core == InstalledCore::Damaged) {
        if (!facts.updaterFailed && mayRunUpdater(facts.relaunchedAfter) &&
            facts.updateBehaviour != UpdateBehaviour::Skip && facts.hasLauncherEntry && facts.stagingUsable) {
            plan.action = StartAction::RepairAndRelaunch;
            plan.relaunchAs = markAfterUpdate(facts.shouldUpdateBootstrap);
            return plan;
        }
        plan.action = StartAction::FailDamaged;
        if (facts.updaterFailed)
            plan.statements.push_back(Statement::UpdaterFailedExiting);
        plan.statements.push_back(Statement::DamagedNotRepaired);
        plan.box = Box::CoreDamaged;
        return plan;
    }
    if (facts.updaterFailed) {
        // The updater has said what failed; with nothing usable installed that is the end.
        if (facts.core != InstalledCore::Whole) {
            plan.action = StartAction::FailUpdateFailed;
            plan.statements = {Statement::UpdaterFailedExiting};
            return plan;
        }
        plan.action = StartAction::StartCoreAfterFailedUpdate;
        plan.statements = {Statement::UpdaterFailedStartingInstalled};
        plan.box = Box::UpdateFailedStartingInstalled;
        return plan;
    }
    plan.action = StartAction::StartCore;
    return plan;
}

} // namespace startup
