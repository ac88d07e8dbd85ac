// The program with camera N served by camera_N.avi or camera_N.mp4 in the
// working directory, played like a live camera.
// KESTRELWATCH_DECODE_EVERY_FRAME=1 makes the camera decode every frame it
// hands out, whether the loop uses it or not (for CPU comparisons).
// KESTRELWATCH_CLIP_WRITER=opencv writes clips with cv::VideoWriter instead
// of the build's writer (for before-and-after comparisons).
#include "app/startup.h"
#include "vision/clip_writer.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* every = std::getenv("KESTRELWATCH_DECODE_EVERY_FRAME");
    const bool decode_every_frame = every && std::strcmp(every, "1") == 0;
    const char* writer = std::getenv("KESTRELWATCH_CLIP_WRITER");
    if (writer && std::strcmp(writer, "opencv") == 0) kw::install_clip_writer_opener(kw::open_cv_clip_writer);
    kw::run_program(argc, argv, [decode_every_frame](int index) {
        return kw::open_file_camera(index, ".", nullptr, decode_every_frame);
    });
}
