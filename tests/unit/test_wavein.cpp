// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config_home.h"
#include "platform/wavein.h"

namespace {

using namespace std::chrono_literals;

// At 8000 Hz 8-bit mono a buffer is 1.024 s of audio; at 48000 Hz 16-bit stereo, with 4 bytes a
// frame, it is 2048 frames or about 42.7 ms. It divides evenly by the 1, 2 and 4 byte frames
// captured here, so a full buffer holds whole frames.
constexpr uint32_t kBufferBytes = 8192;
// Upper bound for WaitFor, so a notice that does not come fails the test instead of hanging it.
constexpr auto kPatience = 20s;

// Everything the device reports, in arrival order.
struct Notices {
    // The byte count is copied on arrival because the header is handed back and filled again
    // later, which overwrites its own count. The thread shows whether a call came from the
    // device's thread or the caller's.
    struct Notice {
        uint32_t message;
        WAVEHDR* hdr;
        uint32_t bytes;
        std::thread::id thread;
    };
    // Guards the fields below, which a device thread may fill while the test reads them. It is not
    // recursive: code that holds it must not call Data() or Forget(), nor a device call that
    // reports back on the same thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Notice> notices;
    std::vector<uint8_t> bytes;  // the samples of every WIM_DATA, in order
    // Goes up with each WIM_DATA, including buffers that a reset gives back empty, so it equals
    // the size of Data(). A WaitFor predicate can read it where calling Data() would lock the
    // mutex twice.
    size_t dataCount = 0;
    int ends = 0;
    int failedEnds = 0;  // ends that came of a failure

    // A plain function pointer is all the device takes, so the Notices to fill travels as the
    // instance value given to waveInOpen.
    static void OnDevice(HWAVEIN, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        auto* self = reinterpret_cast<Notices*>(instance);
        std::lock_guard lock(self->mutex);
        auto* hdr = reinterpret_cast<WAVEHDR*>(param1);
        // Only WIM_DATA carries a header in param1, so the header is read for that message alone;
        // open and close are logged with 0 bytes.
        const uint32_t count = message == WIM_DATA ? hdr->dwBytesRecorded : 0;
        if (message == WIM_DATA) {
            // The samples are copied inside the callback, before the header can be queued again
            // and its memory overwritten.
            self->bytes.insert(self->bytes.end(), hdr->lpData, hdr->lpData + count);
            ++self->dataCount;
        }
        self->notices.push_back({message, hdr, count, std::this_thread::get_id()});
        self->changed.notify_all();
    }
    // The end comes through a callback of its own and not as a device message, so it is counted
    // here and does not appear in `notices`.
    static void OnEnd(uintptr_t context, bool failed) {
        auto* self = reinterpret_cast<Notices*>(context);
        std::lock_guard lock(self->mutex);
        ++self->ends;
        if (failed) ++self->failedEnds;
        self->changed.notify_all();
    }
    // Blocks until the predicate holds or kPatience runs out, and returns whether it holds. The
    // predicate runs with the mutex held, so it may read the fields directly but must not call a
    // method that locks.
    template <typename Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return predicate(*this); });
    }
    // For use between runs, while no device is delivering. Without it the bytes and counts of a
    // second capture would add to those of the first.
    void Forget() {
        std::lock_guard lock(mutex);
        notices.clear();
        bytes.clear();
        dataCount = 0;
        ends = 0;
        failedEnds = 0;
    }
    // Returns a copy, so the caller can queue headers while walking it. Holding the lock there
    // instead would deadlock with a source served on the caller's thread, whose callback locks the
    // same mutex inside waveInAddBuffer.
    std::vector<Notice> Data() {
        std::lock_guard lock(mutex);
        std::vector<Notice> data;
        for (const Notice& n : notices) {
            if (n.message == WIM_DATA) data.push_back(n);
        }
        return data;
    }
};

// What a paced source served on the caller's thread asks of the program's
// loop: the times it wants WaveInServeDue called.
struct PaceRequests {
    // Static because the scheduler is a bare function with no context argument. There is no lock,
    // since the requests are made on the test's own thread; the fixture clears both fields after
    // each test.
    static inline HWAVEIN device = nullptr;
    static inline std::vector<std::chrono::steady_clock::time_point> dues;
    // Each request is kept and not just the latest, so a test can check that the times asked for
    // do not run backwards. The newest, at the back, is the one to serve next.
    static void Schedule(HWAVEIN d, std::chrono::steady_clock::time_point due) {
        device = d;
        dues.push_back(due);
    }
    static void Forget() {
        device = nullptr;
        dues.clear();
    }
};

// Sample memory with one header for each block. The headers point into `memory`, so a copy of this
// struct would still point at the original's blocks, and `memory` must not be resized.
struct Buffers {
    explicit Buffers(size_t count, uint32_t bytes = kBufferBytes)
        : memory(count, std::vector<uint8_t>(bytes)), hdrs(count) {
        for (size_t i = 0; i < count; ++i) {
            hdrs[i].lpData = memory[i].data();
            hdrs[i].dwBufferLength = bytes;
        }
    }
    std::vector<std::vector<uint8_t>> memory;
    std::vector<WAVEHDR> hdrs;
};

