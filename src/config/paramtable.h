#pragma once

#include "paramdialog.h"

namespace Ui {
class ParamTableDialog;
}

// A plain key/value editor of an entry's "params", for drivers without a dialog of their own
// (card keys, allowed bank hosts and the like). Values the table cannot show as one line of text
// (lists, maps) are shown read-only and kept as they are.
class ParamTable : public ParamDialog {
  Q_OBJECT
 public:
  ParamTable(QWidget* parent, QVariantMap& device_entry);
  ~ParamTable() override;

  QString Check() override;
  void Save() override;

 private slots:
  void AddRow();
  void RemoveRow();

 private:
  // The value a row's text stands for, given the value the key held before (if any).
  static QVariant ValueFromText(const QString& text, const QVariant& old_value);
  static bool IsEditable(const QVariant& value);

  Ui::ParamTableDialog* ui;
};
