// kw-session-change lock|unlock: sends WM_WTSSESSION_CHANGE to the running
// program's session window, as Windows does when the session locks or
// unlocks (Wine never does). Exit status 0 when sent, 2 when the window is not
// there, 1 on a wrong argument.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || (std::wcscmp(argv[1], L"lock") != 0 && std::wcscmp(argv[1], L"unlock") != 0)) return 1;
    // The title the program gives the window (gui/session_lock_source.h).
    HWND window = FindWindowW(nullptr, L"KestrelwatchSessionLock");
    if (!window) return 2;
    const WPARAM what = std::wcscmp(argv[1], L"lock") == 0 ? 0x7 /* WTS_SESSION_LOCK */ : 0x8 /* WTS_SESSION_UNLOCK */;
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    SendMessageW(window, WM_WTSSESSION_CHANGE, what, static_cast<LPARAM>(session));
    return 0;
}
