// The settings window driven as a user would: QTest on the offscreen
// platform, scripted cameras, the fake clock and the fake dialogs.
#include "settings_ui/settings_window.h"
#include "settings_ui/window_close.h"

#include "gui/qt_dialogs.h"
#include "gui/user_guide.h"
#include "core/resources.h"
#include "core/runtime_state.h"
#include "config/settings.h"
#include "settings_ui/scaled_slider.h"
#include "discord/webhook_refusal.h"
#include "vision/counter_choice.h"
#include "tests/support/guide_button.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <ctime>

#include <optional>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

namespace kw::test {
namespace {

// The application object is built on the first call and lives until the process ends, since a
// QWidget cannot be created without one. QApplication keeps references to argc and argv, so they
// are static as well and outlive the call.
QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "settings_window_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// The search goes through all descendants by type and object name, so it also reaches widgets on
// tabs that are not in front. A miss is recorded as a failure with the name, but the test goes on
// and the caller gets null.
template <class T>
T* find(QWidget* window, const char* name) {
    T* widget = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// A null label gives an empty string, so after a failed find the comparison fails too instead of
// the process crashing.
std::string text_of(const QLabel* label) { return label ? label->text().toStdString() : std::string(); }

// The text a read-only list shows: its entry, or its placeholder when no
// entry is chosen.
std::string shown_text(const QComboBox* combo) {
    // At index -1 a read-only list has an empty currentText, so the placeholder has to be read on
    // its own.
    return (combo->currentIndex() >= 0 ? combo->currentText() : combo->placeholderText()).toStdString();
}

// The preview's current image, RGB, or empty when the label shows none.
QImage preview_image(QWidget* window) {
    auto* label = find<QLabel>(window, "cameraLabel");
    const QPixmap pixmap = label->pixmap();
    // The conversion fixes the layout at three bytes a pixel in the order R, G, B, which the
    // cv::Mat views further down rely on.
    return pixmap.isNull() ? QImage() : pixmap.toImage().convertToFormat(QImage::Format_RGB888);
}

// The name is relative, so this reads from the current directory. A missing file is recorded as a
// failure and gives a null JSON value; text that is not JSON makes parse throw, which fails the
// test.
nlohmann::json read_config_file() {
    std::ifstream in("config.json");
    EXPECT_TRUE(in.good()) << "config.json missing";
    if (!in.good()) return {};
    return nlohmann::json::parse(in);
}

// The colour is in OpenCV's order, blue first: Scalar(0, 0, 255) is red and comes back from the
// preview image as QColor(255, 0, 0).
cv::Mat solid(cv::Scalar bgr) { return solid_frame(640, 480, bgr); }

// Each test gets a fresh object with its own parent widget, scripted cameras and log. A test sets
// the stored settings and the cameras first, then calls run_window, and checks settings,
// config.json, dialogs and log once that has returned.
class SettingsWindowTest : public SeamsFixture {
protected:
    void SetUp() override {
        SeamsFixture::SetUp();
        // The application has to exist before the next line, as Qt aborts when a QWidget is made
        // without one.
        qt_app();
        root = std::make_unique<QWidget>();
        root->setObjectName("root");
        // By default every camera gives this one plain frame. Tests replace frames_for and
        // opens_at after SetUp, and the installed opener follows the change because it works from
        // the rig.
        rig.frames_for = [](int) { return std::vector<cv::Mat>{solid(cv::Scalar(40, 80, 120))}; };
        install_camera_opener(rig.opener());
    }
    void TearDown() override {
        // The parent goes first and takes any child window with it, while what the base fixture
        // set up is still in place.
        root.reset();
        SeamsFixture::TearDown();
    }

    // Makes exactly the listed indices open. The list is copied into the closure, since the rig
    // calls it long after this function has returned. An empty list means that no camera opens.
    void cameras_at(std::vector<int> indices) {
        rig.opens_at = [indices](int index) {
            return std::find(indices.begin(), indices.end(), index) != indices.end();
        };
    }

    // Opens the window and runs `script` on it inside its modal wait. The
    // script must end the window (apply or close); a watchdog ends it
    // otherwise and fails the test.
    void run_window(const std::function<void(QDialog*)>& script) {
        // Set as the last step of the queued call. An ASSERT inside a lambda leaves that lambda
        // alone, so this flag tells the outer function whether the script was reached and
        // returned.
        bool ran = false;
        // A zero timer does not run here but when an event loop next turns, which is the window's
        // own modal wait below. By then the window has been built and shown, so the script can
        // find its widgets.
        QTimer::singleShot(0, [&] {
            auto* window = root->findChild<QDialog*>("settingsWindow");
            ASSERT_NE(window, nullptr);
            ASSERT_TRUE(window->isVisible());
            script(window);
            ran = true;
        });
        // The watchdog also fires inside nested waits such as a message box or qWaitFor, as they
        // process events too. It is a local object, so it is gone on return and cannot end the
        // window of a later run.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            if (auto* window = root->findChild<QDialog*>("settingsWindow")) {
                ADD_FAILURE() << "the window was still open";
                // done() ends the modal wait without apply or close, so a script that forgot to
                // end the window fails its test after 15 seconds and does not hang the whole run.
                window->done(0);
            }
        });
        watchdog.start(15000);
        // This call blocks until the window has ended. The lambdas above may therefore hold
        // references to locals, and everything after a run_window call sees the state left by a
        // closed window.
        open_settings_window(root.get());
        EXPECT_TRUE(ran);
    }

    // Closing the window without apply is the cancel path: the live slider changes are undone and
    // no file is written.
    static void press_close_button(QDialog* window) { window->close(); }
    // Apply does not end the window in every case. Equal schedule times are refused with a box and
    // the window stays open, so a script that provokes a refusal must end the window afterwards.
    static void press_apply(QDialog* window) {
        QTest::mouseClick(find<QPushButton>(window, "applyButton"), Qt::LeftButton);
    }
    static void choose(QComboBox* combo, const QString& text) {
        // findText matches the whole entry, case included, so callers pass the full text as
        // listed. A text that is not in the list fails the test, but the ASSERT returns from this
        // helper alone and the script continues.
        const int entry = combo->findText(text);
        ASSERT_GE(entry, 0) << text.toStdString();
        // As the user does: a pick in the list reports `activated`.
        combo->setCurrentIndex(entry);
        emit combo->activated(entry);
    }

    std::unique_ptr<QWidget> root;
    // Takes the place of the camera devices. opens_at decides which index opens and frames_for
    // what it delivers, while opens() counts the attempts and open_captures() the captures not yet
    // released, which must be 0 after the window has closed.
    ScriptedCameraRig rig;
    LogCapture log;
    TempWorkDir work_dir;
};

