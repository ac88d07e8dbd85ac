#pragma once
// Face counters: one camera frame in, a number of faces out.

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/objdetect.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kw {

// The profile cascade of the cascade counter: absent until the monitoring loop
// first opens the camera, replaced at every open, empty when its file failed to
// load. Written and read on the monitoring thread only.
extern std::unique_ptr<cv::CascadeClassifier>& profile_face_cascade;

// The DNN network, loaded once at the start of the monitoring thread when the
// model is "DNN"; absent otherwise. Monitoring thread only.
extern std::unique_ptr<cv::dnn::Net>& dnn_net;

// Loads a cascade from `file`, read whole through std::filesystem and parsed in
// memory: OpenCV never sees the path (its own file functions take narrow
// strings, which on Windows cannot name every folder). False, with `cascade`
// empty, when the file cannot be read or is not a cascade.
bool load_cascade(cv::CascadeClassifier& cascade, const std::filesystem::path& file);

// The Caffe face detector from its two files, read the same way. Throws
// std::runtime_error for a file that cannot be read and cv::Exception for one
// OpenCV rejects; never returns an empty network.
cv::dnn::Net load_dnn_net(const std::filesystem::path& prototxt, const std::filesystem::path& caffemodel);

// Multi-view cascade counter. `face_cascade` is loaded and not empty. Reads the
// live FACE_* settings and profile_face_cascade. Library failures propagate.
int detect_faces(const cv::Mat& frame, cv::CascadeClassifier& face_cascade);

// DNN counter: detections whose confidence is strictly above the threshold.
// An absent network (nullptr) gives 0. Never throws: a failure prints
// "DNN顔検出エラー: {error}" and gives 0.
int detect_faces_dnn(const cv::Mat& frame, cv::dnn::Net* net, double confidence_threshold = 0.5);

// The same count, with library failures propagating.
int count_faces_dnn(const cv::Mat& frame, cv::dnn::Net& net, double confidence_threshold);

// One face found by a neural detector: its box in pixels of the image the
// caller gave, and its score (0 to 1).
struct FaceDetection {
    cv::Rect2f box;
    float score = 0.0f;
};

// The detections detect_faces_dnn counts, with their boxes in pixels of
// `frame` (for the settings window's preview). Library failures propagate.
std::vector<FaceDetection> find_faces_dnn(const cv::Mat& frame, cv::dnn::Net& net, double confidence_threshold);

// The whole content of a model file, read through std::filesystem. Throws
// std::runtime_error when it cannot be opened or read.
std::string read_model_file(const std::filesystem::path& file);

// ---- Pieces of the counters, exposed for tests -------------------------------

// Grouping parameters of the pooled cascade rectangles.
inline constexpr int FACE_GROUP_THRESHOLD = 1;
inline constexpr double FACE_GROUP_EPS = 0.35;

// Neighbours required by the two profile passes: one fewer than the frontal
// pass, never below 1.
int profile_min_neighbors(int frontal_min_neighbors);

// A rectangle found in the left-right mirror of a frame `frame_width` pixels
// wide, placed back into the unmirrored frame.
cv::Rect unmirror_rect(const cv::Rect& mirrored, int frame_width);

// The pool that gets grouped: every frontal rectangle twice (so that a frontal
// face stands on its own), then the profile rectangles, then the mirrored
// profile rectangles already mapped back into the frame.
std::vector<cv::Rect> pool_face_rectangles(const std::vector<cv::Rect>& frontal,
                                           const std::vector<cv::Rect>& profile,
                                           const std::vector<cv::Rect>& mirrored_in_frame);

// Groups `rects` in place (cv::groupRectangles' signature without weights).
using RectGrouper = std::function<void(std::vector<cv::Rect>& rects, int group_threshold, double eps)>;
void group_rectangles(std::vector<cv::Rect>& rects, int group_threshold, double eps);

// The count from the three passes' rectangles. Without a usable profile cascade
// (`profile_loaded` false) every frontal rectangle counts and nothing is
// grouped. Otherwise the pool is grouped with FACE_GROUP_THRESHOLD and
// FACE_GROUP_EPS and what is left is counted; an empty pool gives 0 without a
// call to `group`.
int count_cascade_faces(const std::vector<cv::Rect>& frontal, bool profile_loaded,
                        const std::vector<cv::Rect>& profile,
                        const std::vector<cv::Rect>& mirrored_in_frame,
                        const RectGrouper& group = group_rectangles);

// Rows of a detector output (1 x 1 x N x 7, 32-bit float, confidence at index
// 2 of each row) whose confidence is strictly above `threshold`. The threshold
// is taken at the output's own float precision, so a confidence that equals it
// there does not count. Throws cv::Exception on an array of another shape.
int count_confident_detections(const cv::Mat& output, double threshold);

}  // namespace kw
