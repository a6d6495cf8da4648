#include "admin/cashcollection.h"

#include "hardcore/cashbox.h"
#include "hub/hubclient.h"

const char* const CashCollection::kJournal = "collections";

namespace {

// The journal store's note of the last collection whose row was recorded: "<amount> <time>".
const char kRecordedNote[] = "recorded_collection";

QString RecordedNote(quint32 amount, qint64 time) {
  return QString::number(amount) + QLatin1Char(' ') + QString::number(time);
}

QString Logged(const QDateTime& time) {
  return time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

}  // namespace

CashCollection::CashCollection(CashBox* box, HubClient* hub_client)
    : Log::Local(QStringLiteral("admin"), QString::fromUtf8("Администрирование")),
      cashbox(box),
      hub(hub_client) {}

QVariantMap CashCollection::JournalRow(quint32 amount, qint64 time) {
  return QVariantMap{{QStringLiteral("time"), qulonglong(time)},
                     {QStringLiteral("bill_amount"), uint(amount)},
                     {QStringLiteral("bill_count"), 0u},
                     {QStringLiteral("coin_amount"), 0u},
                     {QStringLiteral("coin_count"), 0u}};
}

bool CashCollection::UsesHub() const {
  return hub && hub->IsUsed();
}

bool CashCollection::Begin(const QDateTime& now) {
  time = now;
  unsigned int total = 0;
  cashbox->GetTotal(total, false);
  amount = total;
  if (!cashbox->SavePendingCollection(amount, time.toSecsSinceEpoch())) {
    critical() << "collection of" << amount << "not started: the storage file could not be written";
    cashbox->DropPendingCollection();
    return false;
  }
  return true;
}

bool CashCollection::Record() {
  if (!UsesHub()) return true;
  if (!hub->AddJournalRowStored(QString::fromLatin1(kJournal), JournalRow(amount, time.toSecsSinceEpoch()))) {
    critical() << "collection of" << amount << "not recorded (journal not written), the total is kept";
    cashbox->DropPendingCollection();
    return false;
  }
  // The row leaves the journal once the hub has it; the note stays, so that a start that finds
  // this collection still pending knows it was recorded however long it has been.
  if (!hub->SetJournalNote(QString::fromLatin1(kJournal), QString::fromLatin1(kRecordedNote),
                           RecordedNote(amount, time.toSecsSinceEpoch())))
    critical() << "collection of" << amount
               << "recorded, but its note could not be written to the journal store";
  return true;
}

bool CashCollection::Finish() {
  if (!cashbox->CompleteCollection(amount)) {
    // The total is reset here and the row is recorded; the file still says "pending", which the
    // next start settles from the journal store's note if no later write gets through first.
    critical() << "collection of" << amount
               << "recorded, but the reset total could not be written to the storage file";
  } else if (UsesHub()) {
    hub->ClearJournalNote(QString::fromLatin1(kJournal), QString::fromLatin1(kRecordedNote));
  }
  debug() << "collection at" << Logged(time) << "(" << time.toSecsSinceEpoch() << "), amount" << amount;
  return true;
}

void CashCollection::Recover(CashBox* cashbox, HubClient* hub) {
  if (!cashbox) return;
  quint32 amount = 0;
  qint64 secs = 0;
  if (!cashbox->PendingCollection(&amount, &secs)) return;
  CashCollection collection(cashbox, hub);
  const QString when = Logged(QDateTime::fromSecsSinceEpoch(secs));
  // Recorded: its row is still unsent, or the note says so (the row may have reached the hub
  // since: a reset total that could not be written, then a restart much later).
  const QString journal = QString::fromLatin1(kJournal);
  const bool recorded =
      collection.UsesHub() &&
      (hub->HasUnsentJournalRow(journal, JournalRow(amount, secs)) ||
       hub->JournalNote(journal, QString::fromLatin1(kRecordedNote)) == RecordedNote(amount, secs));
  if (recorded) {
    collection.warning() << "the collection of" << amount << "at" << when
                         << "was recorded before the workstation stopped; its amount leaves the total now";
    if (!cashbox->CompleteCollection(amount))
      collection.critical() << "the collection's reset total could not be written to the storage file";
    else
      hub->ClearJournalNote(journal, QString::fromLatin1(kRecordedNote));
  } else {
    collection.warning() << "the collection of" << amount << "at" << when
                         << "was cut short before it was recorded; the total is kept";
    cashbox->DropPendingCollection();
  }
}
