#include "vision/face_counter.h"

#include "core/log.h"
#include "core/resources.h"
#include "config/settings.h"

#include <opencv2/imgproc.hpp>

#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kw {

// Never destroyed: the monitoring thread may be counting faces with them while
// exit() runs the static destructors.
std::unique_ptr<cv::CascadeClassifier>& profile_face_cascade = *new std::unique_ptr<cv::CascadeClassifier>;
std::unique_ptr<cv::dnn::Net>& dnn_net = *new std::unique_ptr<cv::dnn::Net>;

namespace {

constexpr int DNN_INPUT_SIDE = 300;
const cv::Scalar DNN_MEAN(104.0, 177.0, 123.0);

}  // namespace

std::string read_model_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("ファイルを開けません: " + path_text(file));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("ファイルを読み込めません: " + path_text(file));
    return content;
}

bool load_cascade(cv::CascadeClassifier& cascade, const std::filesystem::path& file) {
    cascade = cv::CascadeClassifier();
    try {
        const std::string content = read_model_file(file);
        if (content.empty()) return false;
        const cv::FileStorage storage(content, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        return storage.isOpened() && cascade.read(storage.getFirstTopLevelNode()) && !cascade.empty();
    } catch (const std::exception&) {
        cascade = cv::CascadeClassifier();
        return false;
    }
}

cv::dnn::Net load_dnn_net(const std::filesystem::path& prototxt, const std::filesystem::path& caffemodel) {
    const std::string proto = read_model_file(prototxt);
    const std::string model = read_model_file(caffemodel);
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(proto.data(), proto.size(), model.data(), model.size());
    if (net.empty()) throw std::runtime_error("ネットワークが空です");
    return net;
}

int profile_min_neighbors(int frontal_min_neighbors) {
    return frontal_min_neighbors - 1 < 1 ? 1 : frontal_min_neighbors - 1;
}

cv::Rect unmirror_rect(const cv::Rect& mirrored, int frame_width) {
    return {frame_width - mirrored.x - mirrored.width, mirrored.y, mirrored.width, mirrored.height};
}

std::vector<cv::Rect> pool_face_rectangles(const std::vector<cv::Rect>& frontal,
                                           const std::vector<cv::Rect>& profile,
                                           const std::vector<cv::Rect>& mirrored_in_frame) {
    std::vector<cv::Rect> pool;
    pool.reserve(2 * frontal.size() + profile.size() + mirrored_in_frame.size());
    // groupRectangles keeps only clusters of two or more; entering a frontal
    // rectangle twice lets a face that only the frontal pass sees count, while
    // a lone profile rectangle (the weaker cascade) still needs a partner.
    for (const cv::Rect& r : frontal) {
        pool.push_back(r);
        pool.push_back(r);
    }
    pool.insert(pool.end(), profile.begin(), profile.end());
    pool.insert(pool.end(), mirrored_in_frame.begin(), mirrored_in_frame.end());
    return pool;
}

void group_rectangles(std::vector<cv::Rect>& rects, int group_threshold, double eps) {
    cv::groupRectangles(rects, group_threshold, eps);
}

int count_cascade_faces(const std::vector<cv::Rect>& frontal, bool profile_loaded,
                        const std::vector<cv::Rect>& profile,
                        const std::vector<cv::Rect>& mirrored_in_frame, const RectGrouper& group) {
    if (!profile_loaded) return static_cast<int>(frontal.size());
    std::vector<cv::Rect> pool = pool_face_rectangles(frontal, profile, mirrored_in_frame);
    if (pool.empty()) return 0;
    group(pool, FACE_GROUP_THRESHOLD, FACE_GROUP_EPS);
    return static_cast<int>(pool.size());
}

int detect_faces(const cv::Mat& frame, cv::CascadeClassifier& face_cascade) {
    // One read of each setting, so that all passes of a call agree.
    const double scale_factor = FACE_SCALE_FACTOR.load();
    const int min_neighbors = FACE_MIN_NEIGHBORS.load();
    const int min_side = FACE_MIN_SIZE.load();
    const cv::Size min_size(min_side, min_side);

    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);

    std::vector<cv::Rect> frontal;
    face_cascade.detectMultiScale(gray, frontal, scale_factor, min_neighbors, 0, min_size);

    cv::CascadeClassifier* profile_cascade = profile_face_cascade.get();
    if (profile_cascade == nullptr || profile_cascade->empty())
        return count_cascade_faces(frontal, false, {}, {});

    const int profile_neighbors = profile_min_neighbors(min_neighbors);
    std::vector<cv::Rect> profile;
    profile_cascade->detectMultiScale(gray, profile, scale_factor, profile_neighbors, 0, min_size);

    // The profile cascade knows one side only; the mirror finds faces turned
    // the other way.
    cv::Mat mirrored;
    cv::flip(gray, mirrored, 1);
    std::vector<cv::Rect> found_in_mirror;
    profile_cascade->detectMultiScale(mirrored, found_in_mirror, scale_factor, profile_neighbors, 0,
                                      min_size);
    std::vector<cv::Rect> mirrored_in_frame;
    mirrored_in_frame.reserve(found_in_mirror.size());
    for (const cv::Rect& r : found_in_mirror) mirrored_in_frame.push_back(unmirror_rect(r, gray.cols));

    return count_cascade_faces(frontal, true, profile, mirrored_in_frame);
}

