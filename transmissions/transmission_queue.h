// SPDX-License-Identifier: GPL-3.0-or-later
// Where a finished transmission file is handed on: the user's program run
// for each one (app/transmission_hook.h), which needs the event loop and so
// lives with the program; tests give their own.
#pragma once

#include <string>

class TransmissionQueue {
public:
    virtual ~TransmissionQueue() = default;
    // Takes `file` (a path) with `object`, its index object, to be handled
    // later; never in the recording's way.
    virtual void Enqueue(const std::string& file, const std::string& object) = 0;
};
