// A shared library with its own copy of the log module, as the launcher core has: once given
// the program's handle it writes into the program's log.

#include "logging/Log.h"

#include <string>

extern "C" __attribute__((visibility("default"))) void SetLogger(logging::LogHandle* handle)
{
    LOG(Info) << "plugin buffered before the handle";
    logging::open(*handle);
}

extern "C" __attribute__((visibility("default"))) void LogLines(const char* text, int count)
{
    for (int i = 0; i < count; ++i)
        LOG(Warning) << text << " " << i;
}
