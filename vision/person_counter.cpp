#include "vision/person_counter.h"

#include "vision/yunet_counter.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kw {

// Never destroyed: the monitoring thread may be counting with it while exit()
// runs the static destructors.
std::unique_ptr<cv::dnn::Net>& person_net = *new std::unique_ptr<cv::dnn::Net>;

namespace {

const cv::Scalar PAD_GREY(114, 114, 114);
constexpr int OBJECTNESS = 4;
constexpr int PERSON_CLASS = 5;  // column of class 0, "person"

struct Level {
    int stride;
    int side;  // cells across and down
};
const Level LEVELS[] = {{8, 52}, {16, 26}, {32, 13}};

// The network's forward pass as one piece of "parallel" work.
class ForwardPass final : public cv::ParallelLoopBody {
public:
    ForwardPass(cv::dnn::Net& net, const cv::Mat& blob, cv::Mat& output) : net_(net), blob_(blob), output_(output) {}
    void operator()(const cv::Range&) const override {
        net_.setInput(blob_);
        output_ = net_.forward();
    }

private:
    cv::dnn::Net& net_;
    const cv::Mat& blob_;
    cv::Mat& output_;
};

// Runs the network on this thread alone: spread over OpenCV's workers a pass
// ends sooner but costs more CPU in all (bench_face_counters, process_cpu/
// rows), and CPU is what monitoring must spare. OpenCV runs a parallel_for_
// nested in another one serially; OpenCV's thread count, which other threads
// share, is left alone.
void forward_on_this_thread(cv::dnn::Net& net, const cv::Mat& blob, cv::Mat& output) {
    cv::parallel_for_(cv::Range(0, 1), ForwardPass(net, blob, output), 1);
}

}  // namespace

cv::dnn::Net load_person_net(const std::filesystem::path& onnx) {
    const std::string bytes = read_model_file(onnx);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net.empty()) throw std::runtime_error("ネットワークが空です");
    return net;
}

double person_input_scale(cv::Size frame) {
    return std::min(static_cast<double>(PERSON_INPUT_SIDE) / frame.height,
                    static_cast<double>(PERSON_INPUT_SIDE) / frame.width);
}

std::vector<FaceDetection> decode_yolox_people(const cv::Mat& output, cv::Size frame, double scale,
                                               float score_threshold) {
    if (output.type() != CV_32F || !output.isContinuous() ||
        output.total() != static_cast<size_t>(PERSON_OUTPUT_ROWS) * PERSON_OUTPUT_COLUMNS) {
        CV_Error(cv::Error::StsBadSize, "YOLOX output does not hold 3549 rows of 85 numbers");
    }
    const float* rows = output.ptr<float>();
    const cv::Rect2f whole(0.0f, 0.0f, static_cast<float>(frame.width), static_cast<float>(frame.height));
    const float r = static_cast<float>(scale);
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    int row = 0;
    for (const Level& level : LEVELS) {
        const float s = static_cast<float>(level.stride);
        for (int gy = 0; gy < level.side; ++gy) {
            for (int gx = 0; gx < level.side; ++gx, ++row) {
                const float* d = rows + static_cast<size_t>(row) * PERSON_OUTPUT_COLUMNS;
                const float score = d[OBJECTNESS] * d[PERSON_CLASS];
                if (!(score > score_threshold)) continue;
                const float cx = (d[0] + static_cast<float>(gx)) * s;
                const float cy = (d[1] + static_cast<float>(gy)) * s;
                const float w = std::exp(d[2]) * s;
                const float h = std::exp(d[3]) * s;
                const cv::Rect2f box = cv::Rect2f((cx - w / 2) / r, (cy - h / 2) / r, w / r, h / r) & whole;
                boxes.emplace_back(box.x, box.y, box.width, box.height);
                scores.push_back(score);
            }
        }
    }
    std::vector<int> keep;
    cv::dnn::NMSBoxes(boxes, scores, score_threshold, PERSON_NMS_THRESHOLD, keep);
    std::vector<FaceDetection> found;
    found.reserve(keep.size());
    for (const int i : keep) {
        const cv::Rect2d& b = boxes[static_cast<size_t>(i)];
        found.push_back({cv::Rect2f(static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.width),
                                    static_cast<float>(b.height)),
                         scores[static_cast<size_t>(i)]});
    }
    return found;
}

std::vector<FaceDetection> find_people(const cv::Mat& frame, cv::dnn::Net& net, double score_threshold) {
    CV_Assert(!frame.empty() && frame.depth() == CV_8U && (frame.channels() == 3 || frame.channels() == 1));
    const double r = person_input_scale(frame.size());
    const cv::Size scaled(std::max(1, static_cast<int>(frame.cols * r)), std::max(1, static_cast<int>(frame.rows * r)));
    // Kept from call to call on each thread, like the YuNet counter's buffers.
    thread_local cv::Mat bgr;
    thread_local cv::Mat canvas;
    thread_local cv::Mat blob;
    thread_local cv::Mat output;
    const cv::Mat* source = &frame;
    if (frame.channels() == 1) {
        cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
        source = &bgr;
    }
    canvas.create(PERSON_INPUT_SIDE, PERSON_INPUT_SIDE, CV_8UC3);
    canvas.setTo(PAD_GREY);
    cv::Mat corner = canvas(cv::Rect(0, 0, scaled.width, scaled.height));
    cv::resize(*source, corner, scaled, 0, 0, cv::INTER_LINEAR);
    // The network takes the BGR pixels as they are: no mean, no scale, no swap.
    cv::dnn::blobFromImage(canvas, blob, 1.0, cv::Size(PERSON_INPUT_SIDE, PERSON_INPUT_SIDE), cv::Scalar(), false,
                           false);
    forward_on_this_thread(net, blob, output);
    return decode_yolox_people(output, frame.size(), r, static_cast<float>(score_threshold));
}

PeopleModelFinding find_with_people_model(const cv::Mat& frame, cv::dnn::Net& yunet, cv::dnn::Net& person,
                                          double face_threshold, double person_threshold) {
    PeopleModelFinding found;
    found.faces = find_faces_yunet(frame, yunet, face_threshold);
    if (found.faces.empty()) {
        found.people = find_people(frame, person, person_threshold);
        found.person_detector_ran = true;
    }
    found.count = people_model_count(static_cast<int>(found.faces.size()), static_cast<int>(found.people.size()));
    return found;
}

}  // namespace kw
