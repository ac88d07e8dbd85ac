#include "app/tray_menu.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <stdexcept>

namespace kw {
namespace {

QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "tray_menu_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

class TrayMenuTest : public test::SeamsFixture {
protected:
    test::LogCapture log;
};

std::vector<std::string> texts(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.kind == MenuEntry::Kind::Separator ? "---" : e.text);
    return out;
}

TEST_F(TrayMenuTest, MenuFollowsCountModeAndRecording) {
    auto menu = create_menu();
    EXPECT_EQ(texts(menu), (std::vector<std::string>{
                               "現在の人数(顔): 0", "---", "不在監視 (人が来たら通知)",
                               "人数変化監視 (複数人の出入りで通知)", "監視停止", "---", "▶ 録画を開始...",
                               "現在の様子をDiscordに送信", "設定...", "---", "終了"}));
    EXPECT_FALSE(menu[0].enabled);
    for (size_t i : {2u, 3u, 4u, 6u, 7u, 8u, 10u}) EXPECT_TRUE(menu[i].enabled) << i;
    EXPECT_EQ(menu[2].kind, MenuEntry::Kind::Radio);

    struct Case {
        Mode mode;
        bool absence, change, stop;
    };
    for (const Case& c : {Case{Mode::None, false, false, true}, Case{Mode::Absence, true, false, false},
                          Case{Mode::Change, false, true, false}}) {
        state().selected_mode = c.mode;
        menu = create_menu();
        EXPECT_EQ(menu[2].checked, c.absence);
        EXPECT_EQ(menu[3].checked, c.change);
        EXPECT_EQ(menu[4].checked, c.stop);
    }
    state().current_person_count_global = 12;
    state().is_recording = true;
    menu = create_menu();
    EXPECT_EQ(menu[0].text, "現在の人数(顔): 12");
    EXPECT_EQ(menu[6].text, "■ 録画を停止 (現在録画中)");
}

TEST_F(TrayMenuTest, SetModeChangesImageLineAndMenuOnlyOnARealChange) {
    set_mode(Mode::None);
    EXPECT_TRUE(fake_tray.images().empty());
    EXPECT_EQ(fake_tray.refreshes.load(), 0);
    EXPECT_TRUE(log.lines().empty());

    set_mode(Mode::Absence);
    set_mode(Mode::Absence);
    set_mode(Mode::Change);
    set_mode(Mode::None);
    EXPECT_EQ(fake_tray.images(), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(fake_tray.refreshes.load(), 3);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"'absence' モードで監視を開始します。",
                                                     "'change' モードで監視を開始します。", "監視を停止しました。"}));
}

TEST_F(TrayMenuTest, DispatcherTakesOneCommandPerPassInOrderAndDropsUnknownNames) {
    std::vector<std::string> ran;
    CommandActions actions{[&] { ran.push_back("settings"); }, [&] { ran.push_back("snapshot"); },
                           [&] { ran.push_back("recording"); }, [&] { ran.push_back("quit"); }};
    std::vector<int> scheduled;
    auto schedule = [&](int ms) { scheduled.push_back(ms); };
    state().monitoring_active = true;
    for (const char* c : {"send_snapshot", "bogus", "open_settings", "toggle_recording", "quit"}) {
        state().command_queue.put(c);
    }
    for (int i = 0; i < 6; ++i) process_queue(actions, schedule);
    EXPECT_EQ(ran, (std::vector<std::string>{"snapshot", "settings", "recording", "quit"}));
    EXPECT_EQ(scheduled, std::vector<int>(6, 100)) << "every pass, empty or not, schedules the next";
    EXPECT_TRUE(state().command_queue.empty());

    state().monitoring_active = false;
    scheduled.clear();
    process_queue(actions, schedule);
    EXPECT_TRUE(scheduled.empty()) << "the chain ends once the flag is clear";
}

