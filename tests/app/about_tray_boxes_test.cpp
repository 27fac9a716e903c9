// The About box, the tray icon object on its own and the program's message boxes.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <thread>

#include "app/about_dlg.h"
#include "app/resource_ids.h"
#include "app/system_tray.h"
#include "app/ui_message_box.h"
#include "platform/message_box.h"
#include "tests/app/dialog_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"

// Takes the addresses QDesktopServices would give to a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // The pages handed over so far, in the order they came.
    std::vector<QString> opened;
public slots:
    // QDesktopServices calls this slot by the name given to setUrlHandler, so the name must stay
    // "open".
    void open(const QUrl& url) { opened.push_back(url.toString()); }
};

namespace {

using gui_test::WaitUntil;

TEST(AboutDlg, ShowsThePleaReadOnlyWithItsEmptySecondLine) {
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), "About Vantrel");
    auto* text = about.findChild<QPlainTextEdit*>("IDC_ABOUT_TEXT");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    const QStringList lines = text->toPlainText().split('\n');
    // The text has five lines in all, and the second one is empty.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[1].isEmpty());
    EXPECT_FALSE(lines[2].isEmpty());
    // The first line break is directly followed by a second one exactly when both searches find
    // the same position. Example: in "a\r\n\r\nb" both searches find 1.
    EXPECT_EQ(about.m_strDonateText.find("\r\n\r\n"), about.m_strDonateText.find("\r\n"));
    QStringList labels;
    for (QLabel* label : about.findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("Vantrel Version 0.65"));
    EXPECT_TRUE(labels.contains("SPECIAL THANKS TO"));
    auto* button = about.findChild<QPushButton*>("IDC_DONATE");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString("Go To ") + PROJECT_WEB_PAGE);
    about.show();
    // After show, each direct child must lie inside the box, so nothing is cut off at its edge.
    for (QWidget* child : about.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(about.rect().contains(child->geometry())) << child->objectName().toStdString();
    }
    gui_test::SaveScreenshot(&about, "about_box");
}

TEST(AboutDlg, WebButtonOpensThePageAndTheBoxStaysOpen) {
    UrlCatcher catcher;
    // Clicks that open https pages reach the catcher instead of a browser.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    CAboutDlg about;
    about.show();
    QTest::mouseClick(about.findChild<QPushButton*>("IDC_DONATE"), Qt::LeftButton);
    // Removed before the checks, so a failed expectation does not leave the handler installed for
    // later tests.
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(catcher.opened, std::vector<QString>{PROJECT_WEB_PAGE});
    EXPECT_TRUE(about.isVisible());
}

// Enter on the focused button is its click, as in the main dialog; on the
// text it does nothing, and the box never ends by Enter.
TEST(AboutDlg, EnterOnTheFocusedGoToButtonClicksIt) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    CAboutDlg about;
    about.show();
    about.activateWindow();
    // The focus check below needs the box to be the active window, so the test waits until it is.
    ASSERT_TRUE(WaitUntil([&] { return about.isActiveWindow(); }));
    auto* button = about.findChild<QPushButton*>("IDC_DONATE");
    auto* text = about.findChild<QPlainTextEdit*>("IDC_ABOUT_TEXT");
    EXPECT_EQ(QApplication::focusWidget(), button);  // first in the template
    bool finished = false;
    QObject::connect(&about, &QDialog::finished, [&] { finished = true; });
    const struct {
        const char* name;
        Qt::Key key;
        QWidget* focus;
        // The counts add up: Return and keypad Enter on the button open one page each (1, then 2),
        // while both keys on the text leave the count at 2.
        size_t opened;  // pages opened so far
    } cases[] = {
        {"Return on the button", Qt::Key_Return, button, 1},
        {"keypad Enter on the button", Qt::Key_Enter, button, 2},
        {"Return on the text", Qt::Key_Return, text, 2},
        {"keypad Enter on the text", Qt::Key_Enter, text, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.focus->setFocus();
        QTest::keyClick(c.focus, c.key);
        EXPECT_EQ(catcher.opened.size(), c.opened);
        // After every key, the box must still be open and must not have finished.
        EXPECT_TRUE(about.isVisible());
        EXPECT_FALSE(finished);
    }
    QDesktopServices::unsetUrlHandler("https");
}

