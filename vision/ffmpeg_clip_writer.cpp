#include "vision/ffmpeg_clip_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "core/private_file.h"

namespace kw {
namespace {

// Fine enough for 60 fps and for the usual camera rates to be whole numbers
// of ticks (20, 25, 29.97 -> 2002, 30, 60 fps), and within what MPEG-4 Visual
// allows (at most 65535 ticks a second).
constexpr AVRational FINE_TIME_BASE{1, 60000};

// Colour-conversion buffers taken by all writers (a test hook).
std::atomic<std::uint64_t> g_conversion_buffers{0};

// Room left in the size budget for the container (index and headers).
constexpr std::int64_t CONTAINER_ROOM_BYTES = 128 * 1024;

// An MP4 clip's fragments, about this long.
constexpr std::int64_t FRAGMENT_MICROSECONDS = 1'000'000;

// Creates the file new, its owner's alone, before FFmpeg opens it by name;
// false when it cannot be made, or when anything stands at the name already
// (a kept clip, a link), which is left as it is.
bool create_clip_file(const std::string& path) {
    try {
        return create_private_file_if_free(path);
    } catch (const std::exception&) {
        return false;
    }
}

AVPixelFormat source_format(int type) {
    switch (type) {
        case CV_8UC3:
            return AV_PIX_FMT_BGR24;
        case CV_8UC4:
            return AV_PIX_FMT_BGRA;
        case CV_8UC1:
            return AV_PIX_FMT_GRAY8;
        default:
            return AV_PIX_FMT_NONE;
    }
}

class FfmpegClipWriter : public ClipWriter {
public:
    FfmpegClipWriter(const std::string& path, const ClipCodec& codec, const ClipFormat& format,
                     const H264Settings& h264)
        : path_(path) {
        opened_ = open(codec, format, h264);
        if (!opened_) free_all();
    }
    ~FfmpegClipWriter() override { release(); }

    bool is_opened() const override { return opened_; }

    void write(const cv::Mat& frame, double seconds) override {
        if (!opened_ || released_ || failed_ || frame.empty()) return;
        if (!to_yuv(frame)) return;

        std::int64_t ticks = std::isfinite(seconds) ? std::llround(seconds / av_q2d(enc_->time_base)) : 0;
        if (frames_ > 0 && ticks <= last_pts_) ticks = last_pts_ + 1;
        yuv_->pts = ticks;
        last_pts_ = ticks;
        ++frames_;
        if (avcodec_send_frame(enc_, yuv_) < 0) {
            failed_ = true;
            return;
        }
        drain();
        sync_now_and_then(seconds);
    }

    void release() override {
        if (!opened_ || released_) return;
        released_ = true;
        if (!failed_) {
            avcodec_send_frame(enc_, nullptr);  // flush the frames the encoder holds
            drain();
        }
        // The trailer writes the last fragment (and the index of the
        // fragments for MP4); a file whose frames were lost on the way is
        // still closed.
        int result = av_write_trailer(out_);
        if (result < 0) failed_ = true;
        if (out_->pb && out_->pb->error < 0) failed_ = true;
        if (avio_closep(&out_->pb) < 0) failed_ = true;
        completed_ = !failed_ && frames_ > 0;
        free_all();
    }

