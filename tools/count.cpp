// kestrelwatch-count [--model Haar|DNN|YuNet|People|Person] FILE...
//
// Prints "FILE<TAB>COUNT" for each image, counted by the program's own
// counters with the default settings and the shipped model files: the face
// counters, the people model (People: YuNet's faces, else the person
// detector's people) or the person detector alone (Person). An image
// that cannot be read gives "FILE<TAB>ERROR"; the other files are still counted
// and the exit status is then 1. Usage and model-file errors exit with 2.

#include "core/resources.h"
#include "config/settings.h"
#include "vision/face_counter.h"
#include "vision/person_counter.h"
#include "vision/yunet_counter.h"

#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE = "使い方: kestrelwatch-count [--model Haar|DNN|YuNet|People|Person] FILE...";
const char* const MODEL_NAMES = "Haar、DNN、YuNet、People または Person";

bool known_model(const std::string& m) {
    return m == "Haar" || m == "DNN" || m == "YuNet" || m == "People" || m == "Person";
}

struct Options {
    std::string model = "Haar";
    std::vector<std::string> files;
};

int usage_error(const std::string& message) {
    std::cerr << "エラー: " << message << '\n' << USAGE << '\n';
    return EXIT_USAGE;
}

// Parses the command line into `options`; returns an exit status when the
// program must stop (help shown or bad usage).
std::optional<int> parse(int argc, char** argv, Options& options) {
    bool only_files = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
            options.files.push_back(arg);
        } else if (arg == "--") {
            only_files = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << USAGE << '\n';
            return 0;
        } else if (arg == "--model" || arg.rfind("--model=", 0) == 0) {
            std::string value;
            if (arg == "--model") {
                if (i + 1 >= argc) return usage_error(std::string("--model の後にモデル名 (") + MODEL_NAMES + ") がありません。");
                value = argv[++i];
            } else {
                value = arg.substr(std::string("--model=").size());
            }
            if (!known_model(value))
                return usage_error("不明なモデルです: " + value + " (" + MODEL_NAMES + " を指定してください)");
            options.model = value;
        } else {
            return usage_error("不明なオプションです: " + arg);
        }
    }
    if (options.files.empty()) return usage_error("画像ファイルが指定されていません。");
    return std::nullopt;
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Read through std::filesystem and decoded in memory, as the model files are.
cv::Mat read_image(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad() || bytes.empty()) return {};
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parse(argc, argv, options)) return *status;

    kw::reset_settings_to_defaults();
    const kw::ResourcePaths& paths = kw::resolve_resource_paths();

    std::optional<cv::CascadeClassifier> face_cascade;
    cv::dnn::Net net;
    cv::dnn::Net person;
    const bool faces_by_yunet = options.model == "YuNet" || options.model == "People";
    const bool people_by_yolox = options.model == "People" || options.model == "Person";
    // A model file that is not there, by the name the model gives it.
    const auto missing = [](const char* what, const std::filesystem::path& file) {
        std::cerr << "エラー: " << what << "モデルファイルが見つかりません: " << kw::path_text(file) << '\n';
        return EXIT_USAGE;
    };
    try {
        if (options.model == "DNN") {
            if (!is_file(paths.prototxt) || !is_file(paths.caffemodel)) {
                std::cerr << "エラー: DNNモデルファイルが見つかりません: " << kw::path_text(paths.prototxt) << ", "
                          << kw::path_text(paths.caffemodel) << '\n';
                return EXIT_USAGE;
            }
            net = kw::load_dnn_net(paths.prototxt, paths.caffemodel);
        } else if (faces_by_yunet || people_by_yolox) {
            if (faces_by_yunet && !is_file(paths.yunet)) return missing("YuNet", paths.yunet);
            if (people_by_yolox && !is_file(paths.person)) return missing("人物検出", paths.person);
            if (faces_by_yunet) net = kw::load_yunet_net(paths.yunet);
            if (people_by_yolox) person = kw::load_person_net(paths.person);
        } else {
            face_cascade.emplace();
            if (!kw::load_cascade(*face_cascade, paths.face_cascade)) {
                std::cerr << "エラー: 顔検出カスケードを読み込めません: " << kw::path_text(paths.face_cascade) << '\n';
                return EXIT_USAGE;
            }
            kw::profile_face_cascade = std::make_unique<cv::CascadeClassifier>();
            if (!kw::load_cascade(*kw::profile_face_cascade, paths.profile_face_cascade)) {
                std::cerr << "警告: 横顔カスケードを読み込めません (正面顔のみ数えます): "
                          << kw::path_text(paths.profile_face_cascade) << '\n';
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "エラー: モデルの読み込みに失敗しました: " << e.what() << '\n';
        return EXIT_USAGE;
    }

    int status = 0;
    for (const std::string& file : options.files) {
        std::string result;
        try {
            // A missing file and an unreadable one each get their own line.
            cv::Mat image;
            if (!is_file(file)) {
                std::cerr << "エラー: ファイルが見つかりません: " << file << '\n';
            } else if ((image = read_image(file)).empty()) {
                std::cerr << "エラー: 画像を読み込めません: " << file << '\n';
            } else if (face_cascade) {
                result = std::to_string(kw::detect_faces(image, *face_cascade));
            } else if (options.model == "YuNet") {
                // Failures reach the ERROR line rather than reading as 0.
                result = std::to_string(kw::find_faces_yunet(image, net, kw::YUNET_CONFIDENCE.load()).size());
            } else if (options.model == "People") {
                result = std::to_string(kw::find_with_people_model(image, net, person, kw::YUNET_CONFIDENCE.load(),
                                                                   kw::PERSON_CONFIDENCE.load())
                                            .count);
            } else if (options.model == "Person") {
                result = std::to_string(kw::find_people(image, person, kw::PERSON_CONFIDENCE.load()).size());
            } else {
                result = std::to_string(kw::detect_faces_dnn(image, &net, kw::DNN_CONFIDENCE.load()));
            }
        } catch (const std::exception& e) {
            std::cerr << "エラー: " << file << ": " << e.what() << '\n';
            result.clear();
        }
        if (result.empty()) {
            result = "ERROR";
            status = EXIT_UNREADABLE;
        }
        std::cout << file << '\t' << result << '\n';
    }
    std::cout.flush();
    return status;
}
