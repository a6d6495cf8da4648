#pragma once

#include <QByteArray>

#include "sync/element.h"
#include "sync/parammap.h"

namespace SyncBench {

// A journal request as the connection sends it: one r element per row with a handful of p
// fields, grown until its text form reaches at least target_bytes.
inline Sync::Element BuildJournalMessage(int target_bytes) {
  Sync::Element message("sync_request");
  message.AddAttribute("idx", "1700000000123456");
  message.AddAttribute("type", "journal");
  message.AddAttribute("uid", "cash_events");
  qint64 size = message.Dump(false).size();
  for (int i = 0; size < target_bytes; ++i) {
    Sync::Element& r = message.AddChild("r");
    r.AddAttribute("idx", QByteArray::number(1700000000000000LL + i * 37) + "-" + QByteArray::number(i % 4));
    Sync::ParamMap row;
    row.Set("amount", 100 * (i % 50));
    row.Set("currency", "RUB");
    row.Set("device_uid", "cashbox-7f3a");
    row.Set("event", i % 3 ? "accepted" : "dispensed");
    row.Set("note", "bill \"5000\" <slot 2> & tray");
    row.Set("time", 1700000000 + i);
    row.Dump(r, "p");
    size += r.Dump(false).size();
  }
  return message;
}

}  // namespace SyncBench