// A tie exists only where the double lies exactly on the half, as 0.25 does. Scaling first would
// lose that: 1.15 * 10 comes out as exactly 11.5 in doubles and would round to 1.2, while the
// stored value lies below the half and must give 1.1.
TEST(SettingsWindowHelpers, RoundingTiesGoToTheEvenDigitOfTheStoredValue) {
    struct Case {
        double value;
        int decimals;
        double expected;
    };
    const Case cases[] = {
        {0.25, 1, 0.2},       // exact tie: even digit
        {0.75, 1, 0.8},       // exact tie: even digit upwards
        {0.35, 1, 0.3},       // stored just below the half
        {1.2345, 2, 1.23},
        {2.675, 2, 2.67},     // stored just below the half
        {0.125, 2, 0.12},     // exact tie
        {0.375, 2, 0.38},     // exact tie
        {1.15, 1, 1.1},       // stored as 1.149999...
        {2.9999, 1, 3.0},
    };
    for (const Case& c : cases) {
        // Compared with plain equality on purpose of the contract: the result must be the same
        // double as the decimal literal, because later tests compare stored and saved settings
        // with literals such as 1.23 in the same way.
        EXPECT_EQ(round_to_decimals(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
    }
    // The text has a fixed number of decimals, padded with zeros, and follows the same tie rule as
    // the rounding: 0.25 with one decimal reads 0.2.
    EXPECT_EQ(format_fixed(1.1, 2), "1.10");
    EXPECT_EQ(format_fixed(0.25, 1), "0.2");
    EXPECT_EQ(format_fixed(3.0, 1), "3.0");
}

// The text is cut at each single space and the second piece must be a whole number by itself. Two
// spaces in a row leave an empty second piece, a text without a space has none, and 2a is refused
// although it begins with a digit.
TEST(SettingsWindowHelpers, CameraIndexIsTheSecondSpaceSeparatedPiece) {
    EXPECT_EQ(parse_camera_index("カメラ 0"), 0);
    EXPECT_EQ(parse_camera_index("カメラ 12"), 12);
    for (const char* bad : {"利用可能なカメラがありません", "カメラ x", "カメラ  2", "カメラ 2a", "カメラ ", ""}) {
        EXPECT_THROW(parse_camera_index(bad), std::invalid_argument) << bad;
    }
}

TEST_F(SettingsWindowTest, OpensModalOverRootWithTitleTabsAndPausesThenCloses) {
    run_window([&](QDialog* window) {
        // This shared flag is up for as long as the window is open and down again once
        // open_settings_window has returned. The opening and closing log lines say that monitoring
        // is paused in between.
        EXPECT_TRUE(state().is_settings_window_open.load());
        EXPECT_EQ(window->windowTitle().toStdString(), "設定");
        EXPECT_EQ(window->parentWidget(), root.get());
        EXPECT_EQ(window->windowModality(), Qt::WindowModal);

        auto* notebook = find<QTabWidget>(window, "notebook");
        // An ASSERT, since the loop below indexes four titles. The blanks around each title are
        // part of the tab's text.
        ASSERT_EQ(notebook->count(), 4);
        const char* titles[] = {" 基本設定 ", " タイミングと通知 ", " パフォーマンス ", " Discord連携 "};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(notebook->tabText(i).toStdString(), titles[i]);

        for (const char* name : {"scaleFactorTitle", "minSizeTitle", "notificationCooldownTitle", "cameraTitle",
                                 "dnnConfTitle", "webhookTitle"}) {
            const QFont font = find<QLabel>(window, name)->font();
            EXPECT_TRUE(font.bold()) << name;
            EXPECT_EQ(font.pointSize(), 10) << name;
        }
        // These labels show the settings as they stand when a test begins. Fractions keep their
        // fixed decimals, so 1.1 reads 1.10 and a confirmation time of two seconds reads 2.0.
        EXPECT_EQ(text_of(find<QLabel>(window, "scaleFactorLabel")), "現在値: 1.10");
        EXPECT_EQ(text_of(find<QLabel>(window, "minNeighborsLabel")), "現在値: 3");
        EXPECT_EQ(text_of(find<QLabel>(window, "minSizeLabel")), "現在値: (30, 30)");
        EXPECT_EQ(text_of(find<QLabel>(window, "confirmationTimeLabel")), "現在値: 2.0 秒");
        EXPECT_EQ(text_of(find<QLabel>(window, "notificationCooldownLabel")), "現在値: 300 秒");
        EXPECT_EQ(text_of(find<QLabel>(window, "detectionIntervalLabel")), "現在値: 0.5 秒");
        EXPECT_EQ(text_of(find<QLabel>(window, "dnnConfLabel")), "現在値: 0.50");
        EXPECT_EQ(find<QPushButton>(window, "applyButton")->text().toStdString(), "適用して閉じる");
        EXPECT_EQ(find<QPushButton>(window, "testButton")->text().toStdString(), "テスト通知");
        EXPECT_TRUE(find<QCheckBox>(window, "motionCheck")->isChecked());
        // Opening the window moved no setting.
        EXPECT_EQ(FACE_SCALE_FACTOR.load(), 1.1);
        press_close_button(window);
    });
    EXPECT_FALSE(state().is_settings_window_open.load());
    // The window is already destroyed when the opening call returns, not merely hidden, so a later
    // run finds its own window under this name.
    EXPECT_EQ(root->findChild<QDialog*>("settingsWindow"), nullptr);
    // The waits go through the fake clock, which records them without spending the time. The list
    // pins their number and order: half a second first, then 0.2 seconds.
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<double>{0.5, 0.2}));
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "設定画面を開きます。監視を一時停止します...");
    // Counted from the end, because further lines may stand between the opening line and these
    // last two.
    EXPECT_EQ(lines[lines.size() - 2], "設定変更はキャンセルされました。");
    EXPECT_EQ(lines.back(), "設定画面を閉じました。監視を再開します...");
}

TEST_F(SettingsWindowTest, SliderMovesStoreRoundedValuesAndLabelsShowThem) {
    // One row per slider: where it is moved, the label beside it and a reader for the setting
    // behind it. The reader returns double so that whole-number and fractional settings fit the
    // same table.
    struct Move {
        const char* slider;
        double position;
        const char* label;
        std::function<double()> stored;
        double expected;
        const char* shown;
    };
    // Whole-number settings drop the fraction, so 9.99 stores 9 and 1799.9 stores 1799. Fractional
    // ones round to the decimals of their label with ties to the even digit: 2.25 gives 2.2 and
    // 0.125 gives 0.12. The label must show the stored number, not the raw position.
    const Move moves[] = {
        {"scaleFactorSlider", 1.2345, "scaleFactorLabel", [] { return FACE_SCALE_FACTOR.load(); }, 1.23,
         "現在値: 1.23"},
        {"minNeighborsSlider", 9.99, "minNeighborsLabel", [] { return double(FACE_MIN_NEIGHBORS.load()); }, 9,
         "現在値: 9"},
        {"minSizeSlider", 57.8, "minSizeLabel", [] { return double(FACE_MIN_SIZE.load()); }, 57,
         "現在値: (57, 57)"},
        {"confirmationTimeSlider", 2.25, "confirmationTimeLabel", [] { return CONFIRMATION_TIME_SEC.load(); }, 2.2,
         "現在値: 2.2 秒"},
        {"notificationCooldownSlider", 1799.9, "notificationCooldownLabel",
         [] { return double(NOTIFICATION_COOLDOWN_SEC.load()); }, 1799, "現在値: 1799 秒"},
        {"detectionIntervalSlider", 0.25, "detectionIntervalLabel", [] { return DETECTION_INTERVAL_SEC.load(); },
         0.2, "現在値: 0.2 秒"},
        {"dnnConfSlider", 0.125, "dnnConfLabel", [] { return DNN_CONFIDENCE.load(); }, 0.12, "現在値: 0.12"},
    };
    // Both ends of every slider, reached with the keyboard as a user would.
    struct End {
        const char* slider;
        const char* label;
        const char* at_home;
        const char* at_end;
    };
    // The label texts also pin each slider's range. The threshold slider is left out here, since
    // its title, label and value depend on the chosen model.
    const End ends[] = {
        {"scaleFactorSlider", "scaleFactorLabel", "現在値: 1.05", "現在値: 1.40"},
        {"minNeighborsSlider", "minNeighborsLabel", "現在値: 1", "現在値: 10"},
        {"minSizeSlider", "minSizeLabel", "現在値: (20, 20)", "現在値: (150, 150)"},
        {"confirmationTimeSlider", "confirmationTimeLabel", "現在値: 1.0 秒", "現在値: 10.0 秒"},
        {"notificationCooldownSlider", "notificationCooldownLabel", "現在値: 0 秒", "現在値: 1800 秒"},
        {"detectionIntervalSlider", "detectionIntervalLabel", "現在値: 0.2 秒", "現在値: 3.0 秒"},
    };
    DETECTION_MODEL.set("DNN");  // the DNN slider takes input only when enabled
    run_window([&](QDialog* window) {
        for (const Move& m : moves) {
            auto* slider = find<ScaledSlider>(window, m.slider);
            slider->move_to(m.position);
            EXPECT_EQ(m.stored(), m.expected) << m.slider;
            EXPECT_EQ(text_of(find<QLabel>(window, m.label)), m.shown) << m.slider;
        }
        for (const End& e : ends) {
            auto* slider = find<ScaledSlider>(window, e.slider);
            QTest::keyClick(slider, Qt::Key_Home);
            EXPECT_EQ(text_of(find<QLabel>(window, e.label)), e.at_home) << e.slider;
            QTest::keyClick(slider, Qt::Key_End);
            EXPECT_EQ(text_of(find<QLabel>(window, e.label)), e.at_end) << e.slider;
        }
        // The loop leaves every slider of the table at its upper end, so these are the End values.
        // The steps further down start from the same positions.
        EXPECT_EQ(NOTIFICATION_COOLDOWN_SEC.load(), 1800);
        EXPECT_EQ(FACE_MIN_NEIGHBORS.load(), 10);
        QTest::keyClick(find<ScaledSlider>(window, "notificationCooldownSlider"), Qt::Key_Home);
        EXPECT_EQ(NOTIFICATION_COOLDOWN_SEC.load(), 0);
        // One step in from an end stores the neighbouring value exactly.
        auto* scale = find<ScaledSlider>(window, "scaleFactorSlider");
        QTest::keyClick(scale, Qt::Key_Home);
        QTest::keyClick(scale, Qt::Key_Right);
        // A step on this slider is 0.01, from 1.05 to 1.06. Equality is exact, so the stored value
        // has to be the rounded one and not a sum with a binary remainder.
        EXPECT_EQ(FACE_SCALE_FACTOR.load(), 1.06);
        // The slider still stands at 3.0 from the loop above, so one step of 0.1 to the left gives
        // 2.9.
        QTest::keyClick(find<ScaledSlider>(window, "detectionIntervalSlider"), Qt::Key_Left);
        EXPECT_EQ(DETECTION_INTERVAL_SEC.load(), 2.9);
        press_close_button(window);
    });
}

