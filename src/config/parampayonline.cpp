/*
 * Edits the fiscal register's parameters through its table. The constructor fills the labels, the
 * tax mode names and the stored values. Check() validates only the password text. Save() writes
 * the tax mode as the list index, the non-fiscal flag and the password as a number, and keeps
 * every other key of the params map.
 */
#include "parampayonline.h"

#include <QPushButton>

#include "ui_parampayonline.h"

ParamPayOnline::ParamPayOnline(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params)
    : ParamDialog(parent, device_entry, params), ui(new Ui::ParamPayOnlineDialog) {
  ui->setupUi(this);
  UseButtons(ui->buttonbox);
  const DeviceParam& taxmode = Param("taxmode");
  ui->label_taxmode->setText(taxmode.Label());
  ui->combobox_taxmode->clear();
  ui->combobox_taxmode->addItems(taxmode.ChoiceLabels());
  const uint mode = StoredValue("taxmode").toUInt();
  // The tax mode is the list index itself. A stored mode past the named ones, such as 7 when six
  // names exist, falls back to index 0 rather than leaving nothing selected.
  ui->combobox_taxmode->setCurrentIndex(mode < uint(ui->combobox_taxmode->count()) ? int(mode) : 0);
  ui->checkbox_nonfiscal->setText(Param("nonfiscal").Label());
  ui->checkbox_nonfiscal->setChecked(StoredValue("nonfiscal").toBool());
  // A stored password the table refuses is shown as it stands, so that OK says what is wrong.
  const DeviceParam& password = Param("password");
  ui->label_password->setText(password.Label());
  const QVariant stored = Params().value(password.Key());
  // A password that is absent or accepted is shown through ToText of the value read by the table,
  // so an absent one shows the table's default.
  ui->lineedit_password->setText(stored.isValid() && !Refusal(password, stored).isEmpty()
                                     ? stored.toString()
                                     : password.ToText(StoredValue("password")));
}

ParamPayOnline::~ParamPayOnline() {
  delete ui;
}

QString ParamPayOnline::Check() {
  const DeviceParam& password = Param("password");
  return Refusal(password, password.FromText(ui->lineedit_password->text()));
}

void ParamPayOnline::Save() {
  QVariantMap params = Params();
  params.insert(QStringLiteral("taxmode"), ui->combobox_taxmode->currentIndex());
  params.insert(QStringLiteral("nonfiscal"), ui->checkbox_nonfiscal->isChecked());
  const DeviceParam& password = Param("password");
  QVariant value;
  // Save runs only after Check found no refusal of this same text, so Read takes it here and the
  // stored value is the parsed number.
  password.Read(password.FromText(ui->lineedit_password->text()), &value);
  params.insert(QStringLiteral("password"), value.toUInt());
  SetParams(params);
}
