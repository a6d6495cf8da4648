#pragma once

#include <QDialog>
#include <QList>

class AdminWidget;

namespace Ui {
class AdminWindow;
}

// The service screen of a running workstation: a list of pages on the left, the selected page on
// the right. The caller runs it with exec() and destroys it afterwards; each opening builds the
// pages afresh.
class AdminWindow : public QDialog {
  Q_OBJECT
 public:
  explicit AdminWindow(QWidget* parent = nullptr);
  ~AdminWindow() override;

  // The pages in menu order.
  const QList<AdminWidget*>& GetAdminWidgets() const { return admin_widgets; }

  // The style every page shares: large text and buttons that a finger can hit.
  static QString TouchStyleSheet();

 private slots:
  void SelectPage(int row);

 private:
  void AddPage(AdminWidget* page, const QString& menu_text);

  Ui::AdminWindow* ui;
  QList<AdminWidget*> admin_widgets;
};

// Opens the administration window modally over parent, after the PIN when one is configured.
// The web window's administration hook (F1 and the page's controller.Admin()).
void RunAdminWindow(QWidget* parent);

// Registers the window's compiled-in resources (status icons). Safe to call more than once.
void InitAdminResources();
