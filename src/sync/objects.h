#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QQueue>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <set>

#include "sync/element.h"
#include "sync/parammap.h"
#include "sync/storage.h"
#include "sync/synclog.h"

class QElapsedTimer;
class QTimer;

namespace Sync {

// A peer's identity (byte string).
typedef QByteArray Id;

class Context;

// What a context needs of the connection bound to it. The protocol connection implements it.
class ConnectionLink {
 public:
  virtual ~ConnectionLink();
  // The synchronisation step: sends the next request when none is outstanding.
  virtual void Sync() = 0;
  // Tears the connection down.
  virtual void Disconnect() = 0;
  // Ends a received request that the context keeps later (see Context::ReceiveJournalRequest):
  // kept, it is acknowledged now; not kept, the connection is dropped unanswered. A ticket that
  // is not the one waiting here is ignored.
  virtual void FinishRequest(quint64 ticket, bool kept);
};

enum ObjectType {
  SYNC_JOURNAL = 1,
  SYNC_OPERATIVE_VALUE_TREE = 2,
  SYNC_RR = 3,
  SYNC_FT = 4,
};

// The connection an object's messages travel through, as the object sees it while it handles an
// answer: the peer that connection has authenticated, and the log the connection writes about it.
struct Peer {
  const Id& id;
  const Log& log;
  QByteArray name;  // the peer's id as log lines show it

  // A line that starts with the peer's name, like the connection's own lines.
  LogLine Line(LogLine line) const {
    line << name;
    return line;
  }
};

// Base of the synchronised objects; each is owned by its context and has a uid unique there.
//
// Each kind speaks for itself on the wire: it builds the requests that carry its changes to the
// peer and handles the peer's answers to them. The connection frames the messages, matches an
// answer with its request, authenticates the peer and keeps the timers.
class Object {
 public:
  // What an object remembers of a request it built, until the answer comes. The connection that
  // sent the request keeps it, so that an answer is matched with what that connection sent.
  class Sent {
   public:
    virtual ~Sent();
  };

  Object(Context* owner, ObjectType object_type, const QByteArray& object_uid);
  virtual ~Object();
  virtual bool IsSynced() const = 0;
  // Asks the bound connection, if any, to run its synchronisation step.
  void Sync();

  // The kind's name on the wire: "journal", "ovt", "rr" or "ft".
  const char* WireType() const { return WireType(type); }
  static const char* WireType(ObjectType object_type);
  // Whether text names one of the kinds on the wire.
  static bool IsWireType(const QByteArray& text);

  // Serves a peer's request of one kind: hands what it carries to the context and fills response
  // (a sync_response that carries the uid, idx and type already). False when the connection is to
  // be dropped unanswered. A receiver that keeps the request later sets ticket: the connection
  // then holds the answer back until it hears FinishRequest(ticket, kept).
  typedef bool (*RequestServer)(Context& context, const Element& request, Element& response, const Peer& peer,
                                quint64& ticket);
  // The server of the kind named on the wire; null for a kind unknown here.
  static RequestServer ServerFor(const QByteArray& wire_type);

  // Adds to request (a sync_request that carries the uid and the type already) what goes to the
  // peer next, and leaves in sent what the answer is to be matched with. False when there is
  // nothing to send now: the object has then put itself in step, or waits.
  virtual bool BuildRequest(Element& request, std::unique_ptr<Sent>& sent) = 0;
  // The peer's answer to the request this object built last on that connection (sent is what
  // BuildRequest left). False when the answer does not fit the request: the connection is dropped.
  virtual bool HandleResponse(const Element& response, Sent* sent, const Peer& peer) = 0;
  // A connection has been established: the peer holds nothing of what earlier ones carried.
  virtual void OnConnected();

  const QByteArray& GetUid() const { return uid; }
  ObjectType GetType() const { return type; }

  Context* context;
  ObjectType type;
  QByteArray uid;
};

// Append-only queue of rows that must reach the peer at least once. Rows stay until the peer
// acknowledges them; meanwhile the storage keeps them as "unsynced".
class Journal : public Object {
 public:
  typedef JournalRowData JournalRow;
  typedef JournalRowList RowList;

  // Reads the unsent rows that the context's storage holds for this uid.
  Journal(Context* owner, const QByteArray& journal_uid);
  ~Journal() override;