// Writes byte by byte, so the files come out little-endian whatever the host's order: 8000 is
// 0x1F40 and gives 0x40, 0x1F.
void PutLe16(std::string* s, uint16_t v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>(v >> 8));
}
// Low half first, which keeps the whole value little-endian: 8000 gives 0x40, 0x1F, 0, 0.
void PutLe32(std::string* s, uint32_t v) {
    PutLe16(s, static_cast<uint16_t>(v));
    PutLe16(s, static_cast<uint16_t>(v >> 16));
}
// The size field is given apart from the body, so a test can write a chunk that lies about its
// length.
std::string Chunk(const char* id, const std::string& body, uint32_t claimedSize) {
    std::string s(id, 4);
    PutLe32(&s, claimedSize);
    s += body;
    // RIFF chunks start on even offsets, and the pad byte is not counted in the size. The body
    // "odd" claims 3 bytes but takes 8 + 3 + 1 = 12 in the file.
    if (body.size() & 1) s.push_back('\0');
    return s;
}
std::string Chunk(const char* id, const std::string& body) {
    return Chunk(id, body, static_cast<uint32_t>(body.size()));
}
// Builds the 16-byte body of a plain fmt chunk without checking it, so refused combinations can be
// written too.
std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t blockAlign = 0) {
    // 0 stands for the alignment that fits: 2 channels of 16 bits give 4. A header that really
    // says 0 therefore has to be patched after the call.
    if (blockAlign == 0) blockAlign = static_cast<uint16_t>(channels * bits / 8);
    std::string s;
    PutLe16(&s, tag);
    PutLe16(&s, channels);
    PutLe32(&s, rate);
    PutLe32(&s, rate * blockAlign);
    PutLe16(&s, blockAlign);
    PutLe16(&s, bits);
    return s;
}
// Extends the 16-byte body to 40 bytes: a 2-byte extension size, then the 22 bytes it announces,
// which are valid bits (2), channel mask (4) and sub-format (16). The real sample format is in the
// sub-format, not in the leading tag.
std::string ExtensibleFmt(uint16_t subFormat, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::string s = Fmt(0xFFFE, channels, rate, bits);
    PutLe16(&s, 22);
    PutLe16(&s, bits);
    PutLe32(&s, channels == 1 ? 0x4 : 0x3);
    PutLe16(&s, subFormat);
    // The sub-format's first two bytes are the tag written just above; these 14 complete its 16
    // bytes.
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    s.append(reinterpret_cast<const char*>(tail), sizeof tail);
    return s;
}
// The RIFF size counts the 4 bytes of "WAVE" and the chunks, but not the 8 bytes of the id and the
// size itself. A 24-byte fmt chunk and a 72-byte data chunk give 4 + 96 = 100.
std::string Riff(const std::string& chunks) {
    std::string s = "RIFF";
    PutLe32(&s, static_cast<uint32_t>(4 + chunks.size()));
    return s + "WAVE" + chunks;
}
// Test samples in which a lost, repeated or swapped buffer shows. i * 7 alone repeats every 256
// bytes, so all 8192-byte buffers would be equal; i / 251 shifts them apart. Byte 0 is 0, while
// byte 8192 is 0 + 32 = 32.
std::string Pattern(size_t bytes) {
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// The source, pacing, frame limit, scheduler and end callback are set through free functions and
// outlive a single device. The fixture therefore puts them back after each test, so that one
// test's settings do not leak into the next.
class WaveInTest : public ::testing::Test {
protected:
    // Flat out is the default here, so tests do not wait for the audio's own duration; those about
    // pacing turn it on themselves.
    void SetUp() override {
        SetWaveInRealtime(false);
        SetWaveInEndCallback(Notices::OnEnd, reinterpret_cast<uintptr_t>(&notices_));
    }
    void TearDown() override {
        // Set when a test stopped early or left the device open on purpose. Tests that close it
        // themselves set it back to null, so it is not closed twice.
        if (device_ != nullptr) {
            // The reset has to come first, because a device that still holds queued buffers
            // refuses to close with WAVERR_STILLPLAYING.
            waveInReset(device_);
            waveInClose(device_);
        }
        // The callback holds a pointer to notices_, which goes with the fixture, so it is taken
        // away once the device is closed.
        SetWaveInEndCallback(nullptr, 0);
        SetWaveInRealtime(false);
        SetWaveInCallerServed(false);
        SetWaveInScheduler(nullptr);
        PaceRequests::Forget();
        SetWaveInFrameLimit(0);
        SetWaveInSource("default");
    }
    // A path in the test's own folder, which goes with everything in it.
    std::string TempPath(const std::string& name) const { return (folder_.Path() / name).string(); }
    std::string WriteFile(const std::string& name, const std::string& contents) {
        const std::string path = TempPath(name);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when its path is returned. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    // Selects the source first, because waveInOpen opens whichever one is set. The result is
    // returned unchecked, so tests can also expect a refusal.
    MMRESULT Open(const std::string& source, const WAVEFORMATEX& format) {
        EXPECT_TRUE(SetWaveInSource(source));
        return waveInOpen(&device_, WAVE_MAPPER, &format, Notices::OnDevice, reinterpret_cast<uintptr_t>(&notices_));
    }
    // Queues the headers in index order, which is the order the tests expect them back in. An
    // ASSERT here leaves only this method, not the test that called it.
    void Queue(Buffers* buffers) {
        for (WAVEHDR& hdr : buffers->hdrs) {
            // Runs again for headers that are already prepared when a test queues the same set
            // twice; that too has to succeed.
            ASSERT_EQ(waveInPrepareHeader(device_, &hdr), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInAddBuffer(device_, &hdr), MMSYSERR_NOERROR);
        }
    }
    // Runs a source to its end and returns every byte it gave back.
    std::vector<uint8_t> CaptureAll(const std::string& source, const WAVEFORMATEX& format) {
        EXPECT_EQ(Open(source, format), MMSYSERR_NOERROR);
        Buffers& buffers = MakeBuffers(8);
        Queue(&buffers);
        EXPECT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
        // Number of returned buffers already handed back. It indexes notices_.Data(), which only
        // grows during a capture.
        size_t next = 0;
        // Hand each buffer back as soon as it returns, as the program does.
        while (notices_.WaitFor([&](Notices& n) { return n.ends > 0 || n.dataCount > next; })) {
            // Taken as a copy without holding the lock afterwards, so the device thread can go on
            // reporting while the headers are queued.
            const auto data = notices_.Data();
            for (; next < data.size(); ++next) {
                EXPECT_EQ(waveInAddBuffer(device_, data[next].hdr), MMSYSERR_NOERROR);
            }
            // Once the end is in, the wait condition stays true, so without this check the loop
            // would spin for ever. Breaking only after the requeue loop also covers an end that
            // arrived together with the last buffers.
            std::lock_guard lock(notices_.mutex);
            if (notices_.ends > 0) break;
        }
        // Takes back the buffers still queued after the end. They come with 0 bytes, so they add
        // notices but no samples, and the close is then accepted.
        EXPECT_EQ(waveInReset(device_), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(device_), MMSYSERR_NOERROR);
        device_ = nullptr;
        std::lock_guard lock(notices_.mutex);
        // This is everything gathered since the last Forget(), not just this capture, so tests
        // that capture more than once call Forget() in between.
        return notices_.bytes;
    }

    // As the program's loop does for a paced source served on its thread:
    // calls back when asked, until the input ends; with `requeue`, hands
    // each buffer back as soon as it returns.
    void ServeUntilEnd(bool requeue) {
        // Starts after the buffers already returned, so those are not queued again. `ends` can be
        // read without the lock because the callbacks run on this very thread, inside
        // WaveInServeDue.
        for (size_t next = notices_.Data().size(); notices_.ends == 0;) {
            // With no request pending nothing would ever call the device back, and dues.back() on
            // an empty list would be undefined.
            ASSERT_FALSE(PaceRequests::dues.empty());
            ASSERT_EQ(PaceRequests::device, device_);
            // Returns at once when the time has already passed, so a slow machine only catches up.
            std::this_thread::sleep_until(PaceRequests::dues.back());
            WaveInServeDue(device_);
            const auto data = notices_.Data();
            // Queues the buffers after WaveInServeDue has returned, not from inside the callback.
            for (; requeue && next < data.size(); ++next) {
                ASSERT_EQ(waveInAddBuffer(device_, data[next].hdr), MMSYSERR_NOERROR);
            }
        }
    }

    // A paced file stopped inside its first buffer, then started again.
    void StopAndRestart(bool onCaller);

    // Headers outlive the device: TearDown resets it before they go.
    Buffers& MakeBuffers(size_t count) { return *buffers_.emplace_back(std::make_unique<Buffers>(count)); }

    TempFolder folder_{"tessaly-wavein"};
    Notices notices_;
    // Held by pointer so that a Buffers stays at its address when the vector grows: the references
    // MakeBuffers returned earlier, and the headers a device holds, remain valid.
    std::vector<std::unique_ptr<Buffers>> buffers_;
    HWAVEIN device_ = nullptr;
};

// Follows one device through its whole life: open, queue, start, end, reset, close. 17384 bytes
// fill two buffers and 1000 bytes of a third, so of the four queued one is left over.
TEST_F(WaveInTest, FileSourceFillsBuffersInOrderAndEndsAfterThePartialOne) {
    const std::string data = Pattern(2 * kBufferBytes + 1000);
    const std::string path = WriteFile("order.wav", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("data", data)));
    ASSERT_EQ(Open("file:" + path, MakePcmFormat(8000, 1, 8)), MMSYSERR_NOERROR);
    {
        std::lock_guard lock(notices_.mutex);
        ASSERT_EQ(notices_.notices.size(), 1u) << "WIM_OPEN is delivered during waveInOpen";
        EXPECT_EQ(notices_.notices[0].message, WIM_OPEN);
        // Without caller serving or a scheduler, even the notice of the open comes from the
        // device's own thread.
        EXPECT_NE(notices_.notices[0].thread, std::this_thread::get_id());
    }
    Buffers& buffers = MakeBuffers(4);
    // A header must be prepared before it can be queued; the refusal leaves it out of the queue,
    // so Queue below starts clean.
    EXPECT_EQ(waveInAddBuffer(device_, &buffers.hdrs[0]), WAVERR_UNPREPARED);
    Queue(&buffers);
    // The device still owns a queued header, so it cannot be unprepared, and the failed call must
    // leave its flags as they were.
    EXPECT_EQ(waveInUnprepareHeader(device_, &buffers.hdrs[0]), WAVERR_STILLPLAYING);
    EXPECT_EQ(buffers.hdrs[0].dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
    ASSERT_TRUE(notices_.WaitFor([](Notices& n) { return n.ends > 0; }));

    const auto returned = notices_.Data();
    ASSERT_EQ(returned.size(), 3u);
    const uint32_t expected[] = {kBufferBytes, kBufferBytes, 1000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(returned[i].hdr, &buffers.hdrs[i]);
        EXPECT_EQ(returned[i].bytes, expected[i]);
        // Compared whole and not by bit: INQUEUE has to be gone as well as DONE set.
        EXPECT_EQ(buffers.hdrs[i].dwFlags, WHDR_PREPARED | WHDR_DONE);
        EXPECT_NE(returned[i].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(std::string(notices_.bytes.begin(), notices_.bytes.end()), data);
    // The fourth buffer stays queued until reset, and the device cannot close over it.
    EXPECT_EQ(buffers.hdrs[3].dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    EXPECT_EQ(waveInClose(device_), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveInReset(device_), MMSYSERR_NOERROR);
    // No waiting here: reset has already delivered the fourth buffer, empty, when it returns.
    ASSERT_EQ(notices_.Data().size(), 4u);
    EXPECT_EQ(notices_.Data()[3].bytes, 0u);
    EXPECT_EQ(waveInUnprepareHeader(device_, &buffers.hdrs[3]), MMSYSERR_NOERROR);
    // Unpreparing takes away PREPARED only, so DONE remains from the reset.
    EXPECT_EQ(buffers.hdrs[3].dwFlags, WHDR_DONE);
    ASSERT_EQ(waveInClose(device_), MMSYSERR_NOERROR);
    // The old handle is kept to check that a closed device is refused with an error code. device_
    // is cleared first so that TearDown leaves it alone.
    HWAVEIN closed = device_;
    device_ = nullptr;
    EXPECT_EQ(waveInStart(closed), MMSYSERR_INVALHANDLE);
    std::lock_guard lock(notices_.mutex);
    // Counted again after reset and close, neither of which may report a second end.
    EXPECT_EQ(notices_.ends, 1);
    EXPECT_EQ(notices_.failedEnds, 0) << "the end of a file is no failure";
    EXPECT_EQ(notices_.notices.back().message, WIM_CLOSE);
}

// A file that loses its data while it is read has failed: what was read
// still comes back, and the end says it failed, with why.
TEST_F(WaveInTest, FileCutShortWhileReadEndsInAFailureWithItsReason) {
    const std::string data = Pattern(3 * kBufferBytes);
    // The header takes 12 + 24 + 8 = 44 bytes: the RIFF header, the fmt chunk and the data chunk's
    // id and size. Cutting the file to 44 + 100 therefore leaves exactly 100 samples.
    const std::string path = WriteFile("cut.wav", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("data", data)));
    // Once read flat out and once paced, since both have to report the cut in the same way.
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "paced" : "flat out");
        notices_.Forget();
        SetWaveInRealtime(realtime);
        ASSERT_EQ(Open("file:" + path, MakePcmFormat(8000, 1, 8)), MMSYSERR_NOERROR);
        std::filesystem::resize_file(path, 44 + 100);  // nothing read yet: the open reads only the header
        Queue(&MakeBuffers(4));
        ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
        ASSERT_TRUE(notices_.WaitFor([](Notices& n) { return n.ends > 0; }));
        {
            std::lock_guard lock(notices_.mutex);
            EXPECT_EQ(notices_.failedEnds, 1);
            EXPECT_EQ(std::string(notices_.bytes.begin(), notices_.bytes.end()), data.substr(0, 100));
        }
        // The reason counts what the header promised against what came: 24576 - 100 = 24476 bytes
        // early.
        EXPECT_NE(WaveInInputFailure().find("ended " + std::to_string(3 * kBufferBytes - 100) + " bytes early"),
                  std::string::npos)
            << WaveInInputFailure();
        // Most of the four buffers are still queued, because 100 bytes only reach the first, so
        // the reset has to come before the close.
        waveInReset(device_);
        waveInClose(device_);
        device_ = nullptr;
        std::ofstream(path, std::ios::binary)
            << Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("data", data));  // whole again
    }
}

// How much of a data chunk comes out, and that the end is reported once
// whether the last buffer is partial, full or there was nothing at all.
struct DataLengthCase {
    // Doubles as the file's name and the test's suffix, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    uint16_t channels;
    uint16_t bits;
    uint32_t dataBytes;
    // What must come back: dataBytes rounded down to whole frames.
    uint32_t deliveredBytes;
};

class WaveInDataLength : public WaveInTest, public ::testing::WithParamInterface<DataLengthCase> {};

TEST_P(WaveInDataLength, DeliversWholeFramesThenEnds) {
    const DataLengthCase& c = GetParam();
    const std::string data = Pattern(c.dataBytes);
    const std::string path = WriteFile(std::string(c.name) + ".wav",
                                       Riff(Chunk("fmt ", Fmt(1, c.channels, 8000, c.bits)) + Chunk("data", data)));
    const auto bytes = CaptureAll("file:" + path, MakePcmFormat(8000, c.channels, c.bits));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data.substr(0, c.deliveredBytes));
    // A buffer must not end inside a frame. Those the final reset gave back hold 0 bytes and pass
    // as well.
    for (const auto& n : notices_.Data()) EXPECT_EQ(n.bytes % static_cast<uint32_t>(c.channels * c.bits / 8), 0u);
    EXPECT_EQ(notices_.ends, 1);
}

