#pragma once
// Face counters: one camera frame in, a number of faces out.

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/objdetect.hpp>

#include <memory>

namespace kw {

// The profile cascade of the cascade counter: absent until the monitoring loop
// first opens the camera, replaced at every open, empty when its file failed to
// load. Written and read on the monitoring thread only.
extern std::unique_ptr<cv::CascadeClassifier> profile_face_cascade;

// The DNN network, loaded once at the start of the monitoring thread when the
// model is "DNN"; absent otherwise. Monitoring thread only.
extern std::unique_ptr<cv::dnn::Net> dnn_net;

// Multi-view cascade counter. `face_cascade` is loaded and not empty. Reads the
// live FACE_* settings and profile_face_cascade. Library failures propagate.
int detect_faces(const cv::Mat& frame, cv::CascadeClassifier& face_cascade);

// DNN counter: detections whose confidence is strictly above the threshold.
// An absent network (nullptr) gives 0. Never throws.
int detect_faces_dnn(const cv::Mat& frame, cv::dnn::Net* net, double confidence_threshold = 0.5);

}  // namespace kw
