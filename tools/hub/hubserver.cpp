#include "hubserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QRandomGenerator>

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

QByteArray NewToken() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
}

}  // namespace

// --- HubContext ---------------------------------------------------------------------------------

HubContext::HubContext(HubServer* owner, const QByteArray& uid, const QString& storage_path)
    : Sync::Context(Sync::Context::STORAGE_QVARIANT, storage_path), server(owner), device_uid(uid) {}

bool HubContext::ProcessJournalRows(const QByteArray& journal_uid, const Sync::Id& /*peer_id*/,
                                    const Sync::Journal::RowList& rows) {
  const QString device = QString::fromLatin1(device_uid);
  const QString journal = QString::fromLatin1(journal_uid);
  QList<HubStore::JournalRow> batch;
  for (const Sync::Journal::JournalRow& row : rows)
    batch << HubStore::JournalRow{device, journal, QString::fromLatin1(row.idx), ToFields(row.param_map), 0};
  QList<bool> inserted;
  if (!server->store->AddJournalRows(batch, &inserted)) {
    qWarning().noquote() << "hub: cannot store" << batch.size() << "journal rows of" << Shown(device)
                         << Shown(journal) << server->store->LastError()
                         << "- not acknowledged, the workstation sends them again";
    return false;
  }
  for (int i = 0; i < batch.size(); ++i) {
    if (inserted.value(i))
      emit server->JournalRowReceived(device, journal);
    else
      qDebug().noquote() << "hub: journal row" << Shown(batch.at(i).idx) << "of" << Shown(device)
                         << Shown(journal) << "is stored already";
  }
  return true;
}

void HubContext::ProcessOV(const QByteArray& uid, const Sync::Id& /*peer_id*/, const Sync::OV& ov) {
  const QString device = QString::fromLatin1(device_uid);
  if (uid == "devices" && !server->store->SetDeviceTree(device, HubServer::TreeText(ov)))
    qWarning().noquote() << "hub: cannot store the devices tree of" << Shown(device)
                         << server->store->LastError();
  emit server->TreeReceived(device, QString::fromLatin1(uid));
}

void HubContext::ProcessRR(const QByteArray& uid, const Sync::Id& /*peer_id*/, Sync::RRQuery& query) {
  const QString url = QString::fromLatin1(query.request_param_map.value("url"));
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
  query.response_param_map.Set("code", code);
  QVariantMap params;
  for (auto it = query.request_param_map.constBegin(); it != query.request_param_map.constEnd(); ++it)
    params.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
  emit server->RequestServed(QString::fromLatin1(device_uid), QString::fromLatin1(uid), params, code);
}

// --- HubServer ----------------------------------------------------------------------------------

HubServer::HubServer(HubStore* hub_store, WebAppDir* web_app, const QString& dir)
    : Sync::Server("ostrel-hub", "hub"), store(hub_store), webapp(web_app), data_dir(dir) {
  QDir().mkpath(QDir(data_dir).filePath(QStringLiteral("devices")));
}

HubServer::~HubServer() {
  // Connections go first, while the contexts they are bound to still exist.
  close();
  const Sync::BaseConnectionSet connections = connection_set;
  connection_set.clear();
  connection_map.clear();
  for (Sync::BaseConnection* connection : connections) delete connection;
  qDeleteAll(context_map);
  context_map.clear();
}

HubContext* HubServer::ContextFor(const QByteArray& peer_uid) {
  HubContext* context = context_map.value(peer_uid, nullptr);
  if (context) return context;
  // The device uid comes from the peer: the file name is a hash of it, never the uid itself.
  const QString name =
      QString::fromLatin1(QCryptographicHash::hash(peer_uid, QCryptographicHash::Sha256).toHex().left(32));
  context = new HubContext(
      this, peer_uid, QDir(data_dir).filePath(QStringLiteral("devices/") + name + QStringLiteral(".dat")));
  context_map.insert(peer_uid, context);
  return context;
}

Sync::AuthResult HubServer::Auth(const QByteArray& peer_uid, const QByteArray& /*device_class*/,
                                 const QByteArray& token, bool approved) {
  const QString uid = QString::fromLatin1(peer_uid);
  if (uid.size() > 256) return Sync::AuthResult(Sync::AUTH_FAILED);
  if (!store->IsApproved(uid)) {
    if (!auto_approve) {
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
      store->AddPending(uid);
      qWarning().noquote() << "hub: device" << Shown(uid) << "waits for approval (ostrel-hub --approve"
                           << Shown(uid) << ")";
      emit DevicePending(uid);
      return Sync::AuthResult(Sync::AUTH_FAILED);
    }
    if (!store->Approve(uid)) {
      qWarning().noquote() << "hub: cannot approve device" << Shown(uid) << store->LastError();
      return Sync::AuthResult(Sync::AUTH_FAILED);
    }
  }
  const HubStore::TokenCheck check = store->CheckToken(uid, token);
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
  return Sync::AuthResult(fresh);
}

Sync::OV HubServer::GetTree(const QByteArray& peer_uid, const QByteArray& uid) const {
  const HubContext* context = context_map.value(peer_uid, nullptr);
  return context ? context->in_ov_map.value(uid) : Sync::OV();
}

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
