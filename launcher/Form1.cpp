/*
 * The launcher's main form lives in the notification area and starts, switches and stops the
 * helper programs that the user's settings ask for. Form1_Form_Load checks the recorded install
 * folder, recovers a damaged settings store, fills missing options with 0, starts the chosen
 * programs and then shows the tray icon. Any failed start inside the load is thrown as
 * RunTimeError to the load's single catch, which stops what the load started and ends the program.
 * After that, the menu captions hold each program's on/off state, and SwitchProgram reads them to
 * decide which way a click goes.
 */
#include "launcher/Form1.h"

#include "launcher/Launcher.h"
#include "launcher/LinkPrograms.h"
#include "launcher/TarnwickIcon.h"
#include "launcher/basRegistry.h"

#include <QAction>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <filesystem>
#include <system_error>

namespace {

// A start that failed inside a procedure without an error handler.
struct RunTimeError {
    // The text the load's catch shows in its box.
    std::string description;
};

// Setting names that the load fills with 0 when empty; the same names are read to choose what
// starts, and frmSettings saves them.
const char* const OPTIONS[] = {"USB", "Wifi", "Oskel", "Control"};

// One stop per helper image the launcher can start; StopEverything runs all four whether or not
// each program is running.
const char* const STOP_COMMANDS[] = {"files\\tskill usbhostfs", "files\\tskill nethostfs",
                                     "files\\tskill sockettest", "files\\tskill vantrel"};

const char* const NOT_INSTALLED =
    "The application may not have been correctly installed.\r"
    "Please use the installer to install the program and try again.\r"
    "\r"
    "The application will now exit.";
const char* const GET_INSTALLER =
    "If the installer did not work, please download it again from another download site.\r"
    "Then run it to install the program and try again.\r"
    "\r"
    "The application will now exit.";
const char* const MOVED =
    "The application my have been installed but not to this directory.\r"
    "Either move it back to the original install location or re-install the application to the new location.\r"
    "\r"
    "The application will now exit.";

// Inside the load a failure goes to the load's one handler.
void ThrowIfFailed(const platform::StartResult& result) {
    // A throw here skips every later start step in the load, so nothing after the failed program
    // is started.
    if (!result.started) throw RunTimeError{result.description};
}

QString qs(const char* text) { return QString::fromUtf8(text); }

// Reads the store anew on each call, so a value saved just before (VirtualHost in the load) is
// seen at once.
SettingValue OwnValue(const char* name) { return GetSettingValue(HKEY_CURRENT_USER, OWN_KEY, name); }

}  // namespace

// The menu caption is the state: off_caption shown means the program is off. The stop command is
// fixed here; the start command is passed separately because it may carry the shared path.
struct Form1::SwitchTexts {
    const char* off_caption;
    const char* on_caption;
    const char* off_command;
    const char* on_message;
    const char* off_message;
    bool serves_folder;  // the program serves the shared folder
};

// The tray icon is created hidden and is shown only by ShowTrayIcon at the end of a successful
// load; the menu is built before ConnectEvents, which needs its actions.
Form1::Form1(Launcher& program) : program_(program) {
    setObjectName("Form1");
    setWindowTitle(qs(PROGRAM_TITLE));
    txtLinuxPath = new QLineEdit(this);
    txtLinuxPath->setObjectName("txtLinuxPath");
    Command1 = new QPushButton(qs("Command1"), this);
    Command1->setObjectName("Command1");
    SysTray1 = new QSystemTrayIcon(TarnwickIcon(true), this);
    SysTray1->setObjectName("SysTray1");
    SysTray1->setToolTip(qs("Tarnwick - Enabled"));
    BuildMenu();
    ConnectEvents();
}

Form1::~Form1() = default;

void Form1::BuildMenu() {
    mTest = new QMenu(qs("Test"), this);
    mTest->setObjectName("mTest");
    // Menu items appear in call order; their first captions are the "off" texts that SwitchProgram
    // compares against.
    auto item = [this](const char* name, const char* caption) {
        QAction* action = mTest->addAction(qs(caption));
        action->setObjectName(name);
        return action;
    };
    auto separator = [this](const char* name) { mTest->addSeparator()->setObjectName(name); };
    mAbout = item("mAbout", "&About");
    separator("mSep1");
    mSettings = item("mSettings", "&Settings");
    separator("mSep2");
    mOskel = item("mOskel", "Run Vantrel");
    mWifiControl = item("mWifiControl", "Enable WifiController");
    separator("mSep4");
    mUSB = item("mUSB", "Enable &USB");
    mWifi = item("mWifi", "Enable &WiFi");
    separator("mSep3");
    mExit = item("mExit", "&Exit");
}

