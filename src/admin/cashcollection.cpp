#include "admin/cashcollection.h"

#include "hardcore/cashbox.h"
#include "hub/hubclient.h"

const char* const CashCollection::kJournal = "collections";

namespace {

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
  return true;
}

bool CashCollection::Finish() {
  if (!cashbox->CompleteCollection(amount)) {
    // The total is reset here and the row is recorded; the file still says "pending", which the
    // next start settles from the journal if no later write gets through first.
    critical() << "collection of" << amount << "recorded, but the reset total could not be written to the storage file";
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
  const bool recorded = collection.UsesHub() &&
                        hub->HasUnsentJournalRow(QString::fromLatin1(kJournal), JournalRow(amount, secs));
  if (recorded) {
    collection.warning() << "the collection of" << amount << "at" << when
                         << "was recorded before the workstation stopped; its amount leaves the total now";
    if (!cashbox->CompleteCollection(amount))
      collection.critical() << "the collection's reset total could not be written to the storage file";
  } else {
    collection.warning() << "the collection of" << amount << "at" << when
                         << "was cut short before it was recorded; the total is kept";
    cashbox->DropPendingCollection();
  }
}
