/*
 * Serves the hub side of workstation sync: authentication enrols, approves and hands out tokens,
 * and each bound device gets one HubContext that receives its journals, status trees and web
 * requests. Journal requests and trees are gathered in one pending group and handed to the
 * committer, with at most one commit in flight; the next group starts only when Committed runs. A
 * request queued through ReceiveJournalRequest is acknowledged to its connection only after that
 * commit returns. Trees are stored both as QDataStream bytes (WriteOV/ReadOV) and as indented text
 * (TreeText).
 */
#include "hubserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include "sync/connection.h"
#include "sync/storage.h"

#include "hubstore.h"
#include "hubtext.h"
#include "webappdir.h"

namespace {

QMap<QString, QString> ToFields(const Sync::ParamMap& params) {
  QMap<QString, QString> fields;
  for (auto it = params.constBegin(); it != params.constEnd(); ++it)
    fields.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
  return fields;
}

// A peer-chosen name as it may appear in a log line.
QString Shown(const QString& text) {
  return HubText::Printable(text);
}

// Eight 32-bit words from the system generator give 32 random bytes, so the token is 64 hex
// characters.
QByteArray NewToken() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
}

// The field order here (uid, values, null values, child count, then each child in turn) is the
// order ReadOV reads back; changing one means changing both.
void WriteOV(QDataStream& out, const Sync::OV& ov) {
  out << ov.uid << static_cast<QMap<QByteArray, QByteArray>>(ov.values) << ov.values.null_values_map
      << static_cast<quint32>(ov.childrens.size());
  for (const Sync::OV& child : ov.childrens) WriteOV(out, child);
}

// The depth bound stops a deeply nested stored tree from recursing without limit. The stream
// status is checked before the child count is trusted, and a truncated child fails the whole read.
// Children are keyed by uid, so a repeated uid keeps only the last child read.
bool ReadOV(QDataStream& in, Sync::OV& ov, int depth) {
  if (depth > Sync::BaseConnection::kMaxDepth) return false;
  QMap<QByteArray, QByteArray> values;
  quint32 children = 0;
  in >> ov.uid >> values >> ov.values.null_values_map >> children;
  if (in.status() != QDataStream::Ok) return false;
  // Values are read as a plain QMap and inserted one by one into ov.values, mirroring the cast
  // WriteOV makes when writing.
  for (auto it = values.constBegin(); it != values.constEnd(); ++it) ov.values.insert(it.key(), it.value());
  for (quint32 i = 0; i < children; ++i) {
    Sync::OV child;
    if (!ReadOV(in, child, depth + 1)) return false;
    ov.childrens.insert(child.uid, child);
  }
  return true;
}

// The exact form of a tree in the database (QDataStream at the fleet's stream version).
QByteArray TreeData(const Sync::OV& ov) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  // TreeFromData sets the same stream version; bytes already in the database read back only while
  // the two stay equal.
  out.setVersion(QDataStream::Qt_4_8);
  WriteOV(out, ov);
  return bytes;
}

bool TreeFromData(const QByteArray& bytes, Sync::OV& ov) {
  QDataStream in(bytes);
  in.setVersion(QDataStream::Qt_4_8);
  return ReadOV(in, ov, 0);
}

HubStore::JournalRequest MakeRequest(const QByteArray& device_uid, const QByteArray& journal_uid,
                                     const Sync::Journal::RowList& rows) {
  HubStore::JournalRequest request;
  request.device_uid = QString::fromLatin1(device_uid);
  request.journal_uid = QString::fromLatin1(journal_uid);
  // Each row carries its device and journal uid, its index as text and its parameters as Latin-1
  // strings.
  for (const Sync::Journal::JournalRow& row : rows)
    request.rows << HubStore::JournalRow{request.device_uid, request.journal_uid,
                                         QString::fromLatin1(row.idx), ToFields(row.param_map), 0};
  return request;
}

}  // namespace

// --- HubContext ---------------------------------------------------------------------------------

HubContext::HubContext(HubServer* owner, const QByteArray& uid)
    : Sync::Context(Sync::Context::STORAGE_MEMORY, QString()), server(owner), device_uid(uid) {}