// The torn case has 8199 bytes in 4-byte frames, which makes 2049 whole frames or 8196 bytes, so 3
// bytes are dropped. The longest case needs 41 buffers while CaptureAll has 8, so it only
// completes if buffers are reused in order.
INSTANTIATE_TEST_SUITE_P(Cases, WaveInDataLength,
                         ::testing::Values(DataLengthCase{"exact_buffers", 1, 8, 3 * kBufferBytes, 3 * kBufferBytes},
                                           DataLengthCase{"empty", 1, 8, 0, 0},
                                           DataLengthCase{"torn_last_frame", 2, 16, kBufferBytes + 7, kBufferBytes + 4},
                                           DataLengthCase{"many_buffers", 2, 16, 40 * kBufferBytes + 12,
                                                          40 * kBufferBytes + 12}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A frame limit ends a file read flat out exactly there, wherever it falls
// among the buffers queued at once; the end is reported once.
TEST_F(WaveInTest, FrameLimitEndsTheInputExactly) {
    // A buffer is 8192 / 4 = 2048 frames and the file holds 20480. The limits are thus one frame,
    // exactly one buffer, two and a half buffers (5120 frames, 20480 bytes), and 204800 frames,
    // far past the end.
    constexpr uint32_t kFrameBytes = 4;  // stereo 16-bit
    constexpr uint32_t kFramesPerBuffer = kBufferBytes / kFrameBytes;
    const std::string data = Pattern(10 * kBufferBytes);
    const std::string path = WriteFile("limit.wav", Riff(Chunk("fmt ", Fmt(1, 2, 8000, 16)) + Chunk("data", data)));
    for (const uint64_t frames : {uint64_t{1}, uint64_t{kFramesPerBuffer}, uint64_t{5 * kFramesPerBuffer / 2},
                                  uint64_t{100 * kFramesPerBuffer}}) {
        notices_.Forget();
        SetWaveInFrameLimit(frames);
        const auto bytes = CaptureAll("file:" + path, MakePcmFormat(8000, 2, 16));
        // A limit beyond the file changes nothing: 204800 frames would be 819200 bytes, but only
        // the file's 81920 come.
        const size_t expected = std::min<size_t>(data.size(), frames * kFrameBytes);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data.substr(0, expected)) << frames << " frames";
        EXPECT_EQ(notices_.ends, 1) << frames << " frames";
    }
}

TEST_F(WaveInTest, StopGivesBackThePartialBufferAndRestartLosesNothing) {
    for (const bool onCaller : {false, true}) {
        SCOPED_TRACE(onCaller ? "served on the caller's thread" : "device thread");
        notices_.Forget();
        // The null scheduler gives the paced source its device thread back, so the same steps run
        // in both ways of serving.
        SetWaveInScheduler(onCaller ? PaceRequests::Schedule : nullptr);
        StopAndRestart(onCaller);
        ASSERT_EQ(waveInReset(device_), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInClose(device_), MMSYSERR_NOERROR);
        device_ = nullptr;
    }
}

// Shared by both ways of serving; it leaves the device open for the caller to reset and close.
// `onCaller` only decides who drives the source after the restart.
void WaveInTest::StopAndRestart(bool onCaller) {
    // Two seconds at 2000 Hz, 8-bit mono, less than one buffer: the stop
    // falls inside it however late the sleep below wakes on a busy machine.
    const std::string data = Pattern(4000);
    const std::string path = WriteFile("paced.wav", Riff(Chunk("fmt ", Fmt(1, 1, 2000, 8)) + Chunk("data", data)));
    SetWaveInRealtime(true);
    ASSERT_EQ(Open("file:" + path, MakePcmFormat(2000, 1, 8)), MMSYSERR_NOERROR);
    Buffers& buffers = MakeBuffers(3);
    Queue(&buffers);
    ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
    // With a scheduler nobody calls WaveInServeDue during this sleep, so the stop itself has to
    // collect the audio that fell due. At 2000 bytes a second 150 ms make 300 bytes.
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(waveInStop(device_), MMSYSERR_NOERROR);
    auto returned = notices_.Data();
    ASSERT_EQ(returned.size(), 1u) << "stop has given back the partial buffer when it returns";
    EXPECT_EQ(returned[0].hdr, &buffers.hdrs[0]);
    // All that was due by the stop: at least the 150 ms slept.
    EXPECT_GE(returned[0].bytes, 300u);
    EXPECT_LT(returned[0].bytes, data.size());
    // This is where stop differs from reset: only the started buffer comes back, and the others
    // wait for the next start.
    EXPECT_EQ(buffers.hdrs[1].dwFlags & (WHDR_INQUEUE | WHDR_DONE), WHDR_INQUEUE) << "empty buffers stay queued";

    // A second stop has nothing to give back.
    ASSERT_EQ(waveInStop(device_), MMSYSERR_NOERROR);
    EXPECT_EQ(notices_.Data().size(), 1u);

    ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
    // A device thread goes on by itself, but here this thread must make the calls. Nothing is
    // queued again, since the rest, at most 3700 bytes, fits the second buffer.
    if (onCaller) ServeUntilEnd(false);
    ASSERT_TRUE(notices_.WaitFor([](Notices& n) { return n.ends > 0; }));
    returned = notices_.Data();
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[1].hdr, &buffers.hdrs[1]);
    // The two parts joined must equal the file, so the pause neither dropped nor repeated a
    // sample.
    EXPECT_EQ(std::string(notices_.bytes.begin(), notices_.bytes.end()), data);
}