    bool completed() const override { return completed_; }

private:
    // The frame in 4:2:0 into yuv_. A colour frame of the clip's size, the
    // usual case, goes through OpenCV's conversion (about twice as fast as
    // swscale's here) straight into a buffer the encoder reads; any other
    // frame through swscale.
    bool to_yuv(const cv::Mat& frame) {
        const int w = enc_->width, h = enc_->height;
        if (frame.type() == CV_8UC3 && frame.cols == w && frame.rows == h) {
            // The previous frame's reference is dropped first, so that the
            // buffer is reused whenever only this writer holds it. An encoder
            // that keeps its input frames still holds it: then a new one is
            // taken.
            av_frame_unref(yuv_);
            if (!i420_ || !av_buffer_is_writable(i420_)) {
                av_buffer_unref(&i420_);
                i420_ = av_buffer_alloc(static_cast<size_t>(w) * h * 3 / 2 + AV_INPUT_BUFFER_PADDING_SIZE);
                if (!i420_) {
                    failed_ = true;
                    return false;
                }
                g_conversion_buffers.fetch_add(1, std::memory_order_relaxed);
            }
            cv::Mat planes(h * 3 / 2, w, CV_8UC1, i420_->data);
            cv::cvtColor(frame, planes, cv::COLOR_BGR2YUV_I420);
            yuv_->format = AV_PIX_FMT_YUV420P;
            yuv_->width = w;
            yuv_->height = h;
            yuv_->buf[0] = av_buffer_ref(i420_);
            if (!yuv_->buf[0]) {
                failed_ = true;
                return false;
            }
            yuv_->data[0] = i420_->data;
            yuv_->data[1] = i420_->data + static_cast<size_t>(w) * h;
            yuv_->data[2] = yuv_->data[1] + static_cast<size_t>(w / 2) * (h / 2);
            yuv_->linesize[0] = w;
            yuv_->linesize[1] = w / 2;
            yuv_->linesize[2] = w / 2;
            yuv_on_i420_ = true;
            return true;
        }
        const AVPixelFormat from = source_format(frame.type());
        if (from == AV_PIX_FMT_NONE) return false;
        sws_ = sws_getCachedContext(sws_, frame.cols, frame.rows, from, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                    nullptr, nullptr, nullptr);
        if (!sws_) {
            failed_ = true;
            return false;
        }
        if (!yuv_->buf[0] || yuv_on_i420_) {
            // Own planes for swscale (not the conversion buffer).
            yuv_on_i420_ = false;
            av_frame_unref(yuv_);
            yuv_->format = AV_PIX_FMT_YUV420P;
            yuv_->width = w;
            yuv_->height = h;
            if (av_frame_get_buffer(yuv_, 0) < 0) {
                failed_ = true;
                return false;
            }
        }
        if (av_frame_make_writable(yuv_) < 0) {
            failed_ = true;
            return false;
        }
        const uint8_t* src[1] = {frame.data};
        const int src_stride[1] = {static_cast<int>(frame.step[0])};
        sws_scale(sws_, src, src_stride, 0, frame.rows, yuv_->data, yuv_->linesize);
        return true;
    }

    bool open(const ClipCodec& codec, const ClipFormat& format, const H264Settings& h264) {
        const std::string name = codec.name;
        const bool avi = std::strcmp(codec.extension, ".avi") == 0;
        const AVCodec* encoder = nullptr;
        unsigned int tag = 0;
        if (name == "avc1") {
            encoder = avcodec_find_encoder_by_name("libx264");
        } else if (name == "H264") {
            encoder = avcodec_find_encoder_by_name("libopenh264");
        } else if (name == "mp4v") {
            encoder = avcodec_find_encoder_by_name("mpeg4");
        } else if (name == "XVID") {
            encoder = avcodec_find_encoder_by_name("libxvid");
            if (!encoder) encoder = avcodec_find_encoder_by_name("mpeg4");
            tag = MKTAG('X', 'V', 'I', 'D');
        }
        if (!encoder || format.size.width < 2 || format.size.height < 2) return false;
        if (avformat_alloc_output_context2(&out_, nullptr, avi ? "avi" : "mp4", path_.c_str()) < 0 || !out_) {
            return false;
        }
        enc_ = avcodec_alloc_context3(encoder);
        if (!enc_) return false;
        const AVRational rate = av_d2q(format.fps > 0 ? format.fps : 20.0, 65535);
        // 4:2:0 needs even sides; an odd column or row is scaled away.
        enc_->width = format.size.width & ~1;
        enc_->height = format.size.height & ~1;
        enc_->pix_fmt = AV_PIX_FMT_YUV420P;
        enc_->color_range = AVCOL_RANGE_MPEG;
        enc_->colorspace = AVCOL_SPC_SMPTE170M;
        enc_->framerate = rate;
        // AVI has no time stamps of its own, only a frame rate: frames there
        // are placed on the nominal rate's grid.
        enc_->time_base = avi ? av_inv_q(rate) : FINE_TIME_BASE;
        if (tag) enc_->codec_tag = tag;
        if (out_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        const RateCeiling ceiling = clip_rate_ceiling(format);
        if (name != "avc1" || h264.ceiling) {
            enc_->rc_max_rate = ceiling.max_bitrate;
            enc_->rc_buffer_size = static_cast<int>(ceiling.buffer_bits);
        }
        AVDictionary* options = nullptr;
        if (name == "avc1") {
            av_dict_set(&options, "preset", h264.preset ? h264.preset : default_h264_preset(format.size), 0);
            av_dict_set_int(&options, "crf", h264.crf, 0);
            if (h264.threads > 0) enc_->thread_count = h264.threads;
        } else if (name == "H264") {
            enc_->bit_rate = ceiling.max_bitrate * 3 / 4;
        } else {
            // MPEG-4 Visual has no constant-quality mode with a ceiling: an
            // average bitrate under it.
            enc_->bit_rate = ceiling.max_bitrate * 3 / 4;
            enc_->gop_size = 12 * static_cast<int>(std::lround(av_q2d(rate)));
        }
        const int opened = avcodec_open2(enc_, encoder, &options);
        av_dict_free(&options);
        if (opened < 0) return false;

        stream_ = avformat_new_stream(out_, nullptr);
        if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, enc_) < 0) return false;
        stream_->time_base = enc_->time_base;
        stream_->avg_frame_rate = rate;
        if (tag) stream_->codecpar->codec_tag = tag;

