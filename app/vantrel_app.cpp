#include "app/vantrel_app.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "app/resource_ids.h"
#include "app/test_console.h"
#include "app/ui_message_box.h"
#include "app/vantrel_dlg_window.h"
#include "core/vantrel_dlg.h"
#include "feeds/xml_http.h"
#include "platform/file_lock.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "server/server_thread.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    // The start-up fetches of the stored feeds run before the window listens.
    CancelFeedFetches();
    const char byte = 1;
    const ssize_t written = write(g_signalPipe[1], &byte, 1);
    (void)written;
}

// SIGINT and SIGTERM end the program as the close box does. The handler only
// writes to a pipe; the UI thread reads it through a notifier. Without a main
// window (a box shown before there is one) they close the box.
class CStopSignals {
public:
    explicit CStopSignals(QWidget* mainWindow) {
        if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [mainWindow] { CloseAsTheCloseBoxDoes(mainWindow); });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    ~CStopSignals() {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        m_notifier.reset();
        for (int& fd : g_signalPipe) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

private:
    // Boxes and the About dialog open over the window are closed first.
    static void CloseAsTheCloseBoxDoes(QWidget* mainWindow) {
        char bytes[16];
        while (read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        for (int guard = 0; guard < 16; ++guard) {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == mainWindow) break;
            modal->close();
        }
        if (mainWindow) mainWindow->close();
    }

    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Tests run the program on loopback only.
void ApplyTestEnvironment() {
    const char* loopback = std::getenv("VANTREL_LISTEN_LOOPBACK");
    if (loopback && std::strcmp(loopback, "1") == 0) SetServerLoopbackOnly(true);
}

// The stop signals and the tests' console, for as long as run() runs.
void RunUnderControls(QWidget* mainWindow, const std::function<void()>& run) {
    CStopSignals stopSignals(mainWindow);
    std::unique_ptr<CTestConsole> testConsole;
    if (CTestConsole::Enabled()) testConsole = std::make_unique<CTestConsole>(mainWindow);
    run();
}

// One running copy per program folder: two would share its settings file, its
// MOVIES folder and its downloads. The lock is a file of its own in the folder
// (the settings file is replaced at every save, and the folder itself is
// locked by each save), held for the whole run and let go by the system when
// the process ends, however it ends.
class CRunningCopyLock {
public:
    explicit CRunningCopyLock(const std::string& folder)
        : m_path(platform::join_path(folder, RUNNING_LOCK_NAME)), m_lock(m_path, RUNNING_LOCK_WAIT_MS) {
        // A folder that takes no new file (read-only) can be shared unnoticed:
        // nothing in it can be written either.
        if (!m_lock.opened())
            std::fprintf(stderr, "vantrel: no lock file %s (%s): a second copy in this folder would not be noticed\n",
                         m_path.c_str(), std::strerror(errno));
    }

    // Another copy of the program runs in this folder.
    bool HeldByAnotherCopy() const { return m_lock.opened() && !m_lock.held(); }

private:
    static constexpr const char* RUNNING_LOCK_NAME = ".Vantrel.lock";
    // A copy that is just ending lets go within this time.
    static constexpr int RUNNING_LOCK_WAIT_MS = 1000;

    std::string m_path;
    platform::FileLock m_lock;
};

}  // namespace

int ShowCommandFromText(const char* text) {
    if (!text || !*text) return SW_SHOWNORMAL;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 0xFFFF) return SW_SHOWNORMAL;
    return static_cast<int>(value);
}

CVantrelApp::CVantrelApp() : m_nCmdShow(ShowCommandFromText(std::getenv(platform::SHOW_WINDOW_VARIABLE))) {}

bool CVantrelApp::InitInstance() {
    ApplyTestEnvironment();
    CUiMessageBoxes boxes;
    const std::string folder = platform::program_folder();
    // Before the settings are read: a second copy starts, fetches and writes nothing.
    const CRunningCopyLock running(folder);
    if (running.HeldByAnotherCopy()) {
        RunUnderControls(nullptr, [&folder] {
            platform::MessageBox("Vantrel is already running from " + folder + ".", PRODUCT_CAPTION);
        });
        return false;
    }
    CVantrelDlg record(folder);
    {
        CVantrelDlgWindow dlg(record, m_nCmdShow);
        boxes.SetOwner(&dlg);
        AfxSetMainWnd(&dlg);
        RunUnderControls(&dlg, [&dlg] { dlg.DoModal(); });
        AfxSetMainWnd(nullptr);
    }
    return false;
}
