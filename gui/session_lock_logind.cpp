// The session's lock on Linux: logind's LockedHint on the session that
// GetSession("auto") names, read at start and followed through
// PropertiesChanged on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
// GNOME Shell and KDE Plasma set the hint; lockers that never call
// SetLockedHint leave it false.
#if defined(__linux__)

#include "gui/session_lock_source.h"

#include "core/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace kw {
namespace {

const QString LOGIND = QStringLiteral("org.freedesktop.login1");
const QString SESSION_INTERFACE = QStringLiteral("org.freedesktop.login1.Session");
const QString PROPERTIES_INTERFACE = QStringLiteral("org.freedesktop.DBus.Properties");
// Calls made while the program starts: a logind that does not answer must
// not hold the start up for long.
constexpr int CALL_TIMEOUT_MS = 2000;

class LogindSessionLock : public QObject, public SessionLockSource {
    Q_OBJECT
public:
    LogindSessionLock() : bus_(QDBusConnection::systemBus()) {
        if (!bus_.isConnected()) {
            reason_ = "システムのD-Busに接続できないため、画面ロックを検出できません。";
            return;
        }
        QDBusMessage get_session = QDBusMessage::createMethodCall(
            LOGIND, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("GetSession"));
        get_session << QStringLiteral("auto");
        const QDBusMessage reply = bus_.call(get_session, QDBus::Block, CALL_TIMEOUT_MS);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            print("画面ロックの検出: logindのセッションが見つかりません: " + reply.errorMessage().toStdString());
            reason_ = "ログインセッション(logind)が見つからないため、画面ロックを検出できません。";
            return;
        }
        const QString path = reply.arguments().at(0).value<QDBusObjectPath>().path();
        const std::optional<bool> hint = read_locked_hint(path);
        if (!hint) {
            reason_ = "ログインセッション(logind)の画面ロック状態を読み取れないため、画面ロックを検出できません。";
            return;
        }
        if (!bus_.connect(LOGIND, path, PROPERTIES_INTERFACE, QStringLiteral("PropertiesChanged"), this,
                          SLOT(properties_changed(QString, QVariantMap, QStringList)))) {
            reason_ = "ログインセッション(logind)の変化を受け取れないため、画面ロックを検出できません。";
            return;
        }
        path_ = path;
        locked_ = *hint;
        print("画面ロックの検出: logindのセッション(" + path.toStdString() + ")を監視します。");
    }

    bool available() const override { return !path_.isEmpty(); }
    std::string unavailable_reason() const override { return reason_; }
    bool locked_now() override { return locked_; }
    void set_on_change(std::function<void(bool)> on_change) override { on_change_ = std::move(on_change); }

private slots:
    void properties_changed(const QString& interface, const QVariantMap& changed, const QStringList& invalidated) {
        if (interface != SESSION_INTERFACE) return;
        std::optional<bool> hint;
        if (const auto it = changed.find(QStringLiteral("LockedHint")); it != changed.end()) {
            hint = it->toBool();
        } else if (invalidated.contains(QStringLiteral("LockedHint"))) {
            hint = read_locked_hint(path_);
        }
        if (!hint || *hint == locked_) return;
        locked_ = *hint;
        if (on_change_) report_failures(CALLBACK_FAILURE, [&] { on_change_(locked_); });
    }

private:
    std::optional<bool> read_locked_hint(const QString& path) {
        QDBusMessage get = QDBusMessage::createMethodCall(LOGIND, path, PROPERTIES_INTERFACE, QStringLiteral("Get"));
        get << SESSION_INTERFACE << QStringLiteral("LockedHint");
        const QDBusMessage reply = bus_.call(get, QDBus::Block, CALL_TIMEOUT_MS);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
        const QVariant value = reply.arguments().at(0).value<QDBusVariant>().variant();
        if (!value.canConvert<bool>()) return std::nullopt;
        return value.toBool();
    }

    QDBusConnection bus_;
    QString path_;
    std::string reason_;
    bool locked_ = false;
    std::function<void(bool)> on_change_;
};

}  // namespace

std::unique_ptr<SessionLockSource> make_logind_session_lock() { return std::make_unique<LogindSessionLock>(); }

}  // namespace kw

#include "session_lock_logind.moc"

#endif  // __linux__
