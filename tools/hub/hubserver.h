#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

#include "hubcommitter.h"

#include "sync/objects.h"
#include "sync/transport.h"

class HubStore;
class WebAppDir;
class HubServer;

// What the hub keeps with one workstation: the objects it receives over the connection.
class HubContext : public Sync::Context {
 public:
  HubContext(HubServer* owner, const QByteArray& device_uid);

  // A journal request goes to the server's writer and is acknowledged once its commit has
  // returned (see HubServer). Each row is kept under its index, so a row the workstation sends
  // again is kept once; the journal's last index set is stored in the same transaction. A
  // request that cannot be stored is not acknowledged, so it comes again.
  Receipt ReceiveJournalRequest(const QByteArray& journal_uid, const Sync::Id& peer_id,
                                const Sync::Journal::RowList& rows, quint64 ticket) override;
  // The same at once, on the server's own connection (for a caller without an event loop).
  bool ProcessJournalRows(const QByteArray& journal_uid, const Sync::Id& peer_id,
                          const Sync::Journal::RowList& rows) override;
  void ProcessOV(const QByteArray& uid, const Sync::Id& peer_id, const Sync::OV& ov) override;
  void ProcessRR(const QByteArray& uid, const Sync::Id& peer_id, Sync::RRQuery& query) override;

  QByteArray GetDeviceUid() const { return device_uid; }

 private:
  HubServer* server;
  QByteArray device_uid;
};

// The site's hub: accepts workstations over TLS, approves their tokens, serves the web
// application directory on the "ostrel" channel and records journals and status trees.
class HubServer : public Sync::Server {
  Q_OBJECT
 public:
  // store and webapp stay owned by the caller and must outlive the server. Journal requests are
  // stored through a second connection to the store's database, on a thread of its own. What an
  // older hub kept per workstation in data_dir ("devices/*.dat") is taken into the database once,
  // the files are kept as "*.migrated".
  HubServer(HubStore* store, WebAppDir* webapp, const QString& data_dir);
  ~HubServer() override;

  Sync::AuthResult Auth(const QByteArray& peer_uid, const QByteArray& peer_class, const QByteArray& token,
                        bool approved) override;

  // The last tree of that uid a workstation sent (empty node when none).
  Sync::OV GetTree(const QByteArray& peer_uid, const QByteArray& uid) const;

  // Plain text form of a tree, one node per line, indented by depth.
  static QString TreeText(const Sync::OV& ov, int depth = 0);

  // Approve every new workstation on its first request (off by default: new workstations wait
  // as pending until an operator approves them).
  void SetAutoApprove(bool on) { auto_approve = on; }
  // How many workstations may wait for approval; a new uid beyond that is refused without being
  // listed (0: no bound). Those already waiting stay.
  static constexpr int kDefaultMaxPending = 100;
  void SetMaxPending(int count) { max_pending = count; }
  int GetMaxPending() const { return max_pending; }

  HubStore* GetStore() const { return store; }
  // False when the writer could not open the database (then no journal request is acknowledged).
  bool IsWriterOpen() const { return writer_open; }
  HubCommitter* GetCommitter() { return &committer; }
  // Commits that have returned, and requests in them, since the start.
  quint64 CommitCount() const { return commit_count; }
  quint64 CommittedRequests() const { return committed_requests; }
  // Takes the per-workstation files of an older hub in data_dir into the store; returns how many.
  static int TakeOverDataDir(HubStore* store, const QString& data_dir);
  WebAppDir* GetWebApp() const { return webapp; }

 signals:
  void DeviceAuthorized(QString device_uid);
  // A workstation that is not approved asked to enrol.
  void DevicePending(QString device_uid);
  // A journal row new to the hub was stored (or could not be: see the log); not for a resend.
  void JournalRowReceived(QString device_uid, QString journal_uid);
  void TreeReceived(QString device_uid, QString uid);
  // Every request on any channel: its uid, parameters and the code it was answered with.
  void RequestServed(QString device_uid, QString uid, QVariantMap params, int code);

 private:
  friend class HubContext;
  HubContext* ContextFor(const QByteArray& peer_uid);
  struct Waiter {
    QByteArray device_uid;
    Sync::ConnectionLink* link;
    quint64 ticket;
  };
  void Queue(HubStore::JournalRequest request, const Waiter& waiter);
  void QueueTree(const HubStore::ValueTree& tree);
  void StartCommit();
  void Committed(const HubCommitter::Group& group, const QList<Waiter>& waiters);

  HubStore* store;
  WebAppDir* webapp;
  QString data_dir;
  QMap<QByteArray, HubContext*> context_map;  // owned
  bool auto_approve = false;
  int max_pending = kDefaultMaxPending;
  // Refusals of a full pending list are summed up in the log.
  quint64 pending_refused = 0;
  qint64 last_pending_report_msec = 0;

  HubCommitter committer;
  bool writer_open = false;
  // Gathered while a commit is in flight; the next commit takes them all.
  HubCommitter::Group gathering;
  QList<Waiter> gathering_waiters;
  QMap<QPair<QString, QString>, int> gathering_tree_at;  // latest tree per device and uid
  bool in_flight = false;
  quint64 next_group_id = 1;
  quint64 commit_count = 0;
  quint64 committed_requests = 0;
};
