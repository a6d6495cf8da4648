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

  // A damaged storage file (see Storage) is the cash box's error "storage_damaged", which the
  // hub's status and the administration window show: until the operator clears latched errors,
  // and, when the total itself was lost with the file, until the next collection. Such a total
  // is marked incomplete in the record ("total_incomplete"): it counts what came in since, it is
  // not the money in the box.
  static const char* const kErrorStorageDamaged;
  // "storage_damaged" or empty.
  QString GetError() const;
  bool IsTotalIncomplete() const { return total_incomplete; }
  // Where the damaged storage file was kept (empty when it could not be set aside, or when no
  // damage is noted).
  QString DamagedStorageCopy() const;
  bool HasLatchedErrors() const;
  // The operator has seen the damage: the storage's note goes (an incomplete total stays so
  // until the next collection).
  void ClearLatchedErrors();

 signals:
  // The error changed.
  void StateChanged();

 public slots:
  // Adds a non-negative whole amount (smallest currency unit). Anything else (negative, not a
  // number, a sum that would overflow) is refused with a warning and leaves the total as it is.
  // Returns whether the amount was added.
  bool AddAmount(QVariant amount);

 private:
  quint32 total_amount = 0;
  bool total_incomplete = false;
};