int count_confident_detections(const cv::Mat& output, double threshold) {
    CV_Assert(output.dims == 4 && output.type() == CV_32F && output.size[3] >= 3);
    CV_Assert(output.isContinuous());
    // Compared at the output's float precision: a confidence that is the float
    // nearest to the threshold (0.6f for 0.6) is equal to it and does not count.
    const float limit = static_cast<float>(threshold);
    const int rows = output.size[0] * output.size[1] * output.size[2];
    const int width = output.size[3];
    const float* data = output.ptr<float>();
    int count = 0;
    for (int i = 0; i < rows; ++i) {
        if (data[static_cast<size_t>(i) * width + 2] > limit) ++count;
    }
    return count;
}

namespace {

cv::Mat run_dnn(const cv::Mat& frame, cv::dnn::Net& net) {
    cv::Mat resized;
    cv::resize(frame, resized, cv::Size(DNN_INPUT_SIDE, DNN_INPUT_SIDE));
    const cv::Mat blob =
        cv::dnn::blobFromImage(resized, 1.0, cv::Size(DNN_INPUT_SIDE, DNN_INPUT_SIDE), DNN_MEAN);
    net.setInput(blob);
    return net.forward();
}

}  // namespace

std::vector<FaceDetection> find_faces_dnn(const cv::Mat& frame, cv::dnn::Net& net, double confidence_threshold) {
    const cv::Mat output = run_dnn(frame, net);
    CV_Assert(output.dims == 4 && output.type() == CV_32F && output.size[3] >= 7 && output.isContinuous());
    const float limit = static_cast<float>(confidence_threshold);
    const int rows = output.size[0] * output.size[1] * output.size[2];
    const float* data = output.ptr<float>();
    std::vector<FaceDetection> found;
    for (int i = 0; i < rows; ++i) {
        const float* row = data + static_cast<size_t>(i) * output.size[3];
        if (!(row[2] > limit)) continue;
        // Corners as fractions of the squashed input, that is of the frame.
        const float x0 = row[3] * frame.cols, y0 = row[4] * frame.rows;
        const float x1 = row[5] * frame.cols, y1 = row[6] * frame.rows;
        found.push_back({cv::Rect2f(x0, y0, x1 - x0, y1 - y0), row[2]});
    }
    return found;
}

int count_faces_dnn(const cv::Mat& frame, cv::dnn::Net& net, double confidence_threshold) {
    return count_confident_detections(run_dnn(frame, net), confidence_threshold);
}

int detect_faces_dnn(const cv::Mat& frame, cv::dnn::Net* net, double confidence_threshold) {
    if (net == nullptr) return 0;
    try {
        return count_faces_dnn(frame, *net, confidence_threshold);
    } catch (const std::exception& e) {
        print("DNN顔検出エラー: " + single_line(e.what()));
    } catch (...) {
        print("DNN顔検出エラー: 不明なエラー");
    }
    return 0;
}

}  // namespace kw
