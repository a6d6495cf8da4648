#pragma once

#include <QString>
#include <QWidget>

// One page of the configuration window.
class ConfigWidget : public QWidget {
  Q_OBJECT
 public:
  explicit ConfigWidget(QWidget* parent = nullptr) : QWidget(parent) {}

  // Why the page cannot be saved as it stands (empty when it can). The window asks every page
  // before it saves any, so a refused page leaves the configuration untouched.
  virtual QString Check() { return QString(); }

 public slots:
  // Writes the page's settings into the configuration (not yet the file).
  virtual void Save() {}
  // Refreshes the page.
  virtual void Update() {}
};
