// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/acm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "signal/recorder_state.h"
#include "output/open.h"
#include "output/recording.h"
#include "open_test_support.h"
#include "writer_test_support.h"

namespace {

using writer_test::Le32At;
using writer_test::ReadAll;
using writer_test::TagAt;

// Puts the conversion streams and the recording writer that feeds them through their paces, from a
// codec's format record to the finished file. Tone makes repeatable PCM, Record turns a format
// name and a source format into the record a stream is opened with, and the PCM then goes through
// the stream directly or by way of WriteToRecordFile. The fixtures read the file back by path and
// compare its declared data size and format with worked-out figures. A conversion follows a fixed
// order: open, ask the size, prepare, convert, unprepare, close, with the end flag on the last
// call so that a part-filled block comes out.
constexpr uint32_t kStagingBytes = 32768;

// A 440 Hz tone with a slow sweep, so that no two codec blocks look alike.
std::vector<uint8_t> Tone(const WAVEFORMATEX& f, uint32_t frames) {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(frames) * f.nBlockAlign);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / f.nSamplesPerSec;
        // The phase is quadratic in t, so the pitch at any moment is 440 + 400t Hz: 840 Hz after
        // one second.
        const double v = 0.5 * std::sin(2 * std::numbers::pi * (440 + 200 * t) * t);
        for (int c = 0; c < f.nChannels; ++c) {
            // The second channel is inverted and weaker, so swapped or merged channels would
            // change the result. The peak is half of full scale, about 16384, which leaves the
            // cast to 16 bits no room to overflow.
            const auto s16 = static_cast<int16_t>(std::lround(v * 32767 * (c == 0 ? 1.0 : -0.7)));
            if (f.wBitsPerSample == 8) {
                // 8-bit PCM is unsigned with its middle at 128: a sample of 16384 becomes 64 + 128
                // = 192, and one of -1 becomes 127, since the shift rounds down.
                bytes.push_back(static_cast<uint8_t>((s16 >> 8) + 128));
            } else {
                // WAV samples are stored low byte first.
                bytes.push_back(static_cast<uint8_t>(s16));
                bytes.push_back(static_cast<uint8_t>(s16 >> 8));
            }
        }
    }
    return bytes;
}

std::vector<uint8_t> Record(const std::string& name, const WAVEFORMATEX& source) {
    std::vector<uint8_t> record;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is noted with
    // the name and the caller carries on with whatever the record holds.
    EXPECT_TRUE(AcmFormatByName(name, source, &record)) << name;
    return record;
}

// Gives a view into the vector, not a copy: the record must hold at least a whole WAVEFORMATEX,
// outlive the pointer and not be resized meanwhile. A temporary from Record will do as an
// argument, as it lives to the end of the full expression.
const WAVEFORMATEX* AsFormat(const std::vector<uint8_t>& record) {
    return reinterpret_cast<const WAVEFORMATEX*>(record.data());
}