TEST_F(TrayMenuTest, AFailingActionStillSchedulesTheNextPass) {
    CommandActions actions;
    actions.send_snapshot = [] { throw std::runtime_error("boom"); };
    std::vector<int> scheduled;
    state().monitoring_active = true;
    state().command_queue.put("send_snapshot");
    EXPECT_THROW(process_queue(actions, [&](int ms) { scheduled.push_back(ms); }), std::runtime_error);
    EXPECT_EQ(scheduled, std::vector<int>{100});
}

TEST_F(TrayMenuTest, MenuRefreshOnlyWhileVisibleAndRescheduledWhileActive) {
    std::vector<int> scheduled;
    auto schedule = [&](int ms) { scheduled.push_back(ms); };
    state().monitoring_active = true;
    fake_tray.visible = false;
    update_menu_periodically(schedule);
    EXPECT_EQ(fake_tray.refreshes.load(), 0);
    fake_tray.visible = true;
    update_menu_periodically(schedule);
    EXPECT_EQ(fake_tray.refreshes.load(), 1);
    state().monitoring_active = false;
    update_menu_periodically(schedule);
    EXPECT_EQ(scheduled, (std::vector<int>{2000, 2000}));
}

TEST_F(TrayMenuTest, OnQuitClearsTheFlagStopsTheIconAndPostsQuit) {
    state().monitoring_active = true;
    on_quit();
    EXPECT_FALSE(state().monitoring_active.load());
    EXPECT_TRUE(fake_tray.stopped.load());
    EXPECT_EQ(state().command_queue.try_take(), std::optional<std::string>("quit"));
}

// The real event loop: a posted "quit" ends it in every order of events.
class QuitOrderTest : public TrayMenuTest {
protected:
    void SetUp() override {
        TrayMenuTest::SetUp();
        qt_app();
        root_widget = std::make_unique<QWidget>();
        root = root_widget.get();
        actions.quit = [] { QCoreApplication::exit(0); };
    }
    // Runs the event loop until it ends or 10 s pass; true when quit ended it.
    bool run_loop() {
        bool timed_out = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timed_out = true;
            QCoreApplication::exit(1);
        });
        guard.start(10000);
        return QApplication::exec() == 0 && !timed_out;
    }
    void quit_like_the_tray(UiChains& chains) {
        on_quit();
        chains.request_dispatcher_pass();
    }
    std::unique_ptr<QWidget> root_widget;
    QWidget* root = nullptr;
    CommandActions actions;
    UiChains* chains_ptr = nullptr;
};

TEST_F(QuitOrderTest, QuitWhileTheChainRuns) {
    UiChains chains(root, actions);
    state().monitoring_active = true;
    chains.start();
    QTimer::singleShot(250, [&] { quit_like_the_tray(chains); });
    EXPECT_TRUE(run_loop());
}

TEST_F(QuitOrderTest, QuitAfterAPassFoundTheFlagClearAndAnEmptyQueue) {
    UiChains chains(root, actions);
    state().monitoring_active = true;
    chains.start();
    QTimer::singleShot(250, [&] {
        state().monitoring_active = false;  // the chain's next pass ends it
        QTimer::singleShot(300, [&] {
            tray().stop();
            state().command_queue.put("quit");
            chains.request_dispatcher_pass();
        });
    });
    EXPECT_TRUE(run_loop());
}

TEST_F(QuitOrderTest, QuitWhileACommandsModalBoxIsOpen) {
    bool box_returned = false;
    actions.send_snapshot = [&] {
        QMessageBox box(QMessageBox::Information, "送信完了", "text", QMessageBox::Ok, root);
        box.setWindowModality(Qt::WindowModal);
        QTimer::singleShot(200, [&] { quit_like_the_tray(*chains_ptr); });
        box.exec();
        box_returned = true;
    };
    UiChains chains(root, actions);
    chains_ptr = &chains;
    state().monitoring_active = true;
    chains.start();
    QTimer::singleShot(50, [] { state().command_queue.put("send_snapshot"); });
    EXPECT_TRUE(run_loop());
    EXPECT_TRUE(box_returned);
}

}  // namespace
}  // namespace kw
