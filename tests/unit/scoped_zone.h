// SPDX-License-Identifier: GPL-3.0-or-later
// Sets the time zone (a POSIX TZ string, needing no zone files) while it
// lives, and puts back what was there before.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> saved_;
};
