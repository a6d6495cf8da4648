#pragma once

#include "configwidget.h"

namespace Ui {
class ConfigPrinterWidget;
}

// The printer page: paper roll length and the number of plain duplicates (section "printer").
class ConfigPrinter : public ConfigWidget {
  Q_OBJECT
 public:
  explicit ConfigPrinter(QWidget* parent = nullptr);
  ~ConfigPrinter() override;

 public slots:
  void Save() override;

 private:
  Ui::ConfigPrinterWidget* ui;
};