// The device is not started before the reset, so the three buffers come back empty. This also
// shows that reset returns buffers that never began to fill.
TEST_F(WaveInTest, ResetGivesBackEveryQueuedBufferInOrder) {
    ASSERT_EQ(Open("demo", MakePcmFormat(48000, 2, 16)), MMSYSERR_NOERROR);
    Buffers& buffers = MakeBuffers(3);
    Queue(&buffers);
    ASSERT_EQ(waveInReset(device_), MMSYSERR_NOERROR);
    const auto returned = notices_.Data();
    ASSERT_EQ(returned.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(returned[i].hdr, &buffers.hdrs[i]);
        EXPECT_EQ(returned[i].bytes, 0u);
        EXPECT_EQ(buffers.hdrs[i].dwFlags, WHDR_PREPARED | WHDR_DONE);
    }
    // Queued again, the same headers fill from the demo feed.
    Queue(&buffers);
    ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
    // Counts both rounds: three empty buffers from the reset and three filled ones.
    ASSERT_TRUE(notices_.WaitFor([](Notices& n) { return n.dataCount == 6; }));
    EXPECT_EQ(notices_.Data()[5].bytes, kBufferBytes);
}

// Covers both kinds of refusal: a proper format that differs from the file's, and formats no
// source takes.
TEST_F(WaveInTest, RefusesCaptureFormatsItCannotDeliver) {
    const std::string path =
        WriteFile("mono8.wav", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("data", Pattern(100))));
    EXPECT_EQ(Open("file:" + path, MakePcmFormat(16000, 1, 8)), WAVERR_BADFORMAT);
    // A failed open must leave the handle null, or TearDown would reset and close a device that
    // does not exist.
    EXPECT_EQ(device_, nullptr);
    EXPECT_EQ(
        WaveInLastErrorDetail(),
        "the capture format 16000 Hz, 1 channel, 8 bits does not match the file's 8000 Hz, 1 channel, 8 bits: " + path);
    char text[kMaxErrorText];
    EXPECT_EQ(waveInGetErrorText(WAVERR_BADFORMAT, text, sizeof text), MMSYSERR_NOERROR);
    EXPECT_GT(std::strlen(text), 0u);

    WAVEFORMATEX inconsistent = MakePcmFormat(8000, 2, 16);
    // Two channels of 16 bits need 4 bytes a frame, so an alignment of 2 contradicts the rest of
    // the format.
    inconsistent.nBlockAlign = 2;
    WAVEFORMATEX notPcm = MakePcmFormat(8000, 1, 16);
    notPcm.wFormatTag = 3;
    for (const WAVEFORMATEX& bad :
         {MakePcmFormat(8000, 3, 16), MakePcmFormat(8000, 1, 24), MakePcmFormat(500, 1, 8), inconsistent, notPcm}) {
        // The demo has no format of its own to match, so these are refused by the general rules.
        // 24 bits is refused for capture although files with 24-bit samples can be read: those are
        // delivered as 16-bit ones.
        EXPECT_EQ(Open("demo", bad), WAVERR_BADFORMAT)
            << bad.nChannels << " channels, " << bad.wBitsPerSample << " bits, " << bad.nSamplesPerSec << " Hz";
        EXPECT_NE(WaveInLastErrorDetail(), "");
    }
    EXPECT_EQ(Open("demo", MakePcmFormat(8000, 1, 8)), MMSYSERR_NOERROR);
    // A successful open clears the detail, so the text of an earlier failure is not shown for it.
    EXPECT_EQ(WaveInLastErrorDetail(), "");
}

// Files that must be refused, each with the reason the user will read.
struct BadFileCase {
    const char* name;
    std::string contents;
    const char* reason;
};

