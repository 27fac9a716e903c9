// The tray icon's popup menu, the switches and the ways Form1 ends.

#include "tests/launcher/forms/launcher_fixture.h"
#include "launcher/frmAbout.h"
#include "launcher/frmSettings.h"
#include "tests/support/files.h"

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>
#include <filesystem>

namespace launcher_test {
namespace {

// Before each test the fixture installs the link programs and chooses a shared folder, then loads
// Form1. The two fields keep that folder and the quoted form of it that the server commands carry.
class Form1MenuTest : public LauncherTest {
protected:
    // The shared folder is chosen before Load, so the loaded form already serves it. ASSERT_TRUE
    // ends the test inside SetUp if Form1 does not load.
    void SetUp() override {
        installation.add_link_programs();
        installation.install();
        shared_ = UseSharedFolder();
        // The folder is wrapped in double quotes, so /tmp/share becomes "/tmp/share". This is the
        // exact argument the USB and WiFi switches append to their commands.
        linux_path_ = "\"" + shared_ + "\"";
        ASSERT_TRUE(Load());
    }
    std::string shared_;
    std::string linux_path_;
};

TEST_F(Form1MenuTest, ThePopupMenuHasItsItemsInOrderAndOpensOnEveryIconEvent) {
    // Each action becomes objectName=text, and a separator becomes "-" so its text never matters.
    // Comparing the whole vector checks names, captions, order and count at once.
    std::vector<std::string> items;
    for (QAction* action : form().mTest->actions())
        items.push_back(action->objectName().toStdString() + "=" +
                        (action->isSeparator() ? std::string("-") : action->text().toStdString()));
    EXPECT_EQ(items, (std::vector<std::string>{"mAbout=&About", "mSep1=-", "mSettings=&Settings", "mSep2=-",
                                               "mOskel=Run Vantrel", "mWifiControl=Enable WifiController", "mSep4=-",
                                               "mUSB=Enable &USB", "mWifi=Enable &WiFi", "mSep3=-", "mExit=&Exit"}));
    // With no context menu attached, Qt shows nothing on its own. Each visible menu below
    // therefore comes from the form's own handler.
    EXPECT_EQ(form().SysTray1->contextMenu(), nullptr) << "the menu opens from the icon's event only";
    // Each message is tried alone, and the menu is hidden after each one. Each isVisible check
    // then depends on that message only.
    for (int message : {WM_RBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}) {
        form().Form1_SysTray1_MouseEvent(message);
        EXPECT_TRUE(form().mTest->isVisible()) << message;
        form().mTest->hide();
    }
    // Qt's activated signal with the Context reason has to open the same menu as the Windows-style
    // mouse messages.
    emit form().SysTray1->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(form().mTest->isVisible());
    SaveScreenshot(form().mTest, "tarnwick_popup_menu");
    form().mTest->hide();
}

TEST_F(Form1MenuTest, EachSwitchStartsAndStopsItsProgramAndTellsSo) {
    // A case names its menu item by member pointer. It gives the caption, shell command and
    // message expected after switching on and after switching off, and the program name that the
    // log records.
    struct Case {
        QAction* Form1::*item;
        const char* on_caption;
        std::string on_command;
        const char* on_message;
        const char* off_caption;
        const char* off_command;
        const char* off_message;
        const char* program;
    } const cases[] = {
        {&Form1::mUSB, "Disable &USB", "files\\usbhostfs.exe " + linux_path_, "USB Mode enabled.", "Enable &USB",
         "files\\tskill usbhostfs", "USB Mode disabled.", "usbhostfs"},
        {&Form1::mWifi, "Disable &WiFi", "nethostfs.bat " + linux_path_, "WiFi Mode enabled.", "Enable &WiFi",
         "files\\tskill nethostfs", "WiFi Mode Disabled.", "nethostfs"},
        {&Form1::mWifiControl, "Disable WifiController", "files\\SocketTest.exe", "WifiController enabled",
         "Enable WifiController", "files\\tskill sockettest", "WifiController disabled.", "sockettest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // The calls, boxes and log are cleared for each case, so the counts checked inside click
        // start from zero for every switch.
        calls.clear();
        boxes.clear();
        installation.clear_log();
        QAction* item = form().*c.item;
        // One click: the command hidden, the caption, the box, the program's log line.
        auto click = [&](const std::string& command, const char* caption, const char* message, const char* program) {
            // Calls, boxes and log lines are cleared together and each click adds one of each, so
            // `before` serves all three counts. On the second click, for example, it is 1, and 2
            // calls, 2 boxes and 2 log lines are expected.
            const size_t before = calls.size();
            item->trigger();
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().command, command);
            // Style 0 is a hidden window, and it agrees with the "0" the started program logs as
            // its show_window.
            EXPECT_EQ(calls.back().style, 0);
            EXPECT_EQ(item->text().toStdString(), caption);
            ASSERT_EQ(boxes.size(), before + 1);
            EXPECT_EQ(boxes.back().text, message);
            EXPECT_EQ(boxes.back().icon, MsgBoxIcon::Information);
            EXPECT_EQ(boxes.back().title, "Tarnwick");
            // The started program writes its log line on its own time, so the test waits for as
            // many lines as there have been calls.
            const std::vector<LogLine> log = installation.wait_for_log(calls.size());
            ASSERT_EQ(log.size(), calls.size());
            EXPECT_EQ(log.back().program, program);
            EXPECT_EQ(log.back().show_window, "0");
        };
        click(c.on_command, c.on_caption, c.on_message, c.program);
        // Switching off runs tskill, so the second log line is tskill's. Its arguments, checked
        // below, name the program that was stopped.
        click(c.off_command, c.off_caption, c.off_message, "tskill");
        const std::vector<LogLine> stopped = installation.log();
        ASSERT_EQ(stopped.size(), 2u);
        EXPECT_EQ(stopped[1].arguments, std::vector<std::string>{c.program});
    }
    // `ends` counts endings of the launcher. No switch, on or off, ends it.
    EXPECT_EQ(ends, 0);
}

TEST_F(Form1MenuTest, AMissingProgramShowsTheCriticalBoxAndKeepsTheCaption) {
    // Removing two program files makes those switches fail at the shell. For WiFi, a folder
    // standing where nethostfs.bat goes makes the batch file's writing fail instead.
    std::filesystem::remove(installation.files() + "/usbhostfs");
    std::filesystem::remove(installation.files() + "/sockettest");
    // A folder in the batch file's place: the batch file cannot be written.
    std::filesystem::create_directories(installation.prefix() + "/nethostfs.bat/x");
    form().mUSB->trigger();
    form().mWifiControl->trigger();
    form().mWifi->trigger();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "File not found: files/usbhostfs.exe");
    EXPECT_EQ(boxes[1].text, "File not found: files/SocketTest.exe");
    // The third box is checked only for naming the batch file; its full text is not compared.
    EXPECT_NE(boxes[2].text.find("nethostfs.bat"), std::string::npos);
    for (const ShownBox& box : boxes) EXPECT_EQ(box.icon, MsgBoxIcon::Critical);
    // The two missing programs still reach the shell, which reports the missing file. The WiFi
    // switch stops earlier, at the batch file.
    EXPECT_EQ(Commands().size(), 2u) << "nethostfs is not started without its batch file";
    EXPECT_EQ(form().mUSB->text().toStdString(), "Enable &USB");
    EXPECT_EQ(form().mWifiControl->text().toStdString(), "Enable WifiController");
    EXPECT_EQ(form().mWifi->text().toStdString(), "Enable &WiFi");
    EXPECT_EQ(ends, 0) << "the switches handle their own failures";
}

// The shared folder went away after the start: the servers' switches say so
// as the start does, start nothing and keep their captions.
TEST_F(Form1MenuTest, SwitchingAServerOnWithTheFolderGoneSaysSoAndStartsNothing) {
    // The folder is removed after Load, so this is the check each server switch makes for itself,
    // not the one made at start.
    std::filesystem::remove(shared_);
    form().mUSB->trigger();
    form().mWifi->trigger();
    ASSERT_EQ(boxes.size(), 2u);
    for (const ShownBox& box : boxes) {
        EXPECT_EQ(box.text, "Path not found: " + shared_ + "\r\rChoose another shared folder in Settings.");
        EXPECT_EQ(box.icon, MsgBoxIcon::Critical);
    }
    EXPECT_TRUE(calls.empty());
    // No batch file is left behind, so the folder check comes before the batch file is written.
    EXPECT_FALSE(std::filesystem::exists(installation.prefix() + "/nethostfs.bat"));
    EXPECT_EQ(form().mUSB->text().toStdString(), "Enable &USB");
    EXPECT_EQ(form().mWifi->text().toStdString(), "Enable &WiFi");
    EXPECT_EQ(ends, 0);

    // With the folder back, the same switch works at once. The failed try left no state behind
    // that blocks it.
    std::filesystem::create_directories(shared_);
    form().mUSB->trigger();
    EXPECT_EQ(Commands(), std::vector<std::string>{"files\\usbhostfs.exe " + linux_path_});
    EXPECT_EQ(form().mUSB->text().toStdString(), "Disable &USB");
}

TEST_F(Form1MenuTest, RunVantrelStartsTheServerInANormalWindowEveryTime) {
    // Both triggers start the server and the caption never changes: this item is no toggle.
    form().mOskel->trigger();
    form().mOskel->trigger();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, "files\\vantrel.exe");
    // Style 1 is a normal window, matching the "1" the program logs.
    EXPECT_EQ(calls[0].style, 1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(form().mOskel->text().toStdString(), "Run Vantrel");
    const std::vector<LogLine> log = installation.wait_for_log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].program, "vantrel");
    EXPECT_EQ(log[0].show_window, "1");
}

