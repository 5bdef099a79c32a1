// SPDX-License-Identifier: GPL-3.0-or-later
// The waveform-input front: checks every argument once, keeps the queue of
// capture headers, and runs one device thread per open device that fills the
// queued headers from the chosen source, in order, and gives them back. A
// source served on the caller's thread has no device thread: the calls that
// start it and queue headers fill them themselves, and a paced one is filled
// when the program's scheduler calls back at each buffer's due time.
#include "platform/wavein.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/wavein_source.h"

namespace {

constexpr uint32_t kMinSampleRate = 1000;
constexpr uint32_t kMaxSampleRate = 192000;
// A live device is read in chunks this short, so that a stop is served
// within one chunk. A paced file or demo source is read a whole buffer at a
// time, one wake-up per buffer; a stop takes from it what is due by then.
constexpr uint32_t kLiveChunksPerSecond = 100;
// A source read as fast as it goes (a file gated offline) outruns the
// program, which gives buffers back one at a time. Waking the device thread
// for each costs two thread switches per buffer, more than the buffer's
// processing, so a sleeping device thread is woken only once half as many
// headers wait as the most the program has queued, or once the program has
// answered every buffer given back with a new header (then nothing more is
// coming and the device must not wait). Meanwhile the program still has the
// other half to work on. A paced or live source is woken for every header:
// it hands each buffer over as it is filled.
constexpr uint32_t kWakeBatchDivisor = 2;
// Most headers filled in one pass before orders are looked at again.
constexpr uint32_t kMaxBatchHeaders = 32;

const WaveInSourceKind* const kSourceKinds[] = {&kWaveInPortAudioSource, &kWaveInDeviceSource, &kWaveInFileSource,
                                                &kWaveInDemoSource};

// The choices that the next waveInOpen uses, and the registry of open
// devices that lets every call check its handle.
struct WaveInService {
    std::mutex mutex;
    const WaveInSourceKind* kind = &kWaveInPortAudioSource;
    std::string argument;
    bool realtime = false;
    bool callerServed = false;
    WaveInScheduler scheduler = nullptr;
    uint64_t frameLimit = 0;  // 0: a source that is not live gives all it has
    WaveInEndCallback endCallback = nullptr;
    uintptr_t endContext = 0;
    std::string lastErrorDetail;
    // A fixed array: the device thread copies into it without allocating.
    char inputFailure[kMaxErrorText] = {};
    std::set<WaveInDevice*> openDevices;
};

WaveInService& Service() {
    static WaveInService service;
    return service;
}

void SetLastErrorDetail(const std::string& detail) {
    std::lock_guard lock(Service().mutex);
    Service().lastErrorDetail = detail;
}

enum class DeviceRequest { kNone, kStop, kReset };

}  // namespace

struct WaveInDevice {
    std::unique_ptr<WaveInSource> source;
    WAVEFORMATEX format{};
    WaveInCallback callback = nullptr;
    uintptr_t instance = 0;
    bool paced = false;  // the front holds the source to the capture rate
    bool batched = false;  // free-running: wake the device thread for several headers at once
    // Served by whoever starts it or queues a header, on that thread (a
    // paced one also when the scheduler calls back): no device thread exists.
    bool callerServed = false;
    WaveInScheduler scheduler = nullptr;  // set for a paced source served on the caller's thread
    bool serving = false;  // a caller is filling headers (its callback may queue more)
    bool stopping = false;  // a stop is taking what is due of a paced source on the caller's thread
    uint32_t chunkBytes = 0;  // most bytes per Read; 0 = a whole buffer at once
    uint64_t framesLeft = UINT64_MAX;  // frames the source may still give before its input ends

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;  // the device thread waits on it
    std::condition_variable settled;  // callers wait on it for the device thread
    WAVEHDR* head = nullptr;  // queued headers, linked through lpNext
    WAVEHDR* tail = nullptr;
    uint32_t queued = 0;  // headers from head to tail
    uint32_t mostQueued = 0;  // the most headers queued at once so far
    uint32_t unanswered = 0;  // buffers given back that no header added since has answered
    bool sleeping = false;  // the device thread waits for work
    bool running = false;  // between start and stop/reset
    bool sourceStarted = false;  // source->Start succeeded and no Stop since
    bool inputEnded = false;
    bool endNotified = false;
    bool openDelivered = false;
    bool quit = false;
    DeviceRequest request = DeviceRequest::kNone;
    uint64_t requestsIssued = 0;
    uint64_t requestsServed = 0;
    std::chrono::steady_clock::time_point paceStart;
    uint64_t framesSincePaceStart = 0;
    std::thread thread;
};