        yuv_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!yuv_ || !pkt_) return false;
        yuv_->format = enc_->pix_fmt;
        yuv_->width = enc_->width;
        yuv_->height = enc_->height;
        if (av_frame_get_buffer(yuv_, 0) < 0) return false;

        // Only now, with an encoder that opened, is the file made.
        if (!create_clip_file(path_)) return false;
        file_made_ = true;
        if (avio_open(&out_->pb, path_.c_str(), AVIO_FLAG_WRITE) < 0) return fail_open();
        AVDictionary* muxer_options = nullptr;
        fragmented_ = !avi;
        if (fragmented_) {
            // Fragmented: an index without samples up front, then a fragment
            // (its own index and its frames) about every second, so that
            // what was written before a kill plays. A fragment may begin
            // between key frames: the file plays from its start all the same,
            // and the clip keeps the encoder's own key frame interval.
            av_dict_set(&muxer_options, "movflags", "+empty_moov+default_base_moof", 0);
            av_dict_set_int(&muxer_options, "frag_duration", FRAGMENT_MICROSECONDS, 0);
        }
        // Each fragment is handed to the system as soon as it is complete;
        // none waits in FFmpeg's own buffer for a kill to lose it.
        out_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        const int header = avformat_write_header(out_, &muxer_options);
        av_dict_free(&muxer_options);
        if (header < 0) return fail_open();
        // One frame's time at the nominal rate, in the encoder's ticks: the
        // last frame of a clip lasts that long.
        frame_ticks_ = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), enc_->time_base));
        return true;
    }

    // A kill leaves the written fragments to the system, which writes them
    // out in its own time; a power cut loses what it has not. Every
    // CLIP_SYNC_EVERY_SEC of the clip's time, what reached the file is synced
    // to the disk, so a power cut costs at most the seconds since.
    void sync_now_and_then(double seconds) {
        if (!fragmented_ || failed_ || !std::isfinite(seconds) || seconds - last_sync_ < CLIP_SYNC_EVERY_SEC) return;
        const std::int64_t bytes = avio_tell(out_->pb);
        if (bytes <= synced_bytes_) return;
        last_sync_ = seconds;
        synced_bytes_ = bytes;
        try {
            sync_private_file(path_);
        } catch (const std::exception&) {
            // Best effort: a failing disk shows at the close, which checks
            // every write.
        }
    }

    bool fail_open() {
        if (out_ && out_->pb) avio_closep(&out_->pb);
        if (file_made_) std::remove(path_.c_str());
        return false;
    }

    void drain() {
        for (;;) {
            const int got = avcodec_receive_packet(enc_, pkt_);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) {
                failed_ = true;
                return;
            }
            if (pkt_->duration <= 0) pkt_->duration = frame_ticks_;
            av_packet_rescale_ts(pkt_, enc_->time_base, stream_->time_base);
            pkt_->stream_index = stream_->index;
            if (av_interleaved_write_frame(out_, pkt_) < 0) {
                // A full disk, say: nothing more reaches the file, so the
                // encoder is spared the rest of the clip.
                failed_ = true;
                return;
            }
        }
    }

    void free_all() {
        av_buffer_unref(&i420_);
        sws_freeContext(sws_);
        sws_ = nullptr;
        av_frame_free(&yuv_);
        av_packet_free(&pkt_);
        avcodec_free_context(&enc_);
        if (out_) {
            if (out_->pb) avio_closep(&out_->pb);
            avformat_free_context(out_);
            out_ = nullptr;
        }
    }

    std::string path_;
    AVFormatContext* out_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVStream* stream_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVFrame* yuv_ = nullptr;
    AVBufferRef* i420_ = nullptr;  // OpenCV's conversion writes here
    bool yuv_on_i420_ = false;     // yuv_ shows i420_
    AVPacket* pkt_ = nullptr;
    std::int64_t last_pts_ = 0;
    double last_sync_ = 0.0;         // clip time of the last sync
    std::int64_t synced_bytes_ = 0;  // the file's length then
    std::int64_t frame_ticks_ = 1;
    long frames_ = 0;
    bool opened_ = false;
    bool fragmented_ = false;  // MP4, synced now and then
    bool file_made_ = false;
    bool released_ = false;
    bool failed_ = false;
    bool completed_ = false;
};

}  // namespace

