#pragma once

#include <QString>

#include <functional>

// Shows a file the program has written where the user can find it: its folder opened in the desktop's file
// manager, with the file selected when the file manager offers that (the freedesktop FileManager1 service on
// the session bus), else the folder alone through the desktop's opener.
namespace FileViewer {

inline const QString FileManagerService = QStringLiteral("org.freedesktop.FileManager1");

// False when nothing could be asked to show it (no desktop, no file manager, no such file).
bool revealFile(const QString &path);

// Opens a folder itself through the desktop's opener; false without a desktop to open it on.
bool openFolder(const QString &folder);

// Tests see what would be revealed; null puts the desktop back.
using Revealer = std::function<bool(const QString &path)>;
void setRevealer(Revealer revealer);

} // namespace FileViewer
