#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <map>
#include <set>

namespace quendel::test {

// How a simulated file-sync client looks at one computer's copy of a synced folder: every file under `root` that
// appeared or changed since the client last saw it (`known`, by path relative to `base`) is taken up, and
// `changed` gets its relative path, its bytes and the bytes the client knew there before (empty for a new
// file). Hidden names stay where they are, as clients leave them alone, and so do files the client is still
// writing itself.
template <typename Changed>
void scanChangedFiles(const QString &base, const QString &root, std::map<QString, QByteArray> &known,
                      const std::set<QString> &writing, Changed changed)
{
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QLatin1Char('.')))
            continue;
        const QString relative = QDir(base).relativeFilePath(path);
        if (writing.count(relative))
            continue;
        QFile file(path);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        auto seen = known.find(relative);
        if (seen != known.end() && seen->second == bytes)
            continue;
        const QByteArray before = seen != known.end() ? seen->second : QByteArray();
        known[relative] = bytes;
        changed(relative, bytes, before);
    }
}

// The files under `prefix` that the client knew in a copy at `base` and that are gone now: they leave `known`,
// and `removed` gets each one's relative path and the bytes the client last saw there.
template <typename Removed>
void scanRemovedFiles(const QString &base, const QString &prefix, std::map<QString, QByteArray> &known, Removed removed)
{
    for (auto it = known.begin(); it != known.end();) {
        if (!it->first.startsWith(prefix) || QFileInfo::exists(base + QLatin1Char('/') + it->first)) {
            ++it;
            continue;
        }
        const QString relative = it->first;
        const QByteArray bytes = it->second;
        it = known.erase(it);
        removed(relative, bytes);
    }
}

} // namespace quendel::test