  // Each row gets a fresh index: seconds and microseconds of the wall clock as plain decimals
  // ("<seconds><microseconds>"); a row of a batch gets "-<position>" appended. Indexes never
  // repeat within the journal: when the clock has not moved on, the next free microsecond is
  // taken. Unless skip_storage, the storage copy is brought up to date (see Storage()).
  bool AddRow(const ParamMap& param_map, bool skip_storage = false);
  bool AddRows(const QList<ParamMap>& param_maps, bool skip_storage = false);
  // Text values by Latin-1; a map value is flattened one level as "<key>_<inner key>".
  bool AddRow(const QVariantMap& variant_map);
  // Appends the row and writes it to the storage before returning, for a caller that must know
  // the row is on disk before it goes on (a cash collection). When the write fails the row is
  // taken out again (neither kept nor sent) and false is returned; changes that were already
  // waiting for a write stay dirty and are retried as usual.
  bool AddRowStored(const ParamMap& param_map);
  // Appends rows that their producer has written to the storage already, indexes and all: they
  // go out like any other row, and the storage copy is not written again for them.
  void TakeStoredRows(const RowList& rows);

  // Writes what changed in the unsent rows to the storage now. False when the write failed: the
  // journal stays dirty and the next write carries every change since the last one that worked.
  bool Storage();
  // Whether rows changed since the last successful write to the storage.
  bool IsStorageDirty() const { return storage_dirty; }

  // Takes rows from the front while their index is in idx_set (acknowledged by the peer), erasing
  // each such index from the set, and brings the storage copy up to date. Returns how many it took.
  int RemoveAcknowledged(std::set<QByteArray>& idx_set);

  bool IsSynced() const override { return row_list.isEmpty(); }
  // Every unsent row goes out; the answer acknowledges them all.
  bool BuildRequest(Element& request, std::unique_ptr<Sent>& sent) override;
  bool HandleResponse(const Element& response, Sent* sent, const Peer& peer) override;
  // A batch of rows from the peer: see Context::ReceiveJournalRequest.
  static bool ServeRequest(Context& context, const Element& request, Element& response, const Peer& peer,
                           quint64& ticket);

  // The row index for a clock reading in microseconds since the epoch.
  static QByteArray MakeIdx(qint64 usecs);
  // The clock read for new rows (microseconds since the epoch); a test may inject its own.
  typedef qint64 (*Clock)();
  void SetClock(Clock clock_fn) { clock = clock_fn; }

  RowList row_list;

 private:
  QByteArray NextIdx();
  void RowsChanged(bool skip_storage);
  friend class Context;

  Clock clock;
  qint64 last_usecs = 0;
  bool storage_dirty = false;
  // Changes since the last successful write.
  RowList unwritten_rows;
  QList<QByteArray> unwritten_removals;
};

typedef std::set<QByteArray> IdxSet;

class OV;
typedef QMap<QByteArray, OV> OVMap;

// One node of an operative value tree.
class OV {
 public:
  explicit OV(const QByteArray& node_uid = QByteArray("root"));
  // Stores a copy under ov.uid, replacing a child with that uid; returns the stored child.
  OV& AddChildren(const OV& ov);
  // Uids, values (null marks aside) and children, recursively.
  bool operator==(const OV& other) const;
  bool operator!=(const OV& other) const { return !(*this == other); }

  QByteArray uid;
  ParamMap values;
  OVMap childrens;
};

enum OVTreeSyncMode {
  OVTREE_SYNC_FULL = 0,
  OVTREE_SYNC_DIFF = 1,
};

class OVTree : public Object {
 public:
  OVTree(Context* owner, const QByteArray& tree_uid, OVTreeSyncMode sync_mode);
  // value becomes a copy of ov; the tree is out of step until the peer has it.
  void Update(const OV& ov);
  bool IsSynced() const override { return is_synced; }
  // The whole tree (full mode) or what changed since the peer's copy (diff mode).
  bool BuildRequest(Element& request, std::unique_ptr<Sent>& sent) override;
  bool HandleResponse(const Element& response, Sent* sent, const Peer& peer) override;
  void OnConnected() override;
  // A tree (or a diff of it) from the peer: merged into the context's copy, which goes to ProcessOV.
  static bool ServeRequest(Context& context, const Element& request, Element& response, const Peer& peer,
                           quint64& ticket);

  OVTreeSyncMode mode;
  bool is_synced = true;
  OV ref_value;  // what the peer is believed to hold
  OV value;      // the current tree
};

// Appends to element what turns ref_value into value: ov (changed or new children, nested), rov
// (children gone), v (new or changed values), rv (values gone), in that order. Returns whether
// anything was appended.
bool OVRecurcive(const OV& value, const OV& ref_value, Element& element);
// Applies a received tree element to ov: in diff mode only what rov/rv name is removed, in full
// mode every child and value not given again.
void OVMergeRecursive(const Element& element, OV& ov, OVTreeSyncMode mode);

struct RRQuery {
  QByteArray query_id;
  ParamMap request_param_map;
  QByteArray request;
  ParamMap response_param_map;
  QByteArray response;

