/*
 * Runs the configuration dialog: a list of page titles drives a stacked widget of ConfigWidget
 * pages. The Save button and Ctrl+S check every page, have each one write into the in-memory
 * configuration, and then write the file. The window fills the primary screen unless the
 * OSTREL_WINDOW_SIZE debug override sets a fixed size.
 */
#include "configwindow.h"

#include <QDebug>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>

#include "core/cheatfactory.h"
#include "core/configfile.h"
#include "ui_configwindow.h"

#include "configdevice.h"
#include "confighub.h"
#include "configprinter.h"

namespace {

// Larger type and targets for a finger on a touch screen.
const char kTouchStyle[] =
    "QWidget { font-size: 17px; }"
    "QPushButton { min-height: 44px; padding: 0 18px; }"
    "QComboBox, QLineEdit, QSpinBox, QDoubleSpinBox { min-height: 40px; }"
    "QCheckBox::indicator { width: 28px; height: 28px; }"
    "QTableWidget::item { padding: 6px; }";

// "<width>x<height>" with two positive numbers.
bool ParseSize(const QString& text, int* width, int* height) {
  // "1024x768" gives 1024 and 768, and spaces around each number are trimmed. "1024" and
  // "1024x768x2" have the wrong part count, and "0x768" fails the positive check.
  const QStringList parts = text.split(QLatin1Char('x'));
  if (parts.size() != 2) return false;
  bool ok_w = false, ok_h = false;
  *width = parts.at(0).trimmed().toInt(&ok_w);
  *height = parts.at(1).trimmed().toInt(&ok_h);
  return ok_w && ok_h && *width > 0 && *height > 0;
}

}  // namespace

ConfigWindow::ConfigWindow(QWidget* parent) : QDialog(parent), ui(new Ui::ConfigWindow) {
  ui->setupUi(this);
  setStyleSheet(QString::fromLatin1(kTouchStyle));
  // Starting size only; the fixed size or full screen set below replaces it.
  resize(1149, 633);
  setWindowTitle(
      tr("Ostrel: рабочее место оператора, конфигурация, версия %1").arg(QStringLiteral(OSTREL_VERSION)));

  AddPage(new ConfigHub(this), tr("Хаб / Lumora"));
  AddPage(new ConfigDevice(this), tr("Оборудование"));
  AddPage(new ConfigPrinter(this), tr("Принтер"));
  // Menu row i shows page i, because AddPage appends to both in the same order.
  connect(ui->setup_menu, &QListWidget::currentRowChanged, ui->tab_setup, &QStackedWidget::setCurrentIndex);
  ui->setup_menu->setCurrentRow(0);

  connect(ui->button_exit, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui->button_save, &QPushButton::clicked, this, &ConfigWindow::Save);
  auto* save_shortcut = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_S), this);
  connect(save_shortcut, &QShortcut::activated, this, &ConfigWindow::Save);

  int width = 0, height = 0;
  // A malformed override only logs a warning and leaves the window neither fixed nor full screen.
  if (CheatActive(QStringLiteral("OSTREL_WINDOW_SIZE"))) {
    if (ParseSize(CheatValue(QStringLiteral("OSTREL_WINDOW_SIZE")), &width, &height))
      setFixedSize(width, height);
    else
      qWarning() << "OSTREL_WINDOW_SIZE: expected <width>x<height>, got"
                 << CheatValue(QStringLiteral("OSTREL_WINDOW_SIZE"));
  } else {
    // Full screen also where no window manager honours the state (a bare kiosk X session).
    if (QScreen* screen = QGuiApplication::primaryScreen()) setGeometry(screen->geometry());
    setWindowState(windowState() | Qt::WindowFullScreen);
  }
}

ConfigWindow::~ConfigWindow() {
  delete ui;
}

void ConfigWindow::AddPage(ConfigWidget* page, const QString& title) {
  config_widgets.append(page);
  ui->setup_menu->addItem(title);
  ui->tab_setup->addWidget(page);
}

// Returns false when a page refuses or the file cannot be written. In the second case the pages
// have already changed the in-memory configuration. The dialog stays open either way, so the
// operator can correct the input and save again.
bool ConfigWindow::Save() {
  const QString title = tr("Сохранение настроек");
  // A page that cannot be saved stops the whole save before anything changes.
  for (int i = 0; i < config_widgets.size(); ++i) {
    const QString problem = config_widgets.at(i)->Check();
    if (problem.isEmpty()) continue;
    // Switches to the refusing page, so the operator sees the settings that are at fault.
    ui->setup_menu->setCurrentRow(i);
    QMessageBox::warning(this, title, tr("Настройки не сохранены: %1").arg(problem), QMessageBox::Ok);
    return false;
  }
  for (ConfigWidget* page : config_widgets) page->Save();
  QString error;
  // Only this step writes the file; a failure leaves the edits in the window so they can be saved
  // again.
  if (!Configfile::config->SaveNow(&error)) {
    QMessageBox::warning(
        this, title,
        tr("Настройки НЕ сохранены: не удалось записать файл %1 (%2). Изменения остаются в окне.")
            .arg(Configfile::config->Path(), error),
        QMessageBox::Ok);
    return false;
  }
  qDebug() << "configuration saved to" << Configfile::config->Path();
  QMessageBox::information(this, title, tr("Настройки сохранены!"), QMessageBox::Ok);
  return true;
}
