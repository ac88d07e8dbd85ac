/*
 * Checks the tray from its menu entries down to the end of the program. The first tests use fakes
 * and call the menu builder, set_mode, process_queue and on_quit directly, with the scheduling
 * callback replaced by a list of delays. The later ones run Qt's event loop with a real tray menu
 * and dialogs, where commands put on the shared queue are taken by UiChains one pass at a time.
 * Both halves share the global state, above all monitoring_active, which must be set before
 * commands are dispatched and which on_quit clears. The last group chooses quit with different
 * windows open and commands waiting, and checks that none of those commands runs.
 */
#include "app/no_tray_window.h"
#include "app/tray_menu.h"
#include "config/settings.h"
#include "gui/qt_dialogs.h"
#include "monitor/recording_commands.h"
#include "tests/support/http_test_server.h"
#include "tests/app/qt_app.h"
#include "tests/support/guide_button.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QInputDialog>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <stdexcept>
#include <thread>

namespace kw {
namespace {

// Tests that make widgets or pixmaps call this first, since Qt needs a QApplication before either
// can exist.
QApplication& qt_app() { return test::tray_test_app(); }

// Adds a log capture to the common fixture, because some tests compare the exact lines a mode
// change writes.
class TrayMenuTest : public test::SeamsFixture {
protected:
    test::LogCapture log;
};

// Reduces a menu to its texts, with "---" for each separator, so that order and wording can be
// compared in one go.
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
    // The first entry only shows the count and cannot be chosen. Indexes 1, 5 and 9 are
    // separators, which is why the next line leaves them out.
    EXPECT_FALSE(menu[0].enabled);
    for (size_t i : {2u, 3u, 4u, 6u, 7u, 8u, 10u}) EXPECT_TRUE(menu[i].enabled) << i;
    EXPECT_EQ(menu[2].kind, MenuEntry::Kind::Radio);

