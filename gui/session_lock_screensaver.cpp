// The session's lock as the desktops' screensaver services announce it on the
// session bus (ActiveChanged, GetActive), beside logind's LockedHint: the
// session counts as locked while any source says so. Lockers that never set
// LockedHint (light-locker, xfce4-screensaver, mate-screensaver,
// cinnamon-screensaver) are seen here; an active screensaver counts as away.
#if defined(__linux__)

#include "gui/session_lock_source.h"

#include "core/log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>

#include <memory>
#include <vector>

namespace kw {
namespace {

// Each service's well-known name, interface and object paths (the first path
// that answers GetActive is used; KDE serves both of its paths).
struct ScreenSaverService {
    const char* name;
    std::vector<const char*> paths;
};

const std::vector<ScreenSaverService>& screensaver_services() {
    static const std::vector<ScreenSaverService> services = {
        {"org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}},
        {"org.gnome.ScreenSaver", {"/org/gnome/ScreenSaver"}},
        {"org.xfce.ScreenSaver", {"/org/xfce/ScreenSaver"}},
        // Older MATE components also reach it at the root path.
        {"org.mate.ScreenSaver", {"/org/mate/ScreenSaver", "/"}},
        {"org.cinnamon.ScreenSaver", {"/org/cinnamon/ScreenSaver"}},
    };
    return services;
}

constexpr int CALL_TIMEOUT_MS = 2000;

// One screensaver service: active while its owner says so; a service that
// leaves the bus is no longer active. Signals are taken only from the
// current owner of the service's name.
class ScreenSaverWatch : public QObject {
    Q_OBJECT
public:
    ScreenSaverWatch(QDBusConnection bus, const ScreenSaverService& service, std::function<void()> changed)
        : bus_(std::move(bus)), service_(service), changed_(std::move(changed)),
          watcher_(QString::fromLatin1(service.name), bus_,
                   QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration) {
        const QString name = QString::fromLatin1(service_.name);
        // Any path: the signal is matched by the sender's name and the
        // interface, as each desktop emits it from its own object.
        bus_.connect(name, QString(), name, QStringLiteral("ActiveChanged"), this, SLOT(active_changed(bool)));
        connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { set_active(read_active()); });
        connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { set_active(false); });
        if (bus_.interface() && bus_.interface()->isServiceRegistered(name).value()) active_ = read_active();
    }
    bool active() const { return active_; }
    const char* name() const { return service_.name; }

private slots:
    void active_changed(bool active) { set_active(active); }

private:
    bool read_active() {
        const QString name = QString::fromLatin1(service_.name);
        for (const char* path : service_.paths) {
            const QDBusMessage call =
                QDBusMessage::createMethodCall(name, QString::fromLatin1(path), name, QStringLiteral("GetActive"));
            const QDBusMessage reply = bus_.call(call, QDBus::Block, CALL_TIMEOUT_MS);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                return reply.arguments().at(0).toBool();
            }
        }
        return false;
    }
    void set_active(bool active) {
        if (active == active_) return;
        active_ = active;
        changed_();
    }

    QDBusConnection bus_;
    ScreenSaverService service_;
    std::function<void()> changed_;
    QDBusServiceWatcher watcher_;
    bool active_ = false;
};

// Locked while any of its sources is: logind's hint and the screensavers.
class AnySessionLock : public QObject, public SessionLockSource {
public:
    explicit AnySessionLock(std::unique_ptr<SessionLockSource> logind) : logind_(std::move(logind)) {
        logind_->set_on_change([this](bool) { recompute(); });
        QDBusConnection session = QDBusConnection::sessionBus();
        if (session.isConnected()) {
            for (const ScreenSaverService& service : screensaver_services()) {
                screensavers_.push_back(std::make_unique<ScreenSaverWatch>(session, service, [this] { recompute(); }));
            }
            print("画面ロックの検出: セッションのD-Busでスクリーンセーバー(org.freedesktop.ScreenSaver、"
                  "org.gnome.ScreenSaver、org.xfce.ScreenSaver、org.mate.ScreenSaver、"
                  "org.cinnamon.ScreenSaver)を監視します。");
        }
        locked_ = compute();
    }

    bool available() const override { return logind_->available() || !screensavers_.empty(); }
    std::string unavailable_reason() const override {
        if (available()) return "";
        return logind_->unavailable_reason() +
               "\nセッションのD-Busにも接続できないため、スクリーンセーバー(org.freedesktop.ScreenSaver、"
               "org.gnome.ScreenSaver、org.xfce.ScreenSaver、org.mate.ScreenSaver、org.cinnamon.ScreenSaver)"
               "の画面ロックも検出できません。";
    }
    bool locked_now() override { return locked_; }
    void set_on_change(std::function<void(bool)> on_change) override { on_change_ = std::move(on_change); }

private:
    bool compute() {
        if (logind_->locked_now()) return true;
        for (const auto& s : screensavers_) {
            if (s->active()) return true;
        }
        return false;
    }
    void recompute() {
        const bool locked = compute();
        if (locked == locked_) return;
        locked_ = locked;
        if (on_change_) report_failures(CALLBACK_FAILURE, [&] { on_change_(locked_); });
    }

    std::unique_ptr<SessionLockSource> logind_;
    std::vector<std::unique_ptr<ScreenSaverWatch>> screensavers_;
    bool locked_ = false;
    std::function<void(bool)> on_change_;
};

}  // namespace

std::unique_ptr<SessionLockSource> make_session_lock_source() {
    return std::make_unique<AnySessionLock>(make_logind_session_lock());
}

}  // namespace kw

#include "session_lock_screensaver.moc"

#endif  // __linux__