// Sliders have narrower ranges than the settings may hold. Opening the window must not pull a
// stored value into its slider's range, or applying would overwrite settings that the user did not
// touch.
TEST_F(SettingsWindowTest, ValuesOutsideTheSliderRangesShowAsStoredAndStayUntouched) {
    FACE_SCALE_FACTOR = 1.5;
    FACE_MIN_SIZE = 400;
    NOTIFICATION_COOLDOWN_SEC = 5000;
    DETECTION_INTERVAL_SEC = 0.05;
    run_window([&](QDialog* window) {
        EXPECT_EQ(text_of(find<QLabel>(window, "scaleFactorLabel")), "現在値: 1.50");
        EXPECT_EQ(text_of(find<QLabel>(window, "minSizeLabel")), "現在値: (400, 400)");
        EXPECT_EQ(text_of(find<QLabel>(window, "notificationCooldownLabel")), "現在値: 5000 秒");
        // Only the label rounds. The double for 0.05 lies just above the half, so one decimal
        // reads 0.1, while the setting stays 0.05 and is saved as that below.
        EXPECT_EQ(text_of(find<QLabel>(window, "detectionIntervalLabel")), "現在値: 0.1 秒");
        // Moving one slider writes its own setting and no other: 1.5 becomes 1.2, and the three
        // untouched values reach the file as they were.
        find<ScaledSlider>(window, "scaleFactorSlider")->move_to(1.2);
        press_apply(window);
    });
    const auto config = read_config_file();
    EXPECT_EQ(config["scaleFactor"], 1.2);
    EXPECT_EQ(config["minSize"], 400);
    EXPECT_EQ(config["notificationCooldown"], 5000);
    EXPECT_EQ(config["detectionInterval"], 0.05);
}

// A stored text that matches no entry selects the first one. Apply writes the value of the
// selected entry, so the unknown texts are replaced by auto and Haar even though the user picked
// nothing.
TEST_F(SettingsWindowTest, UnknownStoredChoicesOpenAtTheFirstEntriesAndApplyAsDefaults) {
    CAMERA_RESOLUTION.set("1024x768");
    DETECTION_MODEL.set("YOLO");
    run_window([&](QDialog* window) {
        EXPECT_EQ(find<QComboBox>(window, "resolutionCombo")->currentText().toStdString(), "自動 (推奨)");
        EXPECT_EQ(find<QComboBox>(window, "modelCombo")->currentText().toStdString(), "Haar (高速/標準)");
        // The threshold section follows the entry shown, which is Haar here, and not the unknown
        // stored text.
        EXPECT_FALSE(find<ScaledSlider>(window, "dnnConfSlider")->isEnabled());
        press_apply(window);
    });
    EXPECT_EQ(CAMERA_RESOLUTION.get(), "auto");
    EXPECT_EQ(DETECTION_MODEL.get(), "Haar");
    const auto config = read_config_file();
    EXPECT_EQ(config["cameraResolution"], "auto");
    EXPECT_EQ(config["detectionModel"], "Haar");
    EXPECT_TRUE(fake_dialogs.shown().empty()) << "a change of model needs no restart";
}

TEST_F(SettingsWindowTest, ModelListAndTheThresholdSectionOfTheNeuralModelChosen) {
    // The stored values are set before the window opens. The 0.7 differs from the thresholds of
    // the other two neural models in the table below, so a label that shows the wrong model's
    // value is noticed.
    DETECTION_MODEL.set("DNN");
    DNN_CONFIDENCE = 0.7;
    run_window([&](QDialog* window) {
        auto* model = find<QComboBox>(window, "modelCombo");
        std::vector<std::string> entries;
        for (int i = 0; i < model->count(); ++i) entries.push_back(model->itemText(i).toStdString());
        EXPECT_EQ(entries, (std::vector<std::string>{"Haar (高速/標準)", "DNN (高精度/高負荷)",
                                                     "YuNet (遠くの顔も検出/中負荷)", "人物 (顔と全身)"}));
        EXPECT_EQ(text_of(find<QLabel>(window, "modelHint")),
                  "Haar: 高速/標準, DNN: 高精度/高負荷, YuNet: 遠くの顔も検出/中負荷,\n"
                  "人物: 顔が見えない人も検出/顔が見えないとき高負荷");
        EXPECT_EQ(model->currentText().toStdString(), "DNN (高精度/高負荷)");
        auto* title = find<QLabel>(window, "dnnConfTitle");
        auto* label = find<QLabel>(window, "dnnConfLabel");
        auto* slider = find<ScaledSlider>(window, "dnnConfSlider");
        // There are two predicates because one is not the opposite of the other. If a single
        // widget of the three were left behind, both would be false, while a plain negation would
        // accept a section that is half enabled.
        const auto section_enabled = [&] { return title->isEnabled() && label->isEnabled() && slider->isEnabled(); };
        const auto section_disabled = [&] { return !title->isEnabled() && !label->isEnabled() && !slider->isEnabled(); };
        // One title, label and slider serve all neural models and are pointed at another setting
        // with each choice. Haar has no threshold here, so its row keeps the DNN title and value
        // but expects the section disabled.
        const struct {
            const char* choice;
            const char* title;
            const char* label;
            double position;
            bool enabled;
        } steps[] = {
            {"DNN (高精度/高負荷)", "DNN信頼度 (大きいほど厳格)", "現在値: 0.70", 0.7, true},
            {"YuNet (遠くの顔も検出/中負荷)", "YuNet信頼度 (大きいほど厳格)", "現在値: 0.80", 0.8, true},
            {"人物 (顔と全身)", "人物検出信頼度 (大きいほど厳格)", "現在値: 0.40", 0.4, true},
            {"Haar (高速/標準)", "DNN信頼度 (大きいほど厳格)", "現在値: 0.70", 0.7, false},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.choice);
            choose(model, QString::fromUtf8(step.choice));
            EXPECT_EQ(text_of(title), step.title);
            EXPECT_EQ(text_of(label), step.label);
            // The slider's position may differ from the literal by a few units in the last place,
            // unlike the stored settings, which are compared exactly.
            EXPECT_DOUBLE_EQ(slider->position(), step.position);
            EXPECT_TRUE(step.enabled ? section_enabled() : section_disabled());
        }
        // The slider sets the threshold of the model shown, and only that one.
        choose(model, "YuNet (遠くの顔も検出/中負荷)");
        // The move writes to the threshold of the model in the list, rounded to two decimals:
        // 0.666 becomes 0.67 in the YuNet setting, and the DNN one keeps 0.7. Choosing the DNN
        // again must bring back its own value, not the last slider position.
        slider->move_to(0.666);
        EXPECT_EQ(YUNET_CONFIDENCE.load(), 0.67);
        EXPECT_EQ(DNN_CONFIDENCE.load(), 0.7);
        EXPECT_EQ(text_of(label), "現在値: 0.67");
        choose(model, "DNN (高精度/高負荷)");
        EXPECT_EQ(text_of(label), "現在値: 0.70");
        slider->move_to(0.55);
        EXPECT_EQ(DNN_CONFIDENCE.load(), 0.55);
        EXPECT_EQ(YUNET_CONFIDENCE.load(), 0.67);
        choose(model, "人物 (顔と全身)");
        slider->move_to(0.333);
        EXPECT_EQ(PERSON_CONFIDENCE.load(), 0.33);
        EXPECT_EQ(YUNET_CONFIDENCE.load(), 0.67) << "the people model's faces keep YuNet's threshold";
        choose(model, "YuNet (遠くの顔も検出/中負荷)");
        // Thresholds are live while the model waits for apply. The list has been changed several
        // times by now, yet the setting still holds the model from before the window was opened.
        EXPECT_EQ(DETECTION_MODEL.get(), "DNN");  // written by apply only
        press_apply(window);
    });
    // The loop loads the new model at its next pass: no restart box.
    EXPECT_TRUE(fake_dialogs.shown().empty());
    EXPECT_EQ(DETECTION_MODEL.get(), "YuNet");
    const auto config = read_config_file();
    EXPECT_EQ(config["detectionModel"], "YuNet");
    // Apply saves the thresholds of all three neural models, not just the one chosen, so values
    // tuned under another entry are kept as well.
    EXPECT_EQ(config["yunetConfidence"], 0.67);
    EXPECT_EQ(config["dnnConfidence"], 0.55);
    EXPECT_EQ(config["personConfidence"], 0.33);

    // Opened again with YuNet stored: its entry and its threshold.
    run_window([&](QDialog* window) {
        EXPECT_EQ(find<QComboBox>(window, "modelCombo")->currentText().toStdString(), "YuNet (遠くの顔も検出/中負荷)");
        EXPECT_EQ(text_of(find<QLabel>(window, "dnnConfLabel")), "現在値: 0.67");
        press_close_button(window);
    });
    // And with People stored: its entry and the person detector's threshold.
    DETECTION_MODEL.set("People");
    run_window([&](QDialog* window) {
        EXPECT_EQ(find<QComboBox>(window, "modelCombo")->currentText().toStdString(), "人物 (顔と全身)");
        EXPECT_EQ(text_of(find<QLabel>(window, "dnnConfTitle")), "人物検出信頼度 (大きいほど厳格)");
        EXPECT_EQ(text_of(find<QLabel>(window, "dnnConfLabel")), "現在値: 0.33");
        press_close_button(window);
    });
}

