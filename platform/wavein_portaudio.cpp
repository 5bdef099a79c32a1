// SPDX-License-Identifier: GPL-3.0-or-later
// The "default" and "device:" sources: the system's default sound input, or
// one named input device, through a blocking PortAudio read stream. PortAudio
// is loaded and initialised only when this source is first asked for, so file
// and demo runs never touch the sound system.
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/wavein_source.h"

// The functions used, found in the library at run time.
#define TESSALY_PA_FUNCTIONS(X) \
    X(Pa_Initialize)            \
    X(Pa_GetErrorText)          \
    X(Pa_GetDefaultInputDevice) \
    X(Pa_GetDeviceInfo)         \
    X(Pa_GetDeviceCount)        \
    X(Pa_GetHostApiInfo)        \
    X(Pa_IsFormatSupported)     \
    X(Pa_OpenStream)            \
    X(Pa_StartStream)           \
    X(Pa_ReadStream)            \
    X(Pa_StopStream)            \
    X(Pa_CloseStream)

namespace pa {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration, parentheses would break it
#define TESSALY_PA_POINTER(name) decltype(&::name) name = nullptr;
TESSALY_PA_FUNCTIONS(TESSALY_PA_POINTER)
#undef TESSALY_PA_POINTER
}  // namespace pa

namespace {

constexpr int kMaxCaptureChannels = 2;

// ALSA and JACK report every probe that fails on stderr while PortAudio
// looks for devices. Their message hooks are found among the libraries that
// PortAudio brought in, and pointed here, so no library need be linked for it.
extern "C" void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
extern "C" void IgnoreJackMessage(const char*) {}

void QuietenSoundLibraries(void* portAudio) {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetAlsaHandler = int (*)(AlsaHandler);
    using JackHandler = void (*)(const char*);
    using SetJackHandler = void (*)(JackHandler);
    if (void* symbol = dlsym(portAudio, "snd_lib_error_set_handler")) {
        reinterpret_cast<SetAlsaHandler>(symbol)(IgnoreAlsaMessage);
    }
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* symbol = dlsym(portAudio, name)) reinterpret_cast<SetJackHandler>(symbol)(IgnoreJackMessage);
    }
}

struct SoundSystem {
    PaError error = paNoError;
    std::string failure;  // why it could not be started; empty when it was
};

// PortAudio, and through it ALSA, JACK and theirs, is opened by the first
// use of a sound card, not at start: gating a file or the demo feed never
// loads the sound system. The library of the major version built against:
// the functions' layouts are those of its header.
std::string LoadPortAudio() {
    constexpr const char* kLibrary = "libportaudio.so.2";
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return why != nullptr ? why : std::string(kLibrary) + ": cannot be opened";
    }
#define TESSALY_PA_RESOLVE(name)                                           \
    pa::name = reinterpret_cast<decltype(pa::name)>(dlsym(handle, #name)); \
    if (pa::name == nullptr) return std::string(kLibrary) + " lacks " #name;
    TESSALY_PA_FUNCTIONS(TESSALY_PA_RESOLVE)
#undef TESSALY_PA_RESOLVE
    QuietenSoundLibraries(handle);
    return {};
}

// Opens and initialises PortAudio once for the life of the process; the
// result stands.
const SoundSystem& EnsurePortAudio() {
    static const SoundSystem system = [] {
        SoundSystem s;
        s.failure = LoadPortAudio();
        if (!s.failure.empty()) {
            s.error = paNotInitialized;
            return s;
        }
        s.error = pa::Pa_Initialize();
        if (s.error != paNoError) s.failure = pa::Pa_GetErrorText(s.error);
        return s;
    }();
    return system;
}

constexpr const char* kOtherInputs = "; `--input demo` or `--input file:PATH` work without one";

bool StartPortAudio(std::string* detail) {
    const SoundSystem& system = EnsurePortAudio();
    if (system.error == paNoError) return true;
    *detail = "the sound system cannot be started: " + system.failure;
    return false;
}

// The default input, or nullptr with *detail set when there is none.
const PaDeviceInfo* DefaultInput(PaDeviceIndex* index, std::string* detail) {
    if (!StartPortAudio(detail)) return nullptr;
    *index = pa::Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = *index == paNoDevice ? nullptr : pa::Pa_GetDeviceInfo(*index);
    if (info == nullptr || info->maxInputChannels < 1) {
        *detail = std::string("there is no default sound input") + kOtherInputs;
        return nullptr;
    }
    return info;
}

bool IsInput(const PaDeviceInfo* info) { return info != nullptr && info->maxInputChannels > 0; }

// The input that a "device:" argument names: its index in the list, its
// whole name, or a part of its name that no other input shares.
const PaDeviceInfo* NamedInput(const std::string& argument, PaDeviceIndex* index, std::string* detail) {
    if (!StartPortAudio(detail)) return nullptr;
    const PaDeviceIndex count = pa::Pa_GetDeviceCount();
    if (!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos) {
        const long wanted = std::strtol(argument.c_str(), nullptr, 10);
        if (wanted < count && IsInput(pa::Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(wanted)))) {
            *index = static_cast<PaDeviceIndex>(wanted);
            return pa::Pa_GetDeviceInfo(*index);
        }
        *detail = "there is no input device " + argument + " (`tessaly devices` lists them)";
        return nullptr;
    }
    // A whole name, as the Options window stores it, is that input even
    // where it is also part of another's ("default" in "sysdefault").
    *index = paNoDevice;
    int matches = 0;
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = pa::Pa_GetDeviceInfo(i);
        if (!IsInput(info) || argument != info->name) continue;
        ++matches;
        *index = i;
    }
    if (matches == 1) return pa::Pa_GetDeviceInfo(*index);
    *index = paNoDevice;
    matches = 0;
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = pa::Pa_GetDeviceInfo(i);
        if (!IsInput(info) || std::string(info->name).find(argument) == std::string::npos) continue;
        ++matches;
        *index = i;
    }
    if (matches == 1) return pa::Pa_GetDeviceInfo(*index);
    *detail = (matches == 0 ? "no input device's name contains '" : "more than one input device's name contains '") +
        argument + "' (`tessaly devices` lists them)";
    return nullptr;
}

