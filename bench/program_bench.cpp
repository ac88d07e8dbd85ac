#include "bench/program_bench.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kw::bench {

bool write_camera_video(const std::filesystem::path& source, const std::filesystem::path& out, cv::Size size,
                        double seconds, int first, int last, int repeat) {
    cv::VideoCapture in(source.string());
    std::vector<cv::Mat> frames;
    int index = 0;
    // Kept at the source's size and scaled as they are written: a few hundred
    // 1080p frames would take gigabytes.
    for (cv::Mat f; in.read(f); ++index) {
        if (index < first || index >= last) continue;
        frames.push_back(f.clone());
    }
    if (frames.empty()) return false;
    cv::VideoWriter writer(out.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, size);
    if (!writer.isOpened()) return false;
    const int total = static_cast<int>(seconds * 30);
    cv::Mat scaled;
    for (int i = 0; i < total; ++i) {
        cv::resize(frames[(i / std::max(1, repeat)) % frames.size()], scaled, size);
        writer.write(scaled);
    }
    return true;
}

double process_cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and ends at the last ')'.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 > text.size()) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long long ticks = 0;
    // Fields from the third (state) on; utime and stime are the 14th and 15th.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14 || n == 15) ticks += std::atoll(field.c_str());
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace kw::bench