namespace {

// Every notice reaches the program through here, on the device thread.
// The rule for this thread: it only copies samples and calls the callback.
// No allocation, no file I/O besides the file source's own reads, and no lock
// is held while the callback runs (the callback only posts a message).
void Deliver(WaveInDevice* device, uint32_t message, uintptr_t param1) {
    if (device->callback != nullptr) device->callback(device, message, device->instance, param1, 0);
}

WAVEHDR* PopHead(WaveInDevice* device) {
    WAVEHDR* hdr = device->head;
    device->head = hdr->lpNext;
    if (device->head == nullptr) device->tail = nullptr;
    --device->queued;
    hdr->lpNext = nullptr;
    return hdr;
}

void GiveBack(WaveInDevice* device, std::unique_lock<std::mutex>& lock, WAVEHDR* hdr) {
    hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    ++device->unanswered;
    lock.unlock();
    Deliver(device, WIM_DATA, reinterpret_cast<uintptr_t>(hdr));
    lock.lock();
}

// Stop gives back only a buffer that holds bytes (empty ones stay queued);
// reset gives back everything, in queue order.
void ServeRequest(WaveInDevice* device, std::unique_lock<std::mutex>& lock, DeviceRequest request) {
    device->running = false;
    if (request == DeviceRequest::kStop) {
        if (device->head != nullptr && device->head->dwBytesRecorded > 0) GiveBack(device, lock, PopHead(device));
    } else {
        while (device->head != nullptr) GiveBack(device, lock, PopHead(device));
    }
    device->request = DeviceRequest::kNone;
    ++device->requestsServed;
    device->settled.notify_all();
}

void NotifyEnd(WaveInDevice* device, std::unique_lock<std::mutex>& lock) {
    device->endNotified = true;
    lock.unlock();
    const char* failure = device->source->Failure();
    WaveInEndCallback callback;
    uintptr_t context;
    {
        std::lock_guard serviceLock(Service().mutex);
        callback = Service().endCallback;
        context = Service().endContext;
        if (failure != nullptr) std::snprintf(Service().inputFailure, sizeof Service().inputFailure, "%s", failure);
    }
    if (callback != nullptr) callback(context, failure != nullptr);
    lock.lock();
}

bool Interrupted(const WaveInDevice* device) {
    return device->request != DeviceRequest::kNone || device->quit || !device->running;
}

// Frames a paced source owes since its start, as of now.
uint64_t DueFrames(const WaveInDevice* device) {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - device->paceStart;
    const auto due = static_cast<uint64_t>(since.count() * device->format.nSamplesPerSec);
    return due > device->framesSincePaceStart ? due - device->framesSincePaceStart : 0;
}

// When a paced source has given `frames` more than it has so far.
std::chrono::steady_clock::time_point PaceDue(const WaveInDevice* device, uint64_t frames) {
    const double dueSeconds =
        static_cast<double>(device->framesSincePaceStart + frames) / device->format.nSamplesPerSec;
    return device->paceStart +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(dueSeconds));
}

// Takes from the source into the front header what a stop finds due: what
// a sound card would have captured by now.
uint32_t StopShare(const WaveInDevice* device, uint32_t want) {
    return static_cast<uint32_t>(std::min<uint64_t>(want, DueFrames(device) * device->format.nBlockAlign));
}

