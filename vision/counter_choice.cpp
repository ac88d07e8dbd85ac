#include "vision/counter_choice.h"

#include "config/settings.h"
#include "core/log.h"
#include "core/runtime_state.h"
#include "vision/face_counter.h"
#include "vision/person_counter.h"
#include "vision/yunet_counter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace kw {
namespace {

// Never destroyed, like the settings: the settings window may read it while
// exit() runs the static destructors.
SharedString& g_stand_in_for = *new SharedString;

// One network of a neural model: where it is kept, and how it is loaded.
struct NetSlot {
    std::unique_ptr<cv::dnn::Net>& net;
    std::function<cv::dnn::Net()> load;
};

// The lines, files and networks of one neural model.
struct NeuralModel {
    const char* name;  // as the lines name it
    std::vector<NetSlot> nets;
    std::vector<std::filesystem::path> files;
};

bool all_loaded(const NeuralModel& m) {
    for (const NetSlot& slot : m.nets) {
        if (!slot.net) return false;
    }
    return true;
}

bool all_exist(const std::vector<std::filesystem::path>& files) {
    std::error_code ec;
    for (const auto& f : files) {
        if (!std::filesystem::exists(f, ec)) return false;
    }
    return true;
}

void set_stand_in(CounterFallback& fallback, const std::string& model) {
    fallback.stand_in_for = model;
    g_stand_in_for.set(model);
}

// A new choice of model starts afresh: whatever stood in for the old one
// ends, and its failures no longer count.
void note_chosen_model(CounterFallback& fallback, const std::string& model) {
    if (model == fallback.last_model) return;
    fallback.last_model = model;
    fallback.failures_in_a_row = 0;
    fallback.retry_due = false;
    set_stand_in(fallback, "");
}

// True when the networks are there (loaded before or now).
bool load(const NeuralModel& m) {
    if (all_loaded(m)) return true;
    const std::string name = m.name;
    print(name + "モデルを読み込んでいます...");
    try {
        if (!all_exist(m.files)) {
            print("エラー: " + name + "モデルファイルが見つかりません。Haarモデルにフォールバックします。");
            return false;
        }
        for (const NetSlot& slot : m.nets) {
            if (!slot.net) slot.net = std::make_unique<cv::dnn::Net>(slot.load());
        }
        print(name + "モデルの読み込み完了。");
        return true;
    } catch (const std::exception& e) {
        print(name + "モデルの読み込みに失敗しました: " + single_line(e.what()));
    } catch (...) {
        print(name + "モデルの読み込みに失敗しました: 不明なエラー");
    }
    return false;
}

NeuralModel neural_model(const std::string& model, const ResourcePaths& paths) {
    const NetSlot yunet{yunet_net, [&paths] { return load_yunet_net(paths.yunet); }};
    if (model == "DNN") {
        return {"DNN",
                {{dnn_net, [&paths] { return load_dnn_net(paths.prototxt, paths.caffemodel); }}},
                {paths.prototxt, paths.caffemodel}};
    }
    if (model == "People") {
        return {"People",
                {yunet, {person_net, [&paths] { return load_person_net(paths.person); }}},
                {paths.yunet, paths.person}};
    }
    return {"YuNet", {yunet}, {paths.yunet}};
}

// The neural model's count of `frame`; throws what the library throws.
int neural_count(const std::string& model, const cv::Mat& frame) {
    if (model == "DNN") return count_faces_dnn(frame, *dnn_net, DNN_CONFIDENCE.load());
    if (model == "People") {
        return find_with_people_model(frame, *yunet_net, *person_net, YUNET_CONFIDENCE.load(),
                                      PERSON_CONFIDENCE.load())
            .count;
    }
    return static_cast<int>(find_faces_yunet(frame, *yunet_net, YUNET_CONFIDENCE.load()).size());
}

// What a failed pass of `model` is called in its line.
std::string detection_name(const std::string& model) { return model == "People" ? "人物検出" : "顔検出"; }

}  // namespace

std::string cascades_stand_in_for() { return g_stand_in_for.get(); }

bool is_neural_model(const std::string& model) { return model == "DNN" || model == "YuNet" || model == "People"; }

std::string ensure_model_loaded(const std::string& model, const ResourcePaths& paths, CounterFallback& fallback) {
    note_chosen_model(fallback, model);
    if (!is_neural_model(model)) return model;
    if (fallback.stand_in_for == model) {
        if (!fallback.retry_due) return "Haar";
        // Tried again from scratch. What the settings window reads stays
        // until the model counts a frame or falls back again.
        fallback.retry_due = false;
        fallback.stand_in_for.clear();
        fallback.failures_in_a_row = 0;
    }
    if (load(neural_model(model, paths))) return model;
    set_stand_in(fallback, model);
    return "Haar";
}

void retry_failed_model(CounterFallback& fallback) {
    if (!fallback.stand_in_for.empty()) fallback.retry_due = true;
}

int count_faces_with_chosen_model(const cv::Mat& frame, cv::CascadeClassifier& face_cascade,
                                  const ResourcePaths& paths, CounterFallback& fallback) {
    const std::string model = ensure_model_loaded(DETECTION_MODEL.get(), paths, fallback);
    if (!is_neural_model(model)) return detect_faces(frame, face_cascade);
    std::string error = "不明なエラー";
    try {
        const int count = neural_count(model, frame);
        fallback.failures_in_a_row = 0;
        set_stand_in(fallback, "");
        return count;
    } catch (const std::exception& e) {
        error = single_line(e.what());
    } catch (...) {
    }
    print(model + detection_name(model) + "エラー: " + error);
    if (++fallback.failures_in_a_row < NEURAL_FAILURES_BEFORE_FALLBACK) return 0;
    // As a network that did not load: it is dropped, so that trying it again
    // reads its file anew.
    print("エラー: " + model + "モデルでの" + detection_name(model) + "が" + std::to_string(NEURAL_FAILURES_BEFORE_FALLBACK) +
          "回続けて失敗しました。Haarモデルにフォールバックします。");
    for (const NetSlot& slot : neural_model(model, paths).nets) slot.net.reset();
    fallback.failures_in_a_row = 0;
    set_stand_in(fallback, model);
    return detect_faces(frame, face_cascade);
}

}  // namespace kw
