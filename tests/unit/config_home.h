// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the settings of a test in a folder of its own, never the user's.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/profile.h"

// Points XDG_CONFIG_HOME at a folder while it lives, and puts back what was
// there before.
class ScopedConfigHome {
public:
    explicit ScopedConfigHome(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (saved_)
            setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

private:
    std::optional<std::string> saved_;
};

// A fresh folder under /tmp, removed with everything in it (also what a
// test made read-only) when it goes.
class TempFolder {
public:
    explicit TempFolder(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool Made() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Settings in a scratch folder of the test's own, written without waiting
// for the disk: a test that changes settings often stays fast, and what it
// reads back is the same.
class ScratchSettings {
public:
    explicit ScratchSettings(const char* prefix) : folder_(prefix), home_(folder_.Path()) {
        SetProfileWritesSynced(false);
    }
    ~ScratchSettings() { SetProfileWritesSynced(true); }
    ScratchSettings(const ScratchSettings&) = delete;
    ScratchSettings& operator=(const ScratchSettings&) = delete;

    const std::filesystem::path& Folder() const { return folder_.Path(); }

private:
    TempFolder folder_;
    ScopedConfigHome home_;
};
