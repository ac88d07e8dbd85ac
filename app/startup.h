#pragma once

#include "vision/camera.h"

namespace kw {

// The whole program: start-up, the tray and the event loop, until quit. Ends
// the process itself (status 1 after the fatal resource box, else 0) and so
// never returns. `camera_opener` serves camera indices (empty: the devices).
[[noreturn]] void run_program(int argc, char** argv, CameraOpener camera_opener);

}  // namespace kw
