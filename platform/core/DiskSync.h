#pragma once

#include <QString>

namespace platform::core {

// What a power cut must not take back once the caller goes on: a file's bytes, or the names in a folder
// (a file made, renamed or removed there). False when the system says it could not; a disk that filled up
// under delayed writing, or is failing, may say so only here.
bool syncFileToDisk(const QString &path);
bool syncFolderToDisk(const QString &folder);

} // namespace platform::core
