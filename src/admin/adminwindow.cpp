/*
 * Builds the administration dialog. Its resources are registered once, and the touch style is
 * applied to the whole window. Pages are appended in menu order, each one both to the page stack
 * and to the menu list, so a list row index is also the stack index of its page. RunAdminWindow
 * opens the window only after AdminPinDialog::Admit agrees.
 */
#include "admin/adminwindow.h"

#include <QListWidgetItem>
#include <QPushButton>
#include <QStackedWidget>

#include <mutex>

#include "admin/adminpindialog.h"
#include "admin/bankcardprocessoradminwidget.h"
#include "admin/cashboxadminwidget.h"
#include "admin/consoleadminwidget.h"
#include "admin/dashboardadminwidget.h"
#include "admin/printeradminwidget.h"
#include "hardcore/devicemap.h"
#include "ui_adminwindow.h"

static void RegisterAdminResourceData() {
  Q_INIT_RESOURCE(admin);
}

void InitAdminResources() {
  // std::call_once runs the registration a single time, even when several windows are built or
  // several threads call this.
  static std::once_flag once;
  std::call_once(once, RegisterAdminResourceData);
}

QString AdminWindow::TouchStyleSheet() {
  return QStringLiteral(
      "QLabel { font-size: 18px; }"
      "QPushButton { font-size: 18px; min-height: 56px; padding: 4px 18px; }"
      "QComboBox { font-size: 18px; min-height: 48px; padding: 0px 10px; }"
      "QComboBox QAbstractItemView { font-size: 18px; }"
      "QComboBox QAbstractItemView::item { min-height: 44px; }"
      "QScrollBar:vertical { width: 28px; }"
      "QScrollBar:horizontal { height: 28px; }");
}

AdminWindow::AdminWindow(QWidget* parent) : QDialog(parent), ui(new Ui::AdminWindow) {
  InitAdminResources();
  ui->setupUi(this);
  setStyleSheet(TouchStyleSheet());
  resize(1149, 633);
  connect(ui->button_exit, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui->setup_menu, &QListWidget::currentRowChanged, this, &AdminWindow::SelectPage);

  AddPage(new DashboardAdminWidget(this), tr("Статус"));
  AddPage(new PrinterAdminWidget(this), tr("Принтер"));
  // The bank page is added only when bank card processor 0 exists, so the card and console rows
  // shift by one; AddPage keeps the list and the stack in step.
  if (DeviceMap::device_map && DeviceMap::device_map->GetDevice(DEVICE_BANKCARD_PROCESSOR, 0))
    AddPage(new BankCardProcessorAdminWidget(this), tr("Банковский модуль"));
  AddPage(new CashBoxAdminWidget(this), tr("Денежный ящик"));
  AddPage(new ConsoleAdminWidget(this), tr("Консоль"));

  // The status page shows first, with no row of the list selected.
  ui->tab_setup->setCurrentIndex(0);
  // Row -1 reaches SelectPage, which ignores negative rows, so the stack stays on the status page.
  ui->setup_menu->setCurrentRow(-1);
}

AdminWindow::~AdminWindow() {
  delete ui;
}

// Appending to all three lists together is what keeps the row index, the stack index and the
// GetAdminWidgets position equal.
void AdminWindow::AddPage(AdminWidget* page, const QString& menu_text) {
  admin_widgets.append(page);
  ui->tab_setup->addWidget(page);
  ui->setup_menu->addItem(menu_text);
}

void AdminWindow::SelectPage(int row) {
  if (row >= 0 && row < ui->tab_setup->count()) ui->tab_setup->setCurrentIndex(row);
}

void RunAdminWindow(QWidget* parent) {
  if (!AdminPinDialog::Admit(parent)) return;
  // The window is built fresh on every call and destroyed when exec() returns.
  AdminWindow window(parent);
  window.exec();
}