// While the monitoring loop counts with the cascades in place of the chosen
// neural model, the window still shows that model, with a line under the
// list saying so; applying saves the user's choice.
TEST_F(SettingsWindowTest, TheChosenModelShowsWithALineWhileTheCascadesStandInForIt) {
    CounterFallback fallback;
    ResourcePaths missing;
    // Points at a file that does not exist, so YuNet cannot be loaded and the loader answers Haar.
    // The chosen model in the settings stays YuNet, which is the state this test needs and which
    // the two ASSERTs below make sure of.
    missing.yunet = work_dir.path() / "none.onnx";
    DETECTION_MODEL.set("YuNet");
    ASSERT_EQ(ensure_model_loaded("YuNet", missing, fallback), "Haar");
    ASSERT_EQ(DETECTION_MODEL.get(), "YuNet");
    const std::string line =
        "※ YuNetモデルが使えないため、現在はHaarで代わりに検出しています。設定画面を閉じると再び試します。";
    run_window([&](QDialog* window) {
        auto* model = find<QComboBox>(window, "modelCombo");
        // On the パフォーマンス tab, which is not in front: shown with it.
        auto* stand_in = find<QLabel>(window, "modelStandInLabel");
        EXPECT_EQ(model->currentText().toStdString(), "YuNet (遠くの顔も検出/中負荷)");
        // isVisible would be false here whatever the window did, because the label sits on a tab
        // that is not in front. isHidden tells whether the label itself was hidden.
        EXPECT_FALSE(stand_in->isHidden());
        EXPECT_EQ(text_of(stand_in), line);
        choose(model, "DNN (高精度/高負荷)");
        EXPECT_TRUE(stand_in->isHidden()) << "said only of the model it is about";
        choose(model, "YuNet (遠くの顔も検出/中負荷)");
        EXPECT_FALSE(stand_in->isHidden());
        press_apply(window);
    });
    // The file keeps the user's choice, not the model that is counting for it. Saving Haar here
    // would make a passing failure permanent.
    EXPECT_EQ(read_config_file()["detectionModel"], "YuNet");

    // The stand-in over (another model counted): no line.
    ensure_model_loaded("Haar", missing, fallback);
    run_window([&](QDialog* window) {
        EXPECT_TRUE(find<QLabel>(window, "modelStandInLabel")->isHidden());
        press_close_button(window);
    });
}

TEST_F(SettingsWindowTest, ApplySavesWhatTheLabelsShowedAndOnlySlidersActBeforeApply) {
    run_window([&](QDialog* window) {
        // Taken before anything is touched. The check box, the list and the URL field keep their
        // changes in the widgets until apply, so the snapshot must still be equal after them; the
        // sliders below write at once.
        const SettingsSnapshot before = snapshot_settings();
        find<QCheckBox>(window, "motionCheck")->setChecked(false);
        choose(find<QComboBox>(window, "resolutionCombo"), "1280 x 720 (標準HD)");
        QTest::keyClicks(find<QLineEdit>(window, "webhookEntry"), " http://127.0.0.1:9/hook ");
        EXPECT_EQ(snapshot_settings(), before) << "check box, lists or URL field wrote a setting";

        find<ScaledSlider>(window, "scaleFactorSlider")->move_to(1.2345);
        find<ScaledSlider>(window, "minSizeSlider")->move_to(57.8);
        // 3.35 and 1.25 look like two ties but differ: the double for 3.35 lies just above the
        // half and gives 3.4, while 1.25 is exact and goes to the even digit, 1.2.
        find<ScaledSlider>(window, "confirmationTimeSlider")->move_to(3.35);
        find<ScaledSlider>(window, "detectionIntervalSlider")->move_to(1.25);
        find<ScaledSlider>(window, "notificationCooldownSlider")->move_to(42.9);
        EXPECT_EQ(text_of(find<QLabel>(window, "confirmationTimeLabel")), "現在値: 3.4 秒");  // 3.35000000000000008882
        EXPECT_EQ(text_of(find<QLabel>(window, "detectionIntervalLabel")), "現在値: 1.2 秒");
        press_apply(window);
    });
    // The file must hold the numbers that the labels showed: 1.2345 saved as 1.23, 57.8 as 57 and
    // 42.9 as 42.
    const auto config = read_config_file();
    EXPECT_EQ(config["scaleFactor"], 1.23);
    EXPECT_EQ(config["minSize"], 57);
    EXPECT_EQ(config["confirmationTime"], 3.4);
    EXPECT_EQ(config["detectionInterval"], 1.2);
    EXPECT_EQ(config["notificationCooldown"], 42);
    EXPECT_EQ(config["useMotionDetection"], false);
    EXPECT_EQ(config["cameraResolution"], "1280x720");
    // As typed, without the blanks a paste carries around it.
    EXPECT_EQ(config["discordWebhookUrl"], "http://127.0.0.1:9/hook");
    EXPECT_EQ(DISCORD_WEBHOOK_URL.get(), "http://127.0.0.1:9/hook");
    EXPECT_EQ(config["cameraIndex"], 0);
    EXPECT_TRUE(fake_dialogs.shown().empty());
    EXPECT_EQ(rig.open_captures(), 0);
    EXPECT_EQ(log.lines().back(), "設定画面を閉じました。監視を再開します...");
}

// The screen lock's check box and grace time: applied and saved with the rest,
// the applied observer told; where the lock cannot be seen, the box is
// disabled and a line says why.
TEST_F(SettingsWindowTest, ScreenLockControlsApplyTheirSettingsOrSayWhyTheyCannot) {
    FakeSessionLock source;
    // The window reaches the lock through this installed pointer to a local object, so the pointer
    // is taken back at the end of the test before the object goes.
    install_session_lock(&source);
    int applied = 0;
    install_settings_applied_observer([&] { ++applied; });
    run_window([&](QDialog* window) {
        auto* check = find<QCheckBox>(window, "armOnScreenLockCheck");
        EXPECT_EQ(check->text().toStdString(), "画面ロック中は不在監視を行う");
        EXPECT_TRUE(check->isEnabled());
        // Looked up directly and not with find, which would record a failure for a missing widget.
        // While the lock can be seen, the label is not hidden but does not exist.
        EXPECT_EQ(window->findChild<QLabel*>("lockUnavailableLabel"), nullptr);
        EXPECT_FALSE(find<QLabel>(window, "armOnScreenLockHint")->text().isEmpty());
        auto* spin = find<QSpinBox>(window, "lockGraceSpin");
        EXPECT_EQ(spin->value(), 30);
        EXPECT_EQ(spin->maximum(), 300);
        check->setChecked(true);
        spin->setValue(45);
        // Like the other check boxes and unlike the sliders, these controls write nothing until
        // apply.
        EXPECT_FALSE(ARM_ON_SCREEN_LOCK.load()) << "written at apply only";
        press_apply(window);
    });
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(ARM_ON_SCREEN_LOCK.load());
    EXPECT_EQ(LOCK_GRACE_SEC.load(), 45);
    const auto config = read_config_file();
    EXPECT_EQ(config["armOnScreenLock"], true);
    EXPECT_EQ(config["lockGraceSeconds"], 45);

    // The window asks for the lock's availability each time it opens, so the change shows at the
    // next opening, and the line carries the reason that the source itself gives.
    source.set_available(false);
    run_window([&](QDialog* window) {
        EXPECT_FALSE(find<QCheckBox>(window, "armOnScreenLockCheck")->isEnabled());
        EXPECT_EQ(text_of(find<QLabel>(window, "lockUnavailableLabel")), source.unavailable_reason());
        press_close_button(window);
    });
    EXPECT_EQ(applied, 1) << "closing applies nothing";
    // The observer holds a reference to a local counter, so it is replaced by an empty one before
    // the counter goes out of scope.
    install_settings_applied_observer({});
    install_session_lock(nullptr);
}