// Converts `input` in pieces of the given sizes (cycled), then ends the
// stream; returns everything the stream gave.
std::vector<uint8_t> ConvertInPieces(const WAVEFORMATEX& source, const std::string& name,
                                     const std::vector<uint8_t>& input, const std::vector<uint32_t>& pieces) {
    const std::vector<uint8_t> record = Record(name, source);
    AcmStream* stream = nullptr;
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &source, AsFormat(record), nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
              MMSYSERR_NOERROR)
        << name;
    std::vector<uint8_t> out;
    // A failed open leaves the pointer null and has been reported above; the callers get an empty
    // output.
    if (!stream) return out;
    size_t at = 0;
    size_t piece = 0;
    bool ended = false;
    while (!ended) {
        // A count of 0 means the input is used up, so there is one more pass after the last piece,
        // to end the stream. `pieces` must therefore not be empty, and a piece size of 0 would end
        // the stream early.
        const uint32_t count = at < input.size()
            ? static_cast<uint32_t>(std::min<size_t>(pieces[piece++ % pieces.size()], input.size() - at))
            : 0;
        ended = count == 0;
        uint32_t need = 0;
        // The size is asked for afresh on each pass, the empty last one included, because what the
        // stream still holds has to fit as well.
        EXPECT_EQ(acmStreamSize(stream, count, &need, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
        std::vector<uint8_t> dst(need);
        ACMSTREAMHEADER h{};
        h.cbStruct = sizeof h;
        // The header's pointer is not const, hence the cast. On the last pass it points one past
        // the input's end, with a length of 0.
        h.pbSrc = const_cast<uint8_t*>(input.data() + at);
        h.cbSrcLength = count;
        h.pbDst = dst.data();
        h.cbDstLength = need;
        EXPECT_EQ(acmStreamPrepareHeader(stream, &h, 0), MMSYSERR_NOERROR);
        EXPECT_EQ(acmStreamConvert(stream, &h, ACM_STREAMCONVERTF_BLOCKALIGN | (ended ? ACM_STREAMCONVERTF_END : 0)),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(acmStreamUnprepareHeader(stream, &h, 0), MMSYSERR_NOERROR);
        // The source must be taken whole even where a piece ends inside a frame, as the loop moves
        // on by `count` and offers no byte twice. The stream itself has to carry the odd bytes
        // over.
        EXPECT_EQ(h.cbSrcLengthUsed, count);
        EXPECT_LE(h.cbDstLengthUsed, need);
        // `need` is an upper bound; the bytes past cbDstLengthUsed are just the vector's zeros.
        out.insert(out.end(), dst.begin(), dst.begin() + h.cbDstLengthUsed);
        at += count;
    }
    EXPECT_EQ(acmStreamClose(stream, 0), MMSYSERR_NOERROR);
    return out;
}

TEST(AcmFormats, RecordsCarryTheFieldsOtherProgramsRead) {
    const WAVEFORMATEX mono8k = MakePcmFormat(8000, 1, 16);
    struct Case {
        const char* name;
        WAVEFORMATEX source;
        uint16_t tag, channels;
        uint32_t rate;
        uint16_t blockAlign, bits, extra;
        uint16_t samplesPerBlock;  // first extra word, 0: none checked
    };
    // The samples per block follow from the block size. IMA mono: 4 header bytes hold one sample,
    // the other 252 two each, so 252 * 2 + 1 = 505; in stereo (2048 - 8) * 8 / 8 + 1 = 2041. MS
    // ADPCM mono: 7 header bytes hold two samples, so (256 - 7) * 2 + 2 = 500. The GSM case also
    // shows the rate falling from 44100 to 8000 Hz, while the ADPCM, A-law and mu-law cases keep
    // the source's.
    const Case cases[] = {
        {"ima-adpcm", mono8k, 0x11, 1, 8000, 256, 4, 2, 505},
        {"ima-adpcm", MakePcmFormat(44100, 2, 8), 0x11, 2, 44100, 2048, 4, 2, 2041},
        {"ms-adpcm", mono8k, 0x02, 1, 8000, 256, 4, 32, 500},
        {"alaw", MakePcmFormat(22050, 2, 16), 0x06, 2, 22050, 2, 8, 0, 0},
        {"mulaw", mono8k, 0x07, 1, 8000, 1, 8, 0, 0},
        {"gsm610", MakePcmFormat(44100, 1, 16), 0x31, 1, 8000, 65, 0, 2, 320},
        {"pcm-22050-8", MakePcmFormat(8000, 2, 16), 0x01, 2, 22050, 2, 8, 0, 0},
    };
    uint32_t largest = 0;
    ASSERT_EQ(acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &largest), MMSYSERR_NOERROR);
    // The 18 fixed bytes and the 32 extra ones of MS ADPCM, the longest record in the table.
    EXPECT_EQ(largest, 50u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> r = Record(c.name, c.source);
        const WAVEFORMATEX& f = *AsFormat(r);
        EXPECT_EQ(r.size(), 18u + c.extra);
        EXPECT_LE(r.size(), largest);
        EXPECT_EQ(f.wFormatTag, c.tag);
        EXPECT_EQ(f.nChannels, c.channels);
        EXPECT_EQ(f.nSamplesPerSec, c.rate);
        EXPECT_EQ(f.nBlockAlign, c.blockAlign);
        EXPECT_EQ(f.wBitsPerSample, c.bits);
        EXPECT_EQ(f.cbSize, c.extra);
        if (c.samplesPerBlock) {
            // The word right after the fixed part, low byte first: 505 is 0xF9 then 0x01, read as
            // 249 + 256.
            EXPECT_EQ(r[18] | r[19] << 8, c.samplesPerBlock);
        }
    }
    // The MS ADPCM record ends with its seven coefficient pairs.
    const std::vector<uint8_t> ms = Record("ms-adpcm", mono8k);
    // Bytes 18 and 19 are the samples per block, 20 and 21 the number of pairs. Seven pairs of 4
    // bytes run from 22 to 49, so the last coefficient is at 48. The cast below restores its sign:
    // the bytes 0x18 0xFF read as 65304 without it.
    EXPECT_EQ(ms[20] | ms[21] << 8, 7);
    EXPECT_EQ(static_cast<int16_t>(ms[48] | ms[49] << 8), -232);
}

TEST(AcmFormats, EnumerationKeepsChannelsAndOffersOnlyWhatConverts) {
    std::vector<AcmFormatDetails> formats;
    const uint32_t restrict = ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_NCHANNELS;
    ASSERT_EQ(acmFormatEnum(MakePcmFormat(11025, 2, 16), restrict, 0, &formats), MMSYSERR_NOERROR);
    ASSERT_FALSE(formats.empty());
    for (const AcmFormatDetails& d : formats) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(AsFormat(d.format)->nChannels, 2);
        EXPECT_NE(d.name, "gsm610");  // mono only
        EXPECT_NE(d.name, "mp3-128k");  // beyond the low-rate MPEG bitrates
        const WAVEFORMATEX source = MakePcmFormat(11025, 2, 16);
        // With the query flag and no place for a handle this just asks whether the conversion is
        // possible, so there is nothing to close.
        EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &source, AsFormat(d.format), nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
                  MMSYSERR_NOERROR);
    }
    // The vector still holds the stereo list here; a size of 1 below requires the call to replace
    // the contents rather than add to them.
    ASSERT_EQ(acmFormatEnum(MakePcmFormat(8000, 1, 8), restrict, WAVE_FORMAT_IMA_ADPCM, &formats), MMSYSERR_NOERROR);
    ASSERT_EQ(formats.size(), 1u);
    // 8000 / 505 blocks a second of 256 bytes come to about 4055 bytes, shown as 4 KB/s.
    EXPECT_EQ(formats[0].description, "IMA ADPCM, 8.000 kHz, 4 Bit, Mono, 4 KB/s");

    std::vector<AcmFormatTagDetails> tags;
    ASSERT_EQ(acmFormatTagEnum(MakePcmFormat(8000, 1, 16), restrict, &tags), MMSYSERR_NOERROR);
    // PCM, the two ADPCMs, A-law, mu-law and GSM make six. It is a lower bound, so further tags do
    // no harm, but PCM has to come first.
    ASSERT_GE(tags.size(), 6u);
    EXPECT_EQ(tags[0].formatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(tags[0].name, "PCM");
}

