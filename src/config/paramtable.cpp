/*
 * Builds a generic parameter form from a driver's table. The first rows are the table's
 * parameters, each kept as a Field holding either a typed editor or a text cell. The rows after
 * them are free key/value rows for keys the table does not know. Check() validates every Field
 * against the table and looks for duplicate keys. Save() rebuilds the whole params map, keeps
 * untouched fields as they were stored, and parses the free rows' text by the type each key had
 * before.
 */
#include "paramtable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSet>
#include <QSpinBox>

#include <climits>

#include "ui_paramtable.h"

namespace {

// Only a string of blanks counts as empty text. An invalid QVariant or a number does not, so only
// an emptied text cell reverts a hex key to its default.
bool IsEmptyText(const QVariant& value) {
  return value.userType() == QMetaType::QString && value.toString().trimmed().isEmpty();
}

}  // namespace

ParamTable::ParamTable(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params)
    : ParamDialog(parent, device_entry, params), ui(new Ui::ParamTableDialog) {
  ui->setupUi(this);
  UseButtons(ui->buttonbox);
  connect(ui->button_add, &QPushButton::clicked, this, &ParamTable::AddRow);
  connect(ui->button_remove, &QPushButton::clicked, this, &ParamTable::RemoveRow);
  setWindowTitle(tr("Параметры: %1").arg(device_entry.value(QStringLiteral("uid")).toString()));

  // A third column says what each parameter means.
  ui->tablewidget_params->setColumnCount(3);
  ui->tablewidget_params->setHorizontalHeaderItem(2, new QTableWidgetItem(tr("Описание")));
  const QVariantMap stored = Params();
  // Keys the table does not describe become the free rows placed after the table's rows.
  QVariantMap others = stored;
  for (const DeviceParam& param : Table().Entries()) others.remove(param.Key());
  // The row count is set before any setItem, so rows 0 to Entries().size() - 1 hold the fields,
  // which RemoveRow and Check rely on.
  ui->tablewidget_params->setRowCount(Table().Entries().size() + others.size());
  int row = 0;
  for (const DeviceParam& param : Table().Entries()) AddField(row++, param, stored.value(param.Key()));
  for (auto it = others.constBegin(); it != others.constEnd(); ++it, ++row) {
    auto* key = new QTableWidgetItem(it.key());
    auto* value = new QTableWidgetItem;
    // A value that cannot round-trip through one line of text gets both its key and value locked,
    // and Save keeps the stored value for it.
    if (IsEditable(it.value())) {
      value->setText(it.value().toString());
    } else {
      value->setText(tr("(%1, не редактируется)").arg(QString::fromLatin1(it.value().typeName())));
      value->setFlags(value->flags() & ~Qt::ItemIsEditable);
      key->setFlags(key->flags() & ~Qt::ItemIsEditable);
    }
    ui->tablewidget_params->setItem(row, 0, key);
    ui->tablewidget_params->setItem(row, 1, value);
    auto* about = new QTableWidgetItem;
    about->setFlags(about->flags() & ~Qt::ItemIsEditable);
    ui->tablewidget_params->setItem(row, 2, about);
  }
  ui->tablewidget_params->resizeColumnsToContents();
  resize(qMax(width(), 960), height());  // room for the descriptions
}

ParamTable::~ParamTable() {
  delete ui;
}

// Picks an editor only for a value the table accepts. BOOL gets a check box. UINT with names gets
// a list. UINT whose Max fits an int gets a spin box. Anything else, and any refused stored value,
// gets a plain text cell so the raw value can be seen.
void ParamTable::AddField(int row, const DeviceParam& param, const QVariant& stored) {
  Field field;
  field.param = &param;
  field.row = row;
  QVariant value;
  const bool good = param.Read(stored, &value);
  auto* key = new QTableWidgetItem(param.Key());
  key->setFlags(key->flags() & ~Qt::ItemIsEditable);
  key->setToolTip(param.Label());
  ui->tablewidget_params->setItem(row, 0, key);
  const QString editor_name = QStringLiteral("param_") + param.Key();
  const QStringList choices = param.ChoiceLabels();
  if (param.GetType() == DeviceParam::BOOL && good) {
    auto* box = new QCheckBox;
    box->setChecked(value.toBool());
    field.editor = box;
  } else if (param.GetType() == DeviceParam::UINT && !choices.isEmpty() && good) {
    auto* box = new QComboBox;
    // The names carry the values Min, Min+1 and so on. With Min 1 and three names the data are 1,
    // 2 and 3, and Current returns that data, not the index.
    for (int i = 0; i < choices.size(); ++i) box->addItem(choices.at(i), param.Min() + uint(i));
    // A good value past the names stays what it is.
    if (box->findData(value.toUInt()) < 0) box->addItem(param.ToText(value), value.toUInt());
    box->setCurrentIndex(box->findData(value.toUInt()));
    field.editor = box;
  } else if (param.GetType() == DeviceParam::UINT && param.Max() <= uint(INT_MAX) && good) {
    auto* box = new QSpinBox;
    box->setRange(int(param.Min()), int(param.Max()));
    box->setValue(int(value.toUInt()));
    field.editor = box;
  }
  auto* text = new QTableWidgetItem;
  // The editor sits over an empty, locked text item. Current reads the widget first, so that
  // item's text is never taken as the value.
  if (field.editor) {
    field.editor->setObjectName(editor_name);
    text->setFlags(text->flags() & ~Qt::ItemIsEditable);
    ui->tablewidget_params->setCellWidget(row, 1, field.editor);
  } else if (!good) {
    text->setText(stored.toString());  // as it stands: OK says what is wrong with it
  } else if (!(param.IsSecret() && !stored.isValid())) {
    text->setText(param.ToText(value));  // a secret's default is not shown: an empty field stands for it
  }
  ui->tablewidget_params->setItem(row, 1, text);
  QString about = param.Label();
  // A secret's description says empty means the default, because its default is never shown. Other
  // parameters name their default only when it has a non-empty text.
  if (param.IsSecret())
    about += tr(" (пусто: значение по умолчанию)");
  else if (!param.Default().isNull() && !param.ToText(param.Default()).isEmpty())
    about += tr(" (по умолчанию: %1)").arg(param.ToText(param.Default()));
  auto* label = new QTableWidgetItem(about);
  label->setFlags(label->flags() & ~Qt::ItemIsEditable);
  label->setToolTip(about);
  ui->tablewidget_params->setItem(row, 2, label);
  fields.append(field);
  // Recorded after appending, so Save can tell an untouched field by comparing Current with this
  // first state.
  fields.last().shown = Current(fields.last());
}

