#include "settings_ui/camera_discovery.h"

#include "vision/camera.h"

#include <memory>

namespace kw {

std::vector<std::string> find_available_cameras() {
    std::vector<std::string> cameras;
    for (int index = 0; index < 10; ++index) {
        std::unique_ptr<Capture> probe = open_camera(index);
        if (probe && probe->is_opened()) {
            cameras.push_back("カメラ " + std::to_string(index));
            probe->release();
        }
    }
    return cameras;
}

}  // namespace kw
