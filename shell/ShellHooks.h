#pragma once
// The few places where the shell hands control to the user: message boxes and modal dialog
// runs. Both go through replaceable hooks so that tests can record the messages and drive a
// dialog's buttons without a modal loop; the defaults show the real widgets.
//
// Also: text conversion between XStringA (UTF-8) and QString, the application's name, and the
// dialog-unit geometry of the dialog layouts.

#include <QRect>
#include <QString>

#include <functional>

#include "XString.h"

class QDialog;
class QWidget;

enum class ShellIcon { Information, Warning, Error };

// A message box: OK button, the application's name as title, the text shown as plain text
// (never rich text: printer names and program names come from outside).
using MessageBoxHook =
    std::function<void(QWidget* parent, const QString& title, const QString& text, ShellIcon icon)>;
// Runs a dialog modally and returns its result (QDialog::Accepted or Rejected).
using ModalHook = std::function<int(QDialog* dialog)>;

// Every message box of the shell. The text is written to the trace log as well.
void ShellMessageBox(QWidget* parent, const QString& text, ShellIcon icon = ShellIcon::Warning);
void ShellMessageBox(QWidget* parent, const XStringA& text, ShellIcon icon = ShellIcon::Warning);

// Runs dialog modally through the modal hook (default: QDialog::exec).
int ShellRunModal(QDialog* dialog);

// Replace the hooks; an empty function restores the default. Return the previous hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
ModalHook SetModalHook(ModalHook hook);

// While set, ShellMessageBox shows nothing more (the program is ending on a signal).
void SetMessageBoxesSuppressed(bool suppressed);

// The application's name: the program file's name without extension ("quillet").
QString ShellAppName();

inline QString ToQ(const XStringA& text) { return QString::fromUtf8(text.c_str(), text.GetLength()); }
inline QString ToQ(const char* text) { return QString::fromUtf8(text); }
inline XStringA FromQ(const QString& text) { return XStringA(text.toUtf8().constData()); }

// Dialog units to pixels: the dialogs are laid out in the units their resources give, at the
// scale of their font (2.25 pixels per unit for a 10-point dialog font at 96 dpi).
constexpr double kDluScale = 2.25;
inline QRect DluRect(int x, int y, int w, int h, double scale = kDluScale) {
    return QRect(static_cast<int>(x * scale + 0.5), static_cast<int>(y * scale + 0.5),
                 static_cast<int>(w * scale + 0.5), static_cast<int>(h * scale + 0.5));
}
