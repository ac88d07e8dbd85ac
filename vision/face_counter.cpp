#include "vision/face_counter.h"

namespace kw {
std::unique_ptr<cv::CascadeClassifier> profile_face_cascade;
std::unique_ptr<cv::dnn::Net> dnn_net;
int detect_faces(const cv::Mat&, cv::CascadeClassifier&) { return 0; }
int detect_faces_dnn(const cv::Mat&, cv::dnn::Net*, double) { return 0; }
}  // namespace kw
