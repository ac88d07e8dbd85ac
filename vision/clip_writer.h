#pragma once
// Clip files: the writer seam the recorder writes through, the codec table it
// tries in order, and the writers this build has. A build with FFmpeg's
// libraries writes clips with them (H.264 with a size ceiling and the time of
// every frame); a build without them falls back to cv::VideoWriter.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kw {

// One row of the codec table. `name` is the row's four-character name (the
// one the log lines show); `extension` the clip file's.
struct ClipCodec {
    const char* name;
    const char* extension;
};

// Tried in this order: H.264 first, since browsers and Discord play it inline.
//   avc1: H.264 (libx264) in MP4      H264: H.264 (libopenh264) in MP4
//   mp4v: MPEG-4 Visual in MP4        XVID: MPEG-4 Visual (XVID tag) in AVI
inline constexpr std::array<ClipCodec, 4> CLIP_CODECS{
    {{"avc1", ".mp4"}, {"H264", ".mp4"}, {"mp4v", ".mp4"}, {"XVID", ".avi"}}};

// Largest clip file Discord's webhooks take with room to spare (their cap is
// 10 MiB).
inline constexpr std::int64_t CLIP_MAX_BYTES = 9'961'472;  // 9.5 MiB

// What a clip is opened with.
struct ClipFormat {
    double fps = 20.0;                         // the camera's nominal rate
    cv::Size size;                             // of the first frame
    double longest_seconds = 30.0;             // the longest clip the recorder makes
    std::int64_t max_bytes = CLIP_MAX_BYTES;   // no clip of that length grows past this
};

// One clip file being written.
class ClipWriter {
public:
    virtual ~ClipWriter() = default;
    virtual bool is_opened() const = 0;
    // Writes `frame` (blue-green-red) at `seconds` since the clip's start, the
    // time it was grabbed. Times only grow; a frame whose time is not later
    // than the previous one's is put right after it.
    virtual void write(const cv::Mat& frame, double seconds) = 0;
    // Completes the file; further writes are ignored.
    virtual void release() = 0;
    // After release: whether the file is complete and plays. False when a
    // write failed on the way (a full disk, say).
    virtual bool completed() const { return true; }
};

// Creates a writer on `path` for the codec row; the result may be not opened
// (the row's encoder is missing, or the file cannot be made). The file is
// created new: a writer never removes or writes over what stands at `path`,
// and does not open when anything does.
using ClipWriterOpener =
    std::function<std::unique_ptr<ClipWriter>(const std::string& path, const ClipCodec& codec, const ClipFormat& format)>;

// The installed opener; starts as this build's writer (FFmpeg's libraries when
// the build has them, cv::VideoWriter otherwise).
std::unique_ptr<ClipWriter> open_clip_writer(const std::string& path, const ClipCodec& codec, const ClipFormat& format);
void install_clip_writer_opener(ClipWriterOpener opener);  // empty restores this build's writer

// A clip cut off by a kill or a power cut, found at the next start. An MP4
// clip is written fragmented: whatever reached the disk plays up to its last
// whole fragment. Cuts the file after that fragment (a box cut short, or a
// fragment's index without its frames, is dropped) and returns true when the
// file then holds an index and at least one whole fragment of frames (or is
// a whole clip); false, leaving the file as it is, for anything else (an AVI
// clip, which has its index only at the end; an empty file).
bool keep_whole_fragments(const std::filesystem::path& path);

// Which library this build writes clips with: "FFmpeg" or "OpenCV".
const char* clip_writer_library();

// cv::VideoWriter with the backend OpenCV chooses, the row's FourCC and the
// nominal rate: every frame lasts 1/fps whatever its time. No size ceiling.
std::unique_ptr<ClipWriter> open_cv_clip_writer(const std::string& path, const ClipCodec& codec,
                                                const ClipFormat& format);

}  // namespace kw
