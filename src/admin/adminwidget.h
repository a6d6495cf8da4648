#pragma once

#include <QWidget>

// Base of the administration window's pages.
class AdminWidget : public QWidget {
  Q_OBJECT
 public:
  explicit AdminWidget(QWidget* parent = nullptr) : QWidget(parent) {}

 public slots:
  // Refreshes what the page shows.
  virtual void Update() {}
};
