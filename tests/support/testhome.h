#pragma once

// A temporary configuration directory for one test: OSTREL_HOME and config.home_path point at a
// QTemporaryDir, and the configuration and storage singletons live there (config.dat,
// storage.dat). Everything is put back as it was when the object ends. The log keeps its last
// kLogLines lines, as the log window does, so that a test can read them (LogTail).

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "support/env.h"

class TestHome {
 public:
  enum Part {
    DIRECTORY_ONLY = 0,
    CONFIG = 1,   // Configfile::config, saving to <home>/config.dat
    STORAGE = 2,  // Storage::storage, loaded from <home>/storage.dat
    CHEATS = 4,   // only the cheat codes of env set in the environment; CheatFactory made from that
  };
  typedef QMap<QByteArray, QByteArray> Env;

  static const int kLogLines = 5000;

  // env: variables set for the object's lifetime, e.g. {"OSTREL_WINDOW_SIZE", "1024x768"}.
  explicit TestHome(int parts = CONFIG | STORAGE, const Env& env = Env());
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  bool IsValid() const { return dir.isValid(); }
  QString Path() const { return dir.path(); }
  QString FilePath(const QString& name) const { return dir.filePath(name); }

  // <home>/ports, made on the first call, with OSTREL_PORT_DIR pointing at it: the port scan
  // lists only the links a test puts there.
  QString PortDir();

  // A restart of the storage: save, destroy, create and load again.
  void RestartStorage();

  QTemporaryDir dir;

 private:
  int parts_;
  QString old_home_path_;
  ScopedEnv home_env_;
  std::unique_ptr<ScopedEnv> port_dir_env_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};
