#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Files that hold the operator's and the customers' data (settings, counters, receipts with the
// cashier's name and tax number, the log) are for the workstation's user alone: files 0600,
// directories 0700, whatever the umask. Every writer of such a file goes through here.
namespace PrivateFile {

// Creates the directory when it is missing and makes it owner-only (an existing one too, so an
// older installation's 0755 directory is closed on the next start). False when it cannot be made.
bool MakeDir(const QString& path, QString* error = nullptr);

// Writes the whole file through a temporary file and a rename, owner-only: a cut mid-write leaves
// the old file. False (with a reason) when it cannot be written; the old file is then unchanged.
bool Write(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Opens the file named by file->fileName() for appending (mode: extra flags such as Text),
// creating it owner-only; a file that is already there is made owner-only too.
bool OpenAppend(QFile* file, QIODevice::OpenMode mode = QIODevice::NotOpen);

}  // namespace PrivateFile
