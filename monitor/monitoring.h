#pragma once

namespace kw {

// Body of the monitoring thread: runs passes until monitoring_active is clear,
// then releases the camera and any open clip, shows the off image and prints
// its closing line.
void run_monitoring();

}  // namespace kw
