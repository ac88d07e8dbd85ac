#include "vision/clip_writer.h"

#ifdef KW_HAVE_FFMPEG
#include "vision/ffmpeg_clip_writer.h"
#endif

#include "core/private_file.h"

#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kw {
namespace {

class CvClipWriter : public ClipWriter {
public:
    CvClipWriter(const std::string& path, const ClipCodec& codec, const ClipFormat& format) : path_(path) {
        // The file is made new, its owner's alone, before the library opens it
        // by name, and only where nothing stands: a kept clip or a link at the
        // name is left as it is, and the writer does not open.
        try {
            if (!create_private_file_if_free(path_)) return;
        } catch (const std::exception&) {
            return;
        }
        writer_.open(path, cv::VideoWriter::fourcc(codec.name[0], codec.name[1], codec.name[2], codec.name[3]),
                     format.fps, format.size, true);
        if (!writer_.isOpened()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
            return;
        }
        backend_ = writer_.getBackendName();
    }
    bool is_opened() const override { return writer_.isOpened(); }
    // Frames follow one another at the nominal rate; their times are not kept.
    void write(const cv::Mat& frame, double) override { writer_.write(frame); }
    void release() override {
        if (!writer_.isOpened()) return;
        writer_.release();
        // cv::VideoWriter drops write errors without a word; a clip cut off
        // by a full disk has no index and does not open again.
        // It is read back by the backend that wrote it: trying every backend
        // would let GStreamer load its plugins (and log its warnings) for
        // each clip that does not open.
        cv::VideoCapture check(path_, reading_backend());
        cv::Mat frame;
        completed_ = check.isOpened() && check.read(frame) && !frame.empty();
    }
    bool completed() const override { return completed_; }

private:
    int reading_backend() const {
        for (const cv::VideoCaptureAPIs api : cv::videoio_registry::getStreamBackends()) {
            if (cv::videoio_registry::getBackendName(api) == backend_) return api;
        }
        return cv::CAP_ANY;
    }

    std::string path_;
    std::string backend_;
    cv::VideoWriter writer_;
    bool completed_ = false;
};

std::unique_ptr<ClipWriter> open_build_clip_writer(const std::string& path, const ClipCodec& codec,
                                                   const ClipFormat& format) {
#ifdef KW_HAVE_FFMPEG
    return open_ffmpeg_clip_writer(path, codec, format);
#else
    return open_cv_clip_writer(path, codec, format);
#endif
}

std::mutex g_opener_mutex;
ClipWriterOpener g_opener;

}  // namespace

std::unique_ptr<ClipWriter> open_cv_clip_writer(const std::string& path, const ClipCodec& codec,
                                                const ClipFormat& format) {
    return std::make_unique<CvClipWriter>(path, codec, format);
}

std::unique_ptr<ClipWriter> open_clip_writer(const std::string& path, const ClipCodec& codec, const ClipFormat& format) {
    ClipWriterOpener opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    return opener ? opener(path, codec, format) : open_build_clip_writer(path, codec, format);
}

void install_clip_writer_opener(ClipWriterOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

bool keep_whole_fragments(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) return false;
    // The top-level boxes that lie whole in the file: (type, end).
    std::vector<std::pair<std::string, std::uintmax_t>> boxes;
    for (std::uintmax_t at = 0; at + 8 <= size;) {
        unsigned char head[16];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head), 8)) break;
        std::uint64_t length = 0;
        for (int i = 0; i < 4; ++i) length = (length << 8) | head[i];
        if (length == 1) {  // a 64-bit length follows the type
            if (at + 16 > size || !in.read(reinterpret_cast<char*>(head + 8), 8)) break;
            length = 0;
            for (int i = 8; i < 16; ++i) length = (length << 8) | head[i];
        }
        // 0 ("to the end of the file") is what a box being written says.
        if (length < 8 || length > size - at) break;
        boxes.emplace_back(std::string(reinterpret_cast<char*>(head + 4), 4), at + length);
        at += length;
    }
    // A fragment is its index (moof) and its frames (mdat); a lone index at
    // the end is dropped with what follows it.
    while (!boxes.empty() && boxes.back().first != "mdat" && boxes.back().first != "mfra") boxes.pop_back();
    if (boxes.size() < 3 || boxes[0].first != "ftyp" || boxes[1].first != "moov") return false;
    if (std::none_of(boxes.begin(), boxes.end(), [](const auto& b) { return b.first == "mdat"; })) return false;
    in.close();
    if (boxes.back().second < size) std::filesystem::resize_file(path, boxes.back().second, ec);
    return !ec;
}

const char* clip_writer_library() {
#ifdef KW_HAVE_FFMPEG
    return "FFmpeg";
#else
    return "OpenCV";
#endif
}

}  // namespace kw
