#pragma once

#include <QDateTime>
#include <QVariantMap>

#include "core/log.h"

class CashBox;
class HubClient;

// A cash collection: the amount in the box goes into the hub's "collections" journal and out of
// the box's total exactly once, whenever the power goes.
//
// Three steps, each on disk before the next begins:
//   1. Begin: the amount and time are noted as a pending collection in the box's storage record;
//   2. Record: the journal row is written (when a hub is used);
//   3. Finish: the amount leaves the total and the pending note goes, in one storage write.
// A workstation that stopped between them finds the note at its next start (Recover): if the
// journal holds the row, the collection happened and the total is brought down now; if not,
// nothing was recorded and the total stays for the next collection. Nothing runs the event loop
// between the steps, so the row cannot reach the hub (and leave the journal) before step 3.
// Step 2 also leaves a note in the journal store that the row was recorded, which step 3 takes
// away: when step 3's write fails, the row may reach the hub before the next start, and the note
// then still tells Recover that the collection happened.
class CashCollection : public Log::Local {
 public:
  static const char* const kJournal;  // "collections"

  // hub: null, or not used, when there is no journal to write.
  CashCollection(CashBox* cashbox, HubClient* hub);

  // The journal row of a collection of amount at time (seconds since the epoch).
  static QVariantMap JournalRow(quint32 amount, qint64 time);

  // The three steps; Collect runs them in order. Each answers false when its write failed, after
  // undoing its own step and those before it.
  bool Begin(const QDateTime& now);
  bool Record();
  bool Finish();
  bool Collect(const QDateTime& now) { return Begin(now) && Record() && Finish(); }

  quint32 Amount() const { return amount; }
  QDateTime Time() const { return time; }

  // At start-up: settles a collection that an earlier run left pending. Call after the hub
  // client has been made (it reads its journals then) and before the event loop runs.
  static void Recover(CashBox* cashbox, HubClient* hub);

 private:
  bool UsesHub() const;

  CashBox* cashbox;
  HubClient* hub;
  quint32 amount = 0;
  QDateTime time;
};