TEST_F(WaveInTest, RefusesFilesThatAreNotReadablePcmWav) {
    const std::string fmt = Chunk("fmt ", Fmt(1, 1, 8000, 8));
    const std::string data = Chunk("data", Pattern(64));
    std::string floatAlign0 = Fmt(3, 1, 8000, 32);
    // Bytes 12 and 13 of the fmt body are the block alignment, after tag (2), channels (2), rate
    // (4) and byte rate (4). They are overwritten here because Fmt takes 0 as a request to work
    // the value out.
    floatAlign0.replace(12, 2, 2, '\0');
    // Each file is built to break one rule. "fmt_cut" keeps 10 of the 16 bytes its fmt chunk
    // promises. "huge_chunk" claims a size that swallows the real chunks behind it, so no fmt is
    // found; added to its offset in 32 bits, 12 + 8 + 0xFFFFFFF0 would wrap round to 4 and send
    // the reader backwards.
    const BadFileCase cases[] = {
        {"empty", "", "the file is shorter than a RIFF header"},
        {"text", "This is not a sound file at all.", "no RIFF WAVE header"},
        {"rifx", "RIFX" + Riff(fmt + data).substr(4), "no RIFF WAVE header"},
        {"avi", Riff(fmt + data).replace(8, 4, "AVI "), "no RIFF WAVE header"},
        {"no_fmt", Riff(data), "no fmt chunk"},
        {"no_data", Riff(fmt + Chunk("LIST", "abc")), "no data chunk"},
        {"fmt_cut", Riff(fmt).substr(0, 12 + 8 + 10), "the fmt chunk is cut short by the end of the file"},
        {"fmt_short", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8).substr(0, 14)) + data), "the fmt chunk is too short"},
        {"double", Riff(Chunk("fmt ", Fmt(3, 1, 8000, 64)) + data),
         "64-bit float samples: only 32-bit float is supported"},
        {"alaw", Riff(Chunk("fmt ", Fmt(6, 1, 8000, 8)) + data), "format tag 0x0006 is not PCM"},
        {"12bit", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 12)) + data),
         "12 bits per sample: only 8, 16, 24 or 32 are supported"},
        {"6ch", Riff(Chunk("fmt ", Fmt(1, 6, 8000, 16)) + data), "6 channels: only 1 or 2 are supported"},
        {"slow", Riff(Chunk("fmt ", Fmt(1, 1, 500, 8)) + data), "sample rate 500 Hz is outside 1000..192000 Hz"},
        {"align", Riff(Chunk("fmt ", Fmt(1, 2, 8000, 16, 2)) + data),
         "block alignment 2 does not fit 2 channels of 16 bits"},
        // A float frame sized by a zero or short alignment would be read
        // past its end.
        {"float_align0", Riff(Chunk("fmt ", floatAlign0) + data),
         "block alignment 0 does not fit 1 channel of 32 bits"},
        {"float_align4", Riff(Chunk("fmt ", Fmt(3, 2, 8000, 32, 4)) + data),
         "block alignment 4 does not fit 2 channels of 32 bits"},
        {"ext_float", Riff(Chunk("fmt ", ExtensibleFmt(3, 1, 8000, 16)) + data),
         "16-bit float samples: only 32-bit float is supported"},
        {"huge_chunk", Riff(Chunk("LIST", "x", 0xFFFFFFF0u) + fmt + data), "no fmt chunk"},
    };
    for (const BadFileCase& c : cases) {
        const std::string path = WriteFile(std::string("bad_") + c.name + ".wav", c.contents);
        const Result<WaveInFileInfo> probed = WaveInProbeFile(path);
        const std::string& error = probed.error().message;
        EXPECT_FALSE(probed.ok()) << c.name;
        EXPECT_EQ(error, "not a PCM WAV file: " + path + ": " + c.reason) << c.name;
        // Opening must refuse what probing refuses, and leave the same text as its detail, so the
        // user reads one reason whichever call came first.
        EXPECT_EQ(Open("file:" + path, MakePcmFormat(8000, 1, 8)), WAVERR_BADFORMAT) << c.name;
        EXPECT_EQ(WaveInLastErrorDetail(), error) << c.name;
    }
    // Here the reason is the system's own error text, because there is no file to examine.
    const std::string missing = TempPath("no_such_file.wav");
    const Result<WaveInFileInfo> probed = WaveInProbeFile(missing);
    const std::string& error = probed.error().message;
    EXPECT_FALSE(probed.ok());
    EXPECT_EQ(error, "not a PCM WAV file: " + missing + ": No such file or directory");
}

// Only a regular file can be read as a recording; anything else is refused
// at once, never waited on.
TEST_F(WaveInTest, RefusesWhatIsNotARegularFile) {
    const std::string fifo = TempPath("input.fifo");
    const std::string folder = TempPath("input.folder");
    // mkfifo fails when the name already exists, so anything there is removed first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(folder.c_str(), 0700);
    // A plain open of a FIFO for reading blocks until a writer comes, and /dev/zero has no end, so
    // a reader that did not check the file type first would hang on either.
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {{fifo, "it is a FIFO, not a regular file"},
                 {folder, "it is a folder, not a regular file"},
                 {"/dev/zero", "it is a device, not a regular file"}};
    for (const auto& c : cases) {
        const Result<WaveInFileInfo> probed = WaveInProbeFile(c.path);
        const std::string& error = probed.error().message;
        EXPECT_FALSE(probed.ok()) << c.path;
        EXPECT_EQ(error, "not a PCM WAV file: " + c.path + ": " + c.reason);
        EXPECT_EQ(Open("file:" + c.path, MakePcmFormat(8000, 1, 8)), WAVERR_BADFORMAT) << c.path;
    }
    std::remove(fifo.c_str());
    rmdir(folder.c_str());
}

// Legal but unusual layouts: the samples that come out are the data chunk's.
TEST_F(WaveInTest, ReadsUnusualButValidWavLayouts) {
    // The odd length makes a pad byte matter in the 8-bit cases. The 16-bit ones take 3000 bytes,
    // which is 750 whole frames of 4.
    const std::string samples = Pattern(3001);
    const std::string stereo16 = samples.substr(0, 3000);
    // `expected` is what must come out, not always what was put in. "data_size_beyond_end" reads
    // on to the end of the file and so gets 3002 bytes, while "long_fmt" has 2-byte frames, so the
    // last of its 3001 bytes is dropped. The substr calls of the unpadded cases cut off just the
    // pad byte: 8 + 3 = 11 of the LIST chunk's 12.
    struct Case {
        const char* name;
        std::string contents;
        WAVEFORMATEX format;
        std::string expected;
    } cases[] = {
        {"odd_chunk_first", Riff(Chunk("LIST", "odd") + Chunk("fmt ", Fmt(1, 1, 11025, 8)) + Chunk("data", samples)),
         MakePcmFormat(11025, 1, 8), samples},
        {"data_before_fmt", Riff(Chunk("data", samples) + Chunk("fmt ", Fmt(1, 1, 8000, 8))), MakePcmFormat(8000, 1, 8),
         samples},
        {"data_size_beyond_end", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("data", samples, 0x7FFFFFFF)),
         MakePcmFormat(8000, 1, 8), samples + std::string(1, '\0')},  // the pad byte is file content now
        {"extensible_pcm", Riff(Chunk("fmt ", ExtensibleFmt(1, 2, 44100, 16)) + Chunk("data", stereo16)),
         MakePcmFormat(44100, 2, 16), stereo16},
        {"long_fmt", Riff(Chunk("fmt ", Fmt(1, 2, 192000, 8) + std::string(6, 'z')) + Chunk("data", samples)),
         MakePcmFormat(192000, 2, 8), samples.substr(0, 3000)},
        // Odd chunks whose writer left out the pad byte.
        {"unpadded_odd_chunk_before_data",
         Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("LIST", "odd").substr(0, 11) + Chunk("data", samples)),
         MakePcmFormat(8000, 1, 8), samples},
        {"unpadded_odd_data_before_fmt",
         Riff(Chunk("data", samples).substr(0, 8 + samples.size()) + Chunk("fmt ", Fmt(1, 1, 8000, 8))),
         MakePcmFormat(8000, 1, 8), samples},
        {"unpadded_odd_data_at_end",
         Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("data", samples)).substr(0, 12 + 24 + 8 + samples.size()),
         MakePcmFormat(8000, 1, 8), samples},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteFile(std::string("odd_") + c.name + ".wav", c.contents);
        const Result<WaveInFileInfo> probe = WaveInProbeFile(path);
        ASSERT_TRUE(probe.ok()) << probe.error().message;
        const WAVEFORMATEX& probed = probe.value().format;
        // Compares the whole struct, so the extensible and the long fmt chunks must also come out
        // as plain PCM formats with no trace of their extra bytes.
        EXPECT_EQ(std::memcmp(&probed, &c.format, sizeof probed), 0);
        EXPECT_EQ(probe.value().frames, c.expected.size() / c.format.nBlockAlign);  // what is there, not what is said
        notices_.Forget();
        const auto bytes = CaptureAll("file:" + path, c.format);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
    }
}

