// Runs the whole start-up with a configuration file one byte short: the workstation does not run
// on what could be read, the file is set aside whole and nothing writes a new one; the
// configuration mode says what happened and opens with the readable part.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

#include "app/startup.h"
#include "core/variantfile.h"
#include "support/env.h"
#include "support/testhome.h"

namespace {

// Filled by the timer below with "title|text" for each message box it accepts; main clears it
// between the two start-ups so that each run's count starts from zero.
QStringList box_texts;

// Accepts every message box (noting its text) and closes any other modal window.
void WatchForModals() {
  // Runs from each application object's constructor through Q_COREAPP_STARTUP_FUNCTION, so every
  // start-up the test makes gets its own polling timer, and parenting it to qApp ends the timer
  // with that object.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, []() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      box_texts.append(box->windowTitle() + QLatin1Char('|') + box->text());
      // Accepting ends the box's own event loop so the start-up can carry on; unanswered, the run
      // would wait on the box with no one to close it.
      box->accept();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    }
  });
  timer->start(20);
}

QByteArray Broken() {
  const QVariantMap config{
      {QStringLiteral("hub"), QVariantMap{{QStringLiteral("url"), QStringLiteral("127.0.0.1:1")}}},
      {QStringLiteral("devices"),
       QVariantList{QVariantMap{{QStringLiteral("uid"), QStringLiteral("vkp80:0")}}}}};
  const QByteArray good = VariantFile::Serialize(config);
  // The valid serialized map minus its last byte; the result is the same on every call, which is
  // what lets the set-aside copy be compared with a fresh Broken().
  return good.left(good.size() - 1);
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList Copies(const QString& dir) {
  // Counts the set-aside copies by their name pattern: one after the first run and two after the
  // second, so a later copy never replaces an earlier one.
  return QDir(dir).entryList({QStringLiteral("config.dat.damaged-*")}, QDir::Files);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(WatchForModals)

int main(int, char**) {
  TestHome home(TestHome::DIRECTORY_ONLY);
  ScopedEnv log_prefix("OSTREL_LOG_PREFIX", home.Path().toUtf8());
  const QString dir = home.FilePath(".ostrel");
  const QString path = dir + QStringLiteral("/config.dat");
  int failed = 0, passed = 0;
  auto check = [&](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    ok ? ++passed : ++failed;
  };

  QDir().mkpath(dir);
  check(WriteFile(path, Broken()), "damaged file written");
  char name[] = "ostrel";
  char* normal_argv[] = {name, nullptr};
  int argc = 1;
  // Only the program name, so this is the normal mode, which must refuse to run on the damaged
  // file.
  const int status = OstrelMain(argc, normal_argv);
  check(status != 0, "normal mode refused");
  check(box_texts.size() == 1, "one box");
  const QString normal_box = box_texts.value(0);
  check(normal_box.startsWith(QString::fromUtf8("Ошибка|Файл настроек повреждён и сохранён как ")),
        "box says so");
  check(normal_box.contains(QString::fromUtf8("Программа не запущена")),
        "box says the program did not start");
  // The damaged file is gone from its place because it was moved aside, and the refused start did
  // not write a fresh one.
  check(!QFile::exists(path), "no configuration written");
  check(Copies(dir).size() == 1, "one copy set aside");
  QFile copy(dir + QLatin1Char('/') + Copies(dir).value(0));
  check(copy.open(QIODevice::ReadOnly) && copy.readAll() == Broken(), "the copy holds the damaged bytes");
  check(normal_box.contains(QDir::toNativeSeparators(copy.fileName())), "box names the copy");

  // The configuration mode: told first, then the window (closed without saving).
  box_texts.clear();
  // Written again because the first run moved it away; the configuration mode must meet the same
  // damage.
  check(WriteFile(path, Broken()), "damaged file written again");
  char config_arg[] = "--config";
  char* config_argv[] = {name, config_arg, nullptr};
  argc = 2;
  OstrelMain(argc, config_argv);
  check(box_texts.size() == 1 &&
            box_texts.first().startsWith(
                QString::fromUtf8("Настройки|Файл настроек повреждён и сохранён как ")) &&
            box_texts.first().contains(QString::fromUtf8("проверьте настройки и сохраните их")),
        "configuration mode tells the operator");
  check(!QFile::exists(path), "nothing saved without the operator");
  check(Copies(dir).size() == 2, "both damaged files kept");

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
