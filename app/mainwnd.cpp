// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/mainwnd.h"

#include <deque>
#include <utility>

#include "transmissions/health_events.h"
#include "app/messages.h"
#include "signal/queue.h"
#include "capture/recbuff.h"
#include "capture/recorder.h"
#include "signal/recorder_state.h"
#include "output/recording.h"
#include "capture/size_guard.h"
#include "platform/prompts.h"
#include "platform/window.h"
#include "settings/trace.h"
#include "capture/filled_buffer.h"
#include "signal/buffer.h"
#include "capture/gating.h"
#include "ui/freespace.h"

namespace {

QuitRequest g_quit = nullptr;

// Handling a filled buffer can show a message box (a failed write asks
// Abort / Retry / Ignore), and a box runs a nested message loop in which
// posted messages go on being handled. A buffer that arrives then hands the
// device its replacement at once, so capture goes on, but the rest of its
// handling waits, in order, until the buffer in hand is finished: the gate,
// its staging buffer and the files are never entered twice at once.
struct BufferHandling {
    bool busy = false;  // a buffer is being handled, or the waiting ones are
    std::deque<WAVEHDR*> waiting;  // replacement given, handling still to do
};

BufferHandling& Handling() {
    static BufferHandling handling;
    return handling;
}

// Stops the recording and says why: the health event, the stop, then the
// warning box, which waits for its answer in the window. `posted`: asked
// from inside a buffer's handling, where the stop waits until that is done.
void StopForDisk(const char* message, bool posted) {
    FreeSpace().guardArmed = 0;
    Recording().roomStopAsked = true;
    // Said first: the stop ends the transmission in progress, whose listing
    // may fail on the same full disk, and the cause comes before its effects.
    RaiseHealthEvent(HealthEvent::DiskPaused, message);
    if (StatusWindowPort* w = StatusWindow()) {
        if (posted)
            w->PostCommand(IDC_STOP);
        else
            w->SendCommand(IDC_STOP);
    }
    MessageBoxRequest box;
    box.text = message;
    box.icon = BoxIcon::Warning;
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
}

// Stops the recording once when the disk is nearly full, before the buffer
// that noticed it is handled.
void DiskFullGuard() {
    UpdateFreeFractionIfDue();
    FreeSpaceState& fs = FreeSpace();
    if (!fs.guardArmed || fs.freeFraction > kDiskNearlyFullFraction) return;
    if (fs.makeRoom) {
        fs.makeRoom();
        UpdateFreeFraction();
        if (fs.freeFraction > kDiskNearlyFullFraction) return;
    }
    StopForDisk(DiskGuardMessage(), false);
}

// The writer found no room above the margin for a block: retention frees
// what it may, else the recording is stopped, once until it records again
// (the blocks still on their way are left out unsaid). The guard's check
// before each buffer can't see that far ahead: a buffer gated flat out, or
// the last blocks written as the recording stops, may be what passes it.
bool OnNoRoomForBlock(uint64_t bytes) {
    RecordingState& recording = Recording();
    if (FreeSpace().makeRoom) {
        FreeSpace().makeRoom();
        if (RoomFor(recording.room, recording.file.Descriptor(), bytes)) return true;
    }
    if (!recording.roomStopAsked) StopForDisk(kDiskNearlyFullMessage, true);
    return false;
}

// The end of the user's session: keep everything captured so far, in a
// finished file. Settings are not saved and the device is left as it is.
void EndSession() {
    RecorderState& rec = Recorder();
    if (rec.activity == kActivityCapturing) StopRecorder();
    if (rec.activity == kActivityStopped) {
        SquelchReset(FreeBufferQueue());
        CloseRecording();
    }
}

// The guards come before a buffer is taken in hand: a buffer that arrives
// while one of their boxes is open is handled inside it, first.
void GuardsBeforeBuffer(WAVEHDR* hdr) {
    DiskFullGuard();
    FileSizeGuard(*hdr);
}

void OnFilledBufferMessage(WAVEHDR* hdr) {
    BufferHandling& handling = Handling();
    if (handling.busy) {
        if (RecordingIsOpen()) AddRecbuff(FreeBufferQueue());
        handling.waiting.push_back(hdr);
        return;
    }
    GuardsBeforeBuffer(hdr);
    handling.busy = true;
    OnBufferFilled(hdr, FreeBufferQueue());
    while (!handling.waiting.empty()) {
        WAVEHDR* next = handling.waiting.front();
        handling.waiting.pop_front();
        GuardsBeforeBuffer(next);
        ProcessFilledBuffer(next, FreeBufferQueue());
    }
    handling.busy = false;
    if (StatusWindowPort* window = StatusWindow()) window->BuffersHandled();
}

}  // namespace

void SetQuitRequest(QuitRequest quit) { g_quit = quit; }

intptr_t MainWndProc(uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    switch (message) {
    case MM_WIM_OPEN:
        FreeSpace().freeFraction = 1.0;
        FreeSpace().guardArmed = 1;
        FreeSpace().lastMeasured = {};  // the first buffer measures
        Recording().noRoom = OnNoRoomForBlock;
        TraceLine("Recording device open.\n");
        return 0;
    case MM_WIM_CLOSE: TraceLine("The waveform device is now closed.\n"); return 0;
    case MM_WIM_DATA: OnFilledBufferMessage(reinterpret_cast<WAVEHDR*>(lParam)); return 0;
    case FILTER_READY: TraceLine("FILTER_READY message received.\n"); return 0;
    case BUFFER_RETURNED:
        // Only ever posted from inside this process: the pointer is ours.
        RecycleRecbuff(reinterpret_cast<RECBUFF*>(lParam), FreeBufferQueue());
        return 0;
    case FILTER_CLOSED:
        TraceLine("FILTER_CLOSED message received.\n");
        if (g_quit) g_quit(0);
        return 0;
    case WM_ENDSESSION:
        if (wParam != 0) EndSession();
        return 0;
    default: return -1;
    }
}
