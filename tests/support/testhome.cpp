/*
 * Sets up a throwaway home for one test and takes it down in reverse. The constructor points
 * config.home_path and OSTREL_HOME at the temporary directory, sizes the log's kept list and sets
 * the environment variables. Only after that does it create the selected singletons, so they read
 * the new home and environment. The destructor destroys them in the opposite order and restores
 * the old home path, while the ScopedEnv members put the variables back as they are destroyed.
 */
#include "support/testhome.h"

#include <QDir>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"

TestHome::TestHome(int parts, const Env& env)
    : parts_(parts), old_home_path_(config.home_path), home_env_("OSTREL_HOME", dir.path().toUtf8()) {
  config.home_path = dir.path();
  // Makes the log keep kLogLines entries, so that LogTail can read them back.
  Log::log.SetLogMessageListSize(kLogLines);
  // With CHEATS, each cheat variable CheatFactory names first gets a ScopedEnv without a value;
  // the caller's env loop runs after it, so a cheat listed in env gets its value.
  if (parts_ & CHEATS)
    for (const QString& name : CheatFactory::Names())
      env_.emplace_back(new ScopedEnv(name.toLatin1().constData()));
  for (auto it = env.constBegin(); it != env.constEnd(); ++it)
    env_.emplace_back(new ScopedEnv(it.key().constData(), it.value()));
  // Created after the environment is arranged, so CheatFactory reads only the variables set above.
  if (parts_ & CHEATS) CheatFactory::Create();
  if (parts_ & CONFIG) {
    Configfile::Create();
    // Saves go to config.dat in the temporary home rather than in the real one.
    Configfile::config->SetPath(dir.filePath(QStringLiteral("config.dat")));
  }
  if (parts_ & STORAGE) {
    Storage::Create();
    Storage::storage->Load();
  }
}

TestHome::~TestHome() {
  if (parts_ & STORAGE) Storage::Destroy();
  if (parts_ & CONFIG) Configfile::Destroy();
  if (parts_ & CHEATS) CheatFactory::Destroy();
  config.home_path = old_home_path_;
}

// The directory and OSTREL_PORT_DIR are set up on the first call only; later calls return the same
// path.
QString TestHome::PortDir() {
  const QString path = dir.filePath(QStringLiteral("ports"));
  if (!port_dir_env_) {
    QDir().mkpath(path);
    port_dir_env_.reset(new ScopedEnv("OSTREL_PORT_DIR", path.toUtf8()));
  }
  return path;
}

// Destroying the storage and creating it again reloads it from the temporary home, as a restart of
// the program would.
void TestHome::RestartStorage() {
  Storage::Destroy();
  Storage::Create();
  Storage::storage->Load();
}
