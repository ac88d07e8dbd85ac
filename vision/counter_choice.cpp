#include "vision/counter_choice.h"

#include "config/settings.h"
#include "core/log.h"
#include "vision/face_counter.h"
#include "vision/yunet_counter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace kw {
namespace {

// The lines and files of one neural model.
struct NeuralModel {
    const char* name;  // as the lines name it
    std::unique_ptr<cv::dnn::Net>& net;
    std::vector<std::filesystem::path> files;
    std::function<cv::dnn::Net()> load;
};

bool all_exist(const std::vector<std::filesystem::path>& files) {
    std::error_code ec;
    for (const auto& f : files) {
        if (!std::filesystem::exists(f, ec)) return false;
    }
    return true;
}

std::string load_or_fall_back(const std::string& model, const NeuralModel& m) {
    if (m.net) return model;
    const std::string name = m.name;
    print(name + "モデルを読み込んでいます...");
    try {
        if (!all_exist(m.files)) {
            print("エラー: " + name + "モデルファイルが見つかりません。Haarモデルにフォールバックします。");
            DETECTION_MODEL.set("Haar");
            return "Haar";
        }
        m.net = std::make_unique<cv::dnn::Net>(m.load());
        print(name + "モデルの読み込み完了。");
        return model;
    } catch (const std::exception& e) {
        print(name + "モデルの読み込みに失敗しました: " + single_line(e.what()));
    } catch (...) {
        print(name + "モデルの読み込みに失敗しました: 不明なエラー");
    }
    DETECTION_MODEL.set("Haar");
    return "Haar";
}

}  // namespace

bool is_neural_model(const std::string& model) { return model == "DNN" || model == "YuNet"; }

std::string ensure_model_loaded(const std::string& model, const ResourcePaths& paths) {
    if (model == "DNN") {
        return load_or_fall_back(model, {"DNN", dnn_net, {paths.prototxt, paths.caffemodel},
                                         [&] { return load_dnn_net(paths.prototxt, paths.caffemodel); }});
    }
    if (model == "YuNet") {
        return load_or_fall_back(model, {"YuNet", yunet_net, {paths.yunet}, [&] { return load_yunet_net(paths.yunet); }});
    }
    return model;
}

int count_faces_with_chosen_model(const cv::Mat& frame, cv::CascadeClassifier& face_cascade,
                                  const ResourcePaths& paths) {
    const std::string model = ensure_model_loaded(DETECTION_MODEL.get(), paths);
    if (model == "DNN") return detect_faces_dnn(frame, dnn_net.get(), DNN_CONFIDENCE.load());
    if (model == "YuNet") return detect_faces_yunet(frame, yunet_net.get(), YUNET_CONFIDENCE.load());
    return detect_faces(frame, face_cascade);
}

}  // namespace kw
