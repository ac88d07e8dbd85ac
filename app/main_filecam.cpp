// The program with camera N served by camera_N.avi or camera_N.mp4 in the
// working directory, played like a live camera.
// KESTRELWATCH_DECODE_EVERY_FRAME=1 makes the camera decode every frame it
// hands out, whether the loop uses it or not (for CPU comparisons).
#include "app/startup.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* every = std::getenv("KESTRELWATCH_DECODE_EVERY_FRAME");
    const bool decode_every_frame = every && std::strcmp(every, "1") == 0;
    kw::run_program(argc, argv, [decode_every_frame](int index) {
        return kw::open_file_camera(index, ".", nullptr, decode_every_frame);
    });
}
