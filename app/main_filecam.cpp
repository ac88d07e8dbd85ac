// The program with camera N served by camera_N.avi or camera_N.mp4 in the
// working directory, played like a live camera.
#include "app/startup.h"

int main(int argc, char** argv) {
    kw::run_program(argc, argv, [](int index) { return kw::open_file_camera(index, "."); });
}
