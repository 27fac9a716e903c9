#include "launcher/FixedWindow.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QObject>
#include <QWidget>

namespace {

// Sees the key presses that reach the form: its own, and those its focused
// control passed on unused.
class EscapeFilter : public QObject {
public:
    EscapeFilter(QWidget* form, std::function<void()> cancel) : QObject(form), cancel_(std::move(cancel)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
        cancel_();
        return true;
    }

private:
    std::function<void()> cancel_;
};

}  // namespace

void FixSize(QWidget* form, int width) {
    // Sizes as shown: the style and font of the window in place first.
    form->ensurePolished();
    QLayout* layout = form->layout();
    int height = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : -1;
    if (height <= 0) height = form->sizeHint().height();
    form->setFixedSize(width, height);
}

void CancelOnEscape(QWidget* form, std::function<void()> cancel) {
    form->installEventFilter(new EscapeFilter(form, std::move(cancel)));
}