QVariant ParamTable::Current(const Field& field) const {
  // A field without an editor, or whose text item is missing, yields its cell text or an empty
  // string.
  if (auto* box = qobject_cast<QCheckBox*>(field.editor)) return box->isChecked();
  if (auto* box = qobject_cast<QComboBox*>(field.editor)) return box->currentData();
  if (auto* box = qobject_cast<QSpinBox*>(field.editor)) return uint(box->value());
  const QTableWidgetItem* item = ui->tablewidget_params->item(field.row, 1);
  return item ? item->text() : QString();
}

QVariant ParamTable::Value(const Field& field) const {
  const QVariant current = Current(field);
  // Editor values are already typed. Text goes through the table's FromText so the check and the
  // entry see the parameter's type.
  if (field.editor) return current;
  return field.param->FromText(current.toString());
}

// Only these scalar types print as one line and parse back. Lists, maps and other types are shown
// read-only.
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

// Unchanged text returns the old value with its type. Otherwise the text is parsed as the old
// type, and a failed parse or an absent old value leaves a string. With an old uint 5, "12" gives
// uint 12 and "abc" gives the string "abc".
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
      // Only these four spellings convert. Any other text for a boolean key is stored as a string.
      if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
      if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
      break;
    default:
      break;
  }
  return text;
}

// New rows land after the fields, so they count as free key/value rows. They get no description
// item, and editing starts on the key.
void ParamTable::AddRow() {
  const int row = ui->tablewidget_params->rowCount();
  ui->tablewidget_params->insertRow(row);
  ui->tablewidget_params->setItem(row, 0, new QTableWidgetItem);
  ui->tablewidget_params->setItem(row, 1, new QTableWidgetItem);
  ui->tablewidget_params->setCurrentCell(row, 0);
  ui->tablewidget_params->editItem(ui->tablewidget_params->item(row, 0));
}

// With no current row, currentRow is -1, which is below fields.size(), so nothing is removed.
void ParamTable::RemoveRow() {
  // The table's own rows stay: each stands for its parameter (its default when left empty).
  const int row = ui->tablewidget_params->currentRow();
  if (row >= fields.size()) ui->tablewidget_params->removeRow(row);
}

// The first refused field ends the check with its key in front. Blank free keys are skipped, as
// Save drops them too. A free key that repeats a table key or another free key is reported.
QString ParamTable::Check() {
  for (const Field& field : qAsConst(fields)) {
    const QVariant value = Value(field);
    // An emptied hex key goes back to its default.
    if (field.param->GetType() == DeviceParam::HEX && IsEmptyText(value)) continue;
    const QString refusal = Refusal(*field.param, value);
    if (!refusal.isEmpty()) return field.param->Key() + QStringLiteral(" — ") + refusal;
  }
  QSet<QString> keys;
  for (const Field& field : qAsConst(fields)) keys.insert(field.param->Key());
  for (int row = fields.size(); row < ui->tablewidget_params->rowCount(); ++row) {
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
  // Built from scratch rather than from the old map. A free row that was removed, or whose key was
  // blanked, therefore drops that key from the entry.
  QVariantMap params;
  for (const Field& field : qAsConst(fields)) {
    const QString key = field.param->Key();
    const QVariant old_value = old_params.value(key);
    if (Current(field) == field.shown) {
      // Untouched: the entry keeps what it had, an absent key stays absent (its default).
      if (old_value.isValid()) params.insert(key, old_value);
      continue;
    }
    const QVariant value = Value(field);
    // An emptied hex field is left out, so the key is absent and the driver uses its default.
    if (field.param->GetType() == DeviceParam::HEX && IsEmptyText(value)) continue;
    params.insert(key, value);
  }
  for (int row = fields.size(); row < ui->tablewidget_params->rowCount(); ++row) {
    const QTableWidgetItem* key_item = ui->tablewidget_params->item(row, 0);
    const QTableWidgetItem* value_item = ui->tablewidget_params->item(row, 1);
    const QString key = key_item ? key_item->text().trimmed() : QString();
    if (key.isEmpty()) continue;
    const QVariant old_value = old_params.value(key);
    // A locked row's stored value is kept whatever its text cell says.
    if (old_value.isValid() && !IsEditable(old_value)) {
      params.insert(key, old_value);
      continue;
    }
    params.insert(key, ValueFromText(value_item ? value_item->text() : QString(), old_value));
  }
  SetParams(params);
}