// The form's event table.
void Form1::ConnectEvents() {
    connect(mAbout, &QAction::triggered, this, [this] { Form1_mAbout_Click(); });
    connect(mSettings, &QAction::triggered, this, [this] { Form1_mSettings_Click(); });
    connect(mOskel, &QAction::triggered, this, [this] { Form1_mOskel_Click(); });
    connect(mWifiControl, &QAction::triggered, this, [this] { Form1_mWifiControl_Click(); });
    connect(mUSB, &QAction::triggered, this, [this] { Form1_mUSB_Click(); });
    connect(mWifi, &QAction::triggered, this, [this] { Form1_mWifi_Click(); });
    connect(mExit, &QAction::triggered, this, [this] { Form1_mExit_Click(); });
    connect(Command1, &QPushButton::clicked, this, [this] { Form1_Command1_Click(); });
    // Every activation reason opens the same menu at the cursor, because the mouse handler ignores
    // the message; single clicks and unknown reasons fall to the default branch.
    connect(SysTray1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
        case QSystemTrayIcon::Context: Form1_SysTray1_MouseEvent(WM_RBUTTONUP); break;
        case QSystemTrayIcon::DoubleClick: Form1_SysTray1_MouseEvent(WM_LBUTTONDBLCLK); break;
        case QSystemTrayIcon::MiddleClick: Form1_SysTray1_MouseEvent(WM_MBUTTONUP); break;
        default: Form1_SysTray1_MouseEvent(WM_LBUTTONUP); break;
        }
    });
}

// ---- start-up ----------------------------------------------------------------

bool Form1::InstallationChecked() {
    // An empty InstallDir in the machine store means no install: both boxes are shown in turn,
    // then the program ends.
    const SettingValue install_dir = GetSettingValue(HKEY_LOCAL_MACHINE, OWN_KEY, "InstallDir");
    if (install_dir.IsEmptyText()) {
        program_.MsgBox(NOT_INSTALLED, MsgBoxIcon::Critical);
        program_.MsgBox(GET_INSTALLER, MsgBoxIcon::Critical);
        program_.End();
        return false;
    }
    // The stored folder must equal the launcher folder plus "/": for a launcher in /opt/t the
    // value must be "/opt/t/". A number value also counts as moved.
    if (install_dir.IsNumber() || install_dir.AsText() != program_.env().launcher_folder + "/") {
        program_.MsgBox(MOVED, MsgBoxIcon::Critical);
        program_.End();
        return false;
    }
    return true;
}

void Form1::StartAtLoad(const std::string& command_line, int window_style, const char* image_name) {
    // The image name is recorded only after a successful start, so the catch stops only programs
    // this load actually started.
    ThrowIfFailed(program_.Shell(command_line, window_style));
    started_at_load_.push_back(image_name);
}

platform::StartResult Form1::WriteBatchFile() const {
    // Uses shared_folder_, so it must run after the load has set the folder; the result follows
    // the same failure path as a start.
    return WriteNethostfsBatch(shared_folder_, program_.env().launcher_folder);
}

void Form1::ShowTrayIcon() {
    // A missing availability check counts as available; a tray host that is known to be absent
    // fails the load, because without the icon there is no menu to stop the programs.
    if (program_.env().TrayHostAvailable && !program_.env().TrayHostAvailable())
        throw RunTimeError{"The notification area (system tray) is not available."};
    SysTray1->show();
}

// Converted on each call from the current shared folder.
std::string Form1::LinuxPath() const { return ConvertToCygwinPath(shared_folder_); }

