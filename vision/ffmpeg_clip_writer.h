#pragma once
// The clip writer on FFmpeg's own libraries (libavformat, libavcodec,
// libswscale): each frame carries the time of its grab, H.264 goes into
// fragmented MP4 (an empty index up front, then a fragment about every second,
// so that a clip cut off by a kill or a power cut plays up to its last whole
// fragment), and the bitrate has a ceiling computed from the clip's length so
// that no clip outgrows ClipFormat::max_bytes.

#include "vision/clip_writer.h"

namespace kw {

// While an MP4 clip is written, its file is synced to the disk this often
// (seconds of the clip's time): what a power cut can take.
inline constexpr double CLIP_SYNC_EVERY_SEC = 2.0;

// Encoder settings of the H.264 rows.
struct H264Settings {
    // x264's speed preset; none: chosen by the frame size (default_h264_preset).
    const char* preset = nullptr;
    int crf = 23;                      // constant quality, under the ceiling
    bool ceiling = true;               // false only to measure what the ceiling saves
    // x264's threads. One: the frame is encoded on the thread that writes
    // it, and the CPU time is the least (its own threads cost about a sixth
    // more here); 0: x264's own choice.
    int threads = 1;
};

// x264's preset for clips of `size`: superfast up to 640x480 (a few percent
// of a core there, and a third smaller clips than ultrafast), ultrafast above,
// where superfast would take a third of a core or more besides the camera's
// decoding (at 1920x1080 the size ceiling sets the clip's size either way).
const char* default_h264_preset(cv::Size size);

// The bitrate ceiling of a clip: at most `max_bitrate` bits a second over any
// stretch, with a buffer of `buffer_bits`.
struct RateCeiling {
    std::int64_t max_bitrate = 0;
    std::int64_t buffer_bits = 0;
};

// The ceiling for clips of `format`: a clip that runs a little past its
// longest length (the last pass can be slow) still stays under max_bytes,
// with room for the container.
RateCeiling clip_rate_ceiling(const ClipFormat& format);

// A writer on FFmpeg's libraries for the codec row: avc1 is libx264 and
// H264 libopenh264, both in MP4; mp4v is FFmpeg's MPEG-4 Visual in MP4; XVID
// is libxvid in AVI, or FFmpeg's MPEG-4 Visual with the XVID tag. Never a
// hardware encoder. The file is made readable by its owner only.
std::unique_ptr<ClipWriter> open_ffmpeg_clip_writer(const std::string& path, const ClipCodec& codec,
                                                    const ClipFormat& format, const H264Settings& h264 = {});

// Test hook: how many colour-conversion buffers the writers have taken so far
// (one per clip while the encoder keeps no input frame).
std::uint64_t ffmpeg_conversion_buffers_for_tests();

}  // namespace kw
