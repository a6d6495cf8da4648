#pragma once

#include "admin/adminwidget.h"
#include "core/log.h"

class CashBox;

namespace Ui {
class CashBoxAdminWidget;
}

// Cash box page: the total, and the collection that records it and resets it.
class CashBoxAdminWidget : public AdminWidget, public Log::Local {
  Q_OBJECT
 public:
  explicit CashBoxAdminWidget(QWidget* parent = nullptr);
  ~CashBoxAdminWidget() override;

 public slots:
  // Asks the operator; on Yes records the collection (on disk, in the hub client's journal, when
  // a hub is configured), resets the total and prints the report (see CashCollection). When the
  // record cannot be written the total stays and the operator is told.
  void Collect();
  void Update() override;

  // What the operator is told about the cash box's error (a damaged storage file), or empty.
  static QString ErrorText(const CashBox* cashbox);

 private:
  Ui::CashBoxAdminWidget* ui;
};