// A settings store that cannot be read is set aside, so that what the user
// sets from now on is saved; the user is told once. True when it was damaged.
bool Form1::SettingsStoreRecovered() {
    const platform::DamagedStore store = platform::set_damaged_store_aside(HKEY_CURRENT_USER);
    if (!store.damaged) return false;
    // An empty kept_as means the store could not be moved aside; the error text is shown and no
    // RunCount is written.
    if (store.kept_as.empty()) {
        program_.MsgBox("The settings file " + store.path + " cannot be read, and it cannot be set aside (" +
                            store.error + ").\rSettings you change now will not be saved.",
                        MsgBoxIcon::Critical);
    } else {
        // The fresh file before the box: a launcher ended while the box is up
        // (log-off, a termination signal) must not leave the next start
        // looking like a first run, which would remove the autostart entry.
        SaveSettingValue(HKEY_CURRENT_USER, OWN_KEY, "RunCount", 1);
        program_.MsgBox("The settings file " + store.path + " cannot be read. It was kept as " + store.kept_as +
                            ", and a new one is written.\r\rPlease check your settings.",
                        MsgBoxIcon::Critical);
    }
    return true;
}

// The host-file-system servers only ever serve the folder the user chose.
bool Form1::SharedFolderFound() const {
    // The error_code form makes a folder that cannot be examined count as not found instead of
    // throwing.
    std::error_code error;
    if (std::filesystem::is_directory(shared_folder_, error)) return true;
    program_.MsgBox("Path not found: " + shared_folder_ + "\r\rChoose another shared folder in Settings.",
                    MsgBoxIcon::Critical);
    return false;
}

// Returns true only when every step ran: install check, store recovery, defaults, optional starts,
// first-run handling, folder, servers, then the tray icon.
bool Form1::Form1_Form_Load() {
    if (!InstallationChecked()) return false;
    // Values that could not be read are no first run: the autostart entry stays.
    const bool store_recovered = SettingsStoreRecovered();
    // The session may have ended while the box was up.
    if (program_.ended()) return false;
    try {
        // Only empty values get the default, so a stored 0 or 1 is kept.
        for (const char* option : OPTIONS)
            if (OwnValue(option).IsEmptyText()) SaveSettingValue(HKEY_CURRENT_USER, OWN_KEY, option, 0);
        // Only the value 1 counts as on.
        const bool oskel = OwnValue("Oskel").Is(1);
        const bool control = OwnValue("Control").Is(1);
        // The image names match the tskill commands in STOP_COMMANDS and in the catch.
        if (oskel) StartAtLoad("files\\Vantrel.exe", vbMinimizedFocus, "vantrel");
        if (control) {
            StartAtLoad("files\\sockettest.exe", vbHide, "sockettest");
            // The caption records that the controller is running, so the first menu click switches
            // it off.
            mWifiControl->setText(qs("Disable WifiController"));
        }
        const SettingValue run_count = OwnValue("RunCount");
        // A fresh store has an empty RunCount: 1 is saved and the autostart entry is removed. On
        // the next start RunCount is 1, so the entry set in Settings stays.
        if (run_count.Is(0) || run_count.IsEmptyText()) {
            SaveSettingValue(HKEY_CURRENT_USER, OWN_KEY, "RunCount", 1);
            if (!store_recovered) DeleteValue(HKEY_CURRENT_USER, RUN_KEY, PROGRAM_TITLE);
        }
        shared_folder_ = OwnValue("VirtualHost").AsText();
        if (shared_folder_.empty()) {
            // Saved, then read back, so shared_folder_ holds the folder in the same form as any
            // later read.
            SaveSettingText(HKEY_CURRENT_USER, OWN_KEY, "VirtualHost", program_.env().launcher_folder);
            shared_folder_ = OwnValue("VirtualHost").AsText();
        }
        bool usb = OwnValue("USB").Is(1);
        bool wifi = OwnValue("Wifi").Is(1);
        // A folder that is gone leaves both servers off, and the tray icon comes
        // up, so that another folder can be chosen in Settings.
        if ((usb || wifi) && !SharedFolderFound()) {
            usb = wifi = false;
            // The box shown by SharedFolderFound may outlive the session.
            if (program_.ended()) return false;
        }
        // Computed even when no server starts, because it also fills txtLinuxPath.
        const std::string linux_path = LinuxPath();
        if (usb) {
            StartAtLoad("files\\usbhostfs " + linux_path, vbHide, "usbhostfs");
            mUSB->setText(qs("Disable &USB"));
        }
        if (wifi) {
            // The batch is written before nethostfs.bat runs; a failed write throws before the
            // start.
            ThrowIfFailed(WriteBatchFile());
            StartAtLoad("nethostfs.bat " + linux_path, vbHide, "nethostfs");
            mWifi->setText(qs("Disable &WiFi"));
        }
        ShowTrayIcon();
        txtLinuxPath->setText(QString::fromStdString(linux_path));
        return true;
    } catch (const RunTimeError& error) {
        // The box comes first, then the stops, then the end.
        program_.MsgBox(error.description, MsgBoxIcon::Critical);
        // Nothing this load started is left running without its launcher.
        for (const std::string& image_name : started_at_load_) program_.Shell("files\\tskill " + image_name, vbHide);
        program_.End();
        return false;
    }
}

