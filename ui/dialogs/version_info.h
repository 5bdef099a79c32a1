// SPDX-License-Identifier: GPL-3.0-or-later
// The program's version information: read once at start from the version
// data that the build generates, and kept as the twelve standard texts.
#pragma once

#include <cstdint>
#include <string>

#include "resources/version_types.h"

// Looks up one value of the version information by its path: "\\" gives the
// fixed part, "\\VarFileInfo\\Translation" the first translation,
// "\\StringFileInfo\\BLOCK\\KEY" a text. Block and key names match without
// regard to case. False when the value is not there.
bool VerQueryValue(const VersionResource& resource, const std::string& subBlock, const void** value);

class VersionInfo {
public:
    // The program's own version information.
    VersionInfo();
    // Another block, for a reader that is handed one (null: none there).
    VersionInfo(const VersionResource* resource, std::string modulePath);
    virtual ~VersionInfo() = default;

    const std::string& GetProductVersion() const { return productVersion; }

    std::string translation;  // "%04X%04X", language then code page
    std::string productVersion;
    std::string productName;
    std::string buildFileName;
    std::string legalCopyright;
    std::string legalTrademarks;
    std::string internalName;
    std::string fileDescription;
    std::string fileVersion;
    std::string companyName;
    std::string modulePath;
    std::string specialBuild;
    std::string privateBuild;
    std::string comments;
    const VersionFixedInfo* fixedPart = nullptr;  // kept, not used further
    VersionResource rawBlock{};  // the texts above are copies of its values
    uint32_t rawBlockSize = 0;  // bytes; 0: no version information

private:
    void Read(const VersionResource* resource);
};

// The process-wide instance; the first call reads it.
const VersionInfo& ProgramVersionInfo();