const char* default_h264_preset(cv::Size size) {
    return static_cast<long long>(size.width) * size.height <= 640LL * 480 ? "superfast" : "ultrafast";
}

RateCeiling clip_rate_ceiling(const ClipFormat& format) {
    // Over a clip of T seconds the encoder spends at most max_bitrate x T plus
    // its buffer. T is taken 2 s past the longest clip (its last pass can run
    // late), the buffer is one second's worth, and 5 % is kept back for the
    // rate control's own slack.
    const double seconds = std::max(1.0, format.longest_seconds) + 2.0;
    const double budget_bits = 8.0 * static_cast<double>(std::max<std::int64_t>(format.max_bytes - CONTAINER_ROOM_BYTES,
                                                                                 format.max_bytes / 2));
    const double rate = 0.95 * budget_bits / (seconds + 1.0);
    RateCeiling ceiling;
    ceiling.max_bitrate = static_cast<std::int64_t>(rate);
    ceiling.buffer_bits = ceiling.max_bitrate;
    return ceiling;
}

namespace {
// FFmpeg's messages go through the log's tee like every other line (its own
// writer goes to the C library's stderr, which the log never sees). A message
// may come in pieces; the tee's per-thread buffer joins them into lines.
void ffmpeg_log_to_tee(void* avcl, int level, const char* fmt, va_list args) {
    if (level > av_log_get_level()) return;
    thread_local int print_prefix = 1;
    char line[1024];
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
    std::cerr << line;
    if (print_prefix) std::cerr.flush();
}
}  // namespace

std::unique_ptr<ClipWriter> open_ffmpeg_clip_writer(const std::string& path, const ClipCodec& codec,
                                                    const ClipFormat& format, const H264Settings& h264) {
    static std::once_flag quiet;
    // Errors only: x264's banner and statistics would fill the log.
    std::call_once(quiet, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(ffmpeg_log_to_tee);
    });
    return std::make_unique<FfmpegClipWriter>(path, codec, format, h264);
}

std::uint64_t ffmpeg_conversion_buffers_for_tests() {
    return g_conversion_buffers.load(std::memory_order_relaxed);
}

}  // namespace kw
