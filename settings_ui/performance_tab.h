#pragma once

#include "settings_ui/settings_tab.h"

#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;

namespace kw {

class ScaledSlider;

// パフォーマンス: the motion gate, the camera and its resolution, the detection
// model with the threshold of the neural model chosen.
class PerformanceTab : public SettingsTab {
public:
    PerformanceTab();
    void apply() override;

    // The stored value of the model the list shows ("Haar", "DNN", "YuNet",
    // "People").
    std::string chosen_model() const;
    // The camera list's text ("カメラ 1"); apply and the camera switch parse it.
    const std::string& camera_text() const { return camera_text_; }

    // Called after the list's model changed, with chosen_model().
    std::function<void(const std::string& model)> on_model_chosen;
    // Called after the user picked a camera, with camera_text() updated.
    std::function<void()> on_camera_chosen;

private:
    void add_camera_controls();
    void add_model_controls();
    void model_changed();

    QCheckBox* motion_check_ = nullptr;
    QComboBox* camera_combo_ = nullptr;
    std::string camera_text_;
    QComboBox* resolution_combo_ = nullptr;
    QComboBox* model_combo_ = nullptr;
    // Under the model list: the cascades stand in for the chosen model.
    QLabel* stand_in_label_ = nullptr;
    std::string stand_in_for_;  // as the monitoring loop left it at opening
    QWidget* dnn_frame_ = nullptr;
    QLabel* threshold_title_ = nullptr;
    ScaledSlider* threshold_slider_ = nullptr;
    QLabel* threshold_label_ = nullptr;
    std::string threshold_model_ = "DNN";  // whose threshold the section shows and sets
};

}  // namespace kw
