// The session's lock on Windows: WM_WTSSESSION_CHANGE (WTS_SESSION_LOCK,
// WTS_SESSION_UNLOCK, and the console's and a remote session's disconnect,
// which count as a lock until the matching connect) sent to a hidden window of the program that registered
// for the session's notifications, seen through a native event filter; the
// state at start from WTSQuerySessionInformation.
#ifdef _WIN32

#include "gui/session_lock_source.h"

#include "core/log.h"

#ifndef NOMINMAX
#define NOMINMAX  // MinGW's headers define it already
#endif
#include <windows.h>
#include <versionhelpers.h>
#include <wtsapi32.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWidget>

#include <memory>

namespace kw {
namespace {

// WTSSessionInfoEx and its answer as the Windows SDK defines them; MinGW's
// headers lack them. Only the level and the flags are read.
constexpr WTS_INFO_CLASS SESSION_INFO_EX = static_cast<WTS_INFO_CLASS>(25);
constexpr LONG SESSION_STATE_LOCK = 0;
constexpr LONG SESSION_STATE_UNLOCK = 1;
struct SessionInfoExLevel1 {
    ULONG SessionId;
    WTS_CONNECTSTATE_CLASS SessionState;
    LONG SessionFlags;
    WCHAR WinStationName[33];
    WCHAR UserName[21];
    WCHAR DomainName[18];
    LARGE_INTEGER LogonTime, ConnectTime, DisconnectTime, LastInputTime, CurrentTime;
    DWORD IncomingBytes, OutgoingBytes, IncomingFrames, OutgoingFrames, IncomingCompressedBytes,
        OutgoingCompressedBytes;
};
struct SessionInfoEx {
    DWORD Level;
    union {
        SessionInfoExLevel1 level1;
    } data;
};

class WtsSessionLock : public SessionLockSource, public QAbstractNativeEventFilter {
public:
    WtsSessionLock() : window_(std::make_unique<QWidget>()) {
        window_->setObjectName(QString::fromLatin1(SESSION_LOCK_WINDOW_TITLE));
        window_->setWindowTitle(QString::fromLatin1(SESSION_LOCK_WINDOW_TITLE));
        // A native window that is never shown: it only receives messages.
        window_->setAttribute(Qt::WA_DontShowOnScreen);
        hwnd_ = reinterpret_cast<HWND>(window_->winId());
        QCoreApplication::instance()->installNativeEventFilter(this);
        registered_ = WTSRegisterSessionNotification(hwnd_, NOTIFY_FOR_THIS_SESSION) != FALSE;
        if (!registered_) {
            print("画面ロックの検出: セッション通知を登録できませんでした(エラー " + std::to_string(GetLastError()) +
                  ")。");
            return;
        }
        locked_ = query_locked();
        session_.locked = locked_;
    }

    ~WtsSessionLock() override {
        if (registered_) WTSUnRegisterSessionNotification(hwnd_);
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool available() const override { return registered_; }
    std::string unavailable_reason() const override {
        return registered_ ? "" : "Windowsのセッション通知を登録できないため、画面ロックを検出できません。";
    }
    bool locked_now() override { return locked_; }
    void set_on_change(std::function<void(bool)> on_change) override { on_change_ = std::move(on_change); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->hwnd != hwnd_ || msg->message != WM_WTSSESSION_CHANGE) return false;
        session_ = after_session_event(session_, static_cast<int>(msg->wParam));
        change(session_.away());
        return false;
    }

private:
    void change(bool locked) {
        if (locked == locked_) return;
        locked_ = locked;
        if (on_change_) report_failures(CALLBACK_FAILURE, [&] { on_change_(locked); });
    }

    // False when the session cannot be asked (Wine, say).
    static bool query_locked() {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, SESSION_INFO_EX, &buffer,
                                         &bytes) ||
            !buffer) {
            return false;
        }
        bool locked = false;
        const auto* info = reinterpret_cast<const SessionInfoEx*>(buffer);
        if (bytes >= sizeof(SessionInfoEx) && info->Level == 1) {
            const LONG flags = info->data.level1.SessionFlags;
            // Windows 7 reports the two flags the other way round.
            const LONG lock_flag = IsWindows8OrGreater() ? SESSION_STATE_LOCK : SESSION_STATE_UNLOCK;
            locked = flags == lock_flag;
        }
        WTSFreeMemory(buffer);
        return locked;
    }

    std::unique_ptr<QWidget> window_;
    HWND hwnd_ = nullptr;
    bool registered_ = false;
    bool locked_ = false;
    WindowsSessionState session_;
    std::function<void(bool)> on_change_;
};

}  // namespace

std::unique_ptr<SessionLockSource> make_session_lock_source() { return std::make_unique<WtsSessionLock>(); }

}  // namespace kw

#endif  // _WIN32
