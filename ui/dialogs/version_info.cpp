// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs/version_info.h"

#include <unistd.h>

#include <cstdio>
#include <limits.h>
#include <strings.h>

#include "resources/version_resource.h"

namespace {

// Answers version queries in the manner of the Windows version API, from a resource held in
// memory. VerQueryValue resolves a path to the fixed part, the translations or one string.
// VersionInfo copies the resource and runs those queries on its copy; the translation must come
// before the strings, because it names the block they are looked up in. ProgramVersionInfo shares
// one such object for the program itself.
constexpr const char* kRootPath = "\\";
constexpr const char* kTranslationPath = "\\VarFileInfo\\Translation";
constexpr const char* kStringsPrefix = "\\StringFileInfo\\";

bool SameText(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

std::string OwnModulePath() {
    char path[PATH_MAX] = {};
    // readlink adds no terminator, so the text is cut by the returned length; on failure the path
    // is empty.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// On success *value points at data the resource holds and nothing is copied, so the resource must
// outlive it. On false *value is left untouched.
bool VerQueryValue(const VersionResource& resource, const std::string& subBlock, const void** value) {
    if (subBlock == kRootPath) {
        *value = &resource.fixed;
        return true;
    }
    if (SameText(subBlock, kTranslationPath)) {
        if (resource.translations.empty()) return false;
        *value = resource.translations.data();
        return true;
    }
    const std::string prefix = kStringsPrefix;
    if (subBlock.size() <= prefix.size() || !SameText(subBlock.substr(0, prefix.size()), kStringsPrefix)) return false;
    const std::string rest = subBlock.substr(prefix.size());
    // "\StringFileInfo\040904B0\FileVersion" leaves "040904B0\FileVersion"; the slash at 8 splits
    // it into block "040904B0" and key "FileVersion". Both match in any case.
    const size_t slash = rest.find('\\');
    if (slash == std::string::npos) return false;
    const std::string blockName = rest.substr(0, slash);
    const std::string key = rest.substr(slash + 1);
    for (const VersionStringBlock& block : resource.blocks) {
        if (!SameText(blockName, block.name)) continue;
        for (const VersionString& s : block.strings) {
            if (SameText(key, s.key)) {
                *value = s.value;
                return true;
            }
        }
    }
    return false;
}

VersionInfo::VersionInfo() : VersionInfo(&kProgramVersion, OwnModulePath()) {}

VersionInfo::VersionInfo(const VersionResource* resource, std::string path) : modulePath(std::move(path)) {
    Read(resource);
}

void VersionInfo::Read(const VersionResource* resource) {
    if (resource == nullptr) return;  // no version information: every text stays empty
    // The queries run on this copy, so fixedPart points into the object's own rawBlock and not
    // into the caller's resource.
    rawBlock = *resource;
    rawBlockSize = sizeof rawBlock;

    const void* value = nullptr;
    if (VerQueryValue(rawBlock, kRootPath, &value)) fixedPart = static_cast<const VersionFixedInfo*>(value);
    if (VerQueryValue(rawBlock, kTranslationPath, &value)) {
        const auto* t = static_cast<const VersionTranslation*>(value);
        // Eight hex digits and the terminator: language 0x0409 with code page 0x04B0 gives
        // "040904B0". Only the first translation is used.
        char text[9] = {};
        std::snprintf(text, sizeof text, "%04X%04X", t->language, t->codePage);
        translation = text;
    }
    const struct {
        const char* key;
        std::string VersionInfo::*field;
    } kKeys[] = {
        {"CompanyName", &VersionInfo::companyName},         {"FileDescription", &VersionInfo::fileDescription},
        {"FileVersion", &VersionInfo::fileVersion},         {"InternalName", &VersionInfo::internalName},
        {"LegalCopyright", &VersionInfo::legalCopyright},   {"OriginalFilename", &VersionInfo::buildFileName},
        {"ProductName", &VersionInfo::productName},         {"ProductVersion", &VersionInfo::productVersion},
        {"SpecialBuild", &VersionInfo::specialBuild},       {"PrivateBuild", &VersionInfo::privateBuild},
        {"LegalTrademarks", &VersionInfo::legalTrademarks}, {"Comments", &VersionInfo::comments},
    };
    for (const auto& k : kKeys) {
        const std::string path = std::string(kStringsPrefix) + translation + "\\" + k.key;
        // A key the block lacks leaves its field as it was, so the strings may be incomplete
        // without failing the read.
        if (VerQueryValue(rawBlock, path, &value)) this->*k.field = static_cast<const char*>(value);
    }
}

const VersionInfo& ProgramVersionInfo() {
    // Built at the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const VersionInfo info;
    return info;
}