// Ending because of a run-time error leaves no program running without the launcher.
TEST_F(Form1MenuTest, AnUnhandledFailureStopsEverythingBeforeTheEnd) {
    // Without vantrel, the menu item's failure is not handled by the item itself.
    // ExpectUnhandledEnd is given the command tried and the message expected.
    std::filesystem::remove(installation.files() + "/vantrel");
    form().mOskel->trigger();
    ExpectUnhandledEnd("files\\vantrel.exe", "File not found: files/vantrel.exe");
    EXPECT_FALSE(form().SysTray1->isVisible());
}

TEST_F(Form1MenuTest, ExitWithNothingStartedRunsTheFourStopsInOrder) {
    EXPECT_TRUE(form().SysTray1->isVisible());
    form().mExit->trigger();
    // Even with nothing started, Exit sends every stop command, each one hidden, then hides the
    // icon and ends once.
    EXPECT_EQ(Commands(), StopCommands());
    for (const ShellCall& call : calls) EXPECT_EQ(call.style, 0);
    EXPECT_FALSE(form().SysTray1->isVisible());
    EXPECT_EQ(ends, 1);
    std::vector<std::string> killed;
    // The four tskill runs log in any order, so the stopped names are sorted before they are
    // compared.
    for (const LogLine& line : installation.wait_for_log(4)) {
        EXPECT_EQ(line.program, "tskill");
        killed.push_back(line.arguments.at(0));
    }
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ(killed, (std::vector<std::string>{"nethostfs", "sockettest", "usbhostfs", "vantrel"}));
}