    struct Case {
        Mode mode;
        bool absence, change, stop;
    };
    for (const Case& c : {Case{Mode::None, false, false, true}, Case{Mode::Absence, true, false, false},
                          Case{Mode::Change, false, true, false}}) {
        // Written straight into the state, past set_mode, so that only the menu's reading of it is
        // tested. One of the three radio entries is checked in each case; with no mode it is 監視停止.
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

// Setting the mode that is already on must do nothing at all: no new icon, no menu refresh, no log
// line.
TEST_F(TrayMenuTest, SetModeChangesImageLineAndMenuOnlyOnARealChange) {
    set_mode(Mode::None);
    EXPECT_TRUE(fake_tray.images().empty());
    EXPECT_EQ(fake_tray.refreshes.load(), 0);
    EXPECT_TRUE(log.lines().empty());

    set_mode(Mode::Absence);
    set_mode(Mode::Absence);
    set_mode(Mode::Change);
    set_mode(Mode::None);
    // Of these four calls the repeated Absence adds nothing, which leaves three changes. The image
    // flag is true while a mode is on, so going from Absence to Change gives true a second time.
    EXPECT_EQ(fake_tray.images(), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(fake_tray.refreshes.load(), 3);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"'absence' モードで監視を開始します。",
                                                     "'change' モードで監視を開始します。", "監視を停止しました。"}));
}

TEST_F(TrayMenuTest, DispatcherTakesOneCommandPerPassInOrderAndDropsUnknownNames) {
    std::vector<std::string> ran;
    // The actions are given by position: settings, snapshot, recording, quit. Each only notes its
    // name.
    CommandActions actions{[&] { ran.push_back("settings"); }, [&] { ran.push_back("snapshot"); },
                           [&] { ran.push_back("recording"); }, [&] { ran.push_back("quit"); }};
    std::vector<int> scheduled;
    // Stands in for the timer: the delay is recorded, and the loop below makes the passes itself.
    auto schedule = [&](int ms) { scheduled.push_back(ms); };
    state().monitoring_active = true;
    for (const char* c : {"send_snapshot", "bogus", "open_settings", "toggle_recording", "quit"}) {
        state().command_queue.put(c);
    }
    // Five commands and six passes. The first four passes each leave something waiting and ask for
    // another in 100 ms, including the one that drops "bogus". The fifth takes "quit" and empties
    // the queue, and the sixth finds nothing, so four delays are recorded.
    for (int i = 0; i < 6; ++i) process_queue(actions, schedule);
    EXPECT_EQ(ran, (std::vector<std::string>{"snapshot", "settings", "recording", "quit"}));
    // Only a pass that leaves commands waiting schedules the next one: an empty
    // queue keeps no timer running.
    EXPECT_EQ(scheduled, std::vector<int>(4, 100));
    EXPECT_TRUE(state().command_queue.empty());

    // With the flag clear a pass must leave the queue alone, even though two known commands are
    // waiting.
    state().monitoring_active = false;
    scheduled.clear();
    state().command_queue.put("send_snapshot");
    state().command_queue.put("open_settings");
    process_queue(actions, schedule);
    EXPECT_TRUE(scheduled.empty()) << "nothing is scheduled once the flag is clear";
    EXPECT_EQ(ran.size(), 4u) << "and nothing is taken";
}

// The exception reaches the caller, but the next pass must already be arranged by then, or the
// commands behind the failing one would stay in the queue.
TEST_F(TrayMenuTest, AFailingActionStillSchedulesTheNextPass) {
    CommandActions actions;
    actions.send_snapshot = [] { throw std::runtime_error("boom"); };
    std::vector<int> scheduled;
    state().monitoring_active = true;
    state().command_queue.put("send_snapshot");
    // Needed for the expected delay: a pass that leaves the queue empty schedules nothing.
    state().command_queue.put("open_settings");
    EXPECT_THROW(process_queue(actions, [&](int ms) { scheduled.push_back(ms); }), std::runtime_error);
    EXPECT_EQ(scheduled, std::vector<int>{100});
}

TEST_F(TrayMenuTest, OnQuitClearsTheFlagStopsTheIconAndDropsQueuedCommands) {
    state().monitoring_active = true;
    state().command_queue.put("open_settings");
    state().command_queue.put("send_snapshot");
    on_quit();
    EXPECT_FALSE(state().monitoring_active.load());
    EXPECT_TRUE(fake_tray.stopped.load());
    EXPECT_TRUE(state().command_queue.empty());
}

// In each check the first function is the condition the waiting thread looks at and the second is
// the act that must wake it. A change of state without a wake-up would leave the thread waiting.
TEST_F(TrayMenuTest, ModeChangeAndQuitWakeTheIdleMonitoringThread) {
    EXPECT_TRUE(test::act_releases_a_waiting_thread([] { return state().selected_mode.load() != Mode::None; },
                                              [] { set_mode(Mode::Absence); }));
    // Set first, because otherwise the second condition would hold before on_quit is called and
    // the check would prove nothing.
    state().monitoring_active = true;
    EXPECT_TRUE(test::act_releases_a_waiting_thread([] { return !state().monitoring_active.load(); }, [] { on_quit(); }));
}

// The real event loop and the real tray menu.
// The window that stands in for a missing tray opens the guide page as the
// settings window does, and says so when it cannot.
TEST_F(TrayMenuTest, TheNoTrayWindowsHelpButtonAsksTheDesktopToOpenTheGuidePage) {
    qt_app();
    test::TempWorkDir work_dir;
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::green);
    QtTray tray(QIcon(QPixmap::fromImage(image)), QIcon(QPixmap::fromImage(image)));
    NoTrayWindow window(tray);
    // Found by its object name, so renaming the button in the window breaks this test; its label
    // is checked separately.
    auto* help = window.findChild<QPushButton*>("noTrayHelpButton");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text().toStdString(), "ヘルプ");
    test::check_guide_button(fake_dialogs, work_dir.path() / "プログラム", [help] { help->click(); });
}

// Replaces the fake tray and dialogs with the Qt ones for tests that run the event loop. The root
// widget is the parent of the dialogs, the polling timers and the dispatcher's chains.
class UiLoopTest : public TrayMenuTest {
protected:
    void SetUp() override {
        TrayMenuTest::SetUp();
        qt_app();
        root_widget = std::make_unique<QWidget>();
        root = root_widget.get();
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::green);
        qt_tray = std::make_unique<QtTray>(QIcon(QPixmap::fromImage(image)), QIcon(QPixmap::fromImage(image)));
        install_tray(qt_tray.get());
        qt_dialogs = std::make_unique<QtDialogs>(root);
        install_dialogs(qt_dialogs.get());
    }
    void TearDown() override {
        // The installed pointers are taken back before the tray is destroyed, so nothing can reach
        // it through them.
        install_dialogs(nullptr);
        install_tray(nullptr);
        qt_tray.reset();
        root_widget.reset();
        TrayMenuTest::TearDown();
    }
    // Runs the event loop until it ends or 60 s pass; true when quit ended it.
    // The guard only bounds a quit that never ends the loop: a slow machine
    // must not fail it.
    bool run_loop() {
        bool timed_out = false;
        QTimer guard;
        guard.setSingleShot(true);
        // Leaves with exit code 1 and sets the flag, so a loop ended by this guard cannot pass for
        // one ended by quit, which gives 0.
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timed_out = true;
            QCoreApplication::exit(1);
        });
        guard.start(60000);
        return QApplication::exec() == 0 && !timed_out;
    }
    // Finds an entry by its exact visible text. When there is none, the failure is recorded here
    // and the result is null.
    QAction* item(const char* text) {
        for (QAction* a : qt_tray->actions()) {
            if (a->text() == QString::fromUtf8(text)) return a;
        }
        ADD_FAILURE() << "no menu item " << text;
        return nullptr;
    }
    // Calls `then` once a visible window titled `title` is open (polling on
    // the event loop).
    void when_open(const QString& title, std::function<void()> then) {
        // A timer of the event loop does the looking because the awaited window usually blocks its
        // opener in a nested loop, and timers go on running there.
        auto* poll = new QTimer(root);
        QObject::connect(poll, &QTimer::timeout, [this, poll, title, then] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && w->windowTitle() == title) {
                    // Stopped before the callback, so that it runs once even if it starts an event
                    // loop of its own.
                    poll->stop();
                    poll->deleteLater();
                    then();
                    return;
                }
            }
        });
        poll->start(20);
    }
    std::unique_ptr<QWidget> root_widget;
    QWidget* root = nullptr;
    std::unique_ptr<QtTray> qt_tray;
    std::unique_ptr<QtDialogs> qt_dialogs;
};