// Menu commands reach this window instead of the dialog.
class RecordingWindow : public CMainWindowTarget {
public:
    // Records each command id instead of acting on it.
    void SendCommand(unsigned commandId) override { commands.push_back(commandId); }
    // Counts how often the window is brought to the front.
    void SetForegroundWindow() override { ++raised; }
    std::vector<unsigned> commands;
    int raised = 0;
};

TEST(SystemTray, NoNotificationAreaAddsNoIcon) {
    // Pretends that there is no notification area.
    CSystemTray::SetTrayAvailableForTest([] { return false; });
    CSystemTray tray;
    EXPECT_FALSE(tray.CreateTrayIcon(nullptr, 0xC000, "Vantrel", QIcon(), IDR_TRAY_MENU));
    EXPECT_FALSE(tray.m_bIconAdded);
    // An empty hook restores the real check for the tests that follow.
    CSystemTray::SetTrayAvailableForTest(nullptr);
}

TEST(SystemTray, ActivationReasonsBecomeMouseEvents) {
    EXPECT_EQ(CSystemTray::EventForActivation(QSystemTrayIcon::Context), WM_RBUTTONUP);
    EXPECT_EQ(CSystemTray::EventForActivation(QSystemTrayIcon::DoubleClick), WM_LBUTTONDBLCLK);
    EXPECT_EQ(CSystemTray::EventForActivation(QSystemTrayIcon::Trigger), WM_LBUTTONUP);
    EXPECT_EQ(CSystemTray::EventForActivation(QSystemTrayIcon::MiddleClick), WM_MBUTTONUP);
}

