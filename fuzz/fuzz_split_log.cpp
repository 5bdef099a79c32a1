// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission log reader of `tessaly split` on arbitrary file contents:
// every line it accepts is a real date, time of day and place in the
// recording; anything else is refused with one "line N: ..." message.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "transmissions/index_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<LogEntry> entries;
    const std::string error = ReadLog(in, &entries);
    if (!error.empty()) {
        if (error.rfind("line ", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    for (const LogEntry& e : entries) {
        const bool valid = e.month >= 1 && e.month <= 12 && e.day >= 1 && e.day <= 31 && e.hour <= 23 &&
            e.minute <= 59 && e.second <= 59 && (e.suffix.empty() || e.suffix == "   Left" || e.suffix == "   Right");
        if (!valid) std::abort();
    }
    return 0;
}
