#pragma once

#include "filesystem/path.h"

#include <string>
#include <system_error>

// The texts a run may show the player: the localized messages ("<game>" already replaced),
// and the reasons found while the run's folders were prepared. Filled once while the
// Settings are built; read-only afterwards.
struct Messages {
    // The translations of every message for the locale; the folder reasons stay empty.
    static Messages localized(const std::string& locale);

    // The localized message for a folder (data, log or temporary) that cannot be created or
    // written, naming it and the system's reason.
    std::string folderMessage(const tarnex::filesystem::path& folder, const std::error_code& reason) const;
    // serviceUnreachableMessage with its reason in place.
    std::string serviceUnreachableText(const std::string& reason) const;

    std::string downloadFailedMessage;
    std::string updateNativeLauncherFailedMessage;
    std::string updateLegacyLauncherFailedMessage;
    std::string updateRuntimeFailedMessage;
    std::string startRuntimeFailedMessage;
    std::string networkInitFailedMessage;
    // Shown while another bootstrap process holds the update lock.
    std::string waitingForUpdateMessage;
    // An update failed and the installed launcher core, which is whole, starts instead.
    std::string updateFailedStartingInstalledMessage;
    // The installed launcher core is damaged and no repair was possible.
    std::string installedCoreDamagedMessage;
    // The update service could not be reached; "<reason>" stands for one of the four
    // reasons after it (serviceUnreachableText fills it in).
    std::string serviceUnreachableMessage;
    std::string noNetworkReason;
    std::string addressNotFoundReason;
    std::string connectionFailedReason;
    std::string noAnswerReason;
    // Status of the progress display while the update service has not answered yet.
    std::string connectingMessage;
    // "<folder>" and "<reason>" stand for a folder the run cannot use and the system's
    // reason (folderMessage fills them in).
    std::string folderUnusableMessage;
    std::string messageBoxTitle;

    // Empty, or the localized reason that the temporary folder cannot be used; an update
    // cannot be staged then.
    std::string temporaryFolderError;
    // Empty, or why the work directory cannot be used (folderMessage).
    std::string startDirectoryError;
    // Not localized: empty, or why the application directory cannot be used.
    std::string applicationDirectoryError;
};
