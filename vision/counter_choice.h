#pragma once
// Which face counter a detection pass uses: the one DETECTION_MODEL names,
// with its neural network loaded the first time a pass needs it, so that a
// model chosen in the settings window works from the next pass on.

#include "core/resources.h"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <string>

namespace kw {

// "DNN" or "YuNet": the models that need a network.
bool is_neural_model(const std::string& model);

// Makes sure the network of `model` is loaded (dnn_net for "DNN", yunet_net
// for "YuNet"); nothing for any other model or a network already loaded.
// Prints the model's loading line and its completion line. When its files are
// missing or fail to load, prints the line that says so and sets
// DETECTION_MODEL to "Haar" in memory only (config.json is not written).
// Returns the model to count with: `model`, or "Haar" after such a fallback.
// Monitoring thread only.
std::string ensure_model_loaded(const std::string& model, const ResourcePaths& paths);

// One detection pass's count: DETECTION_MODEL read once, its network loaded
// if needed (ensure_model_loaded), then detect_faces_dnn with DNN_CONFIDENCE,
// detect_faces_yunet with YUNET_CONFIDENCE, or detect_faces with
// `face_cascade` for every other model.
int count_faces_with_chosen_model(const cv::Mat& frame, cv::CascadeClassifier& face_cascade,
                                  const ResourcePaths& paths);

}  // namespace kw
