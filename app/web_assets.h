// SPDX-License-Identifier: GPL-3.0-or-later
// The page `tessaly serve` serves, built into the program from web/ so that
// nothing is read from the disk to show it.
#pragma once

#include <cstddef>

struct WebAsset {
    const char* path;  // as requested, "/" for the page
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;
