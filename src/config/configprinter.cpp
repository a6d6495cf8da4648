#include "configprinter.h"

#include "core/configfile.h"
#include "ui_configprinter.h"

ConfigPrinter::ConfigPrinter(QWidget* parent) : ConfigWidget(parent), ui(new Ui::ConfigPrinterWidget) {
  ui->setupUi(this);
  const QVariantMap printer = Configfile::config->Get(QStringLiteral("printer")).toMap();
  ui->spinbox_paper_length->setValue(printer.value(QStringLiteral("paper_length")).toUInt());
  ui->spinbox_extra_count->setValue(printer.value(QStringLiteral("extra_count")).toInt());
}

ConfigPrinter::~ConfigPrinter() { delete ui; }

void ConfigPrinter::Save() {
  QVariantMap printer = Configfile::config->Get(QStringLiteral("printer")).toMap();
  printer.insert(QStringLiteral("paper_length"), double(ui->spinbox_paper_length->value()));
  printer.insert(QStringLiteral("extra_count"), ui->spinbox_extra_count->value());
  Configfile::config->Set(QStringLiteral("printer"), printer);
}
