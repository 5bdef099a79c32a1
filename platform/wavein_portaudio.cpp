// SPDX-License-Identifier: GPL-3.0-or-later
// The "default" source: the system's default sound input through a blocking
// PortAudio read stream. PortAudio is initialised only when this source is
// first asked for, so file and demo runs never touch the sound system.
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "platform/wavein_source.h"

namespace {

constexpr int kMaxCaptureChannels = 2;

// ALSA and JACK report every probe that fails on stderr while PortAudio
// looks for devices. Their message hooks are found at run time, when
// PortAudio brought those libraries in, and pointed here, so no library need
// be linked for it.
extern "C" void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
extern "C" void IgnoreJackMessage(const char*) {}

void QuietenSoundLibraries() {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetAlsaHandler = int (*)(AlsaHandler);
    using JackHandler = void (*)(const char*);
    using SetJackHandler = void (*)(JackHandler);
    if (void* symbol = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) {
        reinterpret_cast<SetAlsaHandler>(symbol)(IgnoreAlsaMessage);
    }
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* symbol = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<SetJackHandler>(symbol)(IgnoreJackMessage);
    }
}

// Initialises PortAudio once for the life of the process; the result stands.
PaError EnsurePortAudio() {
    static std::once_flag once;
    static PaError result = paNoError;
    std::call_once(once, [] {
        QuietenSoundLibraries();
        result = Pa_Initialize();
    });
    return result;
}

// The default input, or nullptr with *detail set when there is none.
const PaDeviceInfo* DefaultInput(PaDeviceIndex* index, std::string* detail) {
    const PaError init = EnsurePortAudio();
    if (init != paNoError) {
        *detail = std::string("the sound system cannot be started: ") + Pa_GetErrorText(init);
        return nullptr;
    }
    *index = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = *index == paNoDevice ? nullptr : Pa_GetDeviceInfo(*index);
    if (info == nullptr || info->maxInputChannels < 1) {
        *detail = "there is no default sound input";
        return nullptr;
    }
    return info;
}

class PortAudioSource final : public WaveInSource {
public:
    PortAudioSource(PaStream* stream, uint32_t frameBytes) : stream_(stream), frameBytes_(frameBytes) {}
    ~PortAudioSource() override { Pa_CloseStream(stream_); }

    MMRESULT Start() override {
        failed_ = false;
        return Pa_StartStream(stream_) == paNoError ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
    }
    void Stop() override { Pa_StopStream(stream_); }

    uint32_t Read(uint8_t* dst, uint32_t maxBytes) override {
        const unsigned long frames = maxBytes / frameBytes_;
        const PaError result = Pa_ReadStream(stream_, dst, frames);
        // An overflow only means samples were lost before this read; what
        // was read is good. Anything else means the device has gone.
        if (result != paNoError && result != paInputOverflowed) {
            failed_ = true;
            return 0;
        }
        return static_cast<uint32_t>(frames * frameBytes_);
    }

    bool AtEnd() const override { return failed_; }
    bool IsLive() const override { return true; }

private:
    PaStream* stream_;
    uint32_t frameBytes_;
    bool failed_ = false;
};

MMRESULT PortAudioCaps(const std::string&, WAVEINCAPS* caps) {
    PaDeviceIndex index = paNoDevice;
    std::string detail;
    const PaDeviceInfo* info = DefaultInput(&index, &detail);
    if (info == nullptr) return MMSYSERR_NODRIVER;
    FillWaveInCaps(caps, info->name, static_cast<uint16_t>(std::min(info->maxInputChannels, kMaxCaptureChannels)));
    return MMSYSERR_NOERROR;
}

MMRESULT PortAudioOpen(const std::string&, const WAVEFORMATEX& format, std::unique_ptr<WaveInSource>* source,
                       std::string* detail) {
    PaDeviceIndex index = paNoDevice;
    const PaDeviceInfo* info = DefaultInput(&index, detail);
    if (info == nullptr) return MMSYSERR_NODRIVER;
    PaStreamParameters input{};
    input.device = index;
    input.channelCount = format.nChannels;
    input.sampleFormat = format.wBitsPerSample == 8 ? paUInt8 : paInt16;
    input.suggestedLatency = info->defaultHighInputLatency;
    const PaError supported = Pa_IsFormatSupported(&input, nullptr, format.nSamplesPerSec);
    if (supported != paFormatIsSupported) {
        *detail = "the default sound input cannot capture " + DescribePcmFormat(format) + ": " +
                  Pa_GetErrorText(supported);
        return WAVERR_BADFORMAT;
    }
    PaStream* stream = nullptr;
    const PaError opened = Pa_OpenStream(&stream, &input, nullptr, format.nSamplesPerSec,
                                         paFramesPerBufferUnspecified, paClipOff, nullptr, nullptr);
    if (opened != paNoError) {
        *detail = std::string("the default sound input cannot be opened: ") + Pa_GetErrorText(opened);
        return opened == paDeviceUnavailable ? MMSYSERR_ALLOCATED : MMSYSERR_ERROR;
    }
    try {
        *source = std::make_unique<PortAudioSource>(stream, format.nBlockAlign);
    } catch (const std::bad_alloc&) {
        Pa_CloseStream(stream);
        *detail = "no memory for the sound input";
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

}  // namespace

const WaveInSourceKind kWaveInPortAudioSource = {"default", "default", false, PortAudioCaps, PortAudioOpen};
