#include "vision/yunet_counter.h"

#include "core/log.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

namespace kw {

// Never destroyed: the monitoring thread may be counting with it while exit()
// runs the static destructors.
std::unique_ptr<cv::dnn::Net>& yunet_net = *new std::unique_ptr<cv::dnn::Net>;

namespace {

// Per stride: the sides, in input pixels, of the priors at each cell.
const std::vector<std::vector<float>> PRIOR_MIN_SIZES = {
    {10.0f, 16.0f, 24.0f}, {32.0f, 48.0f}, {64.0f, 96.0f}, {128.0f, 192.0f, 256.0f}};
const int PRIOR_STRIDES[] = {8, 16, 32, 64};
constexpr float CENTRE_VARIANCE = 0.1f;
constexpr float SIZE_VARIANCE = 0.2f;

const float* float_data(const cv::Mat& m, size_t per_prior, size_t priors, const char* name) {
    if (m.type() != CV_32F || !m.isContinuous() || m.total() * m.channels() != per_prior * priors) {
        CV_Error(cv::Error::StsBadSize, std::string("YuNet output '") + name + "' does not match the priors");
    }
    return m.ptr<float>();
}

// The network's forward pass as one piece of "parallel" work.
class ForwardPass final : public cv::ParallelLoopBody {
public:
    ForwardPass(cv::dnn::Net& net, const cv::Mat& blob, std::vector<cv::Mat>& outputs)
        : net_(net), blob_(blob), outputs_(outputs) {}
    void operator()(const cv::Range&) const override {
        net_.setInput(blob_);
        net_.forward(outputs_, std::vector<cv::String>{"loc", "conf", "iou"});
    }

private:
    cv::dnn::Net& net_;
    const cv::Mat& blob_;
    std::vector<cv::Mat>& outputs_;
};

// Runs the network on this thread alone. Its many small layers cost more in
// handing work to OpenCV's worker threads and back than the workers save: on
// two cores a 640x360 pass took about 40 ms of CPU spread over the workers
// against about 22 ms on one thread (bench_face_counters). OpenCV runs a
// parallel_for_ nested in another one serially, so the pass runs inside a
// one-stripe region; the setting of OpenCV's thread count, which other threads
// share, is left alone.
void forward_on_this_thread(cv::dnn::Net& net, const cv::Mat& blob, std::vector<cv::Mat>& outputs) {
    cv::parallel_for_(cv::Range(0, 1), ForwardPass(net, blob, outputs), 1);
}

}  // namespace

cv::dnn::Net load_yunet_net(const std::filesystem::path& onnx) {
    const std::string bytes = read_model_file(onnx);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net.empty()) throw std::runtime_error("ネットワークが空です");
    return net;
}

cv::Size yunet_input_size(cv::Size frame) {
    const int longer = std::max(frame.width, frame.height);
    if (longer <= YUNET_MAX_SIDE) return frame;
    const double scale = static_cast<double>(YUNET_MAX_SIDE) / longer;
    return {std::max(1, static_cast<int>(std::lround(frame.width * scale))),
            std::max(1, static_cast<int>(std::lround(frame.height * scale)))};
}

std::vector<cv::Rect2f> yunet_priors(cv::Size input) {
    // Feature map sides as the network computes them: two halvings rounding
    // up, then halvings rounding down.
    const cv::Size second(((input.width + 1) / 2) / 2, ((input.height + 1) / 2) / 2);
    cv::Size map(second.width / 2, second.height / 2);
    const float w = static_cast<float>(input.width);
    const float h = static_cast<float>(input.height);
    std::vector<cv::Rect2f> priors;
    for (size_t i = 0; i < PRIOR_MIN_SIZES.size(); ++i) {
        for (int y = 0; y < map.height; ++y) {
            for (int x = 0; x < map.width; ++x) {
                for (const float side : PRIOR_MIN_SIZES[i]) {
                    const float cx = (x + 0.5f) * PRIOR_STRIDES[i] / w;
                    const float cy = (y + 0.5f) * PRIOR_STRIDES[i] / h;
                    priors.emplace_back(cx, cy, side / w, side / h);
                }
            }
        }
        map = cv::Size(map.width / 2, map.height / 2);
    }
    return priors;
}