TEST(SystemTray, MenuCommandsAndTheDefaultItemByPosition) {
    CSystemTray::SetTrayAvailableForTest([] { return true; });
    RecordingWindow window;
    AfxSetMainWnd(&window);
    CSystemTray tray;
    ASSERT_TRUE(tray.CreateTrayIcon(nullptr, 0xC000, "Vantrel", QIcon(), IDR_TRAY_MENU));
    EXPECT_EQ(tray.m_strTip, "Vantrel");
    const char* choose = "Exit";
    // Picks the menu item whose text matches choose; a null result stands for a menu closed
    // without a choice.
    CSystemTray::SetMenuTrackerForTest([&](QMenu& popup, const QPoint&) -> QAction* {
        for (QAction* item : popup.actions()) {
            if (item->text() == choose) return item;
        }
        return nullptr;
    });
    EXPECT_EQ(tray.OnTrayNotify(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    choose = "Vantrel";
    EXPECT_EQ(tray.OnTrayNotify(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    choose = "nothing";
    EXPECT_EQ(tray.OnTrayNotify(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    EXPECT_EQ(tray.OnTrayNotify(IDR_TRAY_MENU, WM_LBUTTONDBLCLK), 1);
    // The high word of the event is not looked at.
    EXPECT_EQ(tray.OnTrayNotify(IDR_TRAY_MENU, 0x10000 | WM_LBUTTONDBLCLK), 1);
    // Five notifications give four commands: the exit item, the item named by the program, nothing
    // for the closed menu, and the default item (position 0) for each double-click, the high word
    // of the event being ignored.
    EXPECT_EQ(window.commands, (std::vector<unsigned>{ID_TRAY_EXIT, ID_TRAY_RESTORE, ID_TRAY_RESTORE,
                                                      ID_TRAY_RESTORE}));
    // Every notification, even one whose menu closed without a choice, brings the window to the
    // front: five in all.
    EXPECT_EQ(window.raised, 5);
    // A second item by position, then a default given as a command id.
    tray.m_nDefaultItem = 1;
    EXPECT_EQ(tray.OnTrayNotify(IDR_TRAY_MENU, WM_LBUTTONDBLCLK), 1);
    tray.m_bDefaultItemByPosition = false;
    tray.m_nDefaultItem = ID_TRAY_RESTORE;
    EXPECT_EQ(tray.OnTrayNotify(IDR_TRAY_MENU, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(window.commands.back(), ID_TRAY_RESTORE);
    EXPECT_EQ(window.commands.at(window.commands.size() - 2), ID_TRAY_EXIT);
    // The hooks and the main window are reset so that later tests see the real ones.
    CSystemTray::SetMenuTrackerForTest(nullptr);
    CSystemTray::SetTrayAvailableForTest(nullptr);
    AfxSetMainWnd(nullptr);
}

TEST(SystemTray, MenuResourceAndPicture) {
    // An id with no menu resource gives no menu.
    EXPECT_EQ(CSystemTray::LoadMenu(5), nullptr);
    std::unique_ptr<QMenu> popup = CSystemTray::LoadMenu(IDR_TRAY_MENU);
    ASSERT_NE(popup, nullptr);
    // Each item carries its command id as data: restore first, then exit.
    ASSERT_EQ(popup->actions().size(), 2);
    EXPECT_EQ(popup->actions()[0]->data().toUInt(), ID_TRAY_RESTORE);
    EXPECT_EQ(popup->actions()[1]->data().toUInt(), ID_TRAY_EXIT);
    popup->setDefaultAction(popup->actions()[0]);
    popup->adjustSize();
    gui_test::SaveScreenshot(popup.get(), "tray_menu");
}

TEST(SystemTray, AnimationFramesWrapAndNeedAnIcon) {
    CSystemTray tray;
    EXPECT_FALSE(tray.AdvanceIconFrame());  // no frames
    tray.m_animationIcons = {QIcon(), QIcon(), QIcon()};
    // With three frames the index moves from 0 to 1 even though no icon was added; it is the
    // update that fails.
    EXPECT_FALSE(tray.AdvanceIconFrame());  // frame moves, but no icon was added
    EXPECT_EQ(tray.m_nIconFrame, 1);
    tray.AdvanceIconFrame();
    tray.AdvanceIconFrame();
    // Two more steps go 1 to 2, then wrap to 0.
    EXPECT_EQ(tray.m_nIconFrame, 0);
    // Without a running timer there is nothing to stop, so the call returns false.
    EXPECT_FALSE(tray.StopIconAnimation());  // no timer
}

TEST(UiMessageBoxes, StderrLineWritesEveryLineBreakAsBackslashN) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"Illegal audio bit rate", "Vantrel: Illegal audio bit rate"},
        {"a\r\nb\nc\rd", "Vantrel: a\\nb\\nc\\nd"},
        {"end\n", "Vantrel: end\\n"},
    };
    // Each break, whether \r\n, \n or a lone \r, becomes the two characters backslash and n, and
    // "\r\n" counts as one break; the caption and ": " come first.
    for (const auto& c : cases) EXPECT_EQ(CUiMessageBoxes::StderrLine(c.text, "Vantrel"), c.line);
}

TEST(UiMessageBoxes, AWorkersBoxShowsOnTheUiThreadAndTheWorkerWaitsForIt) {
    std::vector<std::pair<std::string, QThread*>> shown;
    // Records the thread that shows each box, instead of showing a real one.
    CUiMessageBoxes boxes([&](const std::string& text, const std::string&, QWidget*) {
        shown.emplace_back(text, QThread::currentThread());
    });
    std::atomic<bool> returned{false};
    testing::internal::CaptureStderr();
    std::thread worker([&] {
        // Called from a thread that is not the UI thread, so the box has to be passed over to the
        // UI thread.
        platform::MessageBox("Could not start server, port already taken?", "Vantrel");
        returned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    worker.join();
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 1u);
    // The box was shown on the application's thread, not on the worker's.
    EXPECT_EQ(shown[0].second, QApplication::instance()->thread());
    // The message also goes to stderr, with the caption in front and ending in a newline.
    EXPECT_NE(written.find("Vantrel: Could not start server, port already taken?\n"), std::string::npos);
}

TEST(UiMessageBoxes, ReleasingLetsAWaitingWorkerGoOnWithoutItsBox) {
    int shown = 0;
    CUiMessageBoxes boxes([&](const std::string&, const std::string&, QWidget*) { ++shown; });
    std::atomic<bool> returned{false};
    testing::internal::CaptureStderr();
    // The UI thread does not take events here: only the release frees the worker.
    std::atomic<test_support::thread_id> workerId{0};
    std::thread worker([&] {
        workerId = test_support::this_thread_id();
        platform::MessageBox("text", "Error");
        returned = true;
    });
    // Confirms that the worker is blocked waiting for its box before the release comes.
    EXPECT_TRUE(test_support::eventually_sleeps(workerId)) << "the worker never waited for its box";
    EXPECT_FALSE(returned.load());
    // Releasing frees the blocked worker even though its box was never shown.
    CUiMessageBoxes::ReleaseCurrentWaiters();
    worker.join();
    testing::internal::GetCapturedStderr();
    // Processes any request still queued, to show that the released box is not shown later: the
    // count stays 0.
    QApplication::processEvents();
    EXPECT_EQ(shown, 0);
}

// The box a user sees: caption, the text with its line breaks, one OK that ends
// it, owned by the window that raised it.
TEST(UiMessageBoxes, TheRealBoxShowsCaptionTextAndOneOk) {
    QWidget owner;
    owner.show();
    std::string seenTitle, seenText;
    QWidget* seenParent = nullptr;
    int buttons = -1;
    // Runs once the modal box's event loop spins; it reads the box's state and clicks OK, so
    // ShowQtBox can return.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr) << "no modal box";
        seenTitle = box->windowTitle().toStdString();
        seenText = box->text().toStdString();
        seenParent = box->parentWidget();
        buttons = static_cast<int>(box->buttons().size());
        gui_test::SaveScreenshot(box, "message_box");
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr);
        ok->click();
    });
    CUiMessageBoxes::ShowQtBox("Error while opening codec for output stream #0.0 - maybe incorrect parameters "
                               "such as bit_rate, rate, width or height\r\nsecond line",
                               "Error", &owner);
    EXPECT_EQ(seenTitle, "Error");
    // The \r\n in the given text is shown as a single \n.
    EXPECT_EQ(seenText, "Error while opening codec for output stream #0.0 - maybe incorrect parameters such as "
                        "bit_rate, rate, width or height\nsecond line");
    EXPECT_EQ(seenParent, &owner);
    EXPECT_EQ(buttons, 1);
}

// Texts come from feeds and file names: whatever looks like markup is shown as
// typed, and no file it names is loaded (the picture would make the text 400 high).
TEST(UiMessageBoxes, AMessageThatLooksLikeMarkupIsShownAsPlainText) {
    test_support::TempDir folder("vantrel-box");
    const std::string picture = folder.file("big.png");
    ASSERT_TRUE(QImage(400, 400, QImage::Format_RGB32).save(QString::fromStdString(picture), "PNG"));
    // The text embeds an image tag that points at the 400 x 400 picture; if it were read as rich
    // text, the label would be at least 400 high.
    const std::string text = "Error while downloading \"http://x/<img src=\"" + picture + "\">.mp3\" : HTTP status 404";
    int labelHeight = -1;
    QString shownText;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr) << "no modal box";
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        labelHeight = label->sizeHint().height();
        shownText = label->text();
        gui_test::SaveScreenshot(box, "message_box_markup");
        box->button(QMessageBox::Ok)->click();
    });
    CUiMessageBoxes::ShowQtBox(text, "Error", nullptr);
    // The label shows the text exactly as given, tag included.
    EXPECT_EQ(shownText.toStdString(), text);
    EXPECT_GT(labelHeight, 0);
    EXPECT_LT(labelHeight, 400);
}

}  // namespace

#include "about_tray_boxes_test.moc"
