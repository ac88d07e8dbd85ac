#pragma once
// The YuNet face counter: one camera frame in, a number of faces out, like the
// cascade and DNN counters beside it (face_counter.h).
//
// Resizing: the frame is shrunk, never enlarged, so that its longer side is at
// most YUNET_MAX_SIDE pixels (aspect ratio kept, linear interpolation), and the
// network's input is set to exactly that size. A 1280x720 frame runs at
// 640x360; a 640x480 frame runs as it is.
//
// The network is read from memory (readNetFromONNX on the file's bytes) and
// its three outputs are decoded here (decode_yunet), the way OpenCV's
// cv::FaceDetectorYN decodes them; FaceDetectorYN itself only takes a path.

#include "vision/face_counter.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace kw {

inline constexpr int YUNET_MAX_SIDE = 640;
// Fixed decoding values of the detector.
inline constexpr float YUNET_NMS_THRESHOLD = 0.3f;
inline constexpr int YUNET_TOP_K = 5000;

// The YuNet network, loaded by the monitoring thread the first time a pass
// needs it; absent otherwise. Monitoring thread only.
extern std::unique_ptr<cv::dnn::Net>& yunet_net;

// The network from its ONNX file, read through std::filesystem and parsed in
// memory. Throws std::runtime_error for a file that cannot be read and
// cv::Exception for one OpenCV rejects; never returns an empty network.
cv::dnn::Net load_yunet_net(const std::filesystem::path& onnx);

// The network's input size for a frame of `frame` size: shrunk so that the
// longer side is at most YUNET_MAX_SIDE, never enlarged, each side at least 1.
cv::Size yunet_input_size(cv::Size frame);

// The prior boxes for an input of `input` size, as fractions of the input:
// (centre x, centre y, width, height), strides 8, 16, 32 and 64.
std::vector<cv::Rect2f> yunet_priors(cv::Size input);

// Decodes the network's outputs "loc" (14 numbers per prior), "conf" (2 per
// prior) and "iou" (1 per prior) for an input of `input` size: score =
// sqrt(class score x IoU score clamped to [0, 1]); boxes from the priors with
// variances 0.1 and 0.2; then non-maximum suppression on the boxes cut to
// whole pixels, IoU 0.3, top-k 5000, keeping detections whose score is above
// `score_threshold`. Boxes are in pixels of the input, best score first.
// Pure: no network involved. Throws cv::Exception when an output does not
// hold one entry per prior.
std::vector<FaceDetection> decode_yunet(const cv::Mat& loc, const cv::Mat& conf, const cv::Mat& iou, cv::Size input,
                                        float score_threshold);

// The faces the YuNet counter counts in `frame`, with their boxes in pixels of
// `frame`. Library failures propagate.
std::vector<FaceDetection> find_faces_yunet(const cv::Mat& frame, cv::dnn::Net& net, double score_threshold);

// YuNet counter: the number of faces find_faces_yunet finds. An absent network
// (nullptr) gives 0 silently; any failure prints "YuNet顔検出エラー: {error}"
// and gives 0. Never throws.
int detect_faces_yunet(const cv::Mat& frame, cv::dnn::Net* net, double score_threshold);

}  // namespace kw
