#pragma once

#include <QTimer>

#include "admin/adminwidget.h"

namespace Ui {
class ConsoleAdminWidget;
}

// Console page: the log's recent lines, filtered by module and level, coloured by level and
// followed live while the page is shown.
class ConsoleAdminWidget : public AdminWidget {
  Q_OBJECT
 public:
  // Production refresh interval while the page is shown; a test may change it on the timer
  // (object name "console_update_timer").
  static const int kUpdateIntervalMs = 200;
  // Lines kept in the view; the oldest go first.
  static const int kMaxLines = 2000;

  explicit ConsoleAdminWidget(QWidget* parent = nullptr);
  ~ConsoleAdminWidget() override;

  // A log line as the view shows it: control characters (the line break aside) become visible
  // symbols, so no line can disturb the view.
  static QString Printable(const QString& line);

 public slots:
  void Filter(int idx);
  void UpdateConsole();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Ui::ConsoleAdminWidget* ui;
  unsigned long long log_message_seq = 0;
  QTimer console_update_timer;
};