// Without an open writer or a bound connection the rows are refused at once. Otherwise they join
// the gathering group together with a Waiter holding this connection and ticket, and
// RECEIPT_PENDING leaves the answer to HubServer::Committed.
Sync::Context::Receipt HubContext::ReceiveJournalRequest(const QByteArray& journal_uid,
                                                         const Sync::Id& /*peer_id*/,
                                                         const Sync::Journal::RowList& rows, quint64 ticket) {
  if (!server->writer_open || !sync_connection) {
    qWarning().noquote() << "hub: no database writer; journal rows of"
                         << Shown(QString::fromLatin1(device_uid)) << "not acknowledged";
    return RECEIPT_REFUSED;
  }
  server->Queue(MakeRequest(device_uid, journal_uid, rows),
                HubServer::Waiter{device_uid, sync_connection, ticket});
  return RECEIPT_PENDING;
}

// Stores the rows in the calling thread through the event loop's own store connection. Synced
// commits are switched on only around this call, because the constructor leaves that connection
// unsynced. StoreRequests fills stored and inserted on the list element, so the reference into the
// list is read after the call.
bool HubContext::ProcessJournalRows(const QByteArray& journal_uid, const Sync::Id& /*peer_id*/,
                                    const Sync::Journal::RowList& rows) {
  QList<HubStore::JournalRequest> requests{MakeRequest(device_uid, journal_uid, rows)};
  const HubStore::JournalRequest& request = requests.first();
  server->store->SetSyncedCommits(true);
  const bool stored = server->store->StoreRequests(requests) && request.stored;
  server->store->SetSyncedCommits(false);
  if (!stored) {
    qWarning().noquote() << "hub: cannot store" << request.rows.size() << "journal rows of"
                         << Shown(request.device_uid) << Shown(request.journal_uid)
                         << server->store->LastError()
                         << "- not acknowledged, the workstation sends them again";
    return false;
  }
  // A signal per row the store reports as newly inserted; a resent row emits nothing.
  for (int i = 0; i < request.rows.size(); ++i)
    if (request.inserted.value(i)) emit server->JournalRowReceived(request.device_uid, request.journal_uid);
  return true;
}

void HubContext::ProcessOV(const QByteArray& uid, const Sync::Id& /*peer_id*/, const Sync::OV& ov) {
  const QString device = QString::fromLatin1(device_uid);
  // Written with the next commit; the tree comes whole again after a reconnect.
  server->QueueTree(HubStore::ValueTree{device, QString::fromLatin1(uid), HubServer::TreeText(ov),
                                        TreeData(ov), QDateTime::currentSecsSinceEpoch()});
  // Emitted when the tree is queued, not when it is committed.
  emit server->TreeReceived(device, QString::fromLatin1(uid));
}

void HubContext::ProcessRR(const QByteArray& uid, const Sync::Id& /*peer_id*/, Sync::RRQuery& query) {
  const QString url = QString::fromLatin1(query.request_param_map.value("url"));
  // Starts as 404: any other channel, an invalid path or a page Read cannot find ends in the "Not
  // found" answer below.
  int code = 404;
  bool valid = false;
  QString relative = WebAppDir::RelativePath(url, &valid);
  // A path with "..", a backslash or a NUL names no page of ours, not the start page either.
  if (uid == "ostrel" && valid) {
    if (relative == QLatin1String("cache.xml")) {
      query.response = server->webapp->CacheIndex();
      query.response_param_map.Set("content-type", "text/xml; charset=utf-8");
      code = 200;
    } else {
      QByteArray content;
      QString content_type;
      // A non-empty url whose relative path is empty gets the start page; an empty url keeps the
      // empty name for Read.
      if (relative.isEmpty() && !url.isEmpty()) relative = QStringLiteral("index.html");
      if (server->webapp->Read(relative, &content, &content_type)) {
        query.response = content;
        query.response_param_map.Set("content-type", content_type.toLatin1());
        code = 200;
      }
    }
  }
  if (code != 200) {
    query.response = "Not found";
    query.response_param_map.Set("content-type", "text/plain; charset=utf-8");
  }
  // The code travels as a response parameter, set for found and not-found answers alike.
  query.response_param_map.Set("code", code);
  QVariantMap params;
  for (auto it = query.request_param_map.constBegin(); it != query.request_param_map.constEnd(); ++it)
    params.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
  // Emitted for every request, whatever its code, with the request parameters converted to
  // strings.
  emit server->RequestServed(QString::fromLatin1(device_uid), QString::fromLatin1(uid), params, code);
}

// --- HubServer ----------------------------------------------------------------------------------