const PaDeviceInfo* ChosenInput(const std::string& argument, PaDeviceIndex* index, std::string* detail) {
    return argument.empty() ? DefaultInput(index, detail) : NamedInput(argument, index, detail);
}

class PortAudioSource final : public WaveInSource {
public:
    PortAudioSource(PaStream* stream, uint32_t frameBytes) : stream_(stream), frameBytes_(frameBytes) {}
    ~PortAudioSource() override { pa::Pa_CloseStream(stream_); }

    MMRESULT Start() override {
        failure_ = nullptr;
        return pa::Pa_StartStream(stream_) == paNoError ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
    }
    void Stop() override { pa::Pa_StopStream(stream_); }

    uint32_t Read(uint8_t* dst, uint32_t maxBytes) override {
        const unsigned long frames = maxBytes / frameBytes_;
        const PaError result = pa::Pa_ReadStream(stream_, dst, frames);
        // An overflow only means samples were lost before this read; what
        // was read is good. Anything else means the device has gone.
        if (result != paNoError && result != paInputOverflowed) {
            failure_ = pa::Pa_GetErrorText(result);  // a static text: nothing allocated here
            return 0;
        }
        return static_cast<uint32_t>(frames * frameBytes_);
    }

    bool AtEnd() const override { return failure_ != nullptr; }
    const char* Failure() const override { return failure_; }
    bool IsLive() const override { return true; }

private:
    PaStream* stream_;
    uint32_t frameBytes_;
    const char* failure_ = nullptr;  // set once the device has failed
};

MMRESULT PortAudioCaps(const std::string& argument, WAVEINCAPS* caps) {
    PaDeviceIndex index = paNoDevice;
    std::string detail;
    const PaDeviceInfo* info = ChosenInput(argument, &index, &detail);
    if (info == nullptr) return MMSYSERR_NODRIVER;
    FillWaveInCaps(caps, info->name, static_cast<uint16_t>(std::min(info->maxInputChannels, kMaxCaptureChannels)));
    return MMSYSERR_NOERROR;
}

MMRESULT PortAudioOpen(const std::string& argument, const WAVEFORMATEX& format, std::unique_ptr<WaveInSource>* source,
                       std::string* detail) {
    PaDeviceIndex index = paNoDevice;
    const PaDeviceInfo* info = ChosenInput(argument, &index, detail);
    if (info == nullptr) return MMSYSERR_NODRIVER;
    const std::string which = argument.empty() ? "the default sound input" : std::string("'") + info->name + "'";
    PaStreamParameters input{};
    input.device = index;
    input.channelCount = format.nChannels;
    input.sampleFormat = format.wBitsPerSample == 8 ? paUInt8 : paInt16;
    input.suggestedLatency = info->defaultHighInputLatency;
    const PaError supported = pa::Pa_IsFormatSupported(&input, nullptr, format.nSamplesPerSec);
    if (supported != paFormatIsSupported) {
        *detail = which + " cannot capture " + DescribePcmFormat(format) + ": " + pa::Pa_GetErrorText(supported);
        return WAVERR_BADFORMAT;
    }
    PaStream* stream = nullptr;
    const PaError opened = pa::Pa_OpenStream(&stream, &input, nullptr, format.nSamplesPerSec,
                                             paFramesPerBufferUnspecified, paClipOff, nullptr, nullptr);
    if (opened != paNoError) {
        *detail = which + " cannot be opened: " + pa::Pa_GetErrorText(opened);
        return opened == paDeviceUnavailable ? MMSYSERR_ALLOCATED : MMSYSERR_ERROR;
    }
    try {
        *source = std::make_unique<PortAudioSource>(stream, format.nBlockAlign);
    } catch (const std::bad_alloc&) {
        pa::Pa_CloseStream(stream);
        *detail = "no memory for the sound input";
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

}  // namespace

const WaveInSourceKind kWaveInPortAudioSource = {"default", "default", false, PortAudioCaps, PortAudioOpen};
const WaveInSourceKind kWaveInDeviceSource = {"device", "device:", true, PortAudioCaps, PortAudioOpen};

Result<std::vector<CaptureDevice>> ListCaptureDevices() {
    std::string error;
    if (!StartPortAudio(&error)) return Failure(error);
    std::vector<CaptureDevice> devices;
    const PaDeviceIndex defaultInput = pa::Pa_GetDefaultInputDevice();
    for (PaDeviceIndex i = 0; i < pa::Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = pa::Pa_GetDeviceInfo(i);
        if (!IsInput(info)) continue;
        const PaHostApiInfo* host = pa::Pa_GetHostApiInfo(info->hostApi);
        devices.push_back({static_cast<int>(i), info->name, host != nullptr ? host->name : "", info->maxInputChannels,
                           info->defaultSampleRate, i == defaultInput});
    }
    return devices;
}