// The schedule's controls: shown as stored, the line under them following
// every change, equal times refused with a box, and applied and saved whole.
TEST_F(SettingsWindowTest, ScheduleControlsApplyTheirSettings) {
    // Monday 2027-01-04 10:00, local time.
    std::tm monday{};
    // tm_year counts from 1900, so 127 is 2027, and tm_mon stays 0 for January. With tm_isdst at
    // -1 mktime decides on summer time itself, which keeps 10:00 as local time in any time zone.
    monday.tm_year = 127;
    monday.tm_mday = 4;
    monday.tm_hour = 10;
    monday.tm_isdst = -1;
    // The status line is worked out from this clock. Monday 10:00 lies inside the default 09:00 to
    // 18:00, so switching the schedule on must report a running period.
    fake_clock.set(static_cast<double>(std::mktime(&monday)));
    int applied = 0;
    install_settings_applied_observer([&] { ++applied; });
    run_window([&](QDialog* window) {
        auto* check = find<QCheckBox>(window, "scheduleEnabledCheck");
        EXPECT_EQ(check->text().toStdString(), "スケジュールで不在監視を行う");
        EXPECT_FALSE(check->isChecked());
        auto* start = find<QTimeEdit>(window, "scheduleStartEdit");
        auto* end = find<QTimeEdit>(window, "scheduleEndEdit");
        EXPECT_EQ(start->time(), QTime(9, 0));
        EXPECT_EQ(end->time(), QTime(18, 0));
        EXPECT_FALSE(start->isEnabled()) << "off: the controls wait";
        auto* line = find<QLabel>(window, "scheduleStatusLabel");
        EXPECT_EQ(text_of(line), "");
        check->setChecked(true);
        EXPECT_EQ(text_of(line), "スケジュールの時間内です。今日 18:00に終了します。");
        // Day 1 is Monday. Without it the current period is gone, and the next start moves to
        // Tuesday at 09:00, which the line calls tomorrow.
        find<QCheckBox>(window, "scheduleDay1")->setChecked(false);  // not Mondays
        EXPECT_EQ(text_of(line), "次の開始: 明日 09:00");
        // With day 1 cleared and day 6 set, the saved list further down runs from 2 to 6.
        find<QCheckBox>(window, "scheduleDay6")->setChecked(true);
        start->setTime(QTime(22, 30));
        end->setTime(QTime(22, 30));
        EXPECT_EQ(text_of(line), "開始と終了に同じ時刻は指定できません。");
        // This apply is refused: the line under the controls already says why, and now a box does
        // too. The fake dialog returns at once, so the script can correct the time and apply
        // again.
        press_apply(window);
        ASSERT_EQ(fake_dialogs.shown().size(), 1u) << "refused, the window stays open";
        EXPECT_EQ(fake_dialogs.shown()[0].text, "スケジュールの開始と終了に同じ時刻は指定できません。");
        // An end earlier than the start is accepted and means a period over midnight, here from
        // 22:30 to 06:00. Only equal times are refused.
        end->setTime(QTime(6, 0));
        press_apply(window);
    });
    // Apply was pressed twice, but the refused attempt must not reach the observer.
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(SCHEDULE_ENABLED.load());
    EXPECT_EQ(SCHEDULE_START.get(), "22:30");
    EXPECT_EQ(SCHEDULE_END.get(), "06:00");
    const auto config = read_config_file();
    EXPECT_EQ(config["scheduleDays"], nlohmann::json({2, 3, 4, 5, 6}));
    EXPECT_EQ(config["scheduleStart"], "22:30");
    EXPECT_EQ(config["scheduleEnd"], "06:00");
    install_settings_applied_observer({});
}

TEST_F(SettingsWindowTest, CancelPutsAllThirteenBackAndWritesNothing) {
    FACE_SCALE_FACTOR = 1.3;
    DISCORD_WEBHOOK_URL.set("https://example.invalid/hook");
    DETECTION_MODEL.set("DNN");
    // Camera 1 is stored and both cameras open, so picking camera 0 below is a real change for the
    // cancel to undo.
    CAMERA_INDEX = 1;
    cameras_at({0, 1});
    const SettingsSnapshot before = snapshot_settings();
    run_window([&](QDialog* window) {
        for (const char* name : {"scaleFactorSlider", "minNeighborsSlider", "minSizeSlider", "confirmationTimeSlider",
                                 "notificationCooldownSlider", "detectionIntervalSlider", "dnnConfSlider"}) {
            // The Home key drives each slider to its lower end and so writes its setting at once.
            // The threshold slider takes the key because the DNN is the stored model; the list is
            // switched to Haar afterwards.
            QTest::keyClick(find<ScaledSlider>(window, name), Qt::Key_Home);
        }
        // Makes sure that the settings really moved. Without it the equality after closing would
        // also hold if the sliders had done nothing.
        EXPECT_NE(snapshot_settings(), before);
        find<QCheckBox>(window, "motionCheck")->setChecked(false);
        choose(find<QComboBox>(window, "modelCombo"), "Haar (高速/標準)");
        choose(find<QComboBox>(window, "cameraCombo"), "カメラ 0");
        find<QLineEdit>(window, "webhookEntry")->setText("");
        press_close_button(window);
    });
    EXPECT_EQ(snapshot_settings(), before);
    // The test starts without a config.json, so its absence shows that the cancel path saved
    // nothing, not even the old values.
    EXPECT_FALSE(std::filesystem::exists("config.json"));
    EXPECT_TRUE(fake_dialogs.shown().empty());
    EXPECT_EQ(rig.open_captures(), 0);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "設定変更はキャンセルされました。");
    EXPECT_EQ(lines.back(), "設定画面を閉じました。監視を再開します...");
}

// The entries keep the index of the device, not their place in the list: with camera 1 silent, the
// second entry reads camera 2.
TEST_F(SettingsWindowTest, CameraListHoldsOnlyTheCamerasThatOpen) {
    cameras_at({0, 2});
    run_window([&](QDialog* window) {
        auto* combo = find<QComboBox>(window, "cameraCombo");
        ASSERT_EQ(combo->count(), 2);
        EXPECT_EQ(combo->itemText(0).toStdString(), "カメラ 0");
        EXPECT_EQ(combo->itemText(1).toStdString(), "カメラ 2");
        EXPECT_TRUE(combo->isEnabled());
        EXPECT_EQ(shown_text(combo), "カメラ 0");
        EXPECT_EQ(rig.opens(), 11);          // ten probes, then the preview
        EXPECT_EQ(rig.open_captures(), 1);   // probes released, the preview open
        EXPECT_FALSE(preview_image(window).isNull());
        press_close_button(window);
    });
    EXPECT_EQ(rig.open_captures(), 0);
}

