#include "support/env.h"

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : name_(name), old_value_(qgetenv(name)), had_value_(qEnvironmentVariableIsSet(name)) {
  Set(value);
}

ScopedEnv::ScopedEnv(const char* name)
    : name_(name), old_value_(qgetenv(name)), had_value_(qEnvironmentVariableIsSet(name)) {
  Unset();
}

ScopedEnv::~ScopedEnv() {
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
