#include "vision/clip_writer.h"

#ifdef KW_HAVE_FFMPEG
#include "vision/ffmpeg_clip_writer.h"
#endif

#include "core/private_file.h"

#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <filesystem>
#include <mutex>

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

const char* clip_writer_library() {
#ifdef KW_HAVE_FFMPEG
    return "FFmpeg";
#else
    return "OpenCV";
#endif
}

}  // namespace kw