std::vector<FaceDetection> decode_yunet(const cv::Mat& loc, const cv::Mat& conf, const cv::Mat& iou, cv::Size input,
                                        float score_threshold) {
    // The priors depend on the input size only, which stays the same from
    // frame to frame.
    thread_local cv::Size priors_size;
    thread_local std::vector<cv::Rect2f> priors;
    if (priors_size != input || priors.empty()) {
        priors = yunet_priors(input);
        priors_size = input;
    }
    if (priors.empty()) return {};
    const float* loc_v = float_data(loc, 14, priors.size(), "loc");
    const float* conf_v = float_data(conf, 2, priors.size(), "conf");
    const float* iou_v = float_data(iou, 1, priors.size(), "iou");
    const float in_w = static_cast<float>(input.width);
    const float in_h = static_cast<float>(input.height);

    // Suppression keeps only boxes scored above the threshold, so only those
    // are decoded; the order among them, and so the result, stays the same.
    std::vector<FaceDetection> candidates;
    std::vector<cv::Rect> int_boxes;
    std::vector<float> scores;
    for (size_t i = 0; i < priors.size(); ++i) {
        const float iou_score = std::clamp(iou_v[i], 0.0f, 1.0f);
        const float score = std::sqrt(conf_v[i * 2 + 1] * iou_score);
        if (!(score > score_threshold)) continue;
        const cv::Rect2f& p = priors[i];
        const float* d = loc_v + i * 14;
        const float cx = (p.x + d[0] * CENTRE_VARIANCE * p.width) * in_w;
        const float cy = (p.y + d[1] * CENTRE_VARIANCE * p.height) * in_h;
        // The width's delta is scaled by the first variance and the height's
        // by the second, as the detector was trained.
        const float bw = p.width * std::exp(d[2] * CENTRE_VARIANCE) * in_w;
        const float bh = p.height * std::exp(d[3] * SIZE_VARIANCE) * in_h;
        const float x1 = cx - bw / 2;
        const float y1 = cy - bh / 2;
        candidates.push_back({cv::Rect2f(x1, y1, bw, bh), score});
        // Suppression works on the boxes cut to whole pixels.
        int_boxes.emplace_back(static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(bw),
                               static_cast<int>(bh));
        scores.push_back(score);
    }

    std::vector<int> keep;
    cv::dnn::NMSBoxes(int_boxes, scores, score_threshold, YUNET_NMS_THRESHOLD, keep, 1.0f, YUNET_TOP_K);
    std::vector<FaceDetection> found;
    found.reserve(keep.size());
    for (const int index : keep) found.push_back(candidates[static_cast<size_t>(index)]);
    return found;
}

std::vector<FaceDetection> find_faces_yunet(const cv::Mat& frame, cv::dnn::Net& net, double score_threshold) {
    const cv::Size input = yunet_input_size(frame.size());
    // Kept from call to call on each thread: fresh buffers of a few megabytes
    // each call cost their page faults every time.
    thread_local cv::Mat resized;
    thread_local cv::Mat blob;
    thread_local std::vector<cv::Mat> outputs;
    cv::Mat small = frame;
    if (input != frame.size()) {
        cv::resize(frame, resized, input);
        small = resized;
    }
    // The network takes the BGR pixels as they are: no mean, no scale.
    cv::dnn::blobFromImage(small, blob);
    forward_on_this_thread(net, blob, outputs);
    CV_Assert(outputs.size() == 3);
    std::vector<FaceDetection> found =
        decode_yunet(outputs[0], outputs[1], outputs[2], input, static_cast<float>(score_threshold));
    const float sx = static_cast<float>(frame.cols) / input.width;
    const float sy = static_cast<float>(frame.rows) / input.height;
    for (FaceDetection& f : found) {
        f.box = cv::Rect2f(f.box.x * sx, f.box.y * sy, f.box.width * sx, f.box.height * sy);
    }
    return found;
}

int detect_faces_yunet(const cv::Mat& frame, cv::dnn::Net* net, double score_threshold) {
    if (net == nullptr) return 0;
    try {
        return static_cast<int>(find_faces_yunet(frame, *net, score_threshold).size());
    } catch (const std::exception& e) {
        print("YuNet顔検出エラー: " + single_line(e.what()));
    } catch (...) {
        print("YuNet顔検出エラー: 不明なエラー");
    }
    return 0;
}

}  // namespace kw