TEST_F(UiLoopTest, APostWakesTheDispatcherAndPassesStayAtLeast100MsApart) {
    std::vector<qint64> ran_at;
    QElapsedTimer since_start;
    CommandActions actions;
    actions.send_snapshot = [&] {
        ran_at.push_back(since_start.elapsed());
        // The third run ends the loop, and its exit code 0 is what run_loop takes as success.
        if (ran_at.size() == 3) QCoreApplication::exit(0);
    };
    UiChains chains(root, actions);
    state().monitoring_active = true;
    chains.start();
    // Posted from another thread, as the tray may; three at once.
    QTimer::singleShot(50, [] {
        std::thread([] {
            // The join holds up the UI thread until all three commands are posted, so the spacing
            // measured below comes from the dispatcher and not from the posts.
            for (int i = 0; i < 3; ++i) state().command_queue.put("send_snapshot");
        }).join();
    });
    // Started before the loop runs, so the clock is valid by the time the first action reads it.
    since_start.start();
    EXPECT_TRUE(run_loop());
    ASSERT_EQ(ran_at.size(), 3u);
    EXPECT_GE(ran_at[1] - ran_at[0], 100);
    EXPECT_GE(ran_at[2] - ran_at[1], 100);
}

TEST_F(UiLoopTest, TheCountLineIsRefreshedWhenTheMenuOpensAndEvery2000MsWhileOpen) {
    EXPECT_FALSE(qt_tray->menu_refresh_timer()->isActive()) << "no refresh while the menu is closed";
    state().current_person_count_global = 3;
    // popup returns at once, unlike exec, so the test can go on while the menu is open.
    qt_tray->menu()->popup(QPoint(10, 10));
    EXPECT_EQ(qt_tray->actions()[0]->text(), QString::fromUtf8("現在の人数(顔): 3"));
    QTimer* refresh = qt_tray->menu_refresh_timer();
    EXPECT_TRUE(refresh->isActive());
    EXPECT_EQ(refresh->interval(), 2000);
    state().current_person_count_global = 4;
    // Emits the timer's signal by hand. The direct connection runs the refresh before this call
    // returns, which saves waiting two seconds.
    QMetaObject::invokeMethod(refresh, "timeout", Qt::DirectConnection);  // as when 2000 ms have passed
    EXPECT_EQ(qt_tray->actions()[0]->text(), QString::fromUtf8("現在の人数(顔): 4"));
    qt_tray->menu()->hide();
    EXPECT_FALSE(refresh->isActive()) << "no refresh while nobody sees the menu";
    // Changed while the menu is closed and no timer runs, so the 5 can only come from the refresh
    // on opening.
    state().current_person_count_global = 5;
    qt_tray->menu()->popup(QPoint(10, 10));
    EXPECT_EQ(qt_tray->actions()[0]->text(), QString::fromUtf8("現在の人数(顔): 5"));
    qt_tray->menu()->hide();
}

// Quit from the tray item ends the loop at once, whatever is open and queued,
// and nothing queued runs afterwards.
struct QuitCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    const char* first;       // the command whose window is open when quit is chosen ("" none)
    QString open_title;      // that window's title
    int queued_ahead;        // commands posted before quit
};

// GoogleTest finds this by the argument's type and prints the case's name in place of its raw
// bytes.
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitTest : public UiLoopTest, public ::testing::WithParamInterface<QuitCase> {};

