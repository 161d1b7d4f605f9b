#pragma once

class Settings;

// Loads the launcher core from launcherComponentDir, hands it the version information, the
// credits, the shared log and the manifest URL, and runs it on this thread until it ends.
// False when it could not be loaded (a message box has then been shown) or a folder could
// not be resolved; true once it ran, whatever it returned.
bool StartLibrary(Settings& settings, int argc, char** argv);

// Starts the legacy launcher jar with the private Java runtime and waits for it; true once
// it started.
bool StartJar(Settings& settings);
