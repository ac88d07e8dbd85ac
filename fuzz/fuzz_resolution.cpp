// The camera resolution text of config.json: either two positive sizes that
// print back to a text naming the same sizes, or std::invalid_argument.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "monitor/monitoring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv::Size parsed;
    try {
        parsed = kw::parse_resolution(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (parsed.width <= 0 || parsed.height <= 0) {
        std::fprintf(stderr, "resolution: non-positive size %dx%d\n", parsed.width, parsed.height);
        std::abort();
    }
    const cv::Size again = kw::parse_resolution(std::to_string(parsed.width) + "x" + std::to_string(parsed.height));
    if (again != parsed) std::abort();
    return 0;
}
