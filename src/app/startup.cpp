#include "startup.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTextCodec>
#include <QTranslator>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/privatefile.h"
#include "core/storage.h"
#include "core/systemd.h"
#include "core/terminationsignals.h"
#include "config/configwindow.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "hub/cardpurchasestore.h"
#include "hub/hubclient.h"
#include "web/scriptguard.h"
#include "web/webwindow.h"
#include "admin/adminwindow.h"
#include "admin/cashcollection.h"

#include "cardpurchases.h"
#include "devicetable.h"
#include "terminalslips.h"

namespace {

// What the operator is told about a damaged configuration file: where it was kept.
QString DamagedConfigText() {
  const QString copy = Configfile::config->DamagedCopy();
  return copy.isEmpty()
             ? QObject::tr("Файл настроек %1 повреждён; он оставлен как есть.")
                   .arg(QDir::toNativeSeparators(Configfile::config->Path()))
             : QObject::tr("Файл настроек повреждён и сохранён как %1.").arg(QDir::toNativeSeparators(copy));
}

// Qt's own texts (message box buttons, dialogs, context menus) in Russian, as the operator texts
// are: Qt's Russian catalogue from the system (Debian: qttranslations5-l10n). Empty when loaded,
// else the path that was tried.
QString InstallQtTranslations(QCoreApplication* app) {
  auto* translator = new QTranslator(app);
  const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
  if (translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qt"), QStringLiteral("_"),
                       dir) &&
      app->installTranslator(translator))
    return QString();
  delete translator;
  return dir + QStringLiteral("/qt_ru.qm");
}

}  // namespace

RunMode SelectRunMode(const QStringList& arguments, bool configured) {
  // arguments[0] is the program itself.
  if (arguments.size() > 1 && arguments.at(1) == QLatin1String("--config")) return RunMode::Config;
  return configured ? RunMode::Normal : RunMode::NotConfigured;
}

