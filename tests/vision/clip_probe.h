#pragma once
// Reads a clip file back with libavformat: its container, codec, pixel format,
// frame size, the time of every frame and the order of its top-level boxes.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kw::test {

struct ClipProbe {
    bool opened = false;
    std::string container;  // the demuxer's name ("mov,mp4,m4a,3gp,3g2,mj2", "avi")
    std::string codec;      // "h264", "mpeg4"
    std::string codec_tag;  // four characters, as stored ("avc1", "XVID")
    std::string pixel_format;
    int width = 0, height = 0;
    std::vector<double> frame_times;  // presentation times in seconds, sorted
    double span = 0;                  // from the first frame's time to the last frame's
    double duration = 0;              // the container's own (the last frame's display time included)
    std::uintmax_t bytes = 0;
};

inline ClipProbe probe_clip(const std::filesystem::path& path) {
    ClipProbe p;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.string().c_str(), nullptr, nullptr) < 0) return p;
    if (avformat_find_stream_info(in, nullptr) < 0) {
        avformat_close_input(&in);
        return p;
    }
    const int index = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&in);
        return p;
    }
    const AVStream* st = in->streams[index];
    p.opened = true;
    p.container = in->iformat->name;
    p.codec = avcodec_get_name(st->codecpar->codec_id);
    const unsigned tag = st->codecpar->codec_tag;
    for (int i = 0; i < 4; ++i) p.codec_tag += static_cast<char>((tag >> (8 * i)) & 0xff);
    const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(st->codecpar->format));
    p.pixel_format = pix ? pix : "";
    p.width = st->codecpar->width;
    p.height = st->codecpar->height;
    if (in->duration != AV_NOPTS_VALUE) p.duration = static_cast<double>(in->duration) / AV_TIME_BASE;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == index && pkt->pts != AV_NOPTS_VALUE && pkt->size > 0) {
            const double t = static_cast<double>(pkt->pts) * av_q2d(st->time_base);
            p.frame_times.push_back(t);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    std::sort(p.frame_times.begin(), p.frame_times.end());
    if (!p.frame_times.empty()) p.span = p.frame_times.back() - p.frame_times.front();
    std::error_code ec;
    p.bytes = std::filesystem::file_size(path, ec);
    return p;
}

// The types of an MP4 file's top-level boxes, in file order.
inline std::vector<std::string> mp4_top_level_boxes(const std::filesystem::path& path) {
    std::vector<std::string> boxes;
    std::ifstream in(path, std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    std::uint64_t at = 0;
    while (at + 8 <= size) {
        unsigned char head[16];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head), 8)) break;
        std::uint64_t box = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        boxes.emplace_back(reinterpret_cast<char*>(head + 4), 4);
        if (box == 1) {
            if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
            box = 0;
            for (int i = 8; i < 16; ++i) box = (box << 8) | head[i];
        } else if (box == 0) {
            break;  // runs to the end of the file
        }
        if (box < 8) break;
        at += box;
    }
    return boxes;
}

}  // namespace kw::test
