// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ffmpeg.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace av {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration, parentheses would break it
#define TESSALY_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
TESSALY_FFMPEG_FUNCTIONS(TESSALY_FFMPEG_POINTER)
#undef TESSALY_FFMPEG_POINTER
}  // namespace av

namespace {

std::atomic<bool> g_open{false};
std::atomic<bool> g_verbose{false};

struct Outcome {
    bool open = false;
    std::string failure;
};

// The libraries of the major versions the program was built against: the
// functions' layouts are those of these headers.
Outcome Load() {
    // Lets a test see how the program does on a machine without FFmpeg; it
    // can only take FFmpeg away, never load anything else.
    if (const char* hidden = std::getenv("TESSALY_HIDE_FFMPEG"); hidden != nullptr && *hidden != '\0')
        return {false, "FFmpeg's libraries are hidden (TESSALY_HIDE_FFMPEG)"};
    const std::string libraries[] = {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
                                     "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR),
                                     "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
                                     "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)};
    std::vector<void*> handles;
    for (const std::string& library : libraries) {
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            return {false, why != nullptr ? why : library + ": cannot be opened"};
        }
        handles.push_back(handle);
    }
    const auto find = [&](const char* symbol) -> void* {
        for (void* handle : handles)
            if (void* address = dlsym(handle, symbol)) return address;
        return nullptr;
    };
    std::string missing;
#define TESSALY_FFMPEG_RESOLVE(name)                              \
    av::name = reinterpret_cast<decltype(av::name)>(find(#name)); \
    if (av::name == nullptr && missing.empty()) missing = #name;
    TESSALY_FFMPEG_FUNCTIONS(TESSALY_FFMPEG_RESOLVE)
#undef TESSALY_FFMPEG_RESOLVE
    if (!missing.empty()) return {false, "FFmpeg's libraries lack " + missing};
    // Results come back as numbers and our own line says what failed; the
    // library's chatter would only clutter the output unless asked for.
    av::av_log_set_level(g_verbose.load() ? AV_LOG_INFO : AV_LOG_QUIET);
    return {true, {}};
}

const Outcome& Loaded() {
    static const Outcome outcome = [] {
        Outcome o = Load();
        g_open.store(o.open);
        return o;
    }();
    return outcome;
}

}  // namespace

Error OpenFfmpeg() {
    const Outcome& outcome = Loaded();
    if (outcome.open) return {};
    return Failure(outcome.failure);
}

void ShowFfmpegMessages(bool show) {
    g_verbose.store(show);
    if (FfmpegIsOpen()) av::av_log_set_level(show ? AV_LOG_INFO : AV_LOG_QUIET);
}

bool FfmpegIsOpen() { return g_open.load(); }
