#pragma once
// The monitoring loop's camera: opening it (with the face cascades and the
// requested resolution), reading failures and their reopen, and the watch for
// a camera that has given no frame for CAMERA_LOST_AFTER_SEC.

#include <opencv2/core.hpp>

#include <string>

namespace kw {

struct MonitorLoop;

// Releases and drops the loop's camera, if it has one.
void release_camera(MonitorLoop& loop);

// Opens the camera when it is not open: a short wait, the cascades loaded
// anew, the camera opened at CAMERA_INDEX with CAMERA_RESOLUTION requested.
// On a failure prints its line, waits 5 s and returns false (the pass ends).
bool open_camera_if_needed(MonitorLoop& loop);

// A failed grab or decode on the open camera. Reads that have failed without
// a break for READ_FAILURE_REOPEN_SEC release the camera, so the next pass
// opens it again; the failed-read line comes at most once per
// READ_FAILURE_REOPEN_SEC.
void handle_read_failure(MonitorLoop& loop);

// Called in every pass that wants frames, before the camera is touched: starts
// the watch, or posts "カメラ異常" once it has seen no frame for
// CAMERA_LOST_AFTER_SEC.
void watch_for_camera_loss(MonitorLoop& loop);

// A frame came at `now`: an outage that was posted is over ("カメラ復旧" with
// `frame` as its snapshot).
void frame_arrived(MonitorLoop& loop, const cv::Mat& frame, double now);

// The run-time state's camera_lost, which the tray shows while the posted
// loss stands; tells the tray when it changes.
void set_camera_lost(bool lost);

// A CAMERA_RESOLUTION other than "auto": "WIDTHxHEIGHT", two positive decimal
// integers. Throws std::invalid_argument naming the value otherwise.
cv::Size parse_resolution(const std::string& value);

}  // namespace kw