// Level of one channel over [fromSeconds, toSeconds), where a constant full-scale signal is 0 dB.
// The range must lie inside the capture and hold at least one frame, because neither the index nor
// the division is checked.
double RmsDbfs(const std::vector<uint8_t>& bytes, uint32_t rate, int channel, double fromSeconds, double toSeconds) {
    const size_t frameBytes = 4;  // 16-bit stereo
    double sum = 0;
    const auto first = static_cast<size_t>(fromSeconds * rate);
    const auto last = static_cast<size_t>(toSeconds * rate);
    for (size_t f = first; f < last; ++f) {
        const uint8_t* p = &bytes[f * frameBytes + static_cast<size_t>(channel) * 2];
        // The two bytes are joined low first and then narrowed to int16_t, which restores the
        // sign: 0x00, 0x80 becomes -32768 and so -1.0.
        const double v = static_cast<int16_t>(p[0] | p[1] << 8) / 32768.0;
        sum += v * v;
    }
    // Taking 10 and not 20 times the logarithm is right for a mean of squares. The tiny addend
    // keeps pure silence finite, at -200 dB, where log10(0) would be minus infinity.
    return 10 * std::log10(sum / static_cast<double>(last - first) + 1e-20);
}

TEST_F(WaveInTest, DemoFeedIsDeterministicWithOneSidedTransmissions) {
    constexpr uint32_t kRate = 8000;
    const auto first = CaptureAll("demo", MakePcmFormat(kRate, 2, 16));
    EXPECT_EQ(notices_.ends, 1);
    notices_.Forget();
    const auto second = CaptureAll("demo", MakePcmFormat(kRate, 2, 16));
    // Two separate opens must give the same bytes, so the feed cannot depend on the clock or on a
    // random seed that changes.
    ASSERT_EQ(first, second);
    const double seconds = static_cast<double>(first.size()) / (kRate * 4);
    EXPECT_GT(seconds, 100);
    EXPECT_LT(seconds, 150);

    // The 10 dB between the two limits keep a window from counting as both quiet and on air.
    constexpr double kQuiet = -40;
    constexpr double kOnAir = -30;
    // Seconds into the feed, with what each side should be doing then: neither, both, left alone,
    // right alone.
    struct Window {
        double from, to;
        bool leftOnAir, rightOnAir;
    } windows[] = {{0.5, 2.5, false, false}, {3.5, 6.5, true, true}, {16, 23, true, false}, {31.5, 33, false, true}};
    for (const Window& w : windows) {
        for (int channel = 0; channel < 2; ++channel) {
            const bool onAir = channel == 0 ? w.leftOnAir : w.rightOnAir;
            const double level = RmsDbfs(first, kRate, channel, w.from, w.to);
            if (onAir) {
                EXPECT_GT(level, kOnAir) << w.from << " s, channel " << channel;
            } else {
                EXPECT_LT(level, kQuiet) << w.from << " s, channel " << channel;
            }
        }
    }
    // Same feed in another format: same length in frames.
    notices_.Forget();
    const auto mono8 = CaptureAll("demo", MakePcmFormat(22050, 1, 8));
    // One byte is one frame here, so bytes over the rate give seconds. The tolerance of 1 ms is
    // about 22 frames.
    EXPECT_NEAR(static_cast<double>(mono8.size()) / 22050, seconds, 0.001);
}

TEST_F(WaveInTest, ErrorTextsCoverEveryNumberAndFitTheBuffer) {
    char text[kMaxErrorText];
    for (MMRESULT number :
         {MMSYSERR_NOERROR, MMSYSERR_ERROR, MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED, MMSYSERR_INVALHANDLE,
          MMSYSERR_NODRIVER, MMSYSERR_NOMEM, MMSYSERR_NOTSUPPORTED, MMSYSERR_INVALFLAG, MMSYSERR_INVALPARAM,
          WAVERR_BADFORMAT, WAVERR_STILLPLAYING, WAVERR_UNPREPARED}) {
        EXPECT_EQ(waveInGetErrorText(number, text, sizeof text), MMSYSERR_NOERROR) << number;
        EXPECT_GT(std::strlen(text), 10u) << number;
    }
    // An unknown number is reported as such, yet the buffer still gets a readable text, so a
    // caller that ignores the result has something to show.
    EXPECT_EQ(waveInGetErrorText(12345, text, sizeof text), MMSYSERR_BADERRNUM);
    EXPECT_GT(std::strlen(text), 10u);
    char small[8];
    EXPECT_EQ(waveInGetErrorText(WAVERR_BADFORMAT, small, sizeof small), MMSYSERR_NOERROR);
    // A text too long for the buffer is cut to 7 characters and still ends in a zero, instead of
    // being refused.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(waveInGetErrorText(WAVERR_BADFORMAT, nullptr, 10), MMSYSERR_INVALPARAM);
}

TEST_F(WaveInTest, DefaultInputIsReportedMissingWhenThereIsNone) {
    ASSERT_TRUE(SetWaveInSource("default"));
    WAVEINCAPS caps{};
    const MMRESULT result = waveInGetDevCaps(WAVE_MAPPER, &caps);
    // What this checks depends on the machine, so it only runs where no sound input is found.
    if (result == MMSYSERR_NOERROR) GTEST_SKIP() << "this machine has a sound input: " << caps.szPname;
    // Asking for the capabilities may fail in either of two ways, but the open below must fail
    // with MMSYSERR_NODRIVER.
    EXPECT_TRUE(result == MMSYSERR_NODRIVER || result == MMSYSERR_BADDEVICEID) << result;
    EXPECT_EQ(Open("default", MakePcmFormat(8000, 1, 8)), MMSYSERR_NODRIVER);
    EXPECT_NE(WaveInLastErrorDetail(), "");
}

