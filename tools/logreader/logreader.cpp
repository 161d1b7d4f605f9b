// Prints a log file with every hidden record replaced by its message.
// The secret key is read from a file only, so that it never shows in a process listing or a
// shell history.

#include "logging/HiddenData.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// This text goes to standard output with exit code 0 for --help, and to standard error ahead of
// the message when an argument is unknown or the key file is not named.
constexpr std::string_view usage = R"(Usage:
  logreader --key-file SECRET_KEY_FILE [--context CONTEXT] [LOG_FILE]
  logreader --new-key-pair SECRET_KEY_FILE
  logreader --help

Prints LOG_FILE (standard input when it is missing or "-") with every hidden record
("[DATA]" followed by hex digits) replaced by its decrypted message. Records that cannot be
decrypted are printed unchanged and reported on standard error; the exit code is then 1.

  --key-file FILE     the log-data secret key: 64 hex digits
  --context CONTEXT   the 8-character log-data context (default: this build's)
  --new-key-pair FILE writes a new secret key to FILE (which must not exist yet, created
                      readable by its owner only) and prints the matching public key, the
                      value of the build setting ZORVANE_LOG_DATA_PUBLIC_KEY
)";

// Returns 2, so a caller can report and leave in one statement. Exit code 2 stands for a run that
// could not be done, while 1 is kept for records that did not decrypt.
int fail(const std::string& message)
{
    std::cerr << "logreader: " << message << "\n";
    return 2;
}

int newKeyPair(const std::string& file)
{
    // The pair is made before the file is created, so a failing crypto library leaves no empty
    // file behind that O_EXCL would refuse on the next try.
    const auto pair = logging::hidden::newKeyPairHex();
    if (!pair)
        return fail("cannot initialise the crypto library");
    // O_EXCL makes an existing file an error, which protects a key already stored there. The mode
    // is set at creation, so the secret is not readable by others even briefly.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("cannot create " + file + ": " + std::strerror(errno));
    // The first half of the pair is the secret and goes to the file; the second is the public key,
    // printed once the file has been written and closed.
    const std::string text = pair->first + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written)
        return fail("cannot write " + file + ": " + std::strerror(errno));
    std::cout << pair->second << "\n";
    return 0;
}

std::optional<logging::hidden::SecretKey> readKey(const std::string& file, std::string& error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read the key file " + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The text is passed on with the newline that newKeyPair appends, so secretKeyFromHex has to
    // accept one for the two modes to fit together.
    auto key = logging::hidden::secretKeyFromHex(text.str());
    if (!key)
        error = "the key file " + file + " does not hold 64 hex digits";
    return key;
}

// Returns false when the line holds a record that did not decrypt.
bool printLine(const std::string& line, const logging::hidden::SecretKey& key, std::string_view context)
{
    // A statement's header ends with its line number: "...: main(42)] ".
    const auto headerEnd = line.find(")] ");
    // The first ")] " in the line counts as the end of the header, and a record is recognised
    // directly after it. In "a(4)] [DATA]0f" the match is at 3, so the rest starts at 6 with the
    // marker. A marker further into the text is printed as it stands.
    if (headerEnd != std::string::npos) {
        const std::string_view rest = std::string_view(line).substr(headerEnd + 3);
        if (rest.starts_with(logging::hidden::recordMarker)) {
            const auto message = logging::hidden::decrypt(rest, key, context);
            if (!message) {
                // The line is kept in the output as it was, and main does the counting and
                // reporting.
                std::cout << line << "\n";
                return false;
            }
            std::cout << std::string_view(line).substr(0, headerEnd + 3) << *message << "\n";
            return true;
        }
    }
    std::cout << line << "\n";
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string keyFile;
    std::string context(logging::hidden::buildContext());
    std::string logFile = "-";
    bool haveLogFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--new-key-pair") {
            if (!hasValue)
                return fail("--new-key-pair needs a file name");
            // This mode runs as soon as it is met: options before it have no effect and arguments
            // after its file name are not looked at.
            return newKeyPair(argv[i + 1]);
        } else if (arg == "--key-file") {
            if (!hasValue)
                return fail("--key-file needs a file name");
            keyFile = argv[++i];
        } else if (arg == "--context") {
            if (!hasValue)
                return fail("--context needs a value");
            context = argv[++i];
        } else if (!haveLogFile && (arg == "-" || !arg.starts_with("-"))) {
            // A lone "-" is accepted as a name although it starts with a dash. A second log file
            // falls through to the error below.
            logFile = arg;
            haveLogFile = true;
        } else {
            std::cerr << usage;
            return fail("unexpected argument " + std::string(arg));
        }
    }
    if (keyFile.empty()) {
        std::cerr << usage;
        return fail("--key-file is required");
    }
    // The default from buildContext passes through this check too.
    if (context.size() != logging::hidden::contextChars)
        return fail("the context must be exactly 8 characters");
    std::string error;
    const auto key = readKey(keyFile, error);
    if (!key)
        return fail(error);

    // Declared outside the condition because `in` below may refer to it for the whole loop.
    std::ifstream file;
    if (logFile != "-") {
        file.open(logFile, std::ios::binary);
        if (!file)
            return fail("cannot read " + logFile + ": " + std::strerror(errno));
    }
    std::istream& in = logFile == "-" ? std::cin : file;
    std::size_t lineNumber = 0;
    std::size_t failures = 0;
    // getline drops the newline and printLine adds one, so a last line without a newline gains one
    // in the output.
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (!printLine(line, *key, context)) {
            ++failures;
            std::cerr << "logreader: line " << lineNumber << ": the hidden record could not be decrypted\n";
        }
    }
    std::cout.flush();
    return failures == 0 ? 0 : 1;
}
