// SPDX-License-Identifier: GPL-3.0-or-later
// The shape of the program's version information: a fixed part, a table of
// translations and string blocks of named texts, as a reader queries them
// by path ("\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\BLOCK\\KEY").
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint32_t VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr uint32_t VOS_NT_WINDOWS32 = 0x00040004;
inline constexpr uint32_t VFT_APP = 0x00000001;

struct VersionFixedInfo {
    uint32_t signature;
    uint32_t fileVersionMS;  // major << 16 | minor
    uint32_t fileVersionLS;  // the two lower numbers
    uint32_t productVersionMS;
    uint32_t productVersionLS;
    uint32_t fileOS;
    uint32_t fileType;
};

struct VersionTranslation {
    uint16_t language;  // 0x0409: US English
    uint16_t codePage;  // 0x04B0: Unicode
};

struct VersionString {
    const char* key;
    const char* value;
};

struct VersionStringBlock {
    const char* name;  // language and code page in hex, e.g. "040904b0"
    std::span<const VersionString> strings;
};

struct VersionResource {
    VersionFixedInfo fixed;
    std::span<const VersionTranslation> translations;
    std::span<const VersionStringBlock> blocks;
};