TEST_F(WaveInTest, UnknownSourcesAreRejected) {
    // Refused are a file source with no path, a name in the wrong case and an unknown prefix.
    EXPECT_FALSE(SetWaveInSource("file:"));
    EXPECT_FALSE(SetWaveInSource("Demo"));
    EXPECT_FALSE(SetWaveInSource("alsa:hw0"));
    EXPECT_TRUE(SetWaveInSource("demo"));
    WAVEINCAPS caps{};
    // There is only the mapper to ask for: a numbered device is refused even while the demo source
    // is available.
    EXPECT_EQ(waveInGetDevCaps(7, &caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveInGetDevCaps(WAVE_MAPPER, &caps), MMSYSERR_NOERROR);
}

// What the device gives back on the caller's thread, and, with `requeue`,
// each buffer that held bytes queued again from inside the callback, as a
// program that answers every buffer at once would.
struct CallerServed {
    Notices* notices;
    bool requeue = false;
    // Noted at the moment of the end, because the final count alone could not tell a buffer given
    // back before it from one given back after.
    size_t dataAtEnd = 0;  // buffers given back when the end was reported
    static void OnDevice(HWAVEIN device, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t p2) {
        auto* self = reinterpret_cast<CallerServed*>(instance);
        // Logged before anything is queued again, so the samples are copied while they are still
        // in the buffer. The mutex is free again when this returns, which the waveInAddBuffer
        // below relies on.
        Notices::OnDevice(device, message, reinterpret_cast<uintptr_t>(self->notices), param1, p2);
        auto* hdr = reinterpret_cast<WAVEHDR*>(param1);
        // Buffers that a reset gives back hold 0 bytes; queueing those again would refill the
        // queue the reset is emptying, and the close would be refused. The message is tested first
        // because only WIM_DATA carries a header.
        if (self->requeue && message == WIM_DATA && hdr->dwBytesRecorded > 0) {
            EXPECT_EQ(waveInAddBuffer(device, hdr), MMSYSERR_NOERROR);
        }
    }
    static void OnEnd(uintptr_t context, bool failed) {
        auto* self = reinterpret_cast<CallerServed*>(context);
        // Data() locks and unlocks before Notices::OnEnd takes the same mutex; holding it across
        // both would deadlock.
        self->dataAtEnd = self->notices->Data().size();
        Notices::OnEnd(reinterpret_cast<uintptr_t>(self->notices), failed);
    }
};

// Served on the caller's thread, a source read flat out gives every buffer
// back inside the call that starts the device or queues the header, in
// order, with the same bytes its device thread would give; the end comes
// after the last buffer, once. Headers queued from the callback are filled
// by the pass already running, never refilled before they are given back.
TEST_F(WaveInTest, CallerServedSourceGivesBuffersBackInsideTheCallsThatQueueThem) {
    constexpr uint32_t kRate = 8000;
    // Five and a half buffers, 45056 bytes, so six come back and the last is half full.
    constexpr uint32_t kTotalBytes = 5 * kBufferBytes + kBufferBytes / 2;  // 8-bit mono: bytes are frames
    const std::string path =
        WriteFile("caller.wav", Riff(Chunk("fmt ", Fmt(1, 1, kRate, 8)) + Chunk("data", Pattern(kTotalBytes))));
    struct Case {
        std::string source;
        // The demo feed runs far longer than the file, so it is cut to the same number of frames
        // and one set of expectations serves both sources.
        uint64_t frameLimit;
        bool requeue;
    } cases[] = {{"file:" + path, 0, false},
                 {"file:" + path, 0, true},
                 {"demo", kTotalBytes, false},
                 {"demo", kTotalBytes, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + (c.requeue ? ", queued again from the callback" : ""));
        SetWaveInFrameLimit(c.frameLimit);
        SetWaveInCallerServed(false);
        notices_.Forget();
        // The reference is captured through the device thread, and the caller-served run must then
        // match it byte for byte.
        const std::vector<uint8_t> expected = CaptureAll(c.source, MakePcmFormat(kRate, 1, 8));
        ASSERT_EQ(expected.size(), kTotalBytes);

        notices_.Forget();
        SetWaveInCallerServed(true);
        CallerServed served{&notices_, c.requeue};
        SetWaveInEndCallback(CallerServed::OnEnd, reinterpret_cast<uintptr_t>(&served));
        ASSERT_TRUE(SetWaveInSource(c.source));
        const WAVEFORMATEX format = MakePcmFormat(kRate, 1, 8);
        // Open() would pass Notices::OnDevice, so the device is opened directly with the callback
        // that can queue again.
        ASSERT_EQ(
            waveInOpen(&device_, WAVE_MAPPER, &format, CallerServed::OnDevice, reinterpret_cast<uintptr_t>(&served)),
            MMSYSERR_NOERROR);
        Buffers& buffers = MakeBuffers(3);
        Queue(&buffers);
        EXPECT_EQ(notices_.Data().size(), 0u) << "nothing is filled before the start";
        ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
        // With `requeue` the single waveInStart call runs the whole input, since each header goes
        // back into the queue from the callback. Without it, the start fills the three queued
        // buffers and stops for want of more.
        if (!c.requeue) {
            EXPECT_EQ(notices_.Data().size(), 3u);
            // Header i is there each time, as 3 + i buffers have come back by then. Three rounds
            // bring the fourth, fifth and sixth; the limit of 10 only stops the loop if the end
            // fails to come.
            for (size_t i = 0; notices_.ends == 0 && i < 10; ++i) {
                const size_t before = notices_.Data().size();
                ASSERT_EQ(waveInAddBuffer(device_, notices_.Data()[i].hdr), MMSYSERR_NOERROR);
                EXPECT_EQ(notices_.Data().size(), before + 1) << "filled inside the call that queued it";
            }
        }
        EXPECT_EQ(notices_.ends, 1);
        EXPECT_EQ(notices_.failedEnds, 0);
        EXPECT_EQ(served.dataAtEnd, 6u) << "the end follows the last buffer";
        EXPECT_EQ(notices_.bytes, expected);
        ASSERT_EQ(waveInReset(device_), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInClose(device_), MMSYSERR_NOERROR);
        device_ = nullptr;
        // Taken after the close and not before: the close reports WIM_CLOSE on this thread, whose
        // callback needs the same mutex.
        std::lock_guard lock(notices_.mutex);
        ASSERT_GE(notices_.notices.size(), 2u);
        EXPECT_EQ(notices_.notices.front().message, WIM_OPEN);
        EXPECT_EQ(notices_.notices.back().message, WIM_CLOSE);
        for (const auto& n : notices_.notices) EXPECT_EQ(n.thread, std::this_thread::get_id());
        // `served` is a local of this round, so the end callback is pointed back at notices_
        // before it goes.
        SetWaveInEndCallback(Notices::OnEnd, reinterpret_cast<uintptr_t>(&notices_));
    }
}

// With a scheduler, a paced source has no device thread: each buffer comes
// back on the caller's thread, in order, from a WaveInServeDue made once it
// is due, never before, with the bytes the device thread gives; the end
// follows the last one, once.
TEST_F(WaveInTest, PacedSourceWithASchedulerIsServedOnTheCallersThreadWhenDue) {
    // 25576 bytes, or 6394 frames of 4 bytes. The demo is limited to that number of frames so that
    // both sources end at the same length.
    constexpr uint32_t kTotalBytes = 3 * kBufferBytes + 1000;  // stereo 16-bit: whole frames
    const std::string path =
        WriteFile("due.wav", Riff(Chunk("fmt ", Fmt(1, 2, 48000, 16)) + Chunk("data", Pattern(kTotalBytes))));
    const WAVEFORMATEX format = MakePcmFormat(48000, 2, 16);
    for (const auto& [source, frameLimit] : {std::pair<std::string, uint64_t>{"file:" + path, 0},
                                             std::pair<std::string, uint64_t>{"demo", kTotalBytes / 4}}) {
        SCOPED_TRACE(source);
        SetWaveInFrameLimit(frameLimit);
        SetWaveInRealtime(true);
        // Without a scheduler the paced source runs on its device thread, and that capture is the
        // reference for the served one.
        SetWaveInScheduler(nullptr);
        notices_.Forget();
        const std::vector<uint8_t> expected = CaptureAll(source, format);
        ASSERT_EQ(expected.size(), kTotalBytes);

        notices_.Forget();
        PaceRequests::Forget();
        SetWaveInScheduler(PaceRequests::Schedule);
        ASSERT_EQ(Open(source, format), MMSYSERR_NOERROR);
        Queue(&MakeBuffers(2));
        EXPECT_TRUE(PaceRequests::dues.empty()) << "nothing is asked for before the start";
        // Read before the start, so the interval measured below can only come out longer than the
        // real one, not shorter.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
        ASSERT_EQ(PaceRequests::dues.size(), 1u);
        // 8192 bytes at 192000 bytes a second last 42.7 ms; the lower limit of 40 ms leaves a
        // little room for rounding.
        EXPECT_GE(PaceRequests::dues[0] - started, 40ms) << "a buffer is 42.7 ms of audio";
        // Called too early on purpose: a call before the due time must hand nothing over.
        WaveInServeDue(device_);
        // The clock is read after the call. If the due time has still not come, the call was early
        // for certain; on a machine so slow that it has, nothing can be concluded and the check is
        // skipped.
        if (std::chrono::steady_clock::now() < PaceRequests::dues[0]) {
            EXPECT_EQ(notices_.Data().size(), 0u) << "given back before its audio was due";
        }
        // Two buffers must carry 3 full ones and a rest of 1000 bytes, so each is queued again
        // once it returns.
        ServeUntilEnd(true);

        EXPECT_EQ(notices_.bytes, expected);
        EXPECT_EQ(notices_.ends, 1);
        EXPECT_TRUE(std::is_sorted(PaceRequests::dues.begin(), PaceRequests::dues.end()));
        ASSERT_EQ(waveInReset(device_), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInClose(device_), MMSYSERR_NOERROR);
        device_ = nullptr;
        WaveInServeDue(PaceRequests::device);  // a closed handle: nothing happens
        std::lock_guard lock(notices_.mutex);
        EXPECT_EQ(notices_.notices.front().message, WIM_OPEN);
        EXPECT_EQ(notices_.notices.back().message, WIM_CLOSE);
        for (const auto& n : notices_.notices) EXPECT_EQ(n.thread, std::this_thread::get_id());
    }
}

}  // namespace

