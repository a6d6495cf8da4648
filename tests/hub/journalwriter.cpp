// The workstation side of the power-cut test: records one cash event while its hub is
// unreachable, says "recorded" and waits to be killed.
//   journalwriter <home dir> <hub address>

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

#include "core/config.h"
#include "core/configfile.h"
#include "core/storage.h"
#include "hub/hubclient.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return 2;
  config.home_path = QString::fromLocal8Bit(argv[1]);
  Configfile::Create();
  Configfile::config->SetPath(QDir(config.home_path).filePath(QStringLiteral("config.dat")));
  Configfile::config->Set(QStringLiteral("hub"),
                          QVariantMap{{QStringLiteral("url"), QString::fromLocal8Bit(argv[2])},
                                      {QStringLiteral("device_uid"), QStringLiteral("ws-1")}});
  Storage::Create();
  Storage::storage->Load();
  HubClient::Settings settings;
  settings.reconnect_interval_ms = 100;
  HubClient::Create(settings);
  CashEvent event;
  event.type = CashEvent::BILL;
  event.operation = CashEvent::ACCEPT;
  event.result = CashEvent::OK;
  event.amount = 500;
  event.device_uid = QStringLiteral("cash:0");
  event.time = 1700000100;
  HubClient::hub_client->OnCashEvent(event);
  std::printf("recorded\n");
  std::fflush(stdout);
  return app.exec();
}