TEST(AcmStreams, RefusesWhatItCannotDoAndMisuse) {
    const WAVEFORMATEX stereo = MakePcmFormat(8000, 2, 16);
    const WAVEFORMATEX mono = MakePcmFormat(8000, 1, 16);
    AcmStream* stream = nullptr;
    // The open calls share one `stream`, so the single null check after the refusals shows that
    // none of them stored a handle.
    auto open = [&](const WAVEFORMATEX& src, const std::vector<uint8_t>& dst) {
        return acmStreamOpen(&stream, nullptr, &src, AsFormat(dst), nullptr, 0, 0, 0);
    };
    // Naming the format for a stereo source succeeds (Record checks that); the refusal comes from
    // opening the stream.
    EXPECT_EQ(open(stereo, Record("gsm610", stereo)), ACMERR_NOTPOSSIBLE);
    std::vector<uint8_t> tampered = Record("ima-adpcm", mono);
    // Byte 13 is the high byte of nBlockAlign. The block here is 256 bytes, 0x00 then 0x01, so
    // clearing this one byte makes it 0.
    tampered[13] = 0;  // a block alignment of 0 is nothing we make
    EXPECT_EQ(open(mono, tampered), ACMERR_NOTPOSSIBLE);
    std::vector<uint8_t> huge = Record("alaw", mono);
    // The low byte of cbSize: the record is 18 bytes long and now claims 255 more that are not
    // there to be read.
    huge[16] = 0xff;  // claims more extra bytes than any record has
    EXPECT_EQ(open(mono, huge), ACMERR_NOTPOSSIBLE);
    WAVEFORMATEX notPcm = mono;
    // One channel of 16 bits takes 2 bytes a frame, so 3 contradicts the other fields.
    notPcm.nBlockAlign = 3;
    EXPECT_EQ(open(notPcm, Record("alaw", mono)), ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(stream, nullptr);

    ASSERT_EQ(open(mono, Record("alaw", mono)), MMSYSERR_NOERROR);
    uint8_t src[4] = {};
    uint8_t dst[256] = {};
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = src;
    h.cbSrcLength = sizeof src;
    h.pbDst = dst;
    h.cbDstLength = sizeof dst;
    EXPECT_EQ(acmStreamConvert(stream, &h, 0), ACMERR_UNPREPARED);
    // A refused prepare must leave the header unprepared, or the proper one further down would
    // answer ACMERR_BUSY.
    EXPECT_EQ(acmStreamPrepareHeader(stream, &h, 1), MMSYSERR_INVALFLAG);
    ACMSTREAMHEADER wrongSize = h;
    wrongSize.cbStruct = 84;
    EXPECT_EQ(acmStreamPrepareHeader(stream, &wrongSize, 0), MMSYSERR_INVALPARAM);
    ASSERT_EQ(acmStreamPrepareHeader(stream, &h, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamPrepareHeader(stream, &h, 0), ACMERR_BUSY);
    h.cbDstLength = 1;  // less than the stream says it needs: nothing is taken
    EXPECT_EQ(acmStreamConvert(stream, &h, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(h.cbSrcLengthUsed, 0u);
    h.cbDstLength = sizeof dst;
    // The same header, still prepared, works once its length is put right: the refusal before
    // spoiled neither header nor stream.
    EXPECT_EQ(acmStreamConvert(stream, &h, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(h.cbDstLengthUsed, 2u);  // two A-law samples
    EXPECT_EQ(acmStreamUnprepareHeader(stream, &h, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamUnprepareHeader(stream, &h, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamClose(stream, 0), MMSYSERR_NOERROR);
    // The close takes the handle by value, so `stream` still holds the old address. This call and
    // the size query below must know it as no longer open.
    EXPECT_EQ(acmStreamClose(stream, 0), MMSYSERR_INVALHANDLE);
    uint32_t size = 0;
    EXPECT_EQ(acmStreamSize(stream, 10, &size, 0), MMSYSERR_INVALHANDLE);
}

// Cutting the source anywhere, mid-frame included, gives the very same
// output as one conversion: nothing is lost or doubled at the cuts.
TEST(AcmStreams, OutputDoesNotDependOnHowTheSourceIsCut) {
    struct Case {
        const char* name;
        WAVEFORMATEX source;
    };
    const Case cases[] = {
        {"ima-adpcm", MakePcmFormat(8000, 1, 16)},   {"ms-adpcm", MakePcmFormat(22050, 2, 16)},
        {"gsm610", MakePcmFormat(11025, 1, 8)},      {"mulaw", MakePcmFormat(8000, 2, 8)},
        {"pcm-44100-16", MakePcmFormat(8000, 1, 8)}, {"mp3-64k", MakePcmFormat(22050, 1, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> input = Tone(c.source, c.source.nSamplesPerSec * 3 / 2);
        const auto whole = ConvertInPieces(c.source, c.name, input, {static_cast<uint32_t>(input.size())});
        // The odd sizes split 16-bit and stereo frames. The 24000 bytes of the first case are cut
        // at 1001 and 1004, and the remaining 22996 go as one piece; the longer inputs also reach
        // 7777 and start over.
        const auto cut = ConvertInPieces(c.source, c.name, input, {1001, 3, kStagingBytes, 7777});
        // Without this, two conversions that both gave nothing would count as equal.
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(cut.size(), whole.size());
        EXPECT_TRUE(cut == whole);
    }
}

// The recording writer on a converting recording: the tail of each staging
// block that does not fill a codec block reaches the file.
class AcmRecordingTest : public writer_test::WriterTestBase {
protected:
    // The order matters: the header is written from recording.format, so the record must be in
    // place by then. A failed ASSERT leaves this helper alone, not the test that called it.
    void OpenConverting(const WAVEFORMATEX& source, const std::string& name) {
        ASSERT_TRUE(CreateRecordingFile(recording, PathIn("tape.WAV")).ok());
        recording.format = Record(name, source);
        ASSERT_EQ(acmStreamOpen(&recording.conversionStream, nullptr, &source, AsFormat(recording.format), nullptr, 0,
                                0, ACM_STREAMOPENF_NONREALTIME),
                  MMSYSERR_NOERROR);
        ASSERT_TRUE(WriteRecordingHeader(recording).ok());
    }
    // The data chunk's size as the file declares it, and the file's length.
    std::pair<uint32_t, size_t> DataSize() {
        // Reads by path rather than through the recording, so it shows what has reached the file
        // even while the recording is open.
        const auto bytes = ReadAll(PathIn("tape.WAV"));
        const uint32_t fmtBytes = Le32At(bytes, 16);
        // The fmt chunk's body starts at 20 and is padded to an even length: 20 bytes for IMA
        // ADPCM put the data chunk at 40.
        const size_t at = 20 + fmtBytes + (fmtBytes & 1);
        EXPECT_EQ(TagAt(bytes, at), "data");
        // The second figure runs to the end of the file, so anything after the samples would be
        // counted too.
        return {Le32At(bytes, at + 4), bytes.size() - at - 8};
    }
    RecordingState recording;
};

TEST_F(AcmRecordingTest, ImaAdpcmKeepsEveryFrameAcrossStagingBlocks) {
    const WAVEFORMATEX source = MakePcmFormat(8000, 1, 16);
    OpenConverting(source, "ima-adpcm");
    constexpr uint32_t kBlocks = 10;
    const std::vector<uint8_t> input = Tone(source, kStagingBytes / 2 * kBlocks);
    for (uint32_t i = 0; i < kBlocks; ++i)
        WriteToRecordFile(recording, input.data() + i * kStagingBytes, kStagingBytes);
    // 324 blocks take 163620 frames; the 220 left fill no block and come out with the close, as
    // the padded one.
    CloseRecording(recording);

    // 163840 frames in blocks of 505: 324 whole blocks and one padded. Each
    // staging block alone holds 32 blocks and 224 frames over, so dropping
    // the tails would leave 320.
    constexpr uint32_t kFrames = kStagingBytes / 2 * kBlocks;
    // Division rounded up: (163840 + 504) / 505 = 325 blocks, which makes 83200 bytes.
    constexpr uint32_t kCodecBlocks = (kFrames + 504) / 505;
    const auto [declared, held] = DataSize();
    EXPECT_EQ(declared, kCodecBlocks * 256);
    EXPECT_EQ(held, declared);
    // The results of the writes are not looked at above; a failed one would show up here as a
    // question asked.
    EXPECT_TRUE(prompts.requests.empty());
}

// Short blocks (a transmission's end written through) leave no more in the
// stream than the codec frame it is still filling: a crash then costs at
// most that frame beyond what an uncompressed recording would lose.
TEST_F(AcmRecordingTest, StreamHoldsBackLessThanOneCodecFrame) {
    struct Case {
        const char* name;
        WAVEFORMATEX source;
    };
    const Case cases[] = {
        {"ima-adpcm", MakePcmFormat(8000, 1, 16)},
        {"ms-adpcm", MakePcmFormat(22050, 2, 16)},
        {"gsm610", MakePcmFormat(8000, 1, 8)},
        {"gsm610", MakePcmFormat(22050, 1, 16)},  // resampled on the way
    };
    // What a resampler keeps for its filter, in output samples.
    constexpr uint32_t kResamplerHold = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " from " << c.source.nSamplesPerSec);
        OpenConverting(c.source, c.name);
        WAVEFORMATEX target{};
        std::memcpy(&target, recording.format.data(), sizeof target);
        uint16_t samplesPerBlock = 0;  // the first extra field of each of these codecs
        std::memcpy(&samplesPerBlock, recording.format.data() + sizeof target, sizeof samplesPerBlock);
        ASSERT_GT(samplesPerBlock, 0);

        const uint32_t frames = c.source.nSamplesPerSec * 2;
        const std::vector<uint8_t> input = Tone(c.source, frames);
        const uint32_t pieces[] = {1001, 3, kStagingBytes, 7777, 250};
        size_t at = 0;
        for (size_t i = 0; at < input.size(); ++i) {
            const auto count =
                static_cast<uint32_t>(std::min<size_t>(pieces[i % std::size(pieces)], input.size() - at));
            WriteToRecordFile(recording, input.data() + at, count);
            at += count;
        }
        // Read from the file as a crash would leave it: not closed.
        const auto [declared, held] = DataSize();
        // Uses the size the header declares, so the header has to keep up with the writes and not
        // wait for the close.
        const uint64_t onDisk = uint64_t{declared} / target.nBlockAlign * samplesPerBlock;
        const uint64_t given = uint64_t{frames} * target.nSamplesPerSec / c.source.nSamplesPerSec;
        // GSM from 22050 Hz: 44100 frames become 16000 samples, so at least 15648 must be on disk,
        // which means 49 or 50 blocks of 320. IMA ADPCM from 8000 Hz has room for just one answer,
        // 31 blocks or 15655 samples.
        EXPECT_GE(onDisk + samplesPerBlock + kResamplerHold, given);
        EXPECT_LE(onDisk, given);
        // The next case uses the same recording and the same path, so this one must be closed
        // first.
        CloseRecording(recording);
        EXPECT_TRUE(prompts.requests.empty());
    }
}

// A compressed recording on a full disk asks as a plain one does: once, and
// after Abort no more for the blocks still on their way.
TEST_F(AcmRecordingTest, FailedWritesAskOnceUntilAbort) {
    const WAVEFORMATEX source = MakePcmFormat(8000, 1, 16);
    OpenConverting(source, "ima-adpcm");
    const std::vector<uint8_t> input = Tone(source, kStagingBytes / 2);
    writer_test::DiskFullFault fault(recording.file.Descriptor());
    prompts.answers = {BoxAnswer::Abort};
    // One full staging block each time. The first failure uses up the scripted Abort; the other
    // two must return false without asking.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(WriteToRecordFile(recording, input.data(), kStagingBytes));
    ASSERT_EQ(prompts.requests.size(), 1u);
    EXPECT_EQ(prompts.requests[0].text, "I/O Error 13 during recording file write.");
    EXPECT_EQ(status.posted, (std::vector<int>{IDC_STOP, IDM_CLOSE}));
    // The fault is lifted before the close, which works on the same file and has no scripted
    // answer left.
    fault.Clear();
    CloseRecording(recording);
}

// A conversion the stream refuses loses the block like a failed write and
// is asked about the same way, never dropped without a word.
TEST_F(AcmRecordingTest, FailedConversionIsAskedAboutLikeAFailedWrite) {
    const WAVEFORMATEX source = MakePcmFormat(8000, 1, 16);
    OpenConverting(source, "ima-adpcm");
    // An ended stream takes nothing more.
    ACMSTREAMHEADER end{};
    end.cbStruct = sizeof end;
    uint8_t sink[4096];
    end.pbDst = sink;
    end.cbDstLength = sizeof sink;
    ASSERT_EQ(acmStreamPrepareHeader(recording.conversionStream, &end, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(acmStreamConvert(recording.conversionStream, &end, ACM_STREAMCONVERTF_END), MMSYSERR_NOERROR);
    ASSERT_EQ(acmStreamUnprepareHeader(recording.conversionStream, &end, 0), MMSYSERR_NOERROR);

    const std::vector<uint8_t> input = Tone(source, 1000);
    // Retry converts the same block again, which fails again and brings the second box; Ignore
    // then gives the block up, and the write still returns false.
    prompts.answers = {BoxAnswer::Retry, BoxAnswer::Ignore};
    EXPECT_FALSE(WriteToRecordFile(recording, input.data(), static_cast<uint32_t>(input.size())));
    ASSERT_EQ(prompts.requests.size(), 2u);
    for (const MessageBoxRequest& box : prompts.requests) {
        EXPECT_EQ(box.text, "Error in WriteToRecordFile: ACMERR_NOTPOSSIBLE");
        EXPECT_EQ(box.buttons, BoxButtons::AbortRetryIgnore);
        EXPECT_TRUE(box.ownedByStatusWindow);
    }
    prompts.answers = {BoxAnswer::Ignore};  // the close's own last conversion
    CloseRecording(recording);
    EXPECT_EQ(DataSize().first, 0u);
}

TEST_F(AcmRecordingTest, OutputBlockFollowsWhatTheConversionNeeds) {
    // 8-bit 8000 Hz to 16-bit 48000 Hz gives twelve bytes per source byte.
    const WAVEFORMATEX source = MakePcmFormat(8000, 1, 8);
    OpenConverting(source, "pcm-48000-16");
    constexpr uint32_t kBlocks = 3;
    // 8-bit mono has one byte a frame, so the number of frames is also the number of bytes.
    const std::vector<uint8_t> input = Tone(source, kStagingBytes * kBlocks);
    for (uint32_t i = 0; i < kBlocks; ++i)
        WriteToRecordFile(recording, input.data() + i * kStagingBytes, kStagingBytes);
    CloseRecording(recording);

    const auto [declared, held] = DataSize();
    // Six output samples of two bytes for each source byte: 98304 bytes in give 1179648 out. A
    // single staging block already gives 393216, twelve times its own size.
    constexpr double kExpected = 12.0 * kStagingBytes * kBlocks;
    EXPECT_NEAR(declared, kExpected, 2 * 64);  // the resampler's edges, in bytes
    EXPECT_EQ(held, declared);
}

TEST_F(AcmRecordingTest, NothingWrittenGivesAnEmptyDataChunk) {
    OpenConverting(MakePcmFormat(8000, 1, 16), "gsm610");
    WriteToRecordFile(recording, nullptr, 0);
    CloseRecording(recording);
    // Ending a stream that was given nothing must not produce a padded block.
    EXPECT_EQ(DataSize().first, 0u);
}

// OpenRecording's format choice, with the chooser scripted.
class ChoosingPrompts : public writer_test::ScriptedPrompts {
public:
    // Notes the request before anything else, so a scripted failure counts as shown too. With
    // `result` set to an error the format is left untouched; with no `choice` the answer is A-law
    // made for the source asked about.
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override {
        ++chooserShown;
        lastRequest = request;
        if (result != MMSYSERR_NOERROR) return result;
        return AcmCopyFormatToBlock(choice.empty() ? Record("alaw", request.source) : choice, format);
    }
    int chooserShown = 0;
    FormatChooseRequest lastRequest;
    MMRESULT result = MMSYSERR_NOERROR;
    std::vector<uint8_t> choice;
};

class OpenWithCompressionTest : public writer_test::OpenTestBase {
protected:
    void SetUp() override {
        OpenTestBase::SetUp();
        SetPrompts(&chooser);
    }
    void WriteCompressionSetting(int value) {
        std::filesystem::create_directories(PathIn("config/tessaly"));
        // The temporary stream closes at the end of this statement, so the setting is on disk
        // before the next Open. A second call replaces the first value.
        std::ofstream(PathIn("config/tessaly/QUORVEL.INI")) << "[INIT]\nCompression=" << value << "\n";
    }
    // The format record in the closed file's fmt chunk.
    std::vector<uint8_t> WrittenFormat() {
        const auto bytes = ReadAll(PathIn("tape.WAV"));
        const uint32_t fmtBytes = Le32At(bytes, 16);
        return {bytes.begin() + 20, bytes.begin() + 20 + fmtBytes};
    }
    // The capture format as raw bytes, for comparison with WrittenFormat. This relies on the
    // struct being packed to the 18 bytes it has in the file.
    std::vector<uint8_t> SourceRecord() const {
        const WAVEFORMATEX f = MakePcmFormat(8000, 1, 16);
        const auto* p = reinterpret_cast<const uint8_t*>(&f);
        return {p, p + sizeof f};
    }

    ChoosingPrompts chooser;
};

TEST_F(OpenWithCompressionTest, ChosenCodecOpensAStreamAndTheFileDeclaresIt) {
    ASSERT_TRUE(Open(PathIn("tape.WAV")).ok());
    EXPECT_EQ(chooser.chooserShown, 1);
    EXPECT_EQ(chooser.lastRequest.title, "Select compression format or PCM for no compression.");
    EXPECT_EQ(chooser.lastRequest.enumFlags, ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_NCHANNELS);
    EXPECT_EQ(chooser.lastRequest.source.cbSize, 0);
    EXPECT_NE(recording_.conversionStream, nullptr);
    CloseRecording(recording_);
    EXPECT_EQ(WrittenFormat(), Record("alaw", MakePcmFormat(8000, 1, 16)));
    EXPECT_TRUE(chooser.requests.empty());
}

TEST_F(OpenWithCompressionTest, SettingOffOrCaptureFormatChosenRecordsAsCaptured) {
    WriteCompressionSetting(0);
    ASSERT_TRUE(Open(PathIn("tape.WAV")).ok());
    EXPECT_EQ(chooser.chooserShown, 0);
    EXPECT_EQ(recording_.conversionStream, nullptr);
    CloseRecording(recording_);
    EXPECT_EQ(WrittenFormat(), SourceRecord());

    WriteCompressionSetting(1);
    // A chosen format equal to the captured one needs no conversion, so no stream is expected
    // though the chooser was shown.
    chooser.choice = Record("pcm-8000-16", MakePcmFormat(8000, 1, 16));
    ASSERT_TRUE(Open(PathIn("tape.WAV")).ok());
    EXPECT_EQ(chooser.chooserShown, 1);
    EXPECT_EQ(recording_.conversionStream, nullptr);
    CloseRecording(recording_);
    EXPECT_EQ(WrittenFormat(), SourceRecord());
    EXPECT_TRUE(chooser.requests.empty());
}

TEST_F(OpenWithCompressionTest, StreamThatCannotOpenRecordsUncompressedAfterOneMessage) {
    chooser.choice = Record("gsm610", MakePcmFormat(8000, 2, 16));  // stereo source, mono codec
    // The capture format has to be set before Open, which takes the source from it.
    recorder_.captureFormat = MakePcmFormat(8000, 2, 16);
    ASSERT_TRUE(Open(PathIn("tape.WAV")).ok());
    EXPECT_EQ(recording_.conversionStream, nullptr);
    CloseRecording(recording_);
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_EQ(chooser.requests[0].text, "The requested operation cannot be performed.Compression not enabled.");
    EXPECT_EQ(chooser.requests[0].caption, "");
    EXPECT_TRUE(chooser.requests[0].ownedByStatusWindow);
    const WAVEFORMATEX stereo = MakePcmFormat(8000, 2, 16);
    const auto* p = reinterpret_cast<const uint8_t*>(&stereo);
    // The file must declare the stereo capture format, not the GSM record that was chosen but
    // could not be used.
    EXPECT_EQ(WrittenFormat(), std::vector<uint8_t>(p, p + sizeof stereo));
}

TEST_F(OpenWithCompressionTest, FailedChoiceClosesTheFileWithItsMessage) {
    struct Case {
        MMRESULT result;
        const char* message;  // null: none shown
    };
    const Case cases[] = {
        {ACMERR_CANCELED, nullptr},
        {MMSYSERR_NOTSUPPORTED, nullptr},
        {MMSYSERR_NODRIVER, "A suitable driver is not available to provide valid format selections."},
        {MMSYSERR_INVALPARAM, "At least one parameter is invalid."},
        {ACMERR_NOTPOSSIBLE,
         "The buffer identified by the pwfx member of the ACMFORMATCHOOSE structure is too small to contain the "
         "selected format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // The requests pile up over the loop, and the count below is for this case alone.
        chooser.requests.clear();
        chooser.result = c.result;
        EXPECT_TRUE(Open(PathIn("tape.WAV")).failed());
        EXPECT_FALSE(recording_.file.IsOpen());
        EXPECT_EQ(recording_.conversionStream, nullptr);
        // A failed choice must leave nothing of the attempt behind: the next case opens the same
        // recording and path again.
        EXPECT_TRUE(recording_.format.empty());
        ASSERT_EQ(chooser.requests.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(chooser.requests[0].text, c.message);
        }
    }
}

// The samples coded in `out`: whole blocks of `samplesPerBlock`, or for MP3
// (`samplesPerBlock` 0) frames of 576 samples at these rates, walked by
// their headers (MPEG-2 layer III at 64 kb/s: 72 * 64000 / rate bytes and
// the padding slot).
uint64_t SamplesIn(const std::vector<uint8_t>& out, const WAVEFORMATEX& coded, uint16_t samplesPerBlock) {
    if (samplesPerBlock != 0) return out.size() / coded.nBlockAlign * samplesPerBlock;
    uint64_t samples = 0;
    for (size_t at = 0; at + 4 <= out.size();) {
        EXPECT_TRUE(out[at] == 0xFF && (out[at + 1] & 0xE0) == 0xE0) << "no frame header at " << at;
        if (out[at] != 0xFF) break;
        // At 22050 Hz, 4608000 / 22050 gives 208 bytes, or 209 when the padding bit (bit 1 of the
        // third header byte) is set.
        at += 72 * 64000 / coded.nSamplesPerSec + ((out[at + 2] >> 1) & 1);
        // A frame whose end is not in `out` yet does not count as out.
        if (at <= out.size()) samples += 576;
    }
    return samples;
}

// What a stream says it holds back is what it was given less what is out
// in full: neither the resampler's filter nor an MP3 encoder's start-up
// delay (coded, but no part of the source) counts as out.
TEST(AcmStreams, HeldBackIsWhatIsGivenLessWhatIsOut) {
    const struct {
        const char* name;
        WAVEFORMATEX source;
    } cases[] = {
        {"gsm610", MakePcmFormat(22050, 1, 16)},  // resampled to 8000 Hz on the way
        {"ima-adpcm", MakePcmFormat(8000, 1, 16)},
        {"mp3-64k", MakePcmFormat(22050, 1, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> record = Record(c.name, c.source);
        const WAVEFORMATEX& coded = *AsFormat(record);
        const bool mp3 = coded.wFormatTag == WAVE_FORMAT_MPEGLAYER3;
        uint16_t samplesPerBlock = 0;
        // Stays 0 for MP3, which makes SamplesIn walk the frames instead of dividing by a block
        // size.
        if (!mp3) std::memcpy(&samplesPerBlock, record.data() + sizeof(WAVEFORMATEX), sizeof samplesPerBlock);
        const uint64_t startDelay = AcmStartDelayFrames(coded);
        AcmStream* stream = nullptr;
        ASSERT_EQ(acmStreamOpen(&stream, nullptr, &c.source, &coded, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
                  MMSYSERR_NOERROR);
        const std::vector<uint8_t> input = Tone(c.source, c.source.nSamplesPerSec);
        std::vector<uint8_t> out;
        uint64_t given = 0;
        // 1000 bytes are 500 whole 16-bit mono frames, so the frame count below divides without
        // remainder. The stream is never ended here, as a padded last block would count samples
        // that were not given.
        for (size_t at = 0; at < input.size(); at += 1000) {
            const auto count = static_cast<uint32_t>(std::min<size_t>(1000, input.size() - at));
            uint32_t need = 0;
            ASSERT_EQ(acmStreamSize(stream, count, &need, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
            std::vector<uint8_t> dst(need);
            ACMSTREAMHEADER h{};
            h.cbStruct = sizeof h;
            h.pbSrc = const_cast<uint8_t*>(input.data() + at);
            h.cbSrcLength = count;
            h.pbDst = dst.data();
            h.cbDstLength = need;
            ASSERT_EQ(acmStreamPrepareHeader(stream, &h, 0), MMSYSERR_NOERROR);
            ASSERT_EQ(acmStreamConvert(stream, &h, ACM_STREAMCONVERTF_BLOCKALIGN), MMSYSERR_NOERROR);
            ASSERT_EQ(acmStreamUnprepareHeader(stream, &h, 0), MMSYSERR_NOERROR);
            out.insert(out.end(), dst.begin(), dst.begin() + h.cbDstLengthUsed);
            given += count / c.source.nBlockAlign;

            const uint64_t codedSamples = SamplesIn(out, coded, samplesPerBlock);
            // These are unsigned, so until the output has passed the start delay a plain
            // subtraction would wrap round to a huge number.
            const uint64_t outSamples = codedSamples > startDelay ? codedSamples - startDelay : 0;
            // Back to frames of the source: one GSM block of 320 samples at 8000 Hz stands for 882
            // frames at 22050 Hz.
            const double outFrames = static_cast<double>(outSamples) * c.source.nSamplesPerSec / coded.nSamplesPerSec;
            AcmHeldBack held;
            ASSERT_EQ(AcmStreamHeldBack(stream, &held), MMSYSERR_NOERROR);
            // Stops the test before the unsigned difference below could wrap.
            ASSERT_LE(held.frames, given);
            // For IMA ADPCM, 500 frames given leave all 500 held; at 1000 one block of 505 is out
            // and about 495 are held. The tolerance covers rounding between rates, where one 8000
            // Hz sample is 2.76 frames at 22050 Hz.
            EXPECT_NEAR(static_cast<double>(given - held.frames), outFrames, 3.0) << "after " << given << " frames";
        }
        EXPECT_EQ(acmStreamClose(stream, 0), MMSYSERR_NOERROR);
    }
}

}  // namespace