TEST_F(Form1MenuTest, TheSessionsEndUnloadsAndTerminates) {
    launcher().EndSession();
    // The session's end runs the stops twice. With four stops, the expected list is those four
    // followed by the same four: eight commands in all.
    std::vector<std::string> expected = StopCommands();
    for (const std::string& stop : StopCommands()) expected.push_back(stop);
    EXPECT_EQ(Commands(), expected);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(form().SysTray1->isVisible());
}

TEST_F(Form1MenuTest, TheFormsOpenOnceEach) {
    form().mSettings->trigger();
    // A second trigger returns the same pointer, so the open form is reused rather than built
    // again.
    frmSettings* settings = launcher().settings();
    form().mSettings->trigger();
    EXPECT_EQ(launcher().settings(), settings);
    EXPECT_TRUE(settings->isVisible());
    form().mAbout->trigger();
    frmAbout* about = launcher().about();
    form().mAbout->trigger();
    EXPECT_EQ(launcher().about(), about);
    // Counting the visible top-level windows of both types shows that no duplicate window was
    // opened next to the reused ones.
    int top_levels = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && (widget->objectName() == "frmSettings" || widget->objectName() == "frmAbout"))
            ++top_levels;
    EXPECT_EQ(top_levels, 2);
}

TEST_F(Form1MenuTest, Command1WritesTheBatchFileAndStartsNothing) {
    std::filesystem::remove(installation.prefix() + "/nethostfs.bat");
    // Command1 writes the batch file again, removed above, without running it. The file's lines
    // are joined by CRLF: a first fixed line, a cd into the quoted shared folder, then the quoted
    // nethostfs.exe path under the prefix.
    form().Command1->click();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(test_support::read_text(installation.prefix() + "/nethostfs.bat"),
              "/:\r\ncd \"" + shared_ + "\"\r\n\"" + installation.prefix() + "/files/nethostfs.exe\"\r\n");
}

}  // namespace
}  // namespace launcher_test
