#include "app/tray_menu.h"
#include "app/tray_status.h"
#include "monitor/recording_commands.h"
#include "config/settings.h"
#include "tests/app/qt_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QPixmap>
#include <QTimer>

#include <thread>

namespace kw {
namespace {

QApplication& qt_app() { return test::tray_test_app(); }

TEST(TrayTooltip, SaysTheStateAndWhatStandsInTheWay) {
    using O = ModeOwner;
    struct Case {
        const char* name;
        TrayStatus status;
        const char* tooltip;
    } cases[] = {
        {"no mode", {}, "監視アプリ (停止中)"},
        {"absence", {Mode::Absence, O::User}, "監視アプリ (不在監視中)"},
        {"change", {Mode::Change, O::User}, "監視アプリ (人数変化監視中)"},
        {"absence by the lock", {Mode::Absence, O::Lock}, "監視アプリ (不在監視中: 画面ロック)"},
        {"absence by the schedule", {Mode::Absence, O::Schedule}, "監視アプリ (不在監視中: スケジュール)"},
        {"an owner without a mode says nothing of it", {Mode::None, O::Lock}, "監視アプリ (停止中)"},
        {"recording, no mode", {Mode::None, O::User, true, 125}, "監視アプリ (停止中)\n録画中 (残り 2分05秒)"},
        {"recording, under a minute", {Mode::Absence, O::User, true, 59},
         "監視アプリ (不在監視中)\n録画中 (残り 59秒)"},
        {"recording, due", {Mode::None, O::User, true, 0}, "監視アプリ (停止中)\n録画中 (残り 0秒)"},
        {"recording, a full hour", {Mode::None, O::User, true, 3600}, "監視アプリ (停止中)\n録画中 (残り 60分00秒)"},
        {"time left without a recording is not shown", {Mode::None, O::User, false, 30}, "監視アプリ (停止中)"},
        {"camera lost", {Mode::Change, O::User, false, 0, true},
         "監視アプリ (人数変化監視中)\nカメラ異常: 映像を取得できません"},
        {"webhook refused", {Mode::None, O::User, false, 0, false, true},
         "監視アプリ (停止中)\nDiscordに送信できません: Webhook URLを確認してください"},
        {"everything at once", {Mode::Absence, O::Lock, true, 61, true, true},
         "監視アプリ (不在監視中: 画面ロック)\n録画中 (残り 1分01秒)\nカメラ異常: 映像を取得できません\n"
         "Discordに送信できません: Webhook URLを確認してください"},
    };
    for (const Case& c : cases) EXPECT_EQ(tray_tooltip(c.status), c.tooltip) << c.name;
}

// The real icon on the event loop: the tooltip follows the run-time state as
// the program's own paths change it, from any thread.
class TrayStatusTest : public test::SeamsFixture {
protected:
    void SetUp() override {
        test::SeamsFixture::SetUp();
        qt_app();
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::green);
        qt_tray = std::make_unique<QtTray>(QIcon(QPixmap::fromImage(image)), QIcon(QPixmap::fromImage(image)));
        install_tray(qt_tray.get());
    }
    void TearDown() override {
        install_tray(nullptr);
        qt_tray.reset();
        test::SeamsFixture::TearDown();
    }
    // What the icon says once the queued refreshes have run.
    std::string tooltip() {
        QCoreApplication::processEvents();
        return qt_tray->tool_tip().toStdString();
    }
    QAction* item(const char* text) {
        for (QAction* a : qt_tray->actions()) {
            if (a->text() == QString::fromUtf8(text)) return a;
        }
        ADD_FAILURE() << "no menu item " << text;
        return nullptr;
    }
    test::LogCapture log;
    std::unique_ptr<QtTray> qt_tray;
};

TEST_F(TrayStatusTest, FollowsTheMenuTheLockTheRecordingAndTheProblems) {
    EXPECT_EQ(tooltip(), "監視アプリ (停止中)");
    item("不在監視 (人が来たら通知)")->trigger();
    EXPECT_EQ(tooltip(), "監視アプリ (不在監視中)");
    item("人数変化監視 (複数人の出入りで通知)")->trigger();
    EXPECT_EQ(tooltip(), "監視アプリ (人数変化監視中)");
    item("監視停止")->trigger();
    EXPECT_EQ(tooltip(), "監視アプリ (停止中)");

    set_mode(Mode::Absence, ModeSource::Lock);
    EXPECT_EQ(tooltip(), "監視アプリ (不在監視中: 画面ロック)");
    // The user choosing the lock's mode makes it the user's.
    item("不在監視 (人が来たら通知)")->trigger();
    EXPECT_EQ(tooltip(), "監視アプリ (不在監視中)");
    item("監視停止")->trigger();
    set_mode(Mode::Absence, ModeSource::Schedule);
    EXPECT_EQ(tooltip(), "監視アプリ (不在監視中: スケジュール)");
    item("不在監視 (人が来たら通知)")->trigger();
    EXPECT_EQ(tooltip(), "監視アプリ (不在監視中)");

    // Set from the monitoring and delivery threads.
    std::thread([] {
        state().camera_lost = true;
        state().webhook_refused = true;
        notify_status_changed();
    }).join();
    EXPECT_EQ(tooltip(), "監視アプリ (不在監視中)\nカメラ異常: 映像を取得できません\n"
                         "Discordに送信できません: Webhook URLを確認してください");
    std::thread([] {
        state().camera_lost = false;
        state().webhook_refused = false;
        notify_status_changed();
    }).join();
    EXPECT_EQ(tooltip(), "監視アプリ (不在監視中)");
}

TEST_F(TrayStatusTest, TheRecordingCountsDownEverySecondAndOnlyWhileItRuns) {
    DISCORD_WEBHOOK_URL.set("http://127.0.0.1:9/api/webhooks/1/t");
    fake_dialogs.script_answer(2);
    prompt_for_recording();
    EXPECT_EQ(tooltip(), "監視アプリ (停止中)\n録画中 (残り 2分00秒)");
    QTimer* timer = qt_tray->status_timer();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    fake_clock.advance(30.5);
    QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);  // as when a second has passed
    EXPECT_EQ(tooltip(), "監視アプリ (停止中)\n録画中 (残り 1分30秒)");

    // The recorder ends it on the monitoring thread.
    std::thread([] {
        state().is_recording.store(false, std::memory_order_release);
        notify_status_changed();
    }).join();
    EXPECT_EQ(tooltip(), "監視アプリ (停止中)");
    EXPECT_FALSE(timer->isActive()) << "no timer without a recording";
}

}  // namespace
}  // namespace kw