HubServer::HubServer(HubStore* hub_store, WebAppDir* web_app, const QString& dir)
    : Sync::Server("ostrel-hub", "hub"), store(hub_store), webapp(web_app), data_dir(dir) {
  // Runs before the writer opens, on the event loop's store connection.
  if (!data_dir.isEmpty()) TakeOverDataDir(store, data_dir);
  // What the event loop writes itself (tokens, approvals, the pending list) can be had again
  // after a power cut: a fleet that arrives at once does not wait for a disk sync per
  // workstation. Journal rows go through the writer, whose every commit is synced.
  store->SetSyncedCommits(false);
  QString error;
  // When this fails, ReceiveJournalRequest refuses every request and StartCommit never starts a
  // commit.
  writer_open = committer.Open(store->Database(), &error);
  if (!writer_open)
    qWarning().noquote() << "hub: cannot open the database for journal rows:" << error
                         << "- no journal row is acknowledged";
}

HubServer::~HubServer() {
  // The commit in flight ends first: rows it stores stay stored (unacknowledged, they come again
  // and are kept once).
  committer.Stop();
  // Connections go first, while the contexts they are bound to still exist.
  close();
  // Both containers are emptied before any connection is deleted, so the loop runs over a copy and
  // no entry left in them points to a deleted connection.
  const Sync::BaseConnectionSet connections = connection_set;
  connection_set.clear();
  connection_map.clear();
  for (Sync::BaseConnection* connection : connections) delete connection;
  // Contexts are deleted last, after every connection bound to them is gone.
  qDeleteAll(context_map);
  context_map.clear();
}

int HubServer::TakeOverDataDir(HubStore* hub_store, const QString& dir) {
  // Files are taken in name order; a directory without *.dat files returns 0 without a log line.
  QDir devices(QDir(dir).filePath(QStringLiteral("devices")));
  const QStringList files = devices.entryList({QStringLiteral("*.dat")}, QDir::Files, QDir::Name);
  if (files.isEmpty()) return 0;
  // The files are named by a hash of the device uid: the uids the database knows name them.
  QMap<QString, QString> uid_of;
  for (const QString& uid : hub_store->KnownDevices())
    uid_of.insert(QString::fromLatin1(
                      QCryptographicHash::hash(uid.toLatin1(), QCryptographicHash::Sha256).toHex().left(32)),
                  uid);
  int taken = 0;
  for (const QString& name : files) {
    const QString path = devices.filePath(name);
    const QString uid = uid_of.value(name.chopped(4));
    Sync::QFileStorage file(path);
    bool ok = true;
    // An unknown file keeps ok true, so it is renamed like the others and not tried again at the
    // next start.
    if (uid.isEmpty()) {
      qWarning().noquote() << "hub: no known workstation for" << path << "- kept as" << path + ".migrated";
    } else {
      for (auto it = file.object_param_map.constBegin(); it != file.object_param_map.constEnd() && ok; ++it) {
        const QString set = it.value().toMap().value(QStringLiteral("last_idx_set")).toString();
        if (set.isNull()) continue;
        // A newer filter (the database written since) wins.
        ok = hub_store->SetLastIdxSet(uid, it.key(), set.split(QLatin1Char(','), Qt::SkipEmptyParts), true);
      }
    }
    // A file that fails is left under its name, so the next start tries it again.
    if (!ok) {
      qWarning().noquote() << "hub: cannot take over" << path << hub_store->LastError();
      continue;
    }
    // The old .migrated copy is removed first, since QFile::rename does not replace an existing
    // file.
    QFile::remove(path + QStringLiteral(".migrated"));
    if (!QFile::rename(path, path + QStringLiteral(".migrated"))) {
      qWarning().noquote() << "hub: cannot rename" << path;
      continue;
    }
    ++taken;
  }
  qInfo().noquote() << "hub: took over" << taken << "workstation file(s) of" << devices.path();
  return taken;
}

// Request and waiter are appended at the same position; Committed pairs them by index. With a
// commit in flight they wait for the next group.
void HubServer::Queue(HubStore::JournalRequest request, const Waiter& waiter) {
  gathering.requests << request;
  gathering_waiters << waiter;
  if (!in_flight) StartCommit();
}

// The gathering group holds at most one tree per device and tree uid. Example: two trees for (d,
// t) arriving while a commit is in flight leave only the second, written in its first one's slot.
void HubServer::QueueTree(const HubStore::ValueTree& tree) {
  const QPair<QString, QString> key(tree.device_uid, tree.tree_uid);
  const int at = gathering_tree_at.value(key, -1);
  if (at >= 0) {
    gathering.trees[at] = tree;
  } else {
    gathering_tree_at.insert(key, gathering.trees.size());
    gathering.trees << tree;
  }
  if (!in_flight) StartCommit();
}

