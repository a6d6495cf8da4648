#include "core/privatefile.h"

#include <QSaveFile>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFile {

namespace {

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString ErrnoText(int error) {
  return QString::fromLocal8Bit(strerror(error));
}

}  // namespace

bool MakeDir(const QString& path, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  // Made with the final mode, so it is never open to others, not even for a moment.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = ErrnoText(errno);
    return false;
  }
  struct stat st;
  if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = QStringLiteral("not a directory");
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
    if (error) *error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool Write(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile file(path);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  // On the temporary file, before a byte is in it; the rename carries the mode over. A file
  // system without modes still gets the file: losing a save would be worse.
  file.setPermissions(kOwnerOnly);
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

bool OpenAppend(QFile* file, QIODevice::OpenMode mode) {
  // Created here with the final mode, then opened by the QFile itself so that it keeps its name.
  const QByteArray native = QFile::encodeName(file->fileName());
  const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append | mode)) return false;
  // The file now open, whoever made it: owner-only. Where the file system has no modes the
  // file is still written.
  file->setPermissions(kOwnerOnly);
  return true;
}

}  // namespace PrivateFile
