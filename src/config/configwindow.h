#pragma once

#include <QDialog>
#include <QList>

class ConfigWidget;
namespace Ui {
class ConfigWindow;
}

// The configuration mode's window: a list of settings pages on the left, the selected page on the
// right, and one button that saves every page into the configuration file.
class ConfigWindow : public QDialog {
  Q_OBJECT
 public:
  explicit ConfigWindow(QWidget* parent = nullptr);
  ~ConfigWindow() override;

  const QList<ConfigWidget*>& GetPages() const { return config_widgets; }

 public slots:
  // Every page's Save() in menu order, then one write of the file; tells the operator how it went.
  // Returns whether the file was written.
  bool Save();

 private:
  void AddPage(ConfigWidget* page, const QString& title);

  Ui::ConfigWindow* ui;
  QList<ConfigWidget*> config_widgets;
};
