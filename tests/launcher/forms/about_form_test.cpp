/*
 * Checks the About form that the main form's mAbout action opens: its title, version and
 * description texts, its icon and its OK button. It also checks that OK or Esc, sent to the form
 * or to its button, closes it, and that the action then opens a new one. Each close is checked
 * only after ProcessDeletes has run, because that is when launcher().about() reads nullptr.
 */
#include "launcher/frmAbout.h"
#include "tests/launcher/forms/launcher_fixture.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace launcher_test {
namespace {

class AboutFormTest : public LauncherTest {
protected:
    // The About form is reached only through the main form's menu action, so each test needs an
    // installed layout and a successful Load first.
    void SetUp() override {
        installation.install();
        ASSERT_TRUE(Load());
    }
};

TEST_F(AboutFormTest, ShowsTitleVersionAndDescription) {
    form().mAbout->trigger();
    frmAbout* about = launcher().about();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle().toStdString(), "About Tarnwick");
    EXPECT_EQ(about->lblTitle->text().toStdString(), "Tarnwick");
    EXPECT_EQ(about->lblVersion->text().toStdString(), "Version 1.3.0");
    EXPECT_EQ(about->lblDescription->text().toStdString(),
              "This small application allows you to use your PC Hard Drive as a virtual Memory Stick for your PSP. "
              "You can use this to stream ISO Images to play with Devhook over USB or stream movies over WiFi to "
              "IRShell.");
    EXPECT_FALSE(about->picIcon->pixmap().isNull());
    EXPECT_EQ(about->cmdOK->text().toStdString(), "&OK");
    SaveScreenshot(about, "tarnwick_about");
    QTest::mouseClick(about->cmdOK, Qt::LeftButton);
    ProcessDeletes();
    EXPECT_EQ(launcher().about(), nullptr);
    form().mAbout->trigger();
    EXPECT_NE(launcher().about(), nullptr) << "opens afresh after OK";
}

// Esc closes the form as OK does, from the form or its button.
TEST_F(AboutFormTest, EscClosesTheForm) {
    for (const char* name : {"frmAbout", "cmdOK"}) {
        SCOPED_TRACE(name);
        form().mAbout->trigger();
        frmAbout* about = launcher().about();
        ASSERT_NE(about, nullptr);
        // The loop sends Esc once to the form, which is found by its own object name, and once to
        // its OK button, which is found with findChild.
        QWidget* target = about->objectName() == name ? about : about->findChild<QWidget*>(name);
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, Qt::Key_Escape);
        ProcessDeletes();
        EXPECT_EQ(launcher().about(), nullptr);
    }
}

}  // namespace
}  // namespace launcher_test
