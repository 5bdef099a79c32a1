// SPDX-License-Identifier: GPL-3.0-or-later
// Owners for FFmpeg's objects, so that every way out of a decode or an
// encode frees what was made on the way in; its error codes in words.
#pragma once

#include "platform/ffmpeg.h"

#include <memory>
#include <string>

namespace ffmpeg {

struct InputCloser {
    void operator()(AVFormatContext* context) const { av::avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { av::avcodec_free_context(&context); }
};
struct ResamplerCloser {
    void operator()(SwrContext* context) const { av::swr_free(&context); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av::av_frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av::av_packet_free(&packet); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Resampler = std::unique_ptr<SwrContext, ResamplerCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;

// FFmpeg's words for one of its error codes.
inline std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av::av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace ffmpeg