// Nothing starts without a writer or with an empty gathering. The swaps move everything gathered
// into the group and leave the gathering empty. The tree index map is cleared because its
// positions pointed into the trees just moved.
void HubServer::StartCommit() {
  if (!writer_open || (gathering.requests.isEmpty() && gathering.trees.isEmpty())) return;
  HubCommitter::Group group;
  std::swap(group, gathering);
  group.id = next_group_id++;
  QList<Waiter> waiters;
  std::swap(waiters, gathering_waiters);
  gathering_tree_at.clear();
  // Set before Commit, so Queue and QueueTree called before the callback only gather.
  in_flight = true;
  committer.Commit(std::move(group), this,
                   [this, waiters](const HubCommitter::Group& done) { Committed(done, waiters); });
}

// When the group did not commit, no request in it is kept and every waiter is told so. A request
// is kept only when the group committed and the store marked it stored.
void HubServer::Committed(const HubCommitter::Group& group, const QList<Waiter>& waiters) {
  in_flight = false;
  ++commit_count;
  if (!group.committed)
    qWarning().noquote() << "hub: cannot store" << group.requests.size()
                         << "journal request(s):" << group.error
                         << "- not acknowledged, the workstations send them again";
  for (int i = 0; i < group.requests.size() && i < waiters.size(); ++i) {
    const HubStore::JournalRequest& request = group.requests.at(i);
    const Waiter& waiter = waiters.at(i);
    const bool kept = group.committed && request.stored;
    if (group.committed && !request.stored)
      qWarning().noquote() << "hub: cannot store" << request.rows.size() << "journal rows of"
                           << Shown(request.device_uid) << Shown(request.journal_uid)
                           << "- not acknowledged, the workstation sends them again";
    if (kept) {
      ++committed_requests;
      for (int r = 0; r < request.rows.size(); ++r) {
        if (request.inserted.value(r))
          emit JournalRowReceived(request.device_uid, request.journal_uid);
        else
          qDebug().noquote() << "hub: journal row" << Shown(request.rows.at(r).idx) << "of"
                             << Shown(request.device_uid) << Shown(request.journal_uid)
                             << "is stored already";
      }
    }
    // Only the connection that sent it hears of it, and only while it is still bound.
    HubContext* context = context_map.value(waiter.device_uid, nullptr);
    if (context && context->sync_connection == waiter.link) waiter.link->FinishRequest(waiter.ticket, kept);
  }
  // Takes whatever was gathered while this commit was in flight.
  StartCommit();
}

// One context per peer uid, created on first authorization and reused across reconnects until the
// server is destroyed.
HubContext* HubServer::ContextFor(const QByteArray& peer_uid) {
  HubContext* context = context_map.value(peer_uid, nullptr);
  if (context) return context;
  context = new HubContext(this, peer_uid);
  context_map.insert(peer_uid, context);
  return context;
}