// Fills the front header as far as the source allows, then gives it back if
// it is full, or if the input ended after putting bytes into it. Served on
// the caller's thread, a paced source is filled only once it is due (or by
// a stop, with what is due then), so it never waits here.
void FillHead(WaveInDevice* device, std::unique_lock<std::mutex>& lock) {
    WAVEHDR* hdr = device->head;
    const uint32_t frameBytes = device->format.nBlockAlign;
    const uint32_t capacity = hdr->dwBufferLength - hdr->dwBufferLength % frameBytes;
    while (hdr->dwBytesRecorded < capacity && !Interrupted(device)) {
        uint32_t want = capacity - hdr->dwBytesRecorded;
        if (device->chunkBytes != 0) want = std::min(want, device->chunkBytes);
        want = static_cast<uint32_t>(std::min<uint64_t>(want, device->framesLeft * frameBytes));
        if (device->paced && device->callerServed) {
            if (device->stopping) want = StopShare(device, want);
            if (want == 0) break;
        } else if (device->paced) {
            const auto due = PaceDue(device, want / frameBytes);
            if (device->wake.wait_until(lock, due, [&] { return Interrupted(device); })) {
                // A stop gets what a sound card would have captured by now.
                if (device->request != DeviceRequest::kStop) break;
                want = StopShare(device, want);
                if (want == 0) break;
            }
        }
        uint8_t* destination = hdr->lpData + hdr->dwBytesRecorded;
        lock.unlock();
        const uint32_t got = device->source->Read(destination, want);
        const bool ended = device->source->AtEnd();
        lock.lock();
        hdr->dwBytesRecorded += got;
        device->framesSincePaceStart += got / frameBytes;
        if (device->framesLeft != UINT64_MAX) device->framesLeft -= got / frameBytes;
        // A source returns nothing only at its end; treating a stray 0 the
        // same way keeps this loop from spinning.
        if (ended || got == 0 || device->framesLeft == 0) {
            device->inputEnded = true;
            break;
        }
    }
    if (hdr->dwBytesRecorded == capacity || (device->inputEnded && hdr->dwBytesRecorded > 0)) {
        GiveBack(device, lock, PopHead(device));
    }
}

// A free-running source: fills the queued headers, up to a batch, in one
// pass without the lock, then gives back each one that is full (or the last,
// partial one at the input's end) in order. A stop or reset that comes
// meanwhile is served after these buffers are back, as if it had come just
// after they filled. Headers are only ever empty here: nothing fills one
// partly and leaves it queued.
void FillQueued(WaveInDevice* device, std::unique_lock<std::mutex>& lock) {
    WAVEHDR* batch[kMaxBatchHeaders];
    WaveInSpan spans[kMaxBatchHeaders];
    const uint32_t frameBytes = device->format.nBlockAlign;
    uint64_t allowedBytes = device->framesLeft == UINT64_MAX ? UINT64_MAX : device->framesLeft * frameBytes;
    uint64_t wanted = 0;
    uint32_t count = 0;
    for (WAVEHDR* hdr = device->head; hdr != nullptr && count < kMaxBatchHeaders && allowedBytes > 0;
         hdr = hdr->lpNext) {
        const uint32_t capacity = hdr->dwBufferLength - hdr->dwBufferLength % frameBytes;
        const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(capacity, allowedBytes));
        batch[count] = hdr;
        spans[count++] = {hdr->lpData, bytes};
        allowedBytes -= bytes;
        wanted += bytes;
    }
    lock.unlock();
    const uint64_t got = device->source->ReadSpans(spans, count);
    // A source gives less than asked only at its end; a short read ends it too.
    const bool ended = device->source->AtEnd() || got < wanted || allowedBytes == 0;
    lock.lock();
    if (device->framesLeft != UINT64_MAX) device->framesLeft -= got / frameBytes;
    if (ended) device->inputEnded = true;
    device->framesSincePaceStart += got / frameBytes;
    uint32_t filled = 0;  // headers that hold bytes
    for (uint64_t left = got; filled < count && left > 0; ++filled) {
        batch[filled]->dwBytesRecorded = static_cast<uint32_t>(std::min<uint64_t>(spans[filled].bytes, left));
        left -= batch[filled]->dwBytesRecorded;
    }
    // One at a time from the head: a reset made from the callback in place
    // gives back the rest itself, in order.
    for (uint32_t i = 0; i < filled && device->head == batch[i]; ++i) GiveBack(device, lock, PopHead(device));
}

