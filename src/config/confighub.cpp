/*
 * Chooses the hub URL from three kinds of row: "none", a manual host field, and a list of presets.
 * The result is stored under hub/url. The constructor matches the stored URL against the presets'
 * item data and puts any other non-empty URL into the manual field. Check only validates the
 * manual row, and Save keeps the hub section's other keys.
 */
#include "confighub.h"

#include <QUrl>

#include "core/configfile.h"
#include "hubpresets.h"
#include "ui_confighub.h"

namespace {

const int kDefaultHubPort = 5500;

// The host typed into the manual field, with ":5500" unless the operator gave a port.
QString ManualUrl(const QString& typed) {
  const QString text = typed.trimmed();
  const QUrl url(QStringLiteral("sync://") + text);
  // Kept as typed only when it parses as host:port with a positive port and no path.
  // "hub.local:6000" stays; "hub.local" has no port (port() is -1) and becomes "hub.local:5500".
  if (url.isValid() && !url.host().isEmpty() && url.port() > 0 && url.path().isEmpty()) return text;
  return text + QLatin1Char(':') + QString::number(kDefaultHubPort);
}

}  // namespace

ConfigHub::ConfigHub(QWidget* parent) : ConfigWidget(parent), ui(new Ui::ConfigHubWidget) {
  ui->setupUi(this);
  ui->lineedit_host->setPlaceholderText(tr("хост или хост:порт (без порта: %1)").arg(kDefaultHubPort));
  // Row 0's data is an empty string, so "none" saves an empty url; the manual row has no data at
  // all.
  ui->combobox_server->addItem(tr("- Не использовать -"), QString());
  ui->combobox_server->addItem(tr("Веларис - указать вручную"));
  for (const HubDescriptor& hub : HubPresets()) ui->combobox_server->addItem(hub.name, hub.Url());
  connect(ui->combobox_server, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &ConfigHub::ServerIndexChanged);

  const QString url = Configfile::config->Get(QStringLiteral("hub"), QStringLiteral("url")).toString();
  int index = ROW_NONE;
  // Only preset rows are searched. A url that matches none of them stays on ROW_NONE when empty
  // and goes to ROW_MANUAL otherwise.
  for (int i = ROW_FIRST_PRESET; i < ui->combobox_server->count(); ++i) {
    if (ui->combobox_server->itemData(i).toString() == url) {
      index = i;
      break;
    }
  }
  if (index == ROW_NONE && !url.isEmpty()) {
    index = ROW_MANUAL;
    // The whole address, port included: saving the page untouched writes back what was stored.
    ui->lineedit_host->setText(url);
  }
  ui->combobox_server->setCurrentIndex(index);
  ServerIndexChanged(index);
}

ConfigHub::~ConfigHub() {
  delete ui;
}

void ConfigHub::ServerIndexChanged(int index) {
  ui->group_manual->setVisible(index == ROW_MANUAL);
}

QString ConfigHub::SelectedUrl() const {
  if (ui->combobox_server->currentIndex() == ROW_MANUAL) return ManualUrl(ui->lineedit_host->text());
  return ui->combobox_server->currentData().toString();
}

QString ConfigHub::Check() {
  if (ui->combobox_server->currentIndex() != ROW_MANUAL) return QString();
  const QString host = ui->lineedit_host->text().trimmed();
  if (host.isEmpty()) return tr("не указан адрес сервера Веларис.");
  // A host containing a space is refused, and so is one that still has no host part after the
  // default port is added.
  if (host.contains(QLatin1Char(' ')) || QUrl(QStringLiteral("sync://") + ManualUrl(host)).host().isEmpty())
    return tr("адрес сервера Веларис \"%1\" не распознан.").arg(host);
  return QString();
}

void ConfigHub::Save() {
  // Only "url" is the page's own; the section's other keys stay as they are.
  QVariantMap hub = Configfile::config->Get(QStringLiteral("hub")).toMap();
  hub.insert(QStringLiteral("url"), SelectedUrl());
  Configfile::config->Set(QStringLiteral("hub"), hub);
}
