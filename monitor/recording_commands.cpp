#include "monitor/recording_commands.h"

namespace kw {
void toggle_recording() {}
void prompt_for_recording() {}
}  // namespace kw