// ---- tray icon and shutdown ----------------------------------------------------

void Form1::Form1_SysTray1_MouseEvent(int /*message*/) { mTest->popup(QCursor::pos()); }

void Form1::StopEverything() {
    // The icon is hidden first. Each stop result is dropped here, and Launcher::Shell logs a
    // failed stop to stderr.
    SysTray1->hide();
    for (const char* command : STOP_COMMANDS) program_.Shell(command, vbHide);
}

void Form1::Form1_mExit_Click() {
    StopEverything();
    program_.End();
}

// Stops without ending, so the settings form can unload and reload Form1 while the program goes
// on.
void Form1::Form1_Form_Unload() { StopEverything(); }

void Form1::Form1_Form_Terminate() {
    // In EndSession this runs after the unload, so the stops are issued twice.
    StopEverything();
    program_.End();
}

void Form1::Form1_mAbout_Click() { program_.ShowAbout(); }

void Form1::Form1_mSettings_Click() { program_.ShowSettings(); }

// ---- the link programs --------------------------------------------------------

void Form1::SwitchProgram(QAction* item, const SwitchTexts& texts, const std::string& on_command) {
    const QString caption = item->text();
    // With mUSB showing "Enable &USB", the click switches on: usbhostfs.exe starts on the path and
    // the caption becomes "Disable &USB".
    const bool switching_on = caption == qs(texts.off_caption);
    // A caption that matches neither text leaves the click without effect.
    if (!switching_on && caption != qs(texts.on_caption)) return;
    // As at start-up: a server never starts on a folder that is gone.
    if (switching_on && texts.serves_folder && !SharedFolderFound()) return;
    platform::StartResult result{true, ""};
    // Only WiFi needs the batch first; a failed write skips the start.
    if (switching_on && item == mWifi) result = WriteBatchFile();
    if (result.started) result = program_.Shell(switching_on ? on_command : texts.off_command, vbHide);
    if (!result.started) {
        // The caption is left unchanged, so the recorded state stays as it was.
        program_.MsgBox(result.description, MsgBoxIcon::Critical);
        return;
    }
    item->setText(qs(switching_on ? texts.on_caption : texts.off_caption));
    program_.MsgBox(switching_on ? texts.on_message : texts.off_message, MsgBoxIcon::Information);
}

void Form1::Form1_mUSB_Click() {
    // Built once, on the first click.
    static const SwitchTexts texts{"Enable &USB", "Disable &USB", "files\\tskill usbhostfs", "USB Mode enabled.",
                                   "USB Mode disabled.", true};
    SwitchProgram(mUSB, texts, "files\\usbhostfs.exe " + LinuxPath());
}

void Form1::Form1_mWifi_Click() {
    static const SwitchTexts texts{"Enable &WiFi", "Disable &WiFi", "files\\tskill nethostfs", "WiFi Mode enabled.",
                                   "WiFi Mode Disabled.", true};
    SwitchProgram(mWifi, texts, "nethostfs.bat " + LinuxPath());
}

void Form1::Form1_mWifiControl_Click() {
    static const SwitchTexts texts{"Enable WifiController", "Disable WifiController", "files\\tskill sockettest",
                                   "WifiController enabled", "WifiController disabled.", false};
    SwitchProgram(mWifiControl, texts, "files\\SocketTest.exe");
}

void Form1::Form1_mOskel_Click() {
    // Not tracked by a caption or by started_at_load_; a failed start ends the program through
    // UnhandledError, which stops every helper.
    const platform::StartResult result = program_.Shell("files\\vantrel.exe", vbNormalFocus);
    if (!result.started) program_.UnhandledError(result.description);
}

void Form1::Form1_Command1_Click() {
    // Rewrites the batch for the current folder; a failure is treated as an unhandled error.
    const platform::StartResult written = WriteBatchFile();
    if (!written.started) program_.UnhandledError(written.description);
}