namespace {

// Read system calls this process has made (/proc/self/io, "syscr").
uint64_t ReadCalls() {
    // The counter covers the whole process, so the few reads that fetch this very file are in it
    // as well.
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        // rfind with position 0 matches only at the start of the line. The number begins after the
        // 6 characters of the label, and stoull skips the blank before it.
        if (line.rfind("syscr:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// A file gated flat out, one buffer handed back at a time as the program
// does, is read in large reads: not a system call per buffer.
TEST_F(WaveInTest, FileReadOneBufferAtATimeIsReadInLargeReads) {
    constexpr uint32_t kBuffers = 512;  // 4 MiB
    const std::string data = Pattern(size_t{kBuffers} * kBufferBytes);
    const std::string path = WriteFile("large.wav", Riff(Chunk("fmt ", Fmt(1, 2, 48000, 16)) + Chunk("data", data)));
    // Served on this thread, the single header is filled again inside each waveInAddBuffer, so the
    // loop needs no waiting and the next buffer is not known beforehand.
    SetWaveInCallerServed(true);
    ASSERT_EQ(Open("file:" + path, MakePcmFormat(48000, 2, 16)), MMSYSERR_NOERROR);
    Buffers& buffers = MakeBuffers(1);
    Queue(&buffers);
    const uint64_t before = ReadCalls();
    ASSERT_EQ(waveInStart(device_), MMSYSERR_NOERROR);
    // The buffer count bounds the loop: if the end did not come, it would stop after 513 buffers
    // instead of running on.
    while (notices_.ends == 0 && notices_.Data().size() < kBuffers + 1) {
        ASSERT_EQ(waveInAddBuffer(device_, &buffers.hdrs[0]), MMSYSERR_NOERROR);
    }
    const uint64_t calls = ReadCalls() - before;
    EXPECT_EQ(notices_.bytes.size(), data.size());
    EXPECT_EQ(notices_.ends, 1);
    // 512 / 64 = 8 calls for 4 MiB, which leaves room for the reads made by ReadCalls itself. One
    // call per buffer would need 512.
    EXPECT_LE(calls, kBuffers / 64) << "read system calls for " << kBuffers << " buffers";
}

// Wider samples come out as 16-bit ones rounded to the nearest, a tie away
// from zero on both sides, and clamped at full scale.
TEST_F(WaveInTest, WiderSamplesRoundTiesAwayFromZero) {
    // Keeps the low three bytes of the two's complement value, lowest first: -128 gives 0x80,
    // 0xFF, 0xFF.
    const auto int24 = [](int32_t v) {
        std::string s;
        for (int shift : {0, 8, 16}) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xFF));
        return s;
    };
    // Takes 64 bits so that the lowest value, -0x80000000, can be written as an argument; the cast
    // then keeps its low 32 bits.
    const auto int32 = [](int64_t v) {
        std::string s;
        PutLe32(&s, static_cast<uint32_t>(v));
        return s;
    };
    // The argument counts 16-bit steps, with 32768 of them making 1.0. Half steps are powers of
    // two or short sums of them, so the ties reach the reader exactly and are not rounded on the
    // way.
    const auto float32 = [](double steps) {
        const auto f = static_cast<float>(steps / 32768.0);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        std::string s;
        PutLe32(&s, bits);
        return s;
    };
    constexpr double kHalf = 0.5;
    struct Row {
        std::string sample;
        int16_t expected;
    };
    // A 32-bit integer step is 65536, so 0x8000 is the tie there. In steps, 384 / 256 = 1.5 gives
    // 2 and -129 / 256 is just past the tie and gives -1. The float value 2.5 must give 3, which
    // tells this rule from rounding ties to even. 0x7FFFFF would round up to 32768 and is held at
    // 32767.
    const struct {
        const char* name;
        std::string fmt;
        std::vector<Row> rows;
    } cases[] = {
        // A 16-bit step is 256 24-bit ones.
        {"24-bit",
         Fmt(1, 1, 8000, 24),
         {{int24(128), 1},
          {int24(127), 0},
          {int24(-128), -1},
          {int24(-127), 0},
          {int24(384), 2},
          {int24(-384), -2},
          {int24(-129), -1},
          {int24(0x7FFFFF), 32767},
          {int24(-0x800000), -32768}}},
        {"32-bit",
         Fmt(1, 1, 8000, 32),
         {{int32(0x8000), 1},
          {int32(0x7FFF), 0},
          {int32(-0x8000), -1},
          {int32(-0x7FFF), 0},
          {int32(0x18000), 2},
          {int32(-0x18000), -2},
          {int32(0x7FFFFFFF), 32767},
          {int32(-0x80000000LL), -32768}}},
        {"float",
         Fmt(3, 1, 8000, 32),
         {{float32(kHalf), 1},
          {float32(-kHalf), -1},
          {float32(1 + kHalf), 2},
          {float32(-1 - kHalf), -2},
          {float32(2 + kHalf), 3},
          {float32(-2 - kHalf), -3},
          {float32(0.49), 0},
          {float32(-0.49), 0},
          {float32(40000), 32767},
          {float32(-40000), -32768}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data;
        std::string expected;
        // All rows go into one file, one mono frame each, so the expected samples line up with
        // them in order.
        for (const Row& r : c.rows) {
            data += r.sample;
            PutLe16(&expected, static_cast<uint16_t>(r.expected));
        }
        const std::string path =
            WriteFile(std::string("ties-") + c.name + ".wav", Riff(Chunk("fmt ", c.fmt) + Chunk("data", data)));
        notices_.Forget();
        // Opened as 16-bit although the file is wider: that is the format in which such files are
        // delivered.
        const auto bytes = CaptureAll("file:" + path, MakePcmFormat(8000, 1, 16));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    }
}

}  // namespace
