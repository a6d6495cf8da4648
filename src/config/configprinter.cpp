/*
 * Shows and saves three keys of the printer section: paper length, duplicate count and footer
 * address. It reads the section when built, and on Save rewrites only these keys, keeping the
 * rest.
 */
#include "configprinter.h"

#include "core/configfile.h"
#include "core/maker.h"
#include "ui_configprinter.h"

ConfigPrinter::ConfigPrinter(QWidget* parent) : ConfigWidget(parent), ui(new Ui::ConfigPrinterWidget) {
  ui->setupUi(this);
  const QVariantMap printer = Configfile::config->Get(QStringLiteral("printer")).toMap();
  ui->spinbox_paper_length->setValue(printer.value(QStringLiteral("paper_length")).toUInt());
  ui->spinbox_extra_count->setValue(printer.value(QStringLiteral("extra_count")).toInt());
  // The placeholder shows the address that applies when the field is left blank.
  ui->lineedit_footer_address->setPlaceholderText(QString::fromLatin1(kMakerWebAddress));
  ui->lineedit_footer_address->setText(printer.value(QStringLiteral("footer_address")).toString());
}

ConfigPrinter::~ConfigPrinter() {
  delete ui;
}

void ConfigPrinter::Save() {
  QVariantMap printer = Configfile::config->Get(QStringLiteral("printer")).toMap();
  // Written as a double from the integer spin box; the constructor reads it back with toUInt.
  printer.insert(QStringLiteral("paper_length"), double(ui->spinbox_paper_length->value()));
  printer.insert(QStringLiteral("extra_count"), ui->spinbox_extra_count->value());
  // Empty: the maker's address; the key is written only once one is set.
  const QString footer = ui->lineedit_footer_address->text().trimmed();
  if (footer.isEmpty())
    printer.remove(QStringLiteral("footer_address"));
  else
    printer.insert(QStringLiteral("footer_address"), footer);
  Configfile::config->Set(QStringLiteral("printer"), printer);
}
