#pragma once

// An environment variable set (or removed) for the lifetime of the object; the value it had
// before, or its absence, comes back afterwards.

#include <QByteArray>
#include <QString>

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value);  // set
  explicit ScopedEnv(const char* name);                  // removed
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const QByteArray& value);
  void Unset();

 private:
  QByteArray name_;
  QByteArray old_value_;
  bool had_value_;
};

// The process's file mode mask set for the lifetime of the object (for tests of the modes the
// program gives its files whatever the umask); the old mask comes back afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned int mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned int old_mask_;
};

// The permission bits of a file or directory (07777 of its mode, as "ls -l" shows them, not
// following a last link); -1 when it is not there.
int FileMode(const QString& path);
