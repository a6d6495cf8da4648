#pragma once

#include <QString>
#include <QVariantMap>

#include "admin/adminwidget.h"

class BankCardProcessorDevice;
class CardPurchaseStore;

namespace Ui {
class BankCardProcessorAdminWidget;
}

// Bank page, on the first bank card processor: end-of-day reconciliation and the terminal's
// administrator and cashier menus (the terminal's driver runs them), and the card purchases that
// no fiscal receipt accounts for yet, each of which can be given its receipt here.
class BankCardProcessorAdminWidget : public AdminWidget {
  Q_OBJECT
 public:
  // store: where card purchases are kept; the workstation's own store when null.
  explicit BankCardProcessorAdminWidget(QWidget* parent = nullptr, CardPurchaseStore* store = nullptr);
  ~BankCardProcessorAdminWidget() override;

  // The purchase ids the list shows, in its order.
  QList<qint64> ListedPurchases() const;
  // The text under the list (what the last registration did).
  QString Note() const;
  // What the page says about the last reconciliation (asked, completed, failed).
  QString ServiceOutcome() const;

 public slots:
  void Update() override;
  void Reconciliation();
  void AdminMenu();
  void CashierMenu();
  // Prints a fiscal receipt paid by card for the selected purchase's amount on the fiscal printer,
  // naming the purchase, which settles it. False when nothing is selected or there is no fiscal
  // printer.
  bool RegisterReceipt();
  // Selects the purchase's row; false when it is not listed.
  bool SelectPurchase(qint64 id);
  // The terminal's answer to a service operation (BankCardProcessorDevice::ServiceResult).
  void ShowServiceResult(const QVariantMap& outcome);

 private:
  static BankCardProcessorDevice* Processor();

  Ui::BankCardProcessorAdminWidget* ui;
  CardPurchaseStore* store;
};
