#include "parampayonline.h"

#include <QPushButton>

#include "ui_parampayonline.h"

ParamPayOnline::ParamPayOnline(QWidget* parent, QVariantMap& device_entry)
    : ParamDialog(parent, device_entry), ui(new Ui::ParamPayOnlineDialog) {
  ui->setupUi(this);
  connect(ui->buttonbox, &QDialogButtonBox::accepted, this, &ParamPayOnline::accept);
  connect(ui->buttonbox, &QDialogButtonBox::rejected, this, &ParamPayOnline::reject);
  const QVariantMap params = Params();
  const uint taxmode = params.value(QStringLiteral("taxmode")).toUInt();
  ui->combobox_taxmode->setCurrentIndex(taxmode < uint(ui->combobox_taxmode->count()) ? int(taxmode) : 0);
  ui->checkbox_nonfiscal->setChecked(params.value(QStringLiteral("nonfiscal")).toBool());
  const QVariant password = params.value(QStringLiteral("password"));
  ui->lineedit_password->setText(password.isValid() ? password.toString() : QString::number(kDefaultPassword));
}

ParamPayOnline::~ParamPayOnline() { delete ui; }

QString ParamPayOnline::Check() {
  bool ok = false;
  ui->lineedit_password->text().trimmed().toUInt(&ok);
  if (!ok) return tr("Пароль оператора: нужно число от 0 до 4294967295.");
  return QString();
}

void ParamPayOnline::Save() {
  QVariantMap params = Params();
  params.insert(QStringLiteral("taxmode"), ui->combobox_taxmode->currentIndex());
  params.insert(QStringLiteral("nonfiscal"), ui->checkbox_nonfiscal->isChecked());
  params.insert(QStringLiteral("password"), ui->lineedit_password->text().trimmed().toUInt());
  SetParams(params);
}
