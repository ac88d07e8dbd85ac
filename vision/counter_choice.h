#pragma once
// Which face counter a detection pass uses: the one DETECTION_MODEL names,
// with its neural network loaded the first time a pass needs it, so that a
// model chosen in the settings window works from the next pass on. A neural
// model that cannot be used (its files missing or unloadable, or every pass
// failing) is stood in for by the cascades; that is the monitoring loop's own
// state (CounterFallback), never written into the settings.

#include "core/resources.h"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <string>

namespace kw {

// Detection passes in a row that a neural model may fail before the cascades
// take its place. Fewer than half of the count history (DETECTION_HISTORY_SIZE,
// 5), so that the zeros of the failed passes alone never make the smoothed
// count: an empty room is never reported for a failing network.
inline constexpr int NEURAL_FAILURES_BEFORE_FALLBACK = 3;

// The monitoring loop's record of a neural model the cascades stand in for.
// Monitoring thread only; the settings window sees `stand_in_for` through
// cascades_stand_in_for().
struct CounterFallback {
    // The neural model the cascades count for; empty when none, and while
    // it is being tried again.
    std::string stand_in_for;
    // The chosen model as the last pass read it; a change starts afresh.
    std::string last_model;
    // Failed passes in a row of the neural model in use.
    int failures_in_a_row = 0;
    // `stand_in_for` is tried again at the next detection pass.
    bool retry_due = false;
};

// The neural model the cascades stand in for at the moment, as the settings
// window shows it; empty when none. Written by the monitoring thread.
std::string cascades_stand_in_for();

// "DNN", "YuNet" or "People": the models that need a network.
bool is_neural_model(const std::string& model);

// Makes sure the networks of `model` are loaded (dnn_net for "DNN", yunet_net
// for "YuNet", yunet_net and person_net for "People"); nothing for any other
// model or networks already loaded.
// Prints the model's loading line and its completion line. When its files are
// missing or fail to load, prints the line that says so and the cascades stand
// in for `model` (recorded in `fallback`; the settings are not touched).
// Returns the model to count with: `model`, or "Haar" while the cascades stand
// in for it. A stand-in lasts until another model is chosen or the settings
// window closes (retry_failed_model). Monitoring thread only.
std::string ensure_model_loaded(const std::string& model, const ResourcePaths& paths, CounterFallback& fallback);

// The settings window closed: a model the cascades stand in for is tried
// again (its file read anew) at the next detection pass.
void retry_failed_model(CounterFallback& fallback);

// One detection pass's count: DETECTION_MODEL read once, its network loaded
// if needed (ensure_model_loaded), then the DNN counter with DNN_CONFIDENCE,
// the YuNet counter with YUNET_CONFIDENCE, the people model
// (find_with_people_model) with YUNET_CONFIDENCE and PERSON_CONFIDENCE, or
// detect_faces with `face_cascade` for every other model and while the
// cascades stand in. A failed neural pass prints "{model}顔検出エラー: {error}"
// ("People人物検出エラー: " for the people model) and counts 0; the
// NEURAL_FAILURES_BEFORE_FALLBACK-th in a row prints the fallback line, drops
// the network and counts that frame with the cascades, which stand in from
// then on.
int count_faces_with_chosen_model(const cv::Mat& frame, cv::CascadeClassifier& face_cascade,
                                  const ResourcePaths& paths, CounterFallback& fallback);

}  // namespace kw