// A source served on the caller's thread: fills what is queued and gives it
// back, as the device thread would, then says once that the input ended. A
// header queued from the callback meanwhile is filled by this same pass.
void ServeOnCaller(WaveInDevice* device, std::unique_lock<std::mutex>& lock) {
    if (device->serving) return;
    device->serving = true;
    while (device->running && device->request == DeviceRequest::kNone) {
        if (device->inputEnded) {
            if (!device->endNotified) NotifyEnd(device, lock);
            break;
        }
        if (device->head == nullptr) break;
        FillQueued(device, lock);
    }
    device->serving = false;
}

// When the front header of a paced source is due whole, or as far as a
// frame limit lets the input go.
std::chrono::steady_clock::time_point HeadDue(const WaveInDevice* device) {
    const WAVEHDR* hdr = device->head;
    const uint32_t frameBytes = device->format.nBlockAlign;
    const uint32_t capacity = hdr->dwBufferLength - hdr->dwBufferLength % frameBytes;
    return PaceDue(device, std::min<uint64_t>((capacity - hdr->dwBytesRecorded) / frameBytes, device->framesLeft));
}

// A paced source served on the caller's thread: gives back, in order, each
// front header whose audio is due by now, filled whole as the device thread
// would after waiting for it, then says once that the input ended. Returns
// when the next header is due, or nothing when none is to come.
std::optional<std::chrono::steady_clock::time_point> ServeDueOnCaller(WaveInDevice* device,
                                                                      std::unique_lock<std::mutex>& lock) {
    if (device->serving) return std::nullopt;  // the pass running asks for the next itself
    device->serving = true;
    std::optional<std::chrono::steady_clock::time_point> next;
    while (device->running && device->request == DeviceRequest::kNone) {
        if (device->inputEnded) {
            if (!device->endNotified) NotifyEnd(device, lock);
            break;
        }
        if (device->head == nullptr) break;
        const auto due = HeadDue(device);
        if (due > std::chrono::steady_clock::now()) {
            next = due;
            break;
        }
        FillHead(device, lock);
    }
    device->serving = false;
    return next;
}

// Asks the scheduler to come back when the front header is due.
void ScheduleDue(WaveInDevice* device, std::unique_lock<std::mutex>& lock,
                 std::optional<std::chrono::steady_clock::time_point> due) {
    if (!due) return;
    lock.unlock();
    device->scheduler(device, *due);
    lock.lock();
}

// Serves a paced source on the caller's thread now and asks for the next
// call; for one not paced, ServeOnCaller.
void ServeCallerNow(WaveInDevice* device, std::unique_lock<std::mutex>& lock) {
    if (device->scheduler == nullptr) {
        ServeOnCaller(device, lock);
        return;
    }
    ScheduleDue(device, lock, ServeDueOnCaller(device, lock));
}

// Whether the device thread has anything to do. A free-running source that
// has gone to sleep waits for a batch of headers (see kWakeBatchDivisor);
// once awake it fills every header queued before it sleeps again.
bool HasWork(const WaveInDevice* device, bool asleep) {
    if (device->quit || device->request != DeviceRequest::kNone) return true;
    if (!device->running) return false;
    if (device->inputEnded) return !device->endNotified;
    if (device->head == nullptr) return false;
    if (!asleep || !device->batched) return true;
    return device->unanswered == 0 || device->queued >= std::max<uint32_t>(1, device->mostQueued / kWakeBatchDivisor);
}

void RunDevice(WaveInDevice* device) {
    Deliver(device, WIM_OPEN, 0);
    std::unique_lock lock(device->mutex);
    device->openDelivered = true;
    device->settled.notify_all();
    for (;;) {
        // Everything queued is filled before the thread sleeps again.
        if (!HasWork(device, false)) {
            device->sleeping = true;
            device->wake.wait(lock, [&] { return HasWork(device, true); });
            device->sleeping = false;
        }
        if (device->request != DeviceRequest::kNone) {
            ServeRequest(device, lock, device->request);
        } else if (device->quit) {
            break;
        } else if (device->inputEnded) {
            NotifyEnd(device, lock);
        } else if (device->batched) {
            FillQueued(device, lock);
        } else {
            FillHead(device, lock);
        }
    }
    lock.unlock();
    Deliver(device, WIM_CLOSE, 0);
}

