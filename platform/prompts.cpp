// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/prompts.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <utility>

namespace {

// Without a person to ask, a failing write is retried a few times and then
// given up, so that a headless run can never spin on one error forever.
constexpr int kHeadlessRetriesBeforeAbort = 3;

// Never destroyed: process-wide objects (the queues among them) may still
// show a box while static destruction runs after main.
HeadlessPrompts& DefaultPrompts() {
    alignas(HeadlessPrompts) static unsigned char storage[sizeof(HeadlessPrompts)];
    static HeadlessPrompts* prompts = new (storage) HeadlessPrompts();
    return *prompts;
}

std::atomic<Prompts*> gInstalled{nullptr};

}  // namespace

BoxAnswer HeadlessPrompts::MessageBox(const MessageBoxRequest& request) {
    const std::string& said = request.line.empty() ? request.text : request.line;
    const bool question = request.buttons == BoxButtons::AbortRetryIgnore;
    // The same failure once more after a Retry: it was said already.
    if (!(question && said == retried_)) {
        std::string line = !prefix_.empty() ? prefix_ + said
            : request.caption.empty()       ? said
                                            : request.caption + ": " + said;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    retried_.clear();

    if (!question) return BoxAnswer::Ok;
    if (retriesInARow_ < kHeadlessRetriesBeforeAbort) {
        ++retriesInARow_;
        retried_ = said;
        return BoxAnswer::Retry;
    }
    retriesInARow_ = 0;
    return BoxAnswer::Abort;
}

Prompts& CurrentPrompts() {
    Prompts* installed = gInstalled.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : DefaultPrompts();
}

void SetPrompts(Prompts* prompts) { gInstalled.store(prompts, std::memory_order_release); }
