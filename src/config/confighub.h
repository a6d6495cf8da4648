#pragma once

#include "configwidget.h"

namespace Ui {
class ConfigHubWidget;
}

// The hub page: which hub the workstation connects to (section "hub", key "url").
class ConfigHub : public ConfigWidget {
  Q_OBJECT
 public:
  // Combo box rows before the presets.
  enum { ROW_NONE = 0, ROW_MANUAL = 1, ROW_FIRST_PRESET = 2 };

  explicit ConfigHub(QWidget* parent = nullptr);
  ~ConfigHub() override;

  QString Check() override;
  // The "url" that Save() would store.
  QString SelectedUrl() const;

 public slots:
  void Save() override;
  void ServerIndexChanged(int index);

 private:
  Ui::ConfigHubWidget* ui;
};
