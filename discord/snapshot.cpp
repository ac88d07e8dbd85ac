#include "discord/snapshot.h"

namespace kw {
void send_manual_snapshot() {}
}  // namespace kw
