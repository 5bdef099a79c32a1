// SPDX-License-Identifier: GPL-3.0-or-later
// FFmpeg, opened on first use rather than linked: a recording kept as it
// was captured never needs it, and loading it with the dozens of libraries
// it pulls in would cost every run start-up time and memory. Every call into
// FFmpeg goes through the pointers below (av::avcodec_open2(...)), and only
// after OpenFfmpeg() has said yes.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <string>

#include "platform/error.h"

// The table is laid out by hand.
// clang-format off
#define TESSALY_FFMPEG_FUNCTIONS(X)                                                                                \
    X(av_audio_fifo_alloc) X(av_audio_fifo_free) X(av_audio_fifo_read) X(av_audio_fifo_size)                     \
    X(av_audio_fifo_write) X(av_channel_layout_copy) X(av_channel_layout_default) X(av_channel_layout_uninit)   \
    X(av_dict_set) X(av_find_best_stream) X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer)             \
    X(av_frame_make_writable) X(av_frame_unref) X(av_freep) X(av_get_bytes_per_sample)                          \
    X(av_interleaved_write_frame) X(av_log_set_level) X(av_opt_set_int) X(av_packet_alloc) X(av_packet_free)   \
    X(av_packet_rescale_ts) X(av_packet_unref) X(av_read_frame) X(av_samples_alloc_array_and_samples)           \
    X(av_samples_set_silence) X(av_strerror) X(av_write_trailer)                                                \
    X(avcodec_alloc_context3) X(avcodec_find_encoder) X(avcodec_find_encoder_by_name) X(avcodec_free_context)   \
    X(avcodec_open2) X(avcodec_parameters_from_context) X(avcodec_parameters_to_context)                        \
    X(avcodec_receive_frame) X(avcodec_receive_packet) X(avcodec_send_frame) X(avcodec_send_packet)             \
    X(avformat_alloc_output_context2) X(avformat_close_input) X(avformat_find_stream_info)                      \
    X(avformat_free_context) X(avformat_new_stream) X(avformat_open_input) X(avformat_write_header)             \
    X(avio_closep) X(avio_open)                                                                                 \
    X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_get_delay) X(swr_get_out_samples) X(swr_init)
// clang-format on

namespace av {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration, parentheses would break it
#define TESSALY_FFMPEG_POINTER(name) extern decltype(&::name) name;
TESSALY_FFMPEG_FUNCTIONS(TESSALY_FFMPEG_POINTER)
#undef TESSALY_FFMPEG_POINTER
}  // namespace av

// Opens FFmpeg's libraries and finds every function of the table; tried
// once, the answer kept. Success when all are there, else why not, in one
// line ("libavformat.so.59: cannot open shared object file: ...").
Error OpenFfmpeg();
// Whether FFmpeg's own log messages reach stderr (--verbose); off by default.
void ShowFfmpegMessages(bool show);
// Whether OpenFfmpeg has succeeded (false before it is first called).
bool FfmpegIsOpen();
