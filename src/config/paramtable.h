#pragma once

#include <QList>

#include "paramdialog.h"

class QWidget;

namespace Ui {
class ParamTableDialog;
}

// The form of a driver without a dialog of its own, drawn from its parameter table: one row per
// parameter of the table, in table order, with its key, an editor of its type (a check box, a
// list of named values, a number box, or a line of text for hex keys, host lists and texts)
// showing the stored value or the default, and its label. OK checks every value against the
// table. Keys the table does not know (and every key of a driver without a table) follow as plain
// key/value rows; values such a row cannot show as one line of text (lists, maps) are shown
// read-only and kept as they are.
class ParamTable : public ParamDialog {
  Q_OBJECT
 public:
  ParamTable(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params = DeviceParams());
  ~ParamTable() override;

  QString Check() override;
  void Save() override;

 private slots:
  void AddRow();
  void RemoveRow();

 private:
  // One row of a parameter of the table.
  struct Field {
    const DeviceParam* param = nullptr;
    int row = 0;
    QWidget* editor = nullptr;  // null: the value is the text of the row's item
    QVariant shown;             // what the editor showed at first (see Current)
  };

  void AddField(int row, const DeviceParam& param, const QVariant& stored);
  // What the field's editor holds now: a check state, an index, a number or a text.
  QVariant Current(const Field& field) const;
  // The value the field stands for, for the check and for the entry.
  QVariant Value(const Field& field) const;

  // The value a row's text stands for, given the value the key held before (if any).
  static QVariant ValueFromText(const QString& text, const QVariant& old_value);
  static bool IsEditable(const QVariant& value);

  Ui::ParamTableDialog* ui;
  QList<Field> fields;  // rows 0 .. fields.size() - 1
};