Sync::AuthResult HubServer::Auth(const QByteArray& peer_uid, const QByteArray& /*device_class*/,
                                 const QByteArray& token, bool approved) {
  const QString uid = QString::fromLatin1(peer_uid);
  // Uids longer than 256 characters are refused before the store is asked.
  if (uid.size() > 256) return Sync::AuthResult(Sync::AUTH_FAILED);
  if (!store->IsApproved(uid)) {
    if (!auto_approve) {
      // A uid already pending is not counted against the bound; max_pending 0 removes it. Refusals
      // are summed and logged at most once per 60 s, with the count reset after each log line.
      if (!store->IsPending(uid) && max_pending > 0 && store->PendingCount() >= max_pending) {
        // Somebody invents uids: the list an operator approves from stays readable.
        ++pending_refused;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (last_pending_report_msec == 0 || now - last_pending_report_msec >= 60000) {
          qWarning().noquote() << QStringLiteral(
                                      "hub: the list of workstations waiting for approval is full (%1);")
                                      .arg(max_pending)
                               << "refused" << pending_refused << "new device(s), the last" << Shown(uid)
                               << "(ostrel-hub --list-pending, --approve)";
          pending_refused = 0;
          last_pending_report_msec = now;
        }
        return Sync::AuthResult(Sync::AUTH_FAILED);
      }
      // Even when listed, the device is refused; it stays refused until approved.
      store->AddPending(uid);
      qWarning().noquote() << "hub: device" << Shown(uid) << "waits for approval (ostrel-hub --approve"
                           << Shown(uid) << ")";
      emit DevicePending(uid);
      return Sync::AuthResult(Sync::AUTH_FAILED);
    }
    // With auto_approve an unapproved device is approved here and goes on to the token check.
    if (!store->Approve(uid)) {
      qWarning().noquote() << "hub: cannot approve device" << Shown(uid) << store->LastError();
      return Sync::AuthResult(Sync::AUTH_FAILED);
    }
  }
  const HubStore::TokenCheck check = store->CheckToken(uid, token);
  // approved is the path where a device returns a token issued on this connection: only an exact
  // match with the stored token binds it.
  if (approved) {
    // The token handed out on this connection came back: the device holds it now. It must still
    // be the one stored for this uid (not revoked or replaced in the meantime).
    if (check != HubStore::TOKEN_MATCH) {
      qWarning().noquote() << "hub: device" << Shown(uid)
                           << "presented a token that is no longer its own; refused";
      return Sync::AuthResult(Sync::AUTH_FAILED);
    }
    store->ConfirmToken(uid);
    emit DeviceAuthorized(uid);
    return Sync::AuthResult(ContextFor(peer_uid), peer_uid);
  }
  // A match confirms the token and binds the device. A mismatch is refused only once the token was
  // confirmed; a mismatch on an unconfirmed token, or an unknown device, falls through to a new
  // token.
  switch (check) {
    case HubStore::TOKEN_MATCH:
      store->ConfirmToken(uid);
      emit DeviceAuthorized(uid);
      return Sync::AuthResult(ContextFor(peer_uid), peer_uid);
    case HubStore::TOKEN_MISMATCH:
      // A device that confirmed its token must present it; one that never did (the answer was
      // lost) may be given a new one.
      if (store->IsTokenConfirmed(uid)) {
        qWarning().noquote() << "hub: device" << Shown(uid) << "presented a wrong token; refused"
                             << "(ostrel-hub --revoke" << Shown(uid) << "lets it enrol again)";
        return Sync::AuthResult(Sync::AUTH_FAILED);
      }
      break;
    case HubStore::TOKEN_UNKNOWN_DEVICE:
      break;
  }
  const QByteArray fresh = NewToken();
  if (!store->SetToken(uid, fresh)) {
    qWarning().noquote() << "hub: cannot store the token of" << Shown(uid) << store->LastError();
    return Sync::AuthResult(Sync::AUTH_FAILED);
  }
  qDebug().noquote() << "hub: new token approved for device" << Shown(uid);
  // This result carries the new token instead of a context; the device is bound only when it
  // presents it with approved set.
  return Sync::AuthResult(fresh);
}

// The context's in-memory tree wins; else the stored bytes are decoded. A missing row or one that
// fails to decode gives an empty OV.
Sync::OV HubServer::GetTree(const QByteArray& peer_uid, const QByteArray& uid) const {
  const HubContext* context = context_map.value(peer_uid, nullptr);
  if (context && context->in_ov_map.contains(uid)) return context->in_ov_map.value(uid);
  // Received before this process started, or through another hub on the same database.
  HubStore::ValueTree stored;
  Sync::OV ov(uid);
  if (store->GetValueTree(QString::fromLatin1(peer_uid), QString::fromLatin1(uid), &stored) &&
      TreeFromData(stored.data, ov))
    return ov;
  return Sync::OV();
}

// Example: root "sys" with child "disk" holding free=10 gives "sys\n  disk: free=10\n"; each depth
// adds two spaces, and a node without values has no colon.
QString HubServer::TreeText(const Sync::OV& ov, int depth) {
  // Names and values come from the workstation: one node is one line whatever they hold.
  QStringList values;
  for (auto it = ov.values.constBegin(); it != ov.values.constEnd(); ++it)
    values << Shown(QString::fromLatin1(it.key())) + QLatin1Char('=') +
                  Shown(QString::fromLatin1(it.value()));
  QString out = QString(depth * 2, QLatin1Char(' ')) + Shown(QString::fromLatin1(ov.uid));
  if (!values.isEmpty()) out += QStringLiteral(": ") + values.join(QLatin1Char(' '));
  out += QLatin1Char('\n');
  for (const Sync::OV& child : ov.childrens) out += TreeText(child, depth + 1);
  return out;
}
