#pragma once

#include "reflection/TypeInfo.h"

#include <string>
#include <vector>

// One credited open-source library.
struct LicenseInfo {
    REFLECTED_STRUCT(LicenseInfo);
    REFLECT_FIELD(std::string, name);
    REFLECT_FIELD(std::string, version);
    REFLECT_FIELD(std::string, url);
    REFLECT_FIELD(std::string, license);  // the full licence text
};

// The open-source libraries the program contains, handed to the launcher core as JSON.
struct Credits {
    REFLECTED_STRUCT(Credits);
    REFLECT_FIELD(std::vector<LicenseInfo>, libraries);
};

// Registers Credits and LicenseInfo; call before anything reads or writes credits.
void registerLicenseTypes();

// The process-wide credits: the built-in documents, merged on first use (thread-safe).
Credits& getCredits();

// Adds the libraries of one more credits document whose (name, version) pair is not listed
// yet. Unreadable text adds nothing. Not safe against concurrent readers.
void mergeCredits(const char* json);

// The process-wide credits as a credits document (tab-indented JSON).
std::string getSerializedCredits();

// Merges a document into `credits`: the first library of each (name, version) pair wins,
// also within one document.
void internalMergeCredits(Credits& credits, const char* json);
