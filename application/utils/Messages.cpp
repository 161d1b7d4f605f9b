/*
 * Turns a locale into the set of texts the player may see, and completes the two texts that need a
 * value known only at run time. Messages::localized looks up each English key through a single
 * Localization and stores the results as fields. The two const methods then fill placeholders in
 * copies of those fields, so the stored templates keep their placeholders and can be used again.
 */
#include "utils/Messages.h"

#include "localization/localization.h"

#include <string_view>

namespace {

// The message keys, which are also the English texts. The catalogs hold a few more keys
// that no flow of this build shows; they stay there for the translators' sake.
constexpr const char* DOWNLOAD_FAILED = "Unable to download <game>. Please try again later.";
// A key is looked up by its whole text, so rewording one here also means changing the same key in
// the catalogs.
constexpr const char* UPDATE_GAME_LAUNCHER_FAILED = "Unable to update the <game> Game Launcher.";
constexpr const char* UPDATE_RUNTIME_FAILED = "Unable to update the <game> Runtime Environment.";
constexpr const char* UPDATE_NATIVE_LAUNCHER_FAILED = "Unable to update the <game> Native Launcher.";
// The adjacent literals join into one key, so the space that ends each piece is part of the text
// that is looked up.
constexpr const char* START_RUNTIME_FAILED =
    "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. Please try to "
    "reinstall <game>.";
constexpr const char* NETWORK_INIT_FAILED = "Unable to initialize the network library.";
constexpr const char* WAITING_FOR_UPDATE = "Waiting for another Zorvane launcher to finish updating...";
constexpr const char* UPDATE_FAILED_STARTING_INSTALLED = "The update failed. The installed version of <game> starts now.";
constexpr const char* INSTALLED_CORE_DAMAGED =
    "The installed <game> Game Launcher is damaged and could not be repaired. Please check your internet connection "
    "and start <game> again.";
// The reason stands here as a sentence of its own, which is why the four reasons below begin with
// a capital and end with a full stop.
constexpr const char* SERVICE_UNREACHABLE =
    "<game> could not reach its update service. <reason> Please check your internet connection and try again later.";
constexpr const char* NO_NETWORK = "There is no network connection.";
constexpr const char* ADDRESS_NOT_FOUND = "The address of the update service could not be found.";
constexpr const char* CONNECTION_FAILED = "No connection to the update service could be made.";
constexpr const char* NO_ANSWER = "The update service did not answer in time.";
constexpr const char* CONNECTING = "Connecting to the update service...";
// Here the full stop follows the placeholder, since the system's error texts usually come without
// one.
constexpr const char* FOLDER_UNUSABLE =
    "<game> cannot use the folder \"<folder>\": <reason>. Please make sure that it can be created and written.";
constexpr const char* MESSAGE_BOX_TITLE = "<game> Launcher";

// Every occurrence of `placeholder` replaced, scanning on after each inserted text.
std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
    // Resuming at at + value.size() keeps a value that contains the placeholder from being
    // replaced without end. With "a <x> b", "<x>" and "12", the match at 2 gives "a 12 b" and the
    // search goes on from 4. The placeholder must not be empty, because an empty one matches at
    // every position.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

} // namespace

Messages Messages::localized(const std::string& locale) {
    Localization localization(locale);
    Messages messages;
    messages.downloadFailedMessage = localization.localize(DOWNLOAD_FAILED);
    messages.updateNativeLauncherFailedMessage = localization.localize(UPDATE_NATIVE_LAUNCHER_FAILED);
    // The field says legacy launcher while the key and its text say Game Launcher; the two belong
    // together.
    messages.updateLegacyLauncherFailedMessage = localization.localize(UPDATE_GAME_LAUNCHER_FAILED);
    messages.updateRuntimeFailedMessage = localization.localize(UPDATE_RUNTIME_FAILED);
    messages.startRuntimeFailedMessage = localization.localize(START_RUNTIME_FAILED);
    messages.networkInitFailedMessage = localization.localize(NETWORK_INIT_FAILED);
    messages.waitingForUpdateMessage = localization.localize(WAITING_FOR_UPDATE);
    messages.updateFailedStartingInstalledMessage = localization.localize(UPDATE_FAILED_STARTING_INSTALLED);
    messages.installedCoreDamagedMessage = localization.localize(INSTALLED_CORE_DAMAGED);
    messages.serviceUnreachableMessage = localization.localize(SERVICE_UNREACHABLE);
    messages.noNetworkReason = localization.localize(NO_NETWORK);
    messages.addressNotFoundReason = localization.localize(ADDRESS_NOT_FOUND);
    messages.connectionFailedReason = localization.localize(CONNECTION_FAILED);
    messages.noAnswerReason = localization.localize(NO_ANSWER);
    messages.connectingMessage = localization.localize(CONNECTING);
    messages.folderUnusableMessage = localization.localize(FOLDER_UNUSABLE);
    messages.messageBoxTitle = localization.localize(MESSAGE_BOX_TITLE);
    return messages;
}

std::string Messages::folderMessage(const tarnex::filesystem::path& folder, const std::error_code& reason) const {
    // The reason first: a folder name could hold the other placeholder.
    return replaced(replaced(folderUnusableMessage, "<reason>", reason.message()), "<folder>", folder.toUnixyPath());
}

// Pass one of the localized reason fields, so that the inserted sentence is in the same language
// as the text around it.
std::string Messages::serviceUnreachableText(const std::string& reason) const {
    return replaced(serviceUnreachableMessage, "<reason>", reason);
}
