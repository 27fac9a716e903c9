#pragma once
// The launcher's forms are fixed-size windows: a title bar with a system menu,
// a minimise box and a close box, no maximise box, no resizing. Esc closes them
// as it closes a dialog.

#include <Qt>

#include <functional>

class QWidget;

constexpr Qt::WindowFlags FIXED_WINDOW_FLAGS = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                               Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                               Qt::WindowCloseButtonHint;

// Fixes the form at this width and the height its layout needs there (word
// wrapped labels included).
void FixSize(QWidget* form, int width);

// Esc pressed on the form, or on a control of it that has no use for the key,
// runs cancel (the handler of the button that closes the form).
void CancelOnEscape(QWidget* form, std::function<void()> cancel);
