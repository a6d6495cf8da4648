#pragma once

#include <QObject>
#include <QVariant>

#include "core/log.h"

// Running total of the money taken at the workstation, kept in the storage record "cashbox"
// ("total_amount"). The page adds to it through the script object "cashbox"; the administration
// screen reads and clears it at collection. Main thread only.
class CashBox : public QObject, public Log::Local {
  Q_OBJECT
 public:
  explicit CashBox(QObject* parent = nullptr);

  // The total; with clear true (collection) it also resets it to 0 and stores that.
  quint32 GetTotal(unsigned int& amount, bool clear);
  void UpdateStorage();

 public slots:
  // Adds a non-negative whole amount (smallest currency unit). Anything else (negative, not a
  // number, a sum that would overflow) is refused with a warning and leaves the total as it is.
  // Returns whether the amount was added.
  bool AddAmount(QVariant amount);

 private:
  quint32 total_amount = 0;
};