TEST_F(SettingsWindowTest, CameraTextsThatAreNotEntries) {
    // Both rows store an index that does not open. With no camera at all the notice takes the
    // list's place and has no index to parse, so 0 is saved and logged. With others present the
    // stored camera 5 is shown as text and saved again as 5.
    struct Case {
        std::vector<int> cameras;
        int camera_index;
        const char* shown;
        bool list_enabled;
        int saved_index;
        bool parse_line;
    };
    const Case cases[] = {
        {{}, 3, "利用可能なカメラがありません", false, 0, true},
        {{0, 1}, 5, "カメラ 5", true, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        cameras_at(c.cameras);
        CAMERA_INDEX = c.camera_index;
        // Both rows run in one fixture and share its log, so the first row's parse line would
        // otherwise still be found during the second.
        log.clear();
        run_window([&](QDialog* window) {
            auto* combo = find<QComboBox>(window, "cameraCombo");
            EXPECT_EQ(combo->count(), static_cast<int>(c.cameras.size()));
            EXPECT_EQ(combo->currentIndex(), -1);
            EXPECT_EQ(shown_text(combo), c.shown);
            EXPECT_EQ(combo->isEnabled(), c.list_enabled);
            // The preview tries the stored camera and not the first one in the list, so it fails
            // in the second row too, although cameras 0 and 1 work.
            EXPECT_EQ(text_of(find<QLabel>(window, "cameraLabel")), "カメラの起動に失敗しました。");
            press_apply(window);
        });
        EXPECT_EQ(read_config_file()["cameraIndex"], c.saved_index);
        EXPECT_EQ(log.contains("カメラインデックスの解析に失敗。デフォルトの0を使用します。"), c.parse_line);
        EXPECT_EQ(rig.open_captures(), 0);
    }
}

TEST_F(SettingsWindowTest, ChoosingACameraAppliesItsIndexButCancelKeepsTheOld) {
    cameras_at({0, 1});
    run_window([&](QDialog* window) {
        choose(find<QComboBox>(window, "cameraCombo"), "カメラ 1");
        press_apply(window);
    });
    EXPECT_EQ(CAMERA_INDEX.load(), 1);
    EXPECT_EQ(read_config_file()["cameraIndex"], 1);

    // The first run wrote this file. Removing it lets the check at the end show that the cancelled
    // run wrote none.
    std::filesystem::remove("config.json");
    run_window([&](QDialog* window) {
        choose(find<QComboBox>(window, "cameraCombo"), "カメラ 0");
        press_close_button(window);
    });
    EXPECT_EQ(CAMERA_INDEX.load(), 1);
    EXPECT_FALSE(std::filesystem::exists("config.json"));
}

TEST_F(SettingsWindowTest, SwitchingCamerasChangesThePreviewSource) {
    cameras_at({0, 1});
    rig.frames_for = [](int index) {
        return std::vector<cv::Mat>{index == 0 ? solid(cv::Scalar(0, 0, 255)) : solid(cv::Scalar(255, 0, 0))};
    };
    // The preview is 320 x 240, so this is its middle, well away from the count text in the top
    // left corner. Without an image the colour is invalid and equals neither of the two expected
    // ones.
    auto centre = [](const QImage& image) { return image.isNull() ? QColor() : image.pixelColor(160, 120); };
    run_window([&](QDialog* window) {
        // The first frame is on the label before the window waits.
        EXPECT_EQ(centre(preview_image(window)), QColor(255, 0, 0));
        auto* combo = find<QComboBox>(window, "cameraCombo");
        combo->setFocus();
        // A key press on the focused list selects the next entry and reports it as a user's pick,
        // without the help of choose.
        QTest::keyClick(combo, Qt::Key_Down);  // a pick of "カメラ 1"
        // The new camera's picture arrives with a later frame, so the test lets events run for up
        // to three seconds until the colour turns. The capture count after it shows that the old
        // camera was released.
        EXPECT_TRUE(QTest::qWaitFor([&] { return centre(preview_image(window)) == QColor(0, 0, 255); }, 3000));
        EXPECT_EQ(rig.open_captures(), 1);
        EXPECT_EQ(CAMERA_INDEX.load(), 0);  // the switch does not write the setting
        press_close_button(window);
    });
    EXPECT_EQ(rig.open_captures(), 0);
}

TEST_F(SettingsWindowTest, SwitchFailuresShowTheirTexts) {
    // Camera 1 answers the probe but not the switch; camera 5 is the stored
    // index and never opens, so the preview never starts.
    std::map<int, int> opens;
    // Attempts are counted per index. Camera 0 opens each time and camera 1 just the first time,
    // which the probe uses up, so it is in the list but fails when picked. Camera 5 falls through
    // to false.
    rig.opens_at = [&opens](int index) {
        const int n = ++opens[index];
        return index == 0 || (index == 1 && n == 1);
    };
    CAMERA_INDEX = 5;
    run_window([&](QDialog* window) {
        auto* combo = find<QComboBox>(window, "cameraCombo");
        auto* label = find<QLabel>(window, "cameraLabel");
        choose(combo, "カメラ 1");
        EXPECT_EQ(text_of(label), "カメラ 1 の起動に失敗");
        // A working camera opens, but the preview that never started stays stopped.
        choose(combo, "カメラ 0");
        EXPECT_EQ(rig.open_captures(), 1);
        // Gives a running preview time to draw a frame. The error text must still be there
        // afterwards, although camera 0 is open by now.
        QTest::qWait(100);
        EXPECT_EQ(text_of(label), "カメラ 1 の起動に失敗");
        EXPECT_TRUE(preview_image(window).isNull());
        press_close_button(window);
    });
    EXPECT_EQ(rig.open_captures(), 0);
}

// Pure green pixels of a preview image: the boxes and the fully covered
// strokes of the count text.
cv::Mat rgb_view(const QImage& image) {
    // A view on the image's own memory without a copy, so the image must outlive it and have the
    // RGB888 format. Qt may pad its rows, which is why the row length is passed on. The const_cast
    // serves the constructor alone; the view is for reading.
    return cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                   static_cast<size_t>(image.bytesPerLine()));
}

cv::Mat green_mask(const QImage& image) {
    const cv::Mat rgb(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                      static_cast<size_t>(image.bytesPerLine()));
    cv::Mat green;
    // Both bounds are the same, so a pixel counts only if it is pure green. The smoothed edges of
    // strokes, mixed with the picture behind them, drop out. Green reads the same in RGB and BGR.
    cv::inRange(rgb, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    return green;
}

int count_boxes(const cv::Mat& green) {
    std::vector<std::vector<cv::Point>> contours;
    // Outer contours alone are taken, so the inner edge of a box outline is not counted as a
    // second box. Boxes that touch share one contour and count as one.
    cv::findContours(green.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    int boxes = 0;
    for (const auto& contour : contours) {
        const cv::Rect r = cv::boundingRect(contour);
        if (r.width >= 30 && r.height >= 30) ++boxes;  // larger than any glyph
    }
    return boxes;
}

// Whether the top-left corner of the preview `image` is exactly `frame`
// scaled to the preview size with `text` drawn as the count.
bool shows_text(const QImage& image, const cv::Mat& frame, const std::string& text) {
    const cv::Rect text_area(0, 0, 160, 30);
    cv::Mat expected;
    // The expected corner is built in steps that must match the preview's own: scale first, then
    // draw the text, then swap to RGB. Drawing before scaling would blur the strokes and the exact
    // comparison would fail.
    cv::resize(frame, expected, cv::Size(320, 240));
    cv::putText(expected, text, cv::Point(10, 20), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 255, 0), 2,
                cv::LINE_AA);
    cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
    const cv::Mat shown(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                        static_cast<size_t>(image.bytesPerLine()));
    cv::Mat diff;
    // The comparison covers the top left 160 x 30 pixels, picture and text together, so a box that
    // reaches into this corner would break the match as well.
    cv::absdiff(shown(text_area), expected(text_area), diff);
    // countNonZero takes one channel, so the three colour channels are laid out side by side
    // first. A single differing byte is enough for a mismatch.
    return cv::countNonZero(diff.reshape(1)) == 0;
}

TEST_F(SettingsWindowTest, PreviewMarksTheFaceOfARealPhotoWithTheLiveSettings) {
    // One frontal face, below the count's text and narrower than 150 px once
    // the photo is scaled to 320 x 240.
    const cv::Mat photo = cv::imread((testdata_dir() / "faces" / "man_closeup_outdoor.jpg").string());
    ASSERT_FALSE(photo.empty());
    rig.frames_for = [&photo](int) { return std::vector<cv::Mat>{photo}; };
    run_window([&](QDialog* window) {
        const QImage image = preview_image(window);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), 320);
        EXPECT_EQ(image.height(), 240);
        const cv::Mat green = green_mask(image);
        EXPECT_EQ(count_boxes(green), 1);
        EXPECT_TRUE(shows_text(image, photo, "Faces: 1"));
        // Shows that the comparison can tell one digit from another, so the match on the line
        // above means something.
        EXPECT_FALSE(shows_text(image, photo, "Faces: 2"));

        // A minimum size above the face's size takes effect from the next frame.
        find<ScaledSlider>(window, "minSizeSlider")->move_to(150);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows_text(preview_image(window), photo, "Faces: 0"); }, 3000));
        EXPECT_EQ(count_boxes(green_mask(preview_image(window))), 0);
        press_close_button(window);
    });
}

