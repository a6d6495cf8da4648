#pragma once

#include <QString>

// A file that cannot be read whole is never written over: it is set aside under a name of its
// own, so that a person can still look at it and the next write starts a new file.
namespace DamagedFile {

// Renames the file to "<path>.damaged-<yyyyMMdd-hhmmss-zzz>" (local time; a further ".N" when
// that name is taken). Returns the new path, or an empty string when the file could not be
// renamed (it is then where it was).
QString SetAside(const QString& path);

}  // namespace DamagedFile
