#pragma once

#include "admin/adminwidget.h"
#include "core/log.h"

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

 private:
  Ui::CashBoxAdminWidget* ui;
};