TEST_F(SettingsWindowTest, PreviewMarksWhatTheChosenNeuralModelCountsOnTheWholeFrame) {
    // Four people across the room at 1280x720: YuNet counts all four, the DNN
    // none; the preview shows each model's own count as the model list changes.
    cv::Mat frame = small_faces_frame(24);
    // The frame is held by reference, so assigning another picture to it further down changes what
    // the camera delivers to the second window.
    rig.frames_for = [&frame](int) { return std::vector<cv::Mat>{frame}; };
    DETECTION_MODEL.set("YuNet");
    run_window([&](QDialog* window) {
        EXPECT_TRUE(shows_text(preview_image(window), frame, "Faces: 4"));
        choose(find<QComboBox>(window, "modelCombo"), "DNN (高精度/高負荷)");
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows_text(preview_image(window), frame, "Faces: 0"); }, 3000));
        choose(find<QComboBox>(window, "modelCombo"), "YuNet (遠くの顔も検出/中負荷)");
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows_text(preview_image(window), frame, "Faces: 4"); }, 3000));
        // The threshold is live: at 0.95 the two faces scored 0.93 are left out.
        find<ScaledSlider>(window, "dnnConfSlider")->move_to(0.95);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows_text(preview_image(window), frame, "Faces: 2"); }, 3000));
        // Closing cancels, which also puts the threshold back from 0.95. The second window depends
        // on that: a face scored about 0.93 would not be counted otherwise.
        press_close_button(window);
    });

    // A face close by: one box, drawn where the face is, with its score.
    frame = cv::imread((testdata_dir() / "faces" / "man_closeup_outdoor.jpg").string());
    ASSERT_FALSE(frame.empty());
    run_window([&](QDialog* window) {
        const QImage image = preview_image(window);
        EXPECT_TRUE(shows_text(image, frame, "Faces: 1"));
        const cv::Mat green = green_mask(image);
        EXPECT_EQ(count_boxes(green), 1);
        // Score digits: green strokes outside the box and the count's text.
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(green.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        int small_marks_below_text = 0;
        for (const auto& c : contours) {
            const cv::Rect r = cv::boundingRect(c);
            // The size limit leaves out the box, and the limit on y leaves out the count text at
            // the top. Each digit is a contour of its own, so a score like 0.93 gives at least
            // three marks.
            if (r.width < 30 && r.height < 30 && r.y > 30) ++small_marks_below_text;
        }
        EXPECT_GE(small_marks_below_text, 3) << "a score such as 0.93 beside the box";
        press_close_button(window);
    });
}

// Whether `text` is drawn at `origin` of the preview `image` in `colour`
// (RGB): every pixel that the text's strokes fill whole has that colour.
bool text_drawn(const QImage& image, const std::string& text, cv::Point origin, cv::Scalar rgb) {
    // The text is drawn on black, where smoothed edge pixels become darker than the full colour,
    // so the range test below keeps just the pixels that the strokes fill whole. Unlike
    // shows_text, this needs no knowledge of the picture behind the text.
    cv::Mat strokes(image.height(), image.width(), CV_8UC3, cv::Scalar(0, 0, 0));
    cv::putText(strokes, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.7, rgb, 2, cv::LINE_AA);
    cv::Mat whole;
    cv::inRange(strokes, rgb, rgb, whole);
    cv::Mat shown_colour;
    cv::inRange(rgb_view(image), rgb, rgb, shown_colour);
    // Pixels that the text needs but the image lacks. Extra pixels of the same colour do not count
    // against it, so a text also matches where it is the beginning of a longer one.
    cv::Mat missing = whole & ~shown_colour;
    return cv::countNonZero(whole) > 0 && cv::countNonZero(missing) == 0;
}

// The preview's orange pixels below its two count lines: the person boxes.
int person_mark_pixels(const QImage& image) {
    const cv::Scalar orange(255, 165, 0);  // RGB
    cv::Mat marks;
    cv::inRange(rgb_view(image), orange, orange, marks);
    // The second count line has its baseline at y = 48, so starting at row 56 leaves its letters
    // out, tails included.
    return cv::countNonZero(marks(cv::Rect(0, 56, marks.cols, marks.rows - 56)));
}

// The people model: on people far off in a hall, no face but the people the
// person detector counts, boxed in orange, and their number; on a face close
// by, the face alone (the person detector does not run) and a count of 1.
TEST_F(SettingsWindowTest, PreviewOfThePeopleModelMarksPeopleWhereNoFaceShows) {
    const std::vector<cv::Mat> walkers = walkers_frames();
    ASSERT_FALSE(walkers.empty()) << KW_FOOTAGE_VIDEO;
    cv::Mat frame = walkers[0];
    rig.frames_for = [&frame](int) { return std::vector<cv::Mat>{frame}; };
    DETECTION_MODEL.set("People");
    const cv::Scalar orange(255, 165, 0);
    run_window([&](QDialog* window) {
        const QImage image = preview_image(window);
        EXPECT_TRUE(shows_text(image, frame, "Faces: 0"));
        int shown = 0;
        // Tries each number and adds up those that match. A shorter text matches inside a longer
        // one, so a line reading 12 adds 1 and 12 and gives 13. The sum is therefore a sign that
        // enough people were counted, not the count itself.
        for (int n = 1; n <= 12; ++n) shown += text_drawn(image, "People: " + std::to_string(n), {10, 48}, orange) ? n : 0;
        EXPECT_GE(shown, 3) << "the walkers counted";
        EXPECT_GT(person_mark_pixels(image), 100) << "their boxes";
        press_close_button(window);
    });
    // The camera closure refers to this variable, so the next window sees the close face without a
    // new setup. The count of 1 then comes from the face, marked in green, and no orange box may
    // appear.
    frame = cv::imread((testdata_dir() / "faces" / "man_closeup_outdoor.jpg").string());
    ASSERT_FALSE(frame.empty());
    run_window([&](QDialog* window) {
        const QImage image = preview_image(window);
        EXPECT_TRUE(shows_text(image, frame, "Faces: 1"));
        EXPECT_TRUE(text_drawn(image, "People: 1", {10, 48}, orange));
        EXPECT_EQ(count_boxes(green_mask(image)), 1);
        EXPECT_EQ(person_mark_pixels(image), 0);
        press_close_button(window);
    });
}

TEST_F(SettingsWindowTest, TestButtonPostsToTheUrlInTheField) {
    HttpTestServer server;
    // The stored and the typed address differ in their path, so the request itself tells which one
    // was used.
    DISCORD_WEBHOOK_URL.set(server.url("/stored"));
    run_window([&](QDialog* window) {
        auto* entry = find<QLineEdit>(window, "webhookEntry");
        entry->setText(QString::fromStdString(server.url("/typed")));
        QTest::mouseClick(find<QPushButton>(window, "testButton"), Qt::LeftButton);
        press_close_button(window);
    });
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.target, "/typed");
    const auto parts = request.parts();
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                            [](const MultipartPart& p) { return p.filename == "test_snapshot.jpg"; }));
    ASSERT_EQ(fake_dialogs.shown().size(), 1u);
    EXPECT_EQ(fake_dialogs.shown()[0].title, "成功");
    // The test post uses the field's text as it is but does not save it, and closing leaves the
    // stored address in place.
    EXPECT_EQ(DISCORD_WEBHOOK_URL.get(), server.url("/stored"));
}

