/*
 * Reads newline-ended commands from standard input without stalling the Qt event loop, and answers
 * each on standard output. The constructor makes standard input non-blocking and ties a socket
 * notifier to it; each time it fires, ReadLines adds the new bytes to m_pending and passes every
 * complete line to RunCommand. A partial line waits in m_pending for the next read.
 */
#include "app/test_console.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int KeyNamed(const std::string& name) {
    if (name == "Escape") return Qt::Key_Escape;
    if (name == "Return") return Qt::Key_Return;
    if (name == "Tab") return Qt::Key_Tab;
    // An unknown name gives 0, and that key is still sent.
    return 0;
}

int BarValue(QWidget* dialog, const char* name) {
    const auto* bar = dialog ? dialog->findChild<QProgressBar*>(QString::fromLatin1(name)) : nullptr;
    // -1 when there is no dialog or no bar of that object name.
    return bar ? bar->value() : -1;
}

// A box over the window (or alone) is what the user sees and answers first.
QWidget* WidgetShown(QWidget* dialog) {
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal != dialog ? modal : dialog;
}

}  // namespace

bool CTestConsole::Enabled() {
    const char* value = std::getenv("VANTREL_TEST_CONSOLE");
    return value && std::strcmp(value, "1") == 0;
}

CTestConsole::CTestConsole(QWidget* dialog) : m_dialog(dialog) {
    // Non-blocking, so the read in ReadLines returns at once rather than holding up the UI thread
    // when nothing is left.
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { ReadLines(); });
}

CTestConsole::~CTestConsole() = default;

void CTestConsole::ReadLines() {
    char bytes[512];
    const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) {
        // A failed read just returns; at end of input the notifier is turned off so it stops
        // firing.
        if (got == 0) m_notifier->setEnabled(false);  // end of input
        return;
    }
    m_pending.append(bytes, static_cast<size_t>(got));
    // For example, pending "bars\nfoc" runs "bars" and keeps "foc".
    for (size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
        const std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        RunCommand(line);
    }
}

void CTestConsole::RunCommand(const std::string& line) {
    if (line.rfind("key ", 0) == 0) {
        const int key = KeyNamed(line.substr(4));
        // With no focused control, the key goes to a modal box if one is up, else to the dialog.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : WidgetShown(m_dialog);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        if (target) QApplication::sendEvent(target, &press);
    } else if (line == "bars") {
        std::printf("bars %d %d\n", BarValue(m_dialog, "IDC_PROGRESS_PSP"), BarValue(m_dialog, "IDC_PROGRESS_PC"));
    } else if (line == "focus") {
        const QWidget* focus = QApplication::focusWidget();
        const auto* edit = qobject_cast<const QLineEdit*>(focus);
        const std::string name = focus ? focus->objectName().toStdString() : "-";
        if (edit && edit->hasSelectedText()) {
            std::printf("focus %s selected %s\n", name.c_str(), edit->selectedText().toStdString().c_str());
        } else {
            std::printf("focus %s\n", name.c_str());
        }
    } else if (line.rfind("text ", 0) == 0) {
        const auto* edit = m_dialog ? m_dialog->findChild<QLineEdit*>(QString::fromStdString(line.substr(5))) : nullptr;
        std::printf("text %s\n", edit ? edit->text().toStdString().c_str() : "-");
    } else if (line.rfind("grab ", 0) == 0) {
        QWidget* shown = WidgetShown(m_dialog);
        const bool saved = shown && shown->grab().save(QString::fromStdString(line.substr(5)), "PNG");
        std::printf(saved ? "grabbed\n" : "not grabbed\n");
    }
    // Flushed after every line, unknown ones too (those print nothing), so the reading process
    // sees answers at once.
    std::fflush(stdout);
}
