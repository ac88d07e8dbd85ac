#include "monitor/monitoring.h"

namespace kw {
void run_monitoring() {}
}  // namespace kw
