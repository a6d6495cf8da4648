/*
 * Test helpers that put process state back when they go out of scope: ScopedEnv records whether a
 * variable was set, and its value, before changing it, and ScopedUmask keeps the mask that umask
 * returned; FileMode reads permission bits without following a symlink.
 */
#include "support/env.h"

#include <QFile>

#include <sys/stat.h>

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : name_(name), old_value_(qgetenv(name)), had_value_(qEnvironmentVariableIsSet(name)) {
  Set(value);
}

ScopedEnv::ScopedEnv(const char* name)
    : name_(name), old_value_(qgetenv(name)), had_value_(qEnvironmentVariableIsSet(name)) {
  Unset();
}

ScopedEnv::~ScopedEnv() {
  // Set and Unset calls made after construction do not change what is restored here.
  if (had_value_)
    qputenv(name_.constData(), old_value_);
  else
    qunsetenv(name_.constData());
}

void ScopedEnv::Set(const QByteArray& value) {
  qputenv(name_.constData(), value);
}

void ScopedEnv::Unset() {
  qunsetenv(name_.constData());
}

ScopedUmask::ScopedUmask(unsigned int mask) : old_mask_(::umask(mode_t(mask))) {}

ScopedUmask::~ScopedUmask() {
  ::umask(mode_t(old_mask_));
}

int FileMode(const QString& path) {
  struct stat st;
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}