int OstrelMain(int argc, char** argv) {
  // 1. Every 8-bit string is UTF-8.
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

  // 2. Application object, plug-in path, variant meta-type.
  auto* app = new QApplication(argc, argv);
  QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins"));
  qRegisterMetaType<QVariant>("QVariant");
  const QString missing_translations = InstallQtTranslations(app);

  // 3. Debug overrides.
  CheatFactory::Create();

  // 4. Home directory.
  QString home = QDir::homePath();
  const QByteArray home_env = qgetenv("OSTREL_HOME");
  if (!home_env.isNull()) home = QString::fromUtf8(home_env);
  if (!QDir(home).exists()) {
    qCritical("HOME not exists!");
    CheatFactory::Destroy();
    delete app;
    return 1;
  }

  // 5. Configuration directory and file.
  const QString config_dir = QDir(QDir(home).absolutePath() + QStringLiteral("/.ostrel")).absolutePath();
  // Owner-only, also when an earlier installation left it open to others.
  QString config_dir_error;
  const bool config_dir_private = PrivateFile::MakeDir(config_dir, &config_dir_error);
  Configfile::Create();
  Configfile::config->SetPath(config_dir + QStringLiteral("/config.dat"));
  config.home_path = config_dir;
  const bool configured = Configfile::config->Load();

  // 6. Log.
  QString log_prefix = QStringLiteral("./");
  const QByteArray prefix_env = qgetenv("OSTREL_LOG_PREFIX");
  if (!prefix_env.isNull()) log_prefix = QString::fromUtf8(prefix_env);
  Log::log.Open(log_prefix + QStringLiteral("/ostrel.log"));
  Log::log.SetRotate(2000, 10);
  // Long lines fill a file long before 2000 of them: 2 MiB a file at most as well.
  Log::log.SetRotateSize(2 * 1024 * 1024);
  qInstallMessageHandler(Log::LogMsgHandler);
  Log::log.SetLogMessageListSize(100);
  qDebug() << "Ostrel" << OSTREL_VERSION << "starting, configuration directory" << config_dir;
  if (!missing_translations.isEmpty())
    qWarning() << "Qt's Russian translations not loaded, its own texts stay English:" << missing_translations;
  if (!config_dir_private)
    qWarning() << "configuration directory" << config_dir << "not made owner-only:" << config_dir_error;

  // 7. Storage.
  Storage::Create();
  Storage::storage->Load();

  QuitOnTerminationSignals(app, []() {
    qWarning() << "signal received, shutting down";
    // Close every window first so a modal dialog's own loop ends too.
    QApplication::closeAllWindows();
  });
  int status = 0;

  // 8. Ports and devices: created and bound here, started only in normal mode.
  {
    PortMap portmap;
    portmap.Scan();
    // Card purchases are recorded by the terminal's thread: the store outlives the devices.
    CardPurchaseStore card_purchases;
    DeviceMap::Create(portmap, BuildDeviceTable());

    // 9. Run mode. Under systemd the service manager hears when the program is up, and then a
    // heartbeat from this thread's event loop (dialogs' own loops included) while it runs.
    Systemd::Heartbeat heartbeat;
    switch (SelectRunMode(QCoreApplication::arguments(), configured)) {
      case RunMode::Config: {
        heartbeat.Start();
        if (Configfile::config->IsDamaged())
          QMessageBox::warning(
              nullptr, QObject::tr("Настройки"),
              DamagedConfigText() +
                  QObject::tr("\nЗагружено то, что удалось прочитать: проверьте настройки и сохраните их."),
              QMessageBox::Ok);
        ConfigWindow window;
        status = window.exec();
        break;
      }
      case RunMode::Normal: {
        // A damaged configuration is incomplete in an unknown way (devices, hub, printer): the
        // workstation does not run on it, and nothing writes over it.
        if (Configfile::config->IsDamaged()) {
          heartbeat.Start();
          qCritical() << "the configuration file is damaged, the workstation does not start";
          QMessageBox::warning(
              nullptr, QObject::tr("Ошибка"),
              DamagedConfigText() +
                  QObject::tr("\nПрограмма не запущена. Для настройки запустите в режиме конфигурации."),
              QMessageBox::Ok);
          status = 1;
          break;
        }
        DeviceMap::device_map->Start();
        HubClient::Create();
        // A collection that the last run left half done is settled before anything can send the
        // journal's rows (and so take them off the disk).
        CashCollection::Recover(DeviceMap::device_map->GetCashBox(), HubClient::hub_client);
        // Before the page can start a purchase; purchases an earlier run left unsettled show at once.
        if (!card_purchases.Open(config.home_path))
          qCritical() << "card purchases cannot be recorded:" << card_purchases.LastError();
        CardPurchaseStore::card_purchase_store = &card_purchases;
        ConnectCardPurchases(&card_purchases, DeviceMap::device_map, HubClient::hub_client);
        ConnectTerminalSlips(DeviceMap::device_map);
        // F1 and the page's controller.Admin() open the administration window.
        Webwindow::SetAdminRunner(RunAdminWindow);
        ScriptGuard::Install();        // before any web page: a runaway page script is interrupted
        auto* window = new Webwindow;  // binds the simulated readers' shortcuts itself
        window->show();
        window->activateWindow();
        window->raise();
        heartbeat.Start();
        status = QApplication::exec();
        delete window;
        HubClient::Destroy();
        break;
      }
      case RunMode::NotConfigured:
        heartbeat.Start();
        qWarning() << "the program is not configured";
        QMessageBox::warning(
            nullptr, QObject::tr("Ошибка"),
            QObject::tr("Программа не настроена. \n Для настройке запустите в режиме конфигурации."),
            QMessageBox::Ok);
        status = 0;
        break;
    }

    // 10. Tear-down: the devices stop and go before the ports they use.
    DeviceMap::Destroy();
  }

  Storage::Destroy();
  Configfile::Destroy();
  CheatFactory::Destroy();
  qDebug() << "Ostrel stopped with status" << status;
  qInstallMessageHandler(nullptr);
  delete app;
  return status;
}
