// The settings window's camera list text: a number, or std::invalid_argument.
// A number read from a text reads the same from the list's own form of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "settings_ui/settings_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int index = 0;
    try {
        index = kw::parse_camera_index(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (kw::parse_camera_index("カメラ " + std::to_string(index)) != index) {
        std::fprintf(stderr, "camera_index: %d does not read back\n", index);
        std::abort();
    }
    return 0;
}