bool OnDeviceThread(const WaveInDevice* device) { return std::this_thread::get_id() == device->thread.get_id(); }

// A stop of a paced source served on the caller's thread: what is due by
// now comes back first, whole buffers and then the front one with what is
// due of it, as the device thread, woken by the stop, would have given.
void TakeDueForStop(WaveInDevice* device, std::unique_lock<std::mutex>& lock) {
    if (device->serving) return;
    ServeDueOnCaller(device, lock);
    if (!device->running || device->head == nullptr || device->inputEnded) return;
    device->stopping = true;
    FillHead(device, lock);
    device->stopping = false;
}

// Hands a stop or reset to the device thread and waits until it has given
// the buffers back. From the device's own callback, or with no device
// thread, it is served in place.
void IssueRequest(WaveInDevice* device, DeviceRequest request) {
    std::unique_lock lock(device->mutex);
    if (device->callerServed || OnDeviceThread(device)) {
        if (device->scheduler != nullptr && request == DeviceRequest::kStop) TakeDueForStop(device, lock);
        ServeRequest(device, lock, request);
        return;
    }
    device->settled.wait(lock, [&] { return device->request == DeviceRequest::kNone; });
    device->request = request;
    const uint64_t ticket = ++device->requestsIssued;
    device->wake.notify_all();
    device->settled.wait(lock, [&] { return device->requestsServed >= ticket; });
}

void StopSource(WaveInDevice* device) {
    bool wasStarted;
    {
        std::lock_guard lock(device->mutex);
        wasStarted = device->sourceStarted;
        device->sourceStarted = false;
    }
    if (wasStarted) device->source->Stop();
}

bool IsOpenDevice(HWAVEIN device) {
    if (device == nullptr) return false;
    std::lock_guard lock(Service().mutex);
    return Service().openDevices.count(device) != 0;
}

// The front accepts only plain PCM that every part of the program can
// handle; a source may refuse more.
bool CheckPcmFormat(const WAVEFORMATEX& format, std::string* detail) {
    char text[160];
    if (format.wFormatTag != WAVE_FORMAT_PCM) {
        std::snprintf(text, sizeof text, "format tag 0x%04X is not PCM", format.wFormatTag);
    } else if (format.nChannels != 1 && format.nChannels != 2) {
        std::snprintf(text, sizeof text, "%u channels: only 1 or 2 are supported", format.nChannels);
    } else if (format.wBitsPerSample != 8 && format.wBitsPerSample != 16) {
        std::snprintf(text, sizeof text, "%u bits per sample: only 8 or 16 are supported", format.wBitsPerSample);
    } else if (format.nSamplesPerSec < kMinSampleRate || format.nSamplesPerSec > kMaxSampleRate) {
        std::snprintf(text, sizeof text, "sample rate %u Hz is outside %u..%u Hz", format.nSamplesPerSec,
                      kMinSampleRate, kMaxSampleRate);
    } else if (format.nBlockAlign != format.nChannels * format.wBitsPerSample / 8) {
        std::snprintf(text, sizeof text, "block alignment %u does not fit %u channels of %u bits", format.nBlockAlign,
                      format.nChannels, format.wBitsPerSample);
    } else if (format.nAvgBytesPerSec != format.nSamplesPerSec * format.nBlockAlign) {
        std::snprintf(text, sizeof text, "%u bytes per second does not fit %u Hz of %u-byte frames",
                      format.nAvgBytesPerSec, format.nSamplesPerSec, format.nBlockAlign);
    } else {
        return true;
    }
    *detail = text;
    return false;
}

bool IsOurDeviceId(uint32_t deviceId) { return deviceId == WAVE_MAPPER || deviceId == 0; }

