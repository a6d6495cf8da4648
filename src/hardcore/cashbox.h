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

  // The total; with clear true it also resets it to 0 and stores that.
  quint32 GetTotal(unsigned int& amount, bool clear);
  // Stores the total and writes the storage file at once.
  void UpdateStorage();

  // A collection under way, kept in the same storage record beside the total, so that the total
  // and the collection's state always reach the file in one write. Each call below changes the
  // record and writes the storage file before it returns: true only when the file was written.
  //
  // Notes that the amount is being collected at the time (seconds since the epoch).
  bool SavePendingCollection(quint32 amount, qint64 time);
  // Takes the collected amount out of the total and drops the pending collection.
  bool CompleteCollection(quint32 amount);
  // Drops the pending collection; the total stays.
  bool DropPendingCollection();
  // The pending collection, if there is one.
  bool PendingCollection(quint32* amount, qint64* time) const;

 public slots:
  // Adds a non-negative whole amount (smallest currency unit). Anything else (negative, not a
  // number, a sum that would overflow) is refused with a warning and leaves the total as it is.
  // Returns whether the amount was added.
  bool AddAmount(QVariant amount);

 private:
  quint32 total_amount = 0;
};