  // Payloads are byte arrays already; these convert byte for byte.
  static QByteArray StringToVector(const QByteArray& text) { return text; }
  static QByteArray VectorToString(const QByteArray& bytes) { return bytes; }
};

// Request/response channel: queued requests, each answered by the peer.
class RR : public Object {
 public:
  RR(Context* owner, const QByteArray& rr_uid);
  // Queues a request; returns its id ("0" for the first of a channel, then "1", ...).
  QByteArray Query(const QByteArray& request, const ParamMap& param_map = ParamMap());
  QByteArray Query(const char* request_text, const ParamMap& param_map = ParamMap());
  // Whether the query still waits for its answer (queued or sent).
  bool IsPending(const QByteArray& query_id) const { return query_map.contains(query_id); }
  // Gives a query up: one not sent yet never goes out, the answer to one already sent is dropped
  // on arrival.
  void Cancel(const QByteArray& query_id) { query_map.remove(query_id); }
  bool IsSynced() const override { return query_queue.isEmpty(); }
  // One query at a time, in order; the answer goes to the context's ProcessRRResponse.
  bool BuildRequest(Element& request, std::unique_ptr<Sent>& sent) override;
  bool HandleResponse(const Element& response, Sent* sent, const Peer& peer) override;
  // A query from the peer: the context's ProcessRR fills the answer.
  static bool ServeRequest(Context& context, const Element& request, Element& response, const Peer& peer,
                           quint64& ticket);

  quint64 last_query_id = 0;
  QMap<QByteArray, RRQuery> query_map;
  QQueue<QByteArray> query_queue;
};

struct FTQuery {
  QByteArray query_id;
  QByteArray data;
  size_t bs = 0;      // block size the receiver asked for; 0 until it answered
  size_t offset = 0;  // bytes sent (or, on the receiving side, received)
};

struct FTQueryState {
  int done = 0;  // percent
};

struct FTState {
  QMap<QByteArray, FTQueryState> state_map;
};

// File transfer channel: byte blocks sent to the peer piece by piece.
class FT : public Object {
 public:
  // Block size a receiver asks for.
  static constexpr int kBlockSize = 63;
  // Largest file a receiver accepts.
  static constexpr quint64 kMaxSize = 64ull * 1024 * 1024;

  FT(Context* owner, const QByteArray& ft_uid);
  QByteArray Transfer(const QByteArray& bytes);
  // Per query still held: offset * 100 / size, capped at 100 (an empty query counts as done).
  FTState GetState() const;
  bool IsSynced() const override { return query_queue.isEmpty(); }
  // One transfer at a time: its size first, then, once the receiver has given its block size,
  // one block per request.
  bool BuildRequest(Element& request, std::unique_ptr<Sent>& sent) override;
  bool HandleResponse(const Element& response, Sent* sent, const Peer& peer) override;
  void OnConnected() override;
  // A file from the peer: its size (answered with the block size), then its blocks in order; the
  // whole file goes to the context's ProcessFT.
  static bool ServeRequest(Context& context, const Element& request, Element& response, const Peer& peer,
                           quint64& ticket);

  quint64 last_query_id = 0;
  QMap<QByteArray, FTQuery> query_map;
  QQueue<QByteArray> query_queue;
};

typedef QMap<QByteArray, Object*> ObjectMap;

// The synchronised objects that one side keeps with its peer, what it has received, and the
// storage of its journals.
//
// Journals write their unsent rows to the storage lazily: a change marks the journal, and the
// write follows on a later turn of the event loop, at FlushStorage(), or when the context is
// destroyed, so that many rows added at once are written once. A write waits at least
// storage_delay ms and, after a costly write, until the last write's duration times the
// throttle factor has passed (at most max wait ms): a journal that grows row by row while the
// peer is away does not spend its time rewriting all rows for each one. Without an event
// dispatcher on the thread the write happens at once.
class Context {
 public:
  enum StorageType {
    STORAGE_MEMORY = 0,
    STORAGE_QVARIANT = 1,
    STORAGE_PGSQL = 2,  // no database back end here: kept in memory
  };