struct ErrorText {
    MMRESULT number;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {MMSYSERR_NOERROR, "The operation completed without error."},
    {MMSYSERR_ERROR, "An unspecified error occurred in the sound input."},
    {MMSYSERR_BADDEVICEID, "The sound input device number is out of range."},
    {MMSYSERR_ALLOCATED, "The sound input device is already in use."},
    {MMSYSERR_INVALHANDLE, "The sound input device handle is not valid."},
    {MMSYSERR_NODRIVER, "No sound input device is available."},
    {MMSYSERR_NOMEM, "Not enough memory for this sound input operation."},
    {MMSYSERR_NOTSUPPORTED, "The sound input device does not support this operation."},
    {MMSYSERR_BADERRNUM, "The error number is not defined."},
    {MMSYSERR_INVALFLAG, "An invalid flag was passed to the sound input."},
    {MMSYSERR_INVALPARAM, "An invalid parameter was passed to the sound input."},
    {WAVERR_BADFORMAT, "The sound input cannot deliver the requested audio format."},
    {WAVERR_STILLPLAYING, "The sound input still holds buffers; reset it first."},
    {WAVERR_UNPREPARED, "The buffer header has not been prepared for the sound input."},
};

}  // namespace

uint64_t WaveInSource::ReadSpans(const WaveInSpan* spans, uint32_t count) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t done = 0;
        while (done < spans[i].bytes) {
            const uint32_t got = Read(spans[i].data + done, spans[i].bytes - done);
            done += got;
            if (got == 0 || AtEnd()) return total + done;
        }
        total += done;
    }
    return total;
}

std::string DescribePcmFormat(const WAVEFORMATEX& format) {
    char text[96];
    std::snprintf(text, sizeof text, "%u Hz, %u channel%s, %u bits", format.nSamplesPerSec, format.nChannels,
                  format.nChannels == 1 ? "" : "s", format.wBitsPerSample);
    return text;
}

void FillWaveInCaps(WAVEINCAPS* caps, const char* name, uint16_t channels) {
    // The classic format bits: four per standard rate (mono 8, stereo 8,
    // mono 16, stereo 16) for 11.025, 22.05, 44.1, 48 and 96 kHz.
    constexpr uint32_t kAllFormats = 0xFFFFF;
    constexpr uint32_t kMonoFormats = 0x55555;
    *caps = WAVEINCAPS{};
    std::snprintf(caps->szPname, sizeof caps->szPname, "%s", name);
    caps->wChannels = channels;
    caps->dwFormats = channels >= 2 ? kAllFormats : kMonoFormats;
}

bool SetWaveInSource(const std::string& source) {
    for (const WaveInSourceKind* kind : kSourceKinds) {
        const std::string prefix = kind->prefix;
        const bool matches =
            kind->takesArgument ? source.size() > prefix.size() && source.starts_with(prefix) : source == prefix;
        if (!matches) continue;
        std::lock_guard lock(Service().mutex);
        Service().kind = kind;
        Service().argument = source.substr(prefix.size());
        return true;
    }
    return false;
}

std::string WaveInSourceFile() {
    std::lock_guard lock(Service().mutex);
    const WaveInSourceKind* kind = Service().kind;
    if (kind == nullptr || std::string(kind->prefix) != "file:") return {};
    return Service().argument;
}

void SetWaveInFrameLimit(uint64_t frames) {
    std::lock_guard lock(Service().mutex);
    Service().frameLimit = frames;
}

void SetWaveInRealtime(bool realtime) {
    std::lock_guard lock(Service().mutex);
    Service().realtime = realtime;
}

void SetWaveInCallerServed(bool callerServed) {
    std::lock_guard lock(Service().mutex);
    Service().callerServed = callerServed;
}

void SetWaveInScheduler(WaveInScheduler scheduler) {
    std::lock_guard lock(Service().mutex);
    Service().scheduler = scheduler;
}

void WaveInServeDue(HWAVEIN device) {
    if (!IsOpenDevice(device) || device->scheduler == nullptr) return;
    std::unique_lock lock(device->mutex);
    ScheduleDue(device, lock, ServeDueOnCaller(device, lock));
}

void SetWaveInEndCallback(WaveInEndCallback callback, uintptr_t context) {
    std::lock_guard lock(Service().mutex);
    Service().endCallback = callback;
    Service().endContext = context;
}

std::string WaveInInputFailure() {
    std::lock_guard lock(Service().mutex);
    return Service().inputFailure;
}

