/*
 * Routes every shell message box and modal dialog run through two process-wide hooks, falling back
 * to a plain QMessageBox or QDialog::exec when a hook is empty. The hooks live in function-local
 * statics, so they exist on first use whatever the order of static initialization. ShellMessageBox
 * traces the text before it checks the atomic suppression flag, so a suppressed message still
 * reaches the log. The setters swap in a new hook and return the old one so a caller can put it
 * back.
 */
#include "ShellHooks.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <atomic>

#include "TraceManager.h"
#include "WinHelper.h"

namespace {

MessageBoxHook& BoxHook() {
    static MessageBoxHook hook;
    return hook;
}

ModalHook& RunHook() {
    static ModalHook hook;
    return hook;
}

std::atomic<bool> g_bBoxesSuppressed{false};

void DefaultMessageBox(QWidget* parent, const QString& title, const QString& text, ShellIcon icon) {
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    switch (icon) {
        case ShellIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case ShellIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case ShellIcon::Error:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    box.exec();
}

}  // namespace

void ShellMessageBox(QWidget* parent, const QString& text, ShellIcon icon) {
    TraceLog("ShellMessageBox", __LINE__, "%s", text.toUtf8().constData());
    if (g_bBoxesSuppressed.load()) return;
    const QString title = ShellAppName();
    // An empty std::function tests false, which is how installing an empty hook brings back the
    // default box.
    if (BoxHook()) {
        BoxHook()(parent, title, text, icon);
    } else {
        DefaultMessageBox(parent, title, text, icon);
    }
}

void ShellMessageBox(QWidget* parent, const XStringA& text, ShellIcon icon) {
    ShellMessageBox(parent, ToQ(text), icon);
}

int ShellRunModal(QDialog* dialog) {
    if (RunHook()) return RunHook()(dialog);
    return dialog->exec();
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    // The previous hook is moved out before the new one is assigned, so the caller gets back
    // exactly what was installed, an empty function included when the default was active.
    MessageBoxHook previous = std::move(BoxHook());
    BoxHook() = std::move(hook);
    return previous;
}

ModalHook SetModalHook(ModalHook hook) {
    ModalHook previous = std::move(RunHook());
    RunHook() = std::move(hook);
    return previous;
}

void SetMessageBoxesSuppressed(bool suppressed) { g_bBoxesSuppressed.store(suppressed); }

QString ShellAppName() {
    const XStringA name = CWinHelper::GetProgramName();
    // An empty program name falls back to the fixed name, so the title is never blank.
    if (name.IsNotEmpty()) return ToQ(name);
    return QStringLiteral("quillet");
}
