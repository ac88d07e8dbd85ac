#pragma once
// The person counter: one camera frame in, a number of people out, like the
// face counters beside it (face_counter.h, yunet_counter.h). It runs
// YOLOX-Nano, a COCO object detector, and counts its "person" detections, so
// that someone whose face does not show (from behind, face hidden, far away)
// still counts.
//
// Resizing: the network's input is fixed at PERSON_INPUT_SIDE square. The
// frame is scaled by r = min(side / height, side / width), up or down, aspect
// ratio kept (linear interpolation), and placed at the top-left corner of a
// canvas of grey 114; boxes are mapped back by dividing by r.
//
// The network is read from memory (readNetFromONNX on the file's bytes) and
// its output is decoded here (decode_yolox_people).

#include "vision/face_counter.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace kw {

inline constexpr int PERSON_INPUT_SIDE = 416;
// Rows of the network's output: a 52x52, a 26x26 and a 13x13 grid.
inline constexpr int PERSON_OUTPUT_ROWS = 52 * 52 + 26 * 26 + 13 * 13;
// Numbers per row: box (4), objectness, 80 class probabilities.
inline constexpr int PERSON_OUTPUT_COLUMNS = 85;
inline constexpr float PERSON_NMS_THRESHOLD = 0.45f;

// The person detector's network, loaded by the monitoring thread the first
// time a pass needs it; absent otherwise. Monitoring thread only.
extern std::unique_ptr<cv::dnn::Net>& person_net;

// The network from its ONNX file, read through std::filesystem and parsed in
// memory. Throws std::runtime_error for a file that cannot be read and
// cv::Exception for one OpenCV rejects; never returns an empty network.
cv::dnn::Net load_person_net(const std::filesystem::path& onnx);

// The scale r from a frame of `frame` size to the network's input.
double person_input_scale(cv::Size frame);

// Decodes the network's output (PERSON_OUTPUT_ROWS x PERSON_OUTPUT_COLUMNS
// floats, any leading dimensions of 1) for a frame of `frame` size that was
// scaled by `scale` into the input: score = objectness x p(person), kept when
// above `score_threshold`; centres and sides from the grid cell and stride;
// boxes divided by `scale` and clipped to the frame; then non-maximum
// suppression at IoU PERSON_NMS_THRESHOLD. Best score first. Pure: no network
// involved. Throws cv::Exception for an output of another size or type.
std::vector<FaceDetection> decode_yolox_people(const cv::Mat& output, cv::Size frame, double scale,
                                               float score_threshold);

// The people the person counter counts in `frame` (8-bit BGR, or grey, which
// is taken as BGR), with their boxes in pixels of `frame`. Library failures
// propagate.
std::vector<FaceDetection> find_people(const cv::Mat& frame, cv::dnn::Net& net, double score_threshold);

// What the people model ("People") found in one frame: YuNet's faces, and the
// person detector's people when it ran.
struct PeopleModelFinding {
    std::vector<FaceDetection> faces;
    std::vector<FaceDetection> people;
    bool person_detector_ran = false;
    int count = 0;
};

// The people model's count: YuNet's faces when it finds any, else the person
// detector's people. The person detector runs only on frames without a face,
// so a room where a face shows costs what YuNet costs; one face beside one
// person seen from behind counts 1.
inline int people_model_count(int faces, int people) { return faces > 0 ? faces : people; }

// The people model on `frame`: YuNet with `face_threshold`, then, when it found
// no face, the person detector with `person_threshold`. Library failures
// propagate.
PeopleModelFinding find_with_people_model(const cv::Mat& frame, cv::dnn::Net& yunet, cv::dnn::Net& person,
                                          double face_threshold, double person_threshold);

}  // namespace kw