std::string WaveInLastErrorDetail() {
    std::lock_guard lock(Service().mutex);
    return Service().lastErrorDetail;
}

MMRESULT waveInGetDevCaps(uint32_t deviceId, WAVEINCAPS* caps) {
    if (caps == nullptr) return MMSYSERR_INVALPARAM;
    if (!IsOurDeviceId(deviceId)) return MMSYSERR_BADDEVICEID;
    const WaveInSourceKind* kind;
    std::string argument;
    {
        std::lock_guard lock(Service().mutex);
        kind = Service().kind;
        argument = Service().argument;
    }
    return kind->getDevCaps(argument, caps);
}

MMRESULT waveInOpen(HWAVEIN* device, uint32_t deviceId, const WAVEFORMATEX* format, WaveInCallback callback,
                    uintptr_t instance) {
    if (device == nullptr || format == nullptr) return MMSYSERR_INVALPARAM;
    *device = nullptr;
    if (!IsOurDeviceId(deviceId)) return MMSYSERR_BADDEVICEID;
    std::string detail;
    if (!CheckPcmFormat(*format, &detail)) {
        SetLastErrorDetail(detail);
        return WAVERR_BADFORMAT;
    }
    const WaveInSourceKind* kind;
    std::string argument;
    bool realtime;
    bool callerServed;
    WaveInScheduler scheduler;
    uint64_t frameLimit;
    {
        std::lock_guard lock(Service().mutex);
        kind = Service().kind;
        argument = Service().argument;
        realtime = Service().realtime;
        callerServed = Service().callerServed;
        scheduler = Service().scheduler;
        frameLimit = Service().frameLimit;
    }
    try {
        auto opened = std::make_unique<WaveInDevice>();
        const MMRESULT result = kind->open(argument, *format, &opened->source, &detail);
        if (result != MMSYSERR_NOERROR) {
            SetLastErrorDetail(detail);
            return result;
        }
        opened->format = *format;
        opened->format.cbSize = 0;
        opened->callback = callback;
        opened->instance = instance;
        const bool live = opened->source->IsLive();
        opened->paced = realtime && !live;
        opened->batched = !realtime && !live;
        opened->callerServed = (callerServed && opened->batched) || (scheduler != nullptr && opened->paced);
        if (opened->paced && opened->callerServed) opened->scheduler = scheduler;
        if (!live && frameLimit != 0) opened->framesLeft = frameLimit;
        if (live) {
            const uint32_t chunkFrames = std::max<uint32_t>(1, format->nSamplesPerSec / kLiveChunksPerSecond);
            opened->chunkBytes = chunkFrames * format->nBlockAlign;
        }
        WaveInDevice* raw = opened.get();
        {
            std::lock_guard lock(Service().mutex);
            Service().openDevices.insert(raw);
            Service().inputFailure[0] = '\0';
        }
        if (raw->callerServed) {
            *device = opened.release();
            Deliver(raw, WIM_OPEN, 0);
            raw->openDelivered = true;
            SetLastErrorDetail("");
            return MMSYSERR_NOERROR;
        }
        try {
            raw->thread = std::thread(RunDevice, raw);
        } catch (const std::system_error&) {
            std::lock_guard lock(Service().mutex);
            Service().openDevices.erase(raw);
            SetLastErrorDetail("");
            return MMSYSERR_NOMEM;
        }
        // The registry owns the device from here on (waveInClose deletes it).
        *device = opened.release();
        // WIM_OPEN is delivered before waveInOpen returns, as the program expects.
        std::unique_lock lock(raw->mutex);
        raw->settled.wait(lock, [&] { return raw->openDelivered; });
    } catch (const std::bad_alloc&) {
        SetLastErrorDetail("");
        return MMSYSERR_NOMEM;
    }
    SetLastErrorDetail("");
    return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* hdr) {
    if (!IsOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    if (hdr == nullptr || hdr->lpData == nullptr || hdr->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
    std::lock_guard lock(device->mutex);
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    hdr->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* hdr) {
    if (!IsOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    if (hdr == nullptr) return MMSYSERR_INVALPARAM;
    std::lock_guard lock(device->mutex);
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    hdr->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* hdr) {
    if (!IsOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    if (hdr == nullptr || hdr->lpData == nullptr) return MMSYSERR_INVALPARAM;
    std::unique_lock lock(device->mutex);
    if (!(hdr->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // Buffers are given back holding whole frames only.
    if (hdr->dwBufferLength < device->format.nBlockAlign) return MMSYSERR_INVALPARAM;
    hdr->dwBytesRecorded = 0;
    hdr->dwFlags = (hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    hdr->lpNext = nullptr;
    if (device->tail != nullptr) {
        device->tail->lpNext = hdr;
    } else {
        device->head = hdr;
    }
    device->tail = hdr;
    ++device->queued;
    device->mostQueued = std::max(device->mostQueued, device->queued);
    if (device->unanswered > 0) --device->unanswered;
    if (device->callerServed) {
        // A paced source already has its call asked for, unless this header
        // is the only one queued.
        if (device->scheduler == nullptr || device->head == hdr) ServeCallerNow(device, lock);
        return MMSYSERR_NOERROR;
    }
    if (device->sleeping && HasWork(device, true)) {
        // Once: the thread is awake from here on, whatever else is queued.
        // Told after the lock is let go, so that it does not wake only to
        // wait for the lock; the device outlives this call, as only the
        // caller's own thread may close it.
        device->sleeping = false;
        lock.unlock();
        device->wake.notify_all();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN device) {
    if (!IsOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    bool needsStart;
    {
        std::lock_guard lock(device->mutex);
        if (device->running) return MMSYSERR_NOERROR;
        needsStart = !device->sourceStarted;
    }
    // The device thread never reads while the device is not running, so the
    // source can be started here without racing it.
    if (needsStart) {
        const MMRESULT result = device->source->Start();
        if (result != MMSYSERR_NOERROR) return result;
    }
    std::unique_lock lock(device->mutex);
    if (device->inputEnded) {
        // A live device started again may work again; a file or the demo feed
        // at its end says so again, so a program that starts it anew hears
        // that nothing more will come.
        if (needsStart && device->source->IsLive()) device->inputEnded = false;
        device->endNotified = false;
    }
    device->sourceStarted = true;
    device->running = true;
    device->paceStart = std::chrono::steady_clock::now();
    device->framesSincePaceStart = 0;
    if (device->callerServed) {
        ServeCallerNow(device, lock);
        return MMSYSERR_NOERROR;
    }
    device->wake.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN device) {
    if (!IsOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    IssueRequest(device, DeviceRequest::kStop);
    StopSource(device);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(HWAVEIN device) {
    if (!IsOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    IssueRequest(device, DeviceRequest::kReset);
    StopSource(device);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInClose(HWAVEIN device) {
    if (!IsOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    // The device thread cannot wait for its own end, nor a device close
    // from inside its own callback.
    if (OnDeviceThread(device)) return MMSYSERR_ERROR;
    {
        std::lock_guard lock(device->mutex);
        if (device->serving) return MMSYSERR_ERROR;
        if (device->head != nullptr) return WAVERR_STILLPLAYING;
    }
    IssueRequest(device, DeviceRequest::kStop);
    StopSource(device);
    if (device->callerServed) {
        Deliver(device, WIM_CLOSE, 0);
    } else {
        {
            std::lock_guard lock(device->mutex);
            device->quit = true;
            device->wake.notify_all();
        }
        device->thread.join();  // WIM_CLOSE has been delivered once this returns
    }
    {
        std::lock_guard lock(Service().mutex);
        Service().openDevices.erase(device);
    }
    delete device;
    return MMSYSERR_NOERROR;
}

MMRESULT waveInGetErrorText(MMRESULT error, char* text, uint32_t size) {
    if (text == nullptr || size == 0) return MMSYSERR_INVALPARAM;
    const char* message = nullptr;
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.number == error) message = entry.text;
    }
    const MMRESULT result = message != nullptr ? MMSYSERR_NOERROR : MMSYSERR_BADERRNUM;
    if (message == nullptr) message = "Unknown sound input error number.";
    std::snprintf(text, size, "%s", message);
    return result;
}
