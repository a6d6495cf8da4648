#pragma once

// An environment variable set (or removed) for the lifetime of the object; the value it had
// before, or its absence, comes back afterwards.

#include <QByteArray>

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
