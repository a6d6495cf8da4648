// Runs the whole start-up without a configuration file and checks the warning box it shows.
#include <QApplication>
#include <QDir>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

#include "app/startup.h"
#include "support/env.h"
#include "support/testhome.h"

namespace {

QString seen_title;
QString seen_text;
QStringList seen_buttons;  // Qt's own button texts while the start-up runs

void WatchForBox() {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer]() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen_title = box->windowTitle();
    seen_text = box->text();
    QMessageBox probe;
    probe.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    for (QMessageBox::StandardButton b : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel})
      seen_buttons << probe.button(b)->text();
    timer->stop();
    box->accept();
  });
  timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(WatchForBox)

int main(int, char**) {
  TestHome home(TestHome::DIRECTORY_ONLY);  // the start-up makes its own objects there
  ScopedEnv log_prefix("OSTREL_LOG_PREFIX", home.Path().toUtf8());
  ScopedUmask mask(022);  // what the files get must not depend on it
  char name[] = "ostrel";
  char* argv[] = {name, nullptr};
  int argc = 1;
  OstrelMain(argc, argv);

  int failed = 0;
  auto check = [&failed](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok) ++failed;
  };
  check(seen_title == QString::fromUtf8("Ошибка"), "box title");
  check(seen_text ==
            QString::fromUtf8("Программа не настроена. \n Для настройке запустите в режиме конфигурации."),
        "box text");
  // Qt's own texts are Russian, as the operator's are.
  check(seen_buttons ==
            QStringList({QString::fromUtf8("&Да"), QString::fromUtf8("&Нет"), QString::fromUtf8("Отмена")}),
        qPrintable(QStringLiteral("message box buttons in Russian: ") + seen_buttons.join(QLatin1Char('|'))));
  check(QDir(home.FilePath(".ostrel")).exists(), "configuration directory created");
  check(!QFile::exists(home.FilePath(".ostrel/config.dat")), "no configuration written");
  check(QFile::exists(home.FilePath("ostrel.log")), "log file in the log prefix");
  check(FileMode(home.FilePath(".ostrel")) == 0700, "configuration directory owner-only");
  check(FileMode(home.FilePath("ostrel.log")) == 0600, "log file owner-only");
  std::printf("%d passed, %d failed\n", 8 - failed, failed);
  return failed ? 1 : 0;
}
