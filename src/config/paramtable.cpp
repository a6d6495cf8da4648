#include "paramtable.h"

#include <QSet>

#include "devicelabels.h"
#include "ui_paramtable.h"

ParamTable::ParamTable(QWidget* parent, QVariantMap& device_entry)
    : ParamDialog(parent, device_entry), ui(new Ui::ParamTableDialog) {
  ui->setupUi(this);
  connect(ui->buttonbox, &QDialogButtonBox::accepted, this, &ParamTable::accept);
  connect(ui->buttonbox, &QDialogButtonBox::rejected, this, &ParamTable::reject);
  connect(ui->button_add, &QPushButton::clicked, this, &ParamTable::AddRow);
  connect(ui->button_remove, &QPushButton::clicked, this, &ParamTable::RemoveRow);
  setWindowTitle(tr("Параметры: %1").arg(device_entry.value(QStringLiteral("uid")).toString()));

  // A third column says what each known parameter means.
  const QString device_id = device_entry.value(QStringLiteral("device_id")).toString();
  ui->tablewidget_params->setColumnCount(3);
  ui->tablewidget_params->setHorizontalHeaderItem(2, new QTableWidgetItem(tr("Описание")));
  const QVariantMap params = Params();
  ui->tablewidget_params->setRowCount(params.size());
  int row = 0;
  for (auto it = params.constBegin(); it != params.constEnd(); ++it, ++row) {
    auto* key = new QTableWidgetItem(it.key());
    auto* value = new QTableWidgetItem;
    if (IsEditable(it.value())) {
      value->setText(it.value().toString());
    } else {
      value->setText(tr("(%1, не редактируется)").arg(QString::fromLatin1(it.value().typeName())));
      value->setFlags(value->flags() & ~Qt::ItemIsEditable);
      key->setFlags(key->flags() & ~Qt::ItemIsEditable);
    }
    ui->tablewidget_params->setItem(row, 0, key);
    ui->tablewidget_params->setItem(row, 1, value);
    auto* about = new QTableWidgetItem(DeviceLabels::ParamText(device_id, it.key()));
    about->setFlags(about->flags() & ~Qt::ItemIsEditable);
    about->setToolTip(about->text());
    ui->tablewidget_params->setItem(row, 2, about);
  }
  ui->tablewidget_params->resizeColumnsToContents();
  resize(qMax(width(), 960), height());  // room for the descriptions
}

ParamTable::~ParamTable() { delete ui; }

bool ParamTable::IsEditable(const QVariant& value) {
  switch (value.userType()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
      return true;
    default:
      return false;
  }
}

QVariant ParamTable::ValueFromText(const QString& text, const QVariant& old_value) {
  if (old_value.isValid() && old_value.toString() == text) return old_value;
  bool ok = false;
  switch (old_value.userType()) {
    case QMetaType::Int: {
      const int v = text.toInt(&ok);
      if (ok) return v;
      break;
    }
    case QMetaType::UInt: {
      const uint v = text.toUInt(&ok);
      if (ok) return v;
      break;
    }
    case QMetaType::LongLong: {
      const qlonglong v = text.toLongLong(&ok);
      if (ok) return v;
      break;
    }
    case QMetaType::ULongLong: {
      const qulonglong v = text.toULongLong(&ok);
      if (ok) return v;
      break;
    }
    case QMetaType::Double: {
      const double v = text.toDouble(&ok);
      if (ok) return v;
      break;
    }
    case QMetaType::Bool:
      if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
      if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
      break;
    default:
      break;
  }
  return text;
}

void ParamTable::AddRow() {
  const int row = ui->tablewidget_params->rowCount();
  ui->tablewidget_params->insertRow(row);
  ui->tablewidget_params->setItem(row, 0, new QTableWidgetItem);
  ui->tablewidget_params->setItem(row, 1, new QTableWidgetItem);
  ui->tablewidget_params->setCurrentCell(row, 0);
  ui->tablewidget_params->editItem(ui->tablewidget_params->item(row, 0));
}

void ParamTable::RemoveRow() {
  const int row = ui->tablewidget_params->currentRow();
  if (row >= 0) ui->tablewidget_params->removeRow(row);
}

QString ParamTable::Check() {
  QSet<QString> keys;
  for (int row = 0; row < ui->tablewidget_params->rowCount(); ++row) {
    const QTableWidgetItem* item = ui->tablewidget_params->item(row, 0);
    const QString key = item ? item->text().trimmed() : QString();
    if (key.isEmpty()) continue;
    if (keys.contains(key)) return tr("Параметр \"%1\" указан дважды.").arg(key);
    keys.insert(key);
  }
  return QString();
}

void ParamTable::Save() {
  const QVariantMap old_params = Params();
  QVariantMap params;
  for (int row = 0; row < ui->tablewidget_params->rowCount(); ++row) {
    const QTableWidgetItem* key_item = ui->tablewidget_params->item(row, 0);
    const QTableWidgetItem* value_item = ui->tablewidget_params->item(row, 1);
    const QString key = key_item ? key_item->text().trimmed() : QString();
    if (key.isEmpty()) continue;
    const QVariant old_value = old_params.value(key);
    if (old_value.isValid() && !IsEditable(old_value)) {
      params.insert(key, old_value);
      continue;
    }
    params.insert(key, ValueFromText(value_item ? value_item->text() : QString(), old_value));
  }
  SetParams(params);
}