// The last refusal of the webhook in the field shows under it, from the
// opening on; the test post brings it up to date, and another URL has none.
TEST_F(SettingsWindowTest, TheDiscordTabShowsTheLastRefusalUnderTheUrl) {
    // The record of refusals is kept outside the window and lasts from one opening to the next. It
    // is cleared here so that nothing earlier shows, and again at the end so that nothing is left
    // behind.
    reset_webhook_refusals();
    HttpTestServer server;
    server.set_bucket(0);
    server.set_status(404);
    server.set_body(R"({"message": "Unknown Webhook", "code": 10015})");
    DISCORD_WEBHOOK_URL.set(server.url("/api/webhooks/1/gone"));
    const auto refusal_text = [](QDialog* window) {
        auto* label = find<QLabel>(window, "webhookRefusal");
        // A hidden label counts as no text. isHidden is used because the label's tab is not in
        // front, where isVisible would be false even for a label that is meant to show.
        return label->isHidden() ? std::string() : label->text().toStdString();
    };
    run_window([&](QDialog* window) {
        EXPECT_EQ(refusal_text(window), "");
        QTest::mouseClick(find<QPushButton>(window, "testButton"), Qt::LeftButton);
        const std::string shown = refusal_text(window);
        // rfind with position 0 looks at the very beginning alone, so this asks whether the text
        // starts with the sentence.
        EXPECT_EQ(shown.rfind("前回の送信はDiscordに拒否されました(", 0), 0u) << shown;
        EXPECT_NE(shown.find("HTTP 404、コード 10015)。Discordにウェブフックが見つかりません"), std::string::npos) << shown;
        EXPECT_NE(shown.find("「設定」→「Discord連携」で新しいWebhook URLを貼り付けてください。"), std::string::npos);
        press_close_button(window);
    });
    run_window([&](QDialog* window) {
        EXPECT_NE(refusal_text(window), "") << "still there at the next opening";
        auto* entry = find<QLineEdit>(window, "webhookEntry");
        // The refusal belongs to one webhook address. Typing another hides the line without
        // erasing the record, and the stored address is put back before the next post.
        entry->setText(QString::fromStdString(server.url("/api/webhooks/2/other")));
        EXPECT_EQ(refusal_text(window), "") << "another webhook";
        entry->setText(QString::fromStdString(DISCORD_WEBHOOK_URL.get()));
        // 204 is HTTP's success without a body, so the same address now accepts the post and its
        // earlier refusal is lifted.
        server.set_status(204);
        server.set_body("");
        QTest::mouseClick(find<QPushButton>(window, "testButton"), Qt::LeftButton);
        EXPECT_EQ(refusal_text(window), "") << "a success lifts it";
        press_close_button(window);
    });
    reset_webhook_refusals();
}

// The stored URL is a secret: the field shows it masked until the user edits
// it, and a copy from the field never carries it away.
TEST_F(SettingsWindowTest, WebhookFieldMasksTheStoredUrl) {
    DISCORD_WEBHOOK_URL.set("https://discord.com/api/webhooks/1/secret-token");
    run_window([&](QDialog* window) {
        auto* entry = find<QLineEdit>(window, "webhookEntry");
        EXPECT_EQ(entry->text().toStdString(), DISCORD_WEBHOOK_URL.get());
        // In this mode the characters show while the user is editing and are masked otherwise.
        // text() still returns the real address, while displayText() is what the screen shows, so
        // the two must differ.
        EXPECT_EQ(entry->echoMode(), QLineEdit::PasswordEchoOnEdit);
        EXPECT_NE(entry->displayText(), entry->text());
        press_close_button(window);
    });
}

TEST_F(SettingsWindowTest, BoxesShownWhileOpenBelongToTheWindow) {
    QtDialogs qt_dialogs(root.get());
    // The real message boxes replace the fake ones here, because the parent widget of a real box
    // is what this test is about.
    install_dialogs(&qt_dialogs);
    // The parent's name is read while the box is open: the window is gone
    // once run_window returns.
    std::optional<QString> box_parent_name;
    run_window([&](QDialog* window) {
        find<QLineEdit>(window, "webhookEntry")->setText("");
        // The click below does not return while the box is up, so the script cannot deal with the
        // box itself. The timer fires inside the box's own event loop, looks for it every 20 ms
        // and closes it.
        auto* poll = new QTimer(window);
        QObject::connect(poll, &QTimer::timeout, [&box_parent_name, poll] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    // The name is copied at once, as neither the box nor its parent can be asked
                    // later. A box without a parent leaves an empty name, which is different from
                    // no box having been seen at all.
                    box_parent_name = box->parentWidget() ? box->parentWidget()->objectName() : QString();
                    poll->stop();
                    box->accept();
                    return;
                }
            }
        });
        poll->start(20);
        find<QPushButton>(window, "testButton")->click();  // no URL: the error box
        press_close_button(window);
    });
    // The fake dialogs are put back before the local object goes out of scope, so that the
    // installed pointer does not outlive what it points to.
    install_dialogs(&fake_dialogs);
    ASSERT_TRUE(box_parent_name.has_value()) << "no box was shown";
    EXPECT_EQ(box_parent_name->toStdString(), "settingsWindow");
}

// Cancelled from outside (the screen lock) while a box of the window is up:
// the box and the window go, the live changes are undone, and the closed
// observer hears it once the monitoring loop may go on.
TEST_F(SettingsWindowTest, CancelledFromOutsideItClosesItsBoxAndItselfAndPutsTheSettingsBack) {
    QtDialogs qt_dialogs(root.get());
    install_dialogs(&qt_dialogs);
    const double before = CONFIRMATION_TIME_SEC.load();
    int closed_heard = 0;
    install_settings_closed_observer([&] {
        // Checked inside the observer, since the order is the point: the open flag must already be
        // down when the observer is told.
        EXPECT_FALSE(state().is_settings_window_open.load());
        ++closed_heard;
    });
    bool cancelled = false;
    run_window([&](QDialog* window) {
        // Written straight to the setting while the window is open. Seven more than before is a
        // value that only the undo can turn back into the old one.
        CONFIRMATION_TIME_SEC = before + 7;  // live, as its slider does
        find<QLineEdit>(window, "webhookEntry")->setText("");
        auto* poll = new QTimer(window);
        QObject::connect(poll, &QTimer::timeout, [&cancelled, poll] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    poll->stop();
                    // Called while two waits are nested, the box's inside the window's. It has to
                    // end both, so this script does not close the window itself; if one of them
                    // stayed, the watchdog would report it.
                    cancelled = cancel_settings_window();
                    return;
                }
            }
        });
        poll->start(20);
        find<QPushButton>(window, "testButton")->click();  // no URL: the error box, inside the window's wait
    });
    install_settings_closed_observer({});
    install_dialogs(&fake_dialogs);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(closed_heard, 1);
    EXPECT_EQ(CONFIRMATION_TIME_SEC.load(), before);
    EXPECT_TRUE(log.contains("設定変更はキャンセルされました。"));
    // The return value tells whether there was a window to cancel: true from inside the run above,
    // false now that it has closed.
    EXPECT_FALSE(cancel_settings_window()) << "no window open";
}

TEST_F(SettingsWindowTest, SecondOpenWhileOpenMakesNoSecondWindow) {
    run_window([&](QDialog* window) {
        // This call comes from inside the first window's modal wait. If it opened a second window,
        // it would block here until that one had ended.
        open_settings_window(root.get());  // returns at once
        EXPECT_EQ(root->findChildren<QDialog*>("settingsWindow").size(), 1);
        EXPECT_TRUE(state().is_settings_window_open.load());
        press_close_button(window);
    });
    const auto lines = log.lines();
    // The opening line must be logged once, so the second call has to give up before it logs
    // anything or pauses the monitoring.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "設定画面を開きます。監視を一時停止します..."), 1);
    // Once closed, it opens again.
    run_window([&](QDialog* window) { press_close_button(window); });
    const auto after = log.lines();
    // The log still holds the first opening, so the total is now two.
    EXPECT_EQ(std::count(after.begin(), after.end(), "設定画面を開きます。監視を一時停止します..."), 2);
}

// ヘルプ hands the shipped guide page to the desktop (a fake here: no browser
// starts) and leaves the window open; a missing page or a desktop that takes
// nothing is said in a box.
TEST_F(SettingsWindowTest, HelpButtonAsksTheDesktopToOpenTheGuidePage) {
    // The callback is a complete session that opens the window, clicks and closes it, so the
    // shared helper can run it as it is for each situation it sets up.
    check_guide_button(fake_dialogs, work_dir.path() / "プログラム", [&] {
        run_window([&](QDialog* window) {
            auto* help = find<QPushButton>(window, "helpButton");
            ASSERT_NE(help, nullptr);
            EXPECT_EQ(help->text().toStdString(), "ヘルプ");
            QTest::mouseClick(help, Qt::LeftButton);
            EXPECT_TRUE(window->isVisible()) << "the window stays open";
            press_close_button(window);
        });
    });
}

}  // namespace
}  // namespace kw::test