// Quit has to unwind whatever is open: the window's own loop ends, the action that opened it
// returns, and then the outer loop ends, without a queued command slipping in between.
TEST_P(QuitTest, QuitEndsTheLoopAndDropsEveryQueuedCommand) {
    const QuitCase& c = GetParam();
    test::HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    std::vector<std::string> ran;
    // Set after the blocking call in each action, so it shows that the action really came back.
    bool window_returned = false;
    CommandActions actions;
    actions.open_settings = [&] {
        ran.push_back("open_settings");
        // A plain modal dialog takes the place of the settings window; what matters here is the
        // nested loop of exec.
        QDialog window(root);
        window.setWindowTitle("設定");
        window.setWindowModality(Qt::WindowModal);
        window.exec();
        window_returned = true;
    };
    actions.send_snapshot = [&] {
        ran.push_back("send_snapshot");
        dialogs().show_info("送信完了", "現在の様子をDiscordに送信しました。");
        window_returned = true;
    };
    actions.toggle_recording = [&] {
        ran.push_back("toggle_recording");
        // The real command, so its prompt for the length and its start box are the windows that
        // quit has to close.
        toggle_recording();
        window_returned = true;
    };
    UiChains chains(root, actions);
    state().monitoring_active = true;
    chains.start();

    // Posts and quits within one callback. The event loop gets no turn in between, so the
    // dispatcher cannot take a command before quit is chosen. With three ahead they are snapshot,
    // recording, snapshot.
    auto queue_then_quit = [&] {
        for (int i = 0; i < c.queued_ahead; ++i) {
            state().command_queue.put(i % 2 ? "toggle_recording" : "send_snapshot");
        }
        item("終了")->trigger();
    };
    if (std::string(c.first).empty()) {
        QTimer::singleShot(50, queue_then_quit);
    } else {
        QTimer::singleShot(50, [&] { state().command_queue.put(c.first); });
        // The start box appears only once the prompt has been answered, so this case needs a
        // second watcher for the earlier window.
        if (std::string(c.first) == "toggle_recording" && c.open_title == "録画開始") {
            // Answer the prompt with 1 minute; quit while the start box is open.
            when_open("録画時間", [&] {
                // when_open does not pass the window on, so the prompt is looked up again by its
                // type.
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    if (auto* prompt = qobject_cast<QInputDialog*>(w); prompt && prompt->isVisible()) {
                        prompt->setIntValue(1);
                        prompt->accept();
                    }
                }
            });
        }
        when_open(c.open_title, queue_then_quit);
    }
    EXPECT_TRUE(run_loop()) << "quit ended the event loop";
    EXPECT_FALSE(qt_tray->is_visible());
    const std::vector<std::string> expected_ran =
        std::string(c.first).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.first};
    EXPECT_EQ(ran, expected_ran) << "no queued command ran";
    // With nothing open no action runs, so the flag must have stayed false.
    EXPECT_EQ(window_returned, !std::string(c.first).empty());
    EXPECT_TRUE(state().command_queue.empty());
    // No queued command posted anything. A recording started before quit keeps
    // its start post, queued before the box was shown (here, without an
    // outbox, posted on a thread of its own).
    if (c.open_title == "録画開始") {
        ASSERT_TRUE(server.wait_for_requests(1, 20));
        EXPECT_EQ(server.requests()[0].content(), "▶️ **手動録画を1分間開始します...**");
    }
    // A post that should not happen cannot be waited for, so a stray one gets 200 ms to arrive
    // before the requests are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.request_count(), c.open_title == "録画開始" ? 1u : 0u);
    if (c.open_title == "録画時間") {
        EXPECT_FALSE(state().is_recording.load()) << "a prompt ended by quit starts nothing";
    }
}

// Five situations, each with one and with three commands waiting: nothing open, a modal window, a
// message box, the recording prompt and the recording start box. The titles must match the real
// windows exactly, because when_open compares them, and a wrong one would leave the loop running
// until the guard ends it.
INSTANTIATE_TEST_SUITE_P(
    Orders, QuitTest,
    ::testing::Values(QuitCase{"OneQueuedNothingOpen", "", "", 1}, QuitCase{"SeveralQueuedNothingOpen", "", "", 3},
                      QuitCase{"OneQueuedWindowOpen", "open_settings", "設定", 1},
                      QuitCase{"SeveralQueuedWindowOpen", "open_settings", "設定", 3},
                      QuitCase{"OneQueuedBoxOpen", "send_snapshot", "送信完了", 1},
                      QuitCase{"SeveralQueuedBoxOpen", "send_snapshot", "送信完了", 3},
                      QuitCase{"OneQueuedRecordingPromptOpen", "toggle_recording", "録画時間", 1},
                      QuitCase{"SeveralQueuedRecordingPromptOpen", "toggle_recording", "録画時間", 3},
                      QuitCase{"OneQueuedRecordingStartBoxOpen", "toggle_recording", "録画開始", 1},
                      QuitCase{"SeveralQueuedRecordingStartBoxOpen", "toggle_recording", "録画開始", 3}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kw
