#pragma once

// How both executables set up a run: the log file, the error-reporting client, the runtime
// report, and the informational options answered before anything else.
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

class Settings;

// Opens the run's log file `name` afresh in the data folder, keeping the previous run's once.
// The system's reason when that folder cannot be created or written: the run then has no
// log file.
std::error_code openRunLog(const std::string& name);

// The process-wide error-reporting client, created once before anything else reports.
void createErrorReportingClient();
// Ends it as a process ends: a run that fails ends right after its last report, so that
// report gets up to `reportGracePeriod` to leave; then its queue stops before the process
// tears down what that worker might still use.
inline constexpr std::chrono::seconds reportGracePeriod{3};
void endErrorReporting();

void printRuntimeInfo(const Settings& settings);
void printProxyInformation();

// Which executable asks: the two take the same options but do different work.
enum class Executable { Launcher, Updater };
// Answers --help and --version (as the first argument) on standard output, before anything
// is set up or contacted: the exit code then; none for a run.
std::optional<int> answerInformationalOption(int argc, char** argv, Executable executable);