  // Uses the given storage; does not own it.
  explicit Context(Sync::Storage* context_storage);
  // Owns a storage it creates: a file storage on setup for STORAGE_QVARIANT, else in memory.
  Context(StorageType storage_type, const QString& setup);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Create and register the object, or return the existing one when it has the requested kind
  // (null when the uid holds another kind; an existing tree keeps its mode).
  Journal* AddJournal(const QByteArray& uid);
  OVTree* AddOVTree(const QByteArray& uid, OVTreeSyncMode mode);
  RR* AddRR(const QByteArray& uid);
  FT* AddFT(const QByteArray& uid);
  Object* GetObject(const QByteArray& uid) const { return object_map.value(uid, nullptr); }
  // The first object in uid order that is not in step; null when all are.
  Object* GetUnsynced() const;

  // Called by the connection once it is established: received trees are forgotten, every tree's
  // reference is reset (the next diff carries the whole tree) and transfers restart from 0.
  void OnConnected();
  // Filters a received journal batch against the previous batch and hands each new row to
  // ProcessJournalRowIdx. A row resent after a later batch passes the filter again: a receiver
  // that must keep every row once uses the index.
  // Returns false when ProcessJournalRows refused the batch: nothing of it counts as received.
  bool RecvJournalRowList(const QByteArray& journal_uid, const Id& peer_id, const Journal::RowList& rows);
  // A received journal request as a whole. By default it goes through RecvJournalRowList at once.
  // A receiver that keeps rows later (several requests in one commit) returns RECEIPT_PENDING and
  // then calls FinishRequest(ticket, kept) on the connection that was bound when it took the
  // request; until then that connection neither answers nor reads on.
  enum Receipt { RECEIPT_REFUSED, RECEIPT_KEPT, RECEIPT_PENDING };
  virtual Receipt ReceiveJournalRequest(const QByteArray& journal_uid, const Id& peer_id,
                                        const Journal::RowList& rows, quint64 ticket);
  // Runs the bound connection's synchronisation step, if any.
  void Sync();

  // Writes every journal whose rows changed since its last write. False when a write failed; it
  // is tried again after the retry interval.
  bool FlushStorage();
  // Interval after which a failed journal write is tried again (default 1000 ms).
  void SetStorageRetry(int msec);
  // Delay of the deferred journal writes (default 0: the next turn of the event loop).
  void SetStorageDelay(int msec);
  // Pause after a write as a multiple of its duration (default 10), capped at max_wait_msec
  // (default 2000).
  void SetStorageThrottle(int factor, int max_wait_msec);
  // Called by a journal whose rows changed.
  void ScheduleStorage(Journal* journal);

  // The rows of a received batch that passed the previous-batch filter, in order; by default
  // each goes to ProcessJournalRowIdx. A receiver that could not keep them returns false: the
  // batch is then not acknowledged (the connection is dropped unanswered) and the peer sends it
  // again.
  virtual bool ProcessJournalRows(const QByteArray& journal_uid, const Id& peer_id,
                                  const Journal::RowList& rows);
  // A received journal row with its index (unique within the peer's journal), for a receiver
  // that keeps rows beyond the previous-batch filter; by default forwards to ProcessJournalRow.
  virtual void ProcessJournalRowIdx(const QByteArray& journal_uid, const Id& peer_id, const QByteArray& idx,
                                    const ParamMap& param_map);
  virtual void ProcessJournalRow(const QByteArray& journal_uid, const Id& peer_id, const ParamMap& param_map);
  virtual void ProcessOV(const QByteArray& uid, const Id& peer_id, const OV& ov);
  // The callee fills query.response and query.response_param_map.
  virtual void ProcessRR(const QByteArray& uid, const Id& peer_id, RRQuery& query);
  virtual void ProcessRRResponse(const QByteArray& uid, const Id& peer_id, RRQuery& query);
  virtual void ProcessFT(const QByteArray& uid, const Id& peer_id, FTQuery& query);
  virtual Id Auth(const QByteArray& device_uid, const QByteArray& token);
  // Disconnects a bound connection, writes pending journal rows, deletes the objects and an
  // owned storage.
  virtual ~Context();

  Sync::Storage* storage;
  bool embedded_storage;
  Log log;
  ObjectMap object_map;
  OVMap in_ov_map;
  FTQuery in_ft_query;
  ConnectionLink* sync_connection = nullptr;
  QMap<QByteArray, IdxSet> last_idx_set_map;

 private:
  void LoadLastIdxSet(const QByteArray& journal_uid);

  std::unique_ptr<QTimer> storage_timer;
  int storage_delay = 0;
  int storage_throttle = 10;
  int storage_max_wait = 2000;
  int storage_retry = 1000;
  bool storage_failed = false;
  qint64 last_flush_cost_ns = 0;
  std::unique_ptr<QElapsedTimer> since_last_flush;
};

}  // namespace Sync
