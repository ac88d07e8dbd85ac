#include "core/session_lock.h"

#include <atomic>

namespace kw {
namespace {
// Never destroyed, like the other default seams.
NoSessionLock& g_no_lock = *new NoSessionLock;
std::atomic<SessionLockSource*> g_source{&g_no_lock};
}  // namespace

SessionLockSource& session_lock() { return *g_source.load(); }

void install_session_lock(SessionLockSource* source) { g_source = source ? source : &g_no_lock; }

}  // namespace kw
