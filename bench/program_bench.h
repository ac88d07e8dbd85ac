// Pieces shared by the benchmarks that run the real program under a virtual
// display: the camera video they play, and the CPU time the program used.
#pragma once

#include <opencv2/core.hpp>

#include <climits>
#include <filesystem>

namespace kw::bench {

// Writes a 30 fps Motion-JPEG video of `seconds` to `out`, made of the frames
// [first, last) of `source` scaled to `size`, each shown `repeat` times (twice:
// a 15 fps source keeps its real-time pace) and looped. False when nothing
// could be written.
bool write_camera_video(const std::filesystem::path& source, const std::filesystem::path& out, cv::Size size,
                        double seconds, int first = 0, int last = INT_MAX, int repeat = 2);

// User plus system CPU seconds of process `pid` and all its threads so far;
// negative when the process cannot be read.
double process_cpu_seconds(int pid);

}  // namespace kw::bench
