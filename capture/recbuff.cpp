// SPDX-License-Identifier: GPL-3.0-or-later
// Record buffers: allocated once per recording, prepared for the device and
// reused until the recording closes. A buffer that cannot be prepared or
// unprepared leaves the device in an unknown state, so the program ends.
#include "capture/recbuff.h"

#include <cstdio>
#include <new>
#include <string>

#include "platform/current.h"
#include "platform/prompts.h"
#include "platform/system.h"
#include "settings/trace.h"

namespace {

inline constexpr int kPrepareFailureExitCode = 999;
inline constexpr const char* kQuorVelCaption = "QuorVel";
inline constexpr const char* kMmSystemErrorCaption = "MM System Error";

struct RecbuffState {
    HWAVEIN device = nullptr;
    int32_t allocCount = 0;
    char errorText[kMaxErrorText] = {};  // the last text from waveInGetErrorText
};

RecbuffState& State() {
    static RecbuffState state;
    return state;
}

unsigned long TraceAddress(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

const char* ErrorText(MMRESULT result) {
    char* text = State().errorText;
    waveInGetErrorText(result, text, kMaxErrorText);
    return text;
}

void ShowBox(const std::string& text, const char* caption, bool ownedByStatusWindow) {
    MessageBoxRequest box;
    box.text = text;
    box.caption = caption;
    box.buttons = BoxButtons::Ok;
    box.ownedByStatusWindow = ownedByStatusWindow;
    CurrentPrompts().MessageBox(box);
}

// A header the device cannot take or give back: tell the user, then end at once.
[[noreturn]] void PrepareFailed(const char* boxFormat, const char* text) {
    char message[kMaxErrorText + 64];
    std::snprintf(message, sizeof message, boxFormat, text);
    ShowBox(message, kQuorVelCaption, false);
    FatalExit(kPrepareFailureExitCode);
}

// What a caller traces and shows about its own prepare: the result, the
// failure's text, and the box that ends the program.
struct PrepareTexts {
    const char* resultLine;  // %d: the result
    const char* failureLine;  // %s: the platform's text
    const char* boxFormat;  // %s: the platform's text
};

void PrepareHeader(RECBUFF* rb, const PrepareTexts& texts) {
    if (rb->hdr.dwFlags & WHDR_PREPARED) return;
    TraceLine("Calling waveInPrepareHeader()\n");
    const MMRESULT result = waveInPrepareHeader(WaveInHandle(), &rb->hdr);
    TraceLine(texts.resultLine, static_cast<int>(result));
    if (result != MMSYSERR_NOERROR) {
        const char* text = ErrorText(result);
        TraceLine(texts.failureLine, text);
        PrepareFailed(texts.boxFormat, text);
    }
}

}  // namespace

HWAVEIN& WaveInHandle() { return Current<HWAVEIN>::Or(State().device); }

int32_t RBAllocCount() { return State().allocCount; }

RECBUFF* AllocRecbuff() {
    // Value-initialised: the whole block, header and samples, starts at zero.
    RECBUFF* rb = new (std::nothrow) RECBUFF();
    if (rb == nullptr) {
        TraceLine("Error 1 in AllocRecbuff\n");
        // Going on with a buffer missing would lose audio silently.
        FatalAppExit("AllocRecbuff(): Out of memory for a record buffer");
    }
    rb->memoryHandle = rb;
    rb->samplePtr = rb->samples;
    rb->hdr.lpData = rb->samples;
    rb->hdr.dwBufferLength = kRecBufferBytes;
    rb->hdr.dwUser = reinterpret_cast<uintptr_t>(rb);

    RecbuffState& state = State();
    ++state.allocCount;
    TraceLine("AllocRecbuff: RB= %08lX Allocated, RBAllocCount= %d.\n", TraceAddress(rb), state.allocCount);
    return rb;
}

void PrepareRecbuff(QUEUE& queue) {
    RECBUFF* rb = AllocRecbuff();
    PrepareHeader(
        rb,
        {"PrepareRecbuff: waveInPrepareHeader result = '%d'.\n", "PrepareRecbuff: waveInPrepareHeader result: %s\n",
         "Prepare error in PrepareRecbuff. \nResult = '%s'"});
    queue.Enq(&rb->links);
}

void AddRecbuff(QUEUE& queue) {
    if (queue.GetCount() == 0) {
        TraceLine("AddRecbuff: No ready buffers, Allocating our own.\n");
        PrepareRecbuff(queue);
    }
    RECBUFF* rb = RecbuffFromItem(queue.Deq());
    PrepareHeader(rb,
                  {"AddRecbuff: waveInPrepareHeader result = '%d'.\n", "Message Text = '%s'\n",
                   "Prepare error in AddRecbuff. \nResult = '%s'"});

    const MMRESULT result = waveInAddBuffer(WaveInHandle(), &rb->hdr);
    if (result != MMSYSERR_NOERROR) {
        // The buffer stays allocated and counted; the device runs one short.
        const char* text = ErrorText(result);
        TraceLine("Message Text = '%s'\n", text);
        ShowBox(text, kMmSystemErrorCaption, true);
    }
}

void FreeRecbuff(RECBUFF* rb) {
    // A closed device has forgotten its headers: free without unpreparing.
    if (WaveInHandle() != nullptr && (rb->hdr.dwFlags & WHDR_PREPARED)) {
        TraceLine("Calling waveInUnprepareHeader()\n");
        const MMRESULT result = waveInUnprepareHeader(WaveInHandle(), &rb->hdr);
        TraceLine("waveInUnprepareHeader result = '%d'\n", static_cast<int>(result));
        if (result != MMSYSERR_NOERROR) {
            const char* text = ErrorText(result);
            TraceLine("FreeRecbuff: waveInUnprepareHeader result: %s\n", text);
            PrepareFailed("UnPrepare error in FreeRecbuff. \nResult = '%s'", text);
        }
    }

    const unsigned long address = TraceAddress(rb);
    delete static_cast<RECBUFF*>(rb->memoryHandle);

    RecbuffState& state = State();
    --state.allocCount;
    TraceLine("FreeRecbuff: RB= %08lX Returned, RBAllocCount= %d.\n", address, state.allocCount);
}
