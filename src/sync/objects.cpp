/*
 * Keeps four kinds of synchronized objects for a Context: journals of indexed rows, trees of named
 * values, one-at-a-time request/response queries and block-wise file transfers. Each object builds
 * its outgoing request in BuildRequest, may keep a Sent record of what went out, and gets that
 * record back in HandleResponse. Incoming requests go to static ServeRequest functions, found by
 * wire type through kKindNames, which hand results to the Context's Process* hooks. The Context
 * owns every object in object_map, also owns the storage when it made it, and keeps per-connection
 * receive state (in_ov_map, in_ft_query) plus the last received journal batch per uid. Journal
 * writes are batched through a single-shot timer whose delay grows with the cost of the previous
 * flush.
 */
#include "sync/objects.h"

#include <QAbstractEventDispatcher>
#include <QDomDocument>
#include <QDomElement>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace Sync {

namespace {

// Microseconds since the Unix epoch from the system clock, which can step backwards; NextIdx keeps
// indexes rising anyway.
qint64 WallClockUsecs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The clock reading behind an index made by MakeIdx ("<10-digit seconds><microseconds>[-n]");
// -1 when the index has another form.
qint64 IdxUsecs(const QByteArray& idx) {
  int end = idx.indexOf('-');
  if (end < 0) end = idx.size();
  // Ten seconds digits plus one to six microsecond digits give 11 to 16 characters; for example
  // 1000000000 seconds and 5 microseconds make "10000000005".
  if (end < 11 || end > 16) return -1;
  for (int i = 0; i < end; ++i) {
    if (idx[i] < '0' || idx[i] > '9') return -1;
  }
  bool ok_secs = false;
  bool ok_usecs = false;
  const qint64 secs = idx.left(10).toLongLong(&ok_secs);
  const qint64 usecs = idx.mid(10, end - 10).toLongLong(&ok_usecs);
  // MakeIdx writes the microseconds as a remainder below one million, so a larger tail cannot come
  // from it.
  if (!ok_secs || !ok_usecs || usecs >= 1000000) return -1;
  return secs * 1000000 + usecs;
}

// Characters Latin-1 cannot hold do not survive this conversion.
QByteArray Latin1(const QString& text) {
  return text.toLatin1();
}

QByteArray VariantText(const QVariant& value) {
  return Latin1(value.toString());
}

// Received trees deeper than this are cut off (a peer's nesting must not exhaust the stack).
const int kMaxTreeDepth = 256;

// Removals are applied before additions, so an element that both drops and re-adds a uid leaves it
// present. In full mode children and values are cleared and rebuilt from the element alone. At
// depth kMaxTreeDepth the node's "ov" children are skipped: in diff mode the existing ones stay,
// in full mode the node ends up with none.
void MergeRecursive(const Element& element, OV& ov, OVTreeSyncMode mode, int depth) {
  if (mode == OVTREE_SYNC_DIFF) {
    for (const Element* rov : element.GetChilds("rov")) ov.childrens.remove(rov->GetAttribute("uid"));
  } else {
    ov.childrens.clear();
  }
  if (depth < kMaxTreeDepth) {
    for (const Element* child : element.GetChilds("ov")) {
      const QByteArray child_uid = child->GetAttribute("uid");
      auto it = ov.childrens.find(child_uid);
      if (it == ov.childrens.end()) it = ov.childrens.insert(child_uid, OV(child_uid));
      MergeRecursive(*child, it.value(), mode, depth + 1);
    }
  }
  if (mode == OVTREE_SYNC_DIFF) {
    for (const Element* rv : element.GetChilds("rv")) ov.values.remove(rv->GetAttribute("n"));
  } else {
    // Calls the QMap base's clear, past any clear that the type of values declares itself.
    ov.values.QMap<QByteArray, QByteArray>::clear();
  }
  for (const Element* v : element.GetChilds("v"))
    ov.values.insert(v->GetAttribute("n"), v->GetAttribute("v"));
}

// The kinds by their names on the wire, with what serves a peer's request of each.
struct KindName {
  ObjectType type;
  const char* wire_type;
  Object::RequestServer serve;
};
// The one table behind WireType, IsWireType and ServerFor; a kind listed here is known to all
// three.
const KindName kKindNames[] = {
    {SYNC_JOURNAL, "journal", &Journal::ServeRequest},
    {SYNC_OPERATIVE_VALUE_TREE, "ovt", &OVTree::ServeRequest},
    {SYNC_RR, "rr", &RR::ServeRequest},
    {SYNC_FT, "ft", &FT::ServeRequest},
};

// The indexes of the rows a journal request carried.
struct JournalSent : Object::Sent {
  // HandleResponse erases each index from this set as its row is dropped; what remains was not
  // matched.
  IdxSet idx_set;
};

// The tree a request carried.
struct TreeSent : Object::Sent {
  // A copy taken when the request was built, compared with the current tree when the answer comes.
  OV value;
};

}  // namespace

ConnectionLink::~ConnectionLink() = default;

void ConnectionLink::FinishRequest(quint64 /*ticket*/, bool /*kept*/) {}

// --- Object ---

Object::Sent::~Sent() = default;

Object::Object(Context* owner, ObjectType object_type, const QByteArray& object_uid)
    : context(owner), type(object_type), uid(object_uid) {}

Object::~Object() = default;

// Without a context nothing happens; otherwise the context forwards to its connection, if it has
// one.
void Object::Sync() {
  if (context) context->Sync();
}

// An unknown kind gives an empty string.
const char* Object::WireType(ObjectType object_type) {
  for (const KindName& kind : kKindNames)
    if (kind.type == object_type) return kind.wire_type;
  return "";
}

bool Object::IsWireType(const QByteArray& text) {
  for (const KindName& kind : kKindNames)
    if (text == kind.wire_type) return true;
  return false;
}

// An unknown wire type gives null, so callers must check before calling.
Object::RequestServer Object::ServerFor(const QByteArray& wire_type) {
  for (const KindName& kind : kKindNames)
    if (wire_type == kind.wire_type) return kind.serve;
  return nullptr;
}

// By default an object keeps its state across a new connection.
void Object::OnConnected() {}

// --- Journal ---

Journal::Journal(Context* owner, const QByteArray& journal_uid)
    : Object(owner, SYNC_JOURNAL, journal_uid), clock(&WallClockUsecs) {
  // Without a storage the journal starts empty.
  if (!context || !context->storage) return;
  // A read that fails discards whatever was read, so no partial list is kept.
  if (!context->storage->ReadJournalRows(uid, row_list)) {
    context->log.Warning() << "Failed to parse unsynced data";
    row_list.clear();
    return;
  }
  // Seeded from the newest stored index so new indexes stay above every loaded one; indexes of
  // another form give -1 and do not raise it.
  for (const JournalRow& row : qAsConst(row_list)) last_usecs = std::max(last_usecs, IdxUsecs(row.idx));
}

Journal::~Journal() = default;

// Seconds, then the microseconds without padding: 1000000000000123 becomes "1000000000" followed
// by "123".
QByteArray Journal::MakeIdx(qint64 usecs) {
  return QByteArray::number(usecs / 1000000) + QByteArray::number(usecs % 1000000);
}

QByteArray Journal::NextIdx() {
  // The clock member can be set to another source; when it is null the wall clock is used.
  qint64 now = clock ? clock() : WallClockUsecs();
  // Two rows in the same microsecond (or a clock set back) must not share an index: the peer
  // would drop the second as a duplicate.
  if (now <= last_usecs) now = last_usecs + 1;
  // Remembers what was handed out: with last_usecs at 500 and a clock reading of 500, this index
  // uses 501 and the next one at least 502.
  last_usecs = now;
  return MakeIdx(now);
}

// Asks for a sync first; the write is only scheduled, not done, and is skipped when the caller
// asks.
void Journal::RowsChanged(bool skip_storage) {
  Sync();
  if (!skip_storage && context) context->ScheduleStorage(this);
}

// Adds the row both to the list sent to the peer and to the rows still to be written; it always
// reports success.
bool Journal::AddRow(const ParamMap& param_map, bool skip_storage) {
  row_list.append(JournalRow{NextIdx(), param_map});
  unwritten_rows.append(row_list.last());
  RowsChanged(skip_storage);
  return true;
}

bool Journal::AddRows(const QList<ParamMap>& param_maps, bool skip_storage) {
  int position = 0;
  for (const ParamMap& param_map : param_maps) {
    // Each row gets its own NextIdx plus its position in the batch, so a batch of two gives
    // "<idx>-0" and "<idx>-1"; IdxUsecs ignores the suffix.
    row_list.append(JournalRow{NextIdx() + '-' + QByteArray::number(position++), param_map});
    unwritten_rows.append(row_list.last());
  }
  RowsChanged(skip_storage);
  return true;
}

// Nested maps are flattened one level with an underscore: {"a": {"b": 1}} becomes key "a_b" with
// value "1". The row is then scheduled for writing like any other.
bool Journal::AddRow(const QVariantMap& variant_map) {
  ParamMap param_map;
  for (auto it = variant_map.constBegin(); it != variant_map.constEnd(); ++it) {
    const QByteArray key = Latin1(it.key());
    if (it.value().type() == QVariant::Map) {
      const QVariantMap inner = it.value().toMap();
      for (auto in = inner.constBegin(); in != inner.constEnd(); ++in) {
        param_map.Set(key + '_' + Latin1(in.key()), VariantText(in.value()));
      }
    } else {
      param_map.Set(key, VariantText(it.value()));
    }
  }
  return AddRow(param_map, false);
}

// Writes at once instead of through the timer; if the write fails the row is taken back out and
// false is returned.
bool Journal::AddRowStored(const ParamMap& param_map) {
  row_list.append(JournalRow{NextIdx(), param_map});
  unwritten_rows.append(row_list.last());
  if (!Storage()) {
    row_list.removeLast();
    unwritten_rows.removeLast();
    // Storage left the flag set; it stays set only when earlier changes are still waiting to be
    // written.
    storage_dirty = !unwritten_rows.isEmpty() || !unwritten_removals.isEmpty();
    return false;
  }
  // The peer is told only after the row has been written.
  Sync();
  return true;
}

// Rows are taken as they are: their indexes are kept and they are not queued for writing. An empty
// list does nothing, not even a sync.
void Journal::TakeStoredRows(const RowList& rows) {
  if (rows.isEmpty()) return;
  row_list.append(rows);
  Sync();
}

// Without storage the pending changes are dropped and the write counts as done.
bool Journal::Storage() {
  if (!context || !context->storage) {
    unwritten_rows.clear();
    unwritten_removals.clear();
    storage_dirty = false;
    return true;
  }
  // Dirty until the write has worked: a failed one is retried with every change since.
  storage_dirty = true;
  // A failed write returns with the pending lists intact, so the next attempt carries them
  // together with anything added since.
  if (!context->storage->WriteJournalRows(uid, row_list, unwritten_rows, unwritten_removals)) return false;
  unwritten_rows.clear();
  unwritten_removals.clear();
  storage_dirty = false;
  return true;
}

// Drops rows only from the front and stops at the first one whose index is not in idx_set. With
// rows [a, b, c] and idx_set {a, b}, a and b go and the set ends empty; with idx_set {b} nothing
// goes and b stays in the set.
int Journal::RemoveAcknowledged(std::set<QByteArray>& idx_set) {
  int removed = 0;
  while (!row_list.isEmpty()) {
    const auto it = idx_set.find(row_list.first().idx);
    if (it == idx_set.end()) break;
    idx_set.erase(it);
    const QByteArray idx = row_list.takeFirst().idx;
    // A row acknowledged before it was ever written leaves nothing to remove.
    bool unwritten = false;
    for (int i = 0; i < unwritten_rows.size(); ++i) {
      if (unwritten_rows.at(i).idx == idx) {
        unwritten_rows.removeAt(i);
        unwritten = true;
        break;
      }
    }
    // A row that was already written needs its removal recorded for the storage.
    if (!unwritten) unwritten_removals.append(idx);
    ++removed;
  }
  // Writes the removals at once; a failed write is handed to the timer to try again.
  if (removed > 0 && !Storage() && context) context->ScheduleStorage(this);
  return removed;
}

// Every row still held goes out in each request, with its index noted for the answer; this always
// returns true, even with no rows.
bool Journal::BuildRequest(Element& request, std::unique_ptr<Sent>& sent) {
  auto rows = std::make_unique<JournalSent>();
  for (const JournalRow& row : qAsConst(row_list)) {
    Element& r = request.AddChild("r");
    r.AddAttribute("idx", row.idx);
    row.param_map.Dump(r, "p");
    rows->idx_set.insert(row.idx);
  }
  sent = std::move(rows);
  return true;
}

bool Journal::HandleResponse(const Element&, Sent* sent, const Peer& peer) {
  IdxSet none;
  // Without a Sent record an empty set is used, so no row is removed.
  IdxSet& idx_set = sent ? static_cast<JournalSent*>(sent)->idx_set : none;
  RemoveAcknowledged(idx_set);
  // An index left over means a row that went out was no longer at the front of the list when the
  // answer came.
  if (!idx_set.empty()) {
    peer.Line(peer.log.Panic()) << ": idx_set not empty after response";
    return false;
  }
  if (peer.log.Enabled(LogLine::trace))
    peer.Line(peer.log.Trace()) << ": Journal out sync ok " << row_list.size();
  return true;
}

bool Journal::ServeRequest(Context& context, const Element& request, Element&, const Peer& peer,
                           quint64& ticket) {
  // Rebuilds each row from its "idx" attribute and its "p" parameters.
  RowList rows;
  for (const Element* r : request.GetChilds("r")) {
    JournalRow row;
    row.idx = r->GetAttribute("idx");
    row.param_map.Load(*r, "p");
    rows.append(row);
  }
  const QByteArray journal_uid = request.GetAttribute("uid");
  // Rows the receiver could not keep are not acknowledged: the peer sends them again.
  static std::atomic<quint64> last_ticket{0};
  // The counter is static, so tickets rise across every context, and the first one is 1.
  const quint64 request_ticket = ++last_ticket;
  // Refused rows make the request fail; pending ones hand the ticket to the caller to match the
  // later outcome; kept ones leave the ticket as it was.
  switch (context.ReceiveJournalRequest(journal_uid, peer.id, rows, request_ticket)) {
    case Context::RECEIPT_REFUSED:
      return false;
    case Context::RECEIPT_PENDING:
      ticket = request_ticket;
      break;
    case Context::RECEIPT_KEPT:
      break;
  }
  if (peer.log.Enabled(LogLine::trace)) peer.Line(peer.log.Trace()) << ": In sync ok, rows: " << rows.size();
  return true;
}

// --- Value trees ---

OV::OV(const QByteArray& node_uid) : uid(node_uid) {}

// A child with the same uid is replaced; the returned reference points into childrens and lasts
// until that map changes.
OV& OV::AddChildren(const OV& ov) {
  return childrens.insert(ov.uid, ov).value();
}

// Values are compared as plain QMaps; children are compared recursively through QMap equality.
bool OV::operator==(const OV& other) const {
  return uid == other.uid &&
         static_cast<const QMap<QByteArray, QByteArray>&>(values) ==
             static_cast<const QMap<QByteArray, QByteArray>&>(other.values) &&
         childrens == other.childrens;
}

OVTree::OVTree(Context* owner, const QByteArray& tree_uid, OVTreeSyncMode sync_mode)
    : Object(owner, SYNC_OPERATIVE_VALUE_TREE, tree_uid), mode(sync_mode) {}

// Replaces the whole tree; the diff against what the peer already has is worked out when the next
// request is built.
void OVTree::Update(const OV& ov) {
  value = ov;
  is_synced = false;
  Sync();
}

bool OVTree::BuildRequest(Element& request, std::unique_ptr<Sent>& sent) {
  // In diff mode an unchanged tree marks itself synced and sends nothing. ref_value moves to the
  // new tree as soon as the request is built, not when the answer comes.
  if (mode == OVTREE_SYNC_DIFF) {
    request.AddAttribute("mode", "diff");
    if (!OVRecurcive(value, ref_value, request)) {
      is_synced = true;
      return false;
    }
    ref_value = value;
  } else {
    // Full mode diffs against an empty tree, so the whole tree goes out, and a request is sent
    // even when the tree is empty.
    OVRecurcive(value, OV(), request);
  }
  auto tree = std::make_unique<TreeSent>();
  tree->value = value;
  sent = std::move(tree);
  return true;
}

bool OVTree::HandleResponse(const Element&, Sent* sent, const Peer& peer) {
  const OV none;
  // A change made while the request was out keeps the tree out of step.
  is_synced = value == (sent ? static_cast<TreeSent*>(sent)->value : none);
  if (peer.log.Enabled(LogLine::trace)) peer.Line(peer.log.Trace()) << ": OVT out sync ok";
  return true;
}

bool OVTree::ServeRequest(Context& context, const Element& request, Element&, const Peer& peer, quint64&) {
  const QByteArray tree_uid = request.GetAttribute("uid");
  // Any mode other than "diff" is taken as full.
  const OVTreeSyncMode mode = request.GetAttribute("mode") == "diff" ? OVTREE_SYNC_DIFF : OVTREE_SYNC_FULL;
  // An unknown uid gets a new empty tree; these trees last until the next connection clears
  // in_ov_map.
  OV& tree = context.in_ov_map[tree_uid];
  OVMergeRecursive(request, tree, mode);
  // The handler may change the map; hand it a copy.
  const OV merged = tree;
  context.ProcessOV(tree_uid, peer.id, merged);
  return true;
}

void OVTree::OnConnected() {
  // The next diff starts from an empty tree, so it carries the full contents.
  ref_value = OV();
  // The peer has forgotten what it received: a tree with content goes out again.
  if (value != OV()) is_synced = false;
}

// Writes the difference from ref_value to value into element and returns whether anything was
// written. For ref values {a:1, b:2} and values {a:1, c:3} it writes v c=3 and rv b, and skips a.
// Each child gets a tentative "ov" element that is removed again when that child is unchanged.
bool OVRecurcive(const OV& value, const OV& ref_value, Element& element) {
  bool changed = false;
  for (auto it = value.childrens.constBegin(); it != value.childrens.constEnd(); ++it) {
    Element& ov = element.AddChild("ov");
    ov.AddAttribute("uid", it.key());
    const auto ref = ref_value.childrens.constFind(it.key());
    if (ref == ref_value.childrens.constEnd()) {
      // A new child is kept and counts as a change even if it has no values or children of its
      // own.
      OVRecurcive(it.value(), OV(), ov);
      changed = true;
    } else if (OVRecurcive(it.value(), ref.value(), ov)) {
      changed = true;
    } else {
      element.RemoveLastChild();
    }
  }
  for (auto it = ref_value.childrens.constBegin(); it != ref_value.childrens.constEnd(); ++it) {
    if (value.childrens.contains(it.key())) continue;
    element.AddChild("rov").AddAttribute("uid", it.key());
    changed = true;
  }
  for (auto it = value.values.constBegin(); it != value.values.constEnd(); ++it) {
    const auto ref = ref_value.values.constFind(it.key());
    if (ref != ref_value.values.constEnd() && ref.value() == it.value()) continue;
    Element& v = element.AddChild("v");
    v.AddAttribute("n", it.key());
    v.AddAttribute("v", it.value());
    changed = true;
  }
  for (auto it = ref_value.values.constBegin(); it != ref_value.values.constEnd(); ++it) {
    if (value.values.contains(it.key())) continue;
    element.AddChild("rv").AddAttribute("n", it.key());
    changed = true;
  }
  return changed;
}

void OVMergeRecursive(const Element& element, OV& ov, OVTreeSyncMode mode) {
  // Starts at depth 0, so kMaxTreeDepth levels of nested nodes are merged.
  MergeRecursive(element, ov, mode, 0);
}

// --- Requests and transfers ---

namespace {
// The low 32 bits are printed as a signed number, so after "2147483647" come negative ids, and ids
// repeat after 2^32 queries.
QByteArray NextQueryId(quint64& counter) {
  const QByteArray id = QByteArray::number(static_cast<qint32>(static_cast<quint32>(counter & 0xffffffffu)));
  ++counter;
  return id;
}
}  // namespace

RR::RR(Context* owner, const QByteArray& rr_uid) : Object(owner, SYNC_RR, rr_uid) {}

// The query waits in query_map under its id while its id is queued; the returned id identifies the
// answer later.
QByteArray RR::Query(const QByteArray& request, const ParamMap& param_map) {
  RRQuery query;
  query.query_id = NextQueryId(last_query_id);
  query.request = request;
  query.request_param_map = param_map;
  query_map.insert(query.query_id, query);
  query_queue.enqueue(query.query_id);
  Sync();
  return query.query_id;
}

QByteArray RR::Query(const char* request_text, const ParamMap& param_map) {
  return Query(QByteArray(request_text), param_map);
}

bool RR::BuildRequest(Element& request, std::unique_ptr<Sent>&) {
  while (!query_queue.isEmpty() && !query_map.contains(query_queue.head())) query_queue.dequeue();
  if (query_queue.isEmpty()) return false;
  // Only the head query goes out, so queries are answered one at a time and in order.
  const RRQuery& query = *query_map.constFind(query_queue.head());
  request.AddChild("content").SetText(Encode64(query.request));
  query.request_param_map.Dump(request, "p");
  return true;
}

// An answer without content fails and leaves the queue as it is. Otherwise the head of the queue
// is taken as the query answered. If that query was dropped meanwhile, the answer is ignored and
// still counts as handled.
bool RR::HandleResponse(const Element& response, Sent*, const Peer& peer) {
  const Element* content = response.GetChild("content");
  if (!content) return false;
  if (query_queue.isEmpty()) return false;
  const QByteArray query_id = query_queue.dequeue();
  auto it = query_map.find(query_id);
  if (it == query_map.end()) return true;
  it->response = Decode64(content->GetText());
  it->response_param_map.Load(response, "p");
  // The handler may queue new queries; hand it the answered query on its own.
  RRQuery query = *it;
  // Erased before the handler runs, so the handler sees a queue that no longer holds this query.
  query_map.erase(it);
  if (peer.log.Enabled(LogLine::trace)) peer.Line(peer.log.Trace()) << ": RR out sync ok";
  context->ProcessRRResponse(uid, peer.id, query);
  return true;
}

FT::FT(Context* owner, const QByteArray& ft_uid) : Object(owner, SYNC_FT, ft_uid) {}

// Empty data is accepted here but dropped unsent by BuildRequest.
QByteArray FT::Transfer(const QByteArray& bytes) {
  FTQuery query;
  query.query_id = NextQueryId(last_query_id);
  query.data = bytes;
  query_map.insert(query.query_id, query);
  query_queue.enqueue(query.query_id);
  Sync();
  return query.query_id;
}

bool RR::ServeRequest(Context& context, const Element& request, Element& response, const Peer& peer,
                      quint64&) {
  // The handler fills the response fields of query, and they are sent back Base64-encoded with its
  // parameters.
  const Element* content = request.GetChild("content");
  if (!content) return false;
  RRQuery query;
  query.request = Decode64(content->GetText());
  query.request_param_map.Load(request, "p");
  context.ProcessRR(request.GetAttribute("uid"), peer.id, query);
  response.AddChild("content").SetText(Encode64(query.response));
  query.response_param_map.Dump(response, "p");
  return true;
}

// A transfer first sends only its size. Once the receiver has answered with a block size it sends
// blocks of that size from offset. With 10000 bytes and bs 4096 the blocks start at 0, 4096 and
// 8192, and their lengths are 4096, 4096 and 1808.
bool FT::BuildRequest(Element& request, std::unique_ptr<Sent>&) {
  while (!query_queue.isEmpty()) {
    auto it = query_map.find(query_queue.head());
    // A transfer of nothing is complete as it stands; the receiver would refuse its size.
    if (it == query_map.end() || it->data.isEmpty()) {
      query_queue.dequeue();
      if (it != query_map.end()) query_map.erase(it);
      continue;
    }
    break;
  }
  if (query_queue.isEmpty()) return false;
  FTQuery& query = query_map[query_queue.head()];
  const size_t size = static_cast<size_t>(query.data.size());
  if (query.bs == 0) {
    request.AddAttribute("size", QByteArray::number(static_cast<qulonglong>(size)));
    return true;
  }
  // Everything has gone out but the last answer has not removed the transfer yet.
  if (query.offset >= size) return false;
  const size_t length = qMin(query.bs, size - query.offset);
  request.AddAttribute("offset", QByteArray::number(static_cast<qulonglong>(query.offset)));
  // fromRawData makes no copy; the slice is encoded at once, while query.data is unchanged.
  request.SetText(
      Encode64(QByteArray::fromRawData(query.data.constData() + query.offset, static_cast<int>(length))));
  // The offset moves when the block is sent, not when it is answered.
  query.offset += length;
  return true;
}

bool FT::HandleResponse(const Element& response, Sent*, const Peer&) {
  if (query_queue.isEmpty()) return false;
  auto it = query_map.find(query_queue.head());
  if (it == query_map.end()) return false;
  if (response.HasAttribute("bs")) {
    quint64 bs = 0;
    GetAttributeUint64(response.GetAttributes(), "bs", bs);
    // The receiver's block size is capped at kMaxSize; an answer without "bs" keeps the earlier
    // one.
    it->bs = static_cast<size_t>(qMin<quint64>(bs, kMaxSize));
  }
  // A block size of zero means the receiver never agreed to the transfer.
  if (it->bs == 0) return false;
  // The transfer ends only after the answer to its last block.
  if (it->offset >= static_cast<size_t>(it->data.size())) {
    query_queue.dequeue();
    query_map.erase(it);
  }
  return true;
}

void FT::OnConnected() {
  // Every pending transfer announces its size again and resends from the start.
  for (FTQuery& query : query_map) {
    query.bs = 0;
    query.offset = 0;
  }
}

bool FT::ServeRequest(Context& context, const Element& request, Element& response, const Peer& peer,
                      quint64&) {
  // The context holds one incoming transfer; a new size announcement discards any partial one.
  FTQuery& in = context.in_ft_query;
  if (request.HasAttribute("offset")) {
    quint64 offset = 0;
    GetAttributeUint64(request.GetAttributes(), "offset", offset);
    // Blocks must arrive in order: each offset must equal the bytes received so far.
    if (offset != in.offset) {
      peer.log.Warning() << "invalid FT offset " << static_cast<qulonglong>(offset)
                         << " != " << static_cast<qulonglong>(in.offset);
      return false;
    }
    const QByteArray block = Decode64(request.GetText());
    const quint64 size = static_cast<quint64>(in.data.size());
    const quint64 length = static_cast<quint64>(block.size());
    // Compared by subtraction so that offset plus length cannot wrap around.
    if (offset > size || length > size - offset) {
      peer.log.Warning() << "invalid FT block: offset " << static_cast<qulonglong>(offset) << " length "
                         << static_cast<qulonglong>(length) << " past size " << static_cast<qulonglong>(size);
      return false;
    }
    if (length > 0) memcpy(in.data.data() + offset, block.constData(), length);
    // Short of the full size it waits for more; with 10000 bytes, the block at 8192 of length 1808
    // completes it.
    if (offset + length < size) {
      in.offset = static_cast<size_t>(offset + length);
      peer.log.Debug() << "Offset+ " << static_cast<qulonglong>(in.offset) << " "
                       << static_cast<qulonglong>(length);
    } else {
      peer.log.Debug() << "Finished IN";
      // The finished data is taken out and the slot reset before the handler runs, so the next
      // announcement starts clean.
      FTQuery finished = in;
      in = FTQuery();
      context.ProcessFT(request.GetAttribute("uid"), peer.id, finished);
    }
    return true;
  }
  in = FTQuery();
  // The receiver chooses the block size and sends it back as "bs".
  in.bs = kBlockSize;
  quint64 size = 0;
  GetAttributeUint64(request.GetAttributes(), "size", size);
  // size starts at 0, so an announcement that yields no size is refused with the empty ones.
  if (size == 0 || size > kMaxSize) {
    peer.log.Warning() << "invalid FT size " << static_cast<qulonglong>(size);
    return false;
  }
  in.data = QByteArray(static_cast<int>(size), '\0');
  peer.log.Debug() << "Initial " << static_cast<qulonglong>(in.offset);
  response.AddAttribute("bs", QByteArray::number(kBlockSize));
  return true;
}

// Progress is counted by bytes sent, not by bytes answered, with integer division: 4096 of 10000
// bytes gives 40; a transfer still announcing its size shows 0.
FTState FT::GetState() const {
  FTState state;
  for (auto it = query_map.constBegin(); it != query_map.constEnd(); ++it) {
    const quint64 size = static_cast<quint64>(it->data.size());
    FTQueryState query_state;
    // Nothing to send counts as done.
    query_state.done =
        size == 0 ? 100 : static_cast<int>(std::min<quint64>(100, quint64(it->offset) * 100 / size));
    state.state_map.insert(it.key(), query_state);
  }
  return state;
}

// --- Context ---

Context::Context(Sync::Storage* context_storage)
    : storage(context_storage ? context_storage : new MemStorage),
      embedded_storage(context_storage == nullptr),
      log("SyncContext") {}

// STORAGE_QVARIANT gives a file storage built from setup and any other type a memory storage;
// either way the context owns it.
Context::Context(StorageType storage_type, const QString& setup)
    : storage(storage_type == STORAGE_QVARIANT ? static_cast<Sync::Storage*>(new QFileStorage(setup))
                                               : static_cast<Sync::Storage*>(new MemStorage)),
      embedded_storage(true),
      log("SyncContext") {}

Context::~Context() {
  // The member is cleared before Disconnect, so a Sync reached during the disconnect finds no
  // connection.
  if (sync_connection) {
    ConnectionLink* connection = sync_connection;
    sync_connection = nullptr;
    connection->Disconnect();
  }
  // Pending journal writes are flushed before the journals are deleted.
  FlushStorage();
  qDeleteAll(object_map);
  object_map.clear();
  if (embedded_storage) delete storage;
  storage = nullptr;
}

namespace {

// The object under uid when it is of kind T; a new one when the uid is free; null when it holds
// another kind.
template <class T, class... Args>
T* AddObject(Context* context, ObjectType type, const QByteArray& uid, Args... args) {
  // A uid that holds another kind gives null instead of a second object.
  const auto it = context->object_map.constFind(uid);
  if (it != context->object_map.constEnd())
    return it.value()->type == type ? static_cast<T*>(it.value()) : nullptr;
  T* object = new T(context, uid, args...);
  context->object_map.insert(uid, object);
  return object;
}

}  // namespace

Journal* Context::AddJournal(const QByteArray& uid) {
  const bool fresh = !object_map.contains(uid);
  Journal* journal = AddObject<Journal>(this, SYNC_JOURNAL, uid);
  // Only a new journal loads the indexes of the last batch received under its uid.
  if (fresh) LoadLastIdxSet(uid);
  return journal;
}

OVTree* Context::AddOVTree(const QByteArray& uid, OVTreeSyncMode mode) {
  return AddObject<OVTree>(this, SYNC_OPERATIVE_VALUE_TREE, uid, mode);
}

RR* Context::AddRR(const QByteArray& uid) {
  return AddObject<RR>(this, SYNC_RR, uid);
}

FT* Context::AddFT(const QByteArray& uid) {
  return AddObject<FT>(this, SYNC_FT, uid);
}

Object* Context::GetUnsynced() const {
  // Returns the first unsynced object in object_map's order, or null when every object is synced.
  for (Object* object : object_map) {
    if (!object->IsSynced()) return object;
  }
  return nullptr;
}

void Context::LoadLastIdxSet(const QByteArray& journal_uid) {
  QByteArray text;
  // The set is stored as indexes joined by commas with a trailing comma; empty pieces are skipped.
  // When nothing is stored the map gets no entry.
  if (!storage || !storage->Get(journal_uid, "last_idx_set", text)) return;
  IdxSet set;
  for (const QByteArray& idx : text.split(',')) {
    if (!idx.isEmpty()) set.insert(idx);
  }
  last_idx_set_map.insert(journal_uid, set);
}

void Context::OnConnected() {
  // Received trees are dropped because the peer's diffs start again from an empty tree.
  in_ov_map.clear();
  for (Object* object : object_map) object->OnConnected();
}

Context::Receipt Context::ReceiveJournalRequest(const QByteArray& journal_uid, const Id& peer_id,
                                                const Journal::RowList& rows, quint64 /*ticket*/) {
  // The base class keeps or refuses rows at once, never pending, and ignores the ticket.
  return RecvJournalRowList(journal_uid, peer_id, rows) ? RECEIPT_KEPT : RECEIPT_REFUSED;
}

bool Context::RecvJournalRowList(const QByteArray& journal_uid, const Id& peer_id,
                                 const Journal::RowList& rows) {
  // A journal that was never added here still has its last batch in the storage.
  if (!last_idx_set_map.contains(journal_uid)) LoadLastIdxSet(journal_uid);
  // Duplicates are found only against the previous batch from this journal.
  const IdxSet last = last_idx_set_map.value(journal_uid);
  IdxSet fresh;
  Journal::RowList new_rows;
  for (const Journal::JournalRow& row : rows) {
    if (last.count(row.idx)) {
      log.Warning() << "SyncConnection: duplicate journal row received: " << row.idx;
    } else {
      new_rows.append(row);
    }
    // Every index of this batch, duplicates too, becomes the new last set. If batch {a, b} was
    // kept but its answer was lost, a resend of {a, b} is all duplicates: the handler is not
    // called and true is returned, so the sender drops them.
    fresh.insert(row.idx);
  }
  if (!new_rows.isEmpty() && !ProcessJournalRows(journal_uid, peer_id, new_rows)) {
    log.Warning() << "journal " << journal_uid << ": received rows not kept, not acknowledged";
    // The last set is not updated here, so a resend of the same rows is handled again.
    return false;
  }
  log.Debug() << "New last idx set size " << static_cast<unsigned long long>(fresh.size());
  QByteArray text;
  for (const QByteArray& idx : fresh) {
    text.append(idx);
    text.append(',');
  }
  last_idx_set_map.insert(journal_uid, fresh);
  if (storage) storage->Store(journal_uid, "last_idx_set", text);
  return true;
}

bool Context::ProcessJournalRows(const QByteArray& journal_uid, const Id& peer_id,
                                 const Journal::RowList& rows) {
  // The base version passes each row on and never refuses.
  for (const Journal::JournalRow& row : rows)
    ProcessJournalRowIdx(journal_uid, peer_id, row.idx, row.param_map);
  return true;
}

void Context::Sync() {
  if (sync_connection) sync_connection->Sync();
}

void Context::ScheduleStorage(Journal* journal) {
  journal->storage_dirty = true;
  // Without a Qt event loop no timer could fire, so the write happens now.
  if (!QAbstractEventDispatcher::instance()) {
    FlushStorage();
    return;
  }
  if (!storage_timer) {
    storage_timer.reset(new QTimer);
    storage_timer->setSingleShot(true);
    QObject::connect(storage_timer.get(), &QTimer::timeout, [this] { FlushStorage(); });
  }
  // A running timer's flush will also cover this journal.
  if (storage_timer->isActive()) return;
  // The wait grows with the cost of the previous flush times storage_throttle, less the time since
  // that flush, capped at storage_max_wait and never below storage_delay. A 2 ms flush, throttle
  // 10 and 5 ms elapsed give 15 ms.
  qint64 delay = storage_delay;
  if (since_last_flush) {
    // In nanoseconds, rounded up to whole milliseconds: cheap writes still pause a little.
    const qint64 pause_ns = last_flush_cost_ns * storage_throttle - since_last_flush->nsecsElapsed();
    if (pause_ns > 0)
      delay = std::max(delay, std::min<qint64>((pause_ns + 999999) / 1000000, storage_max_wait));
  }
  storage_timer->start(static_cast<int>(delay));
}

// Negative values become 0, as in the other setters.
void Context::SetStorageDelay(int msec) {
  storage_delay = std::max(0, msec);
}

void Context::SetStorageThrottle(int factor, int max_wait_msec) {
  storage_throttle = std::max(0, factor);
  storage_max_wait = std::max(0, max_wait_msec);
}

void Context::SetStorageRetry(int msec) {
  storage_retry = std::max(0, msec);
}

bool Context::FlushStorage() {
  // Stopped so a scheduled flush does not repeat this one.
  if (storage_timer) storage_timer->stop();
  QElapsedTimer cost;
  cost.start();
  bool wrote = false;
  bool failed = false;
  for (Object* object : object_map) {
    if (object->type != SYNC_JOURNAL) continue;
    Journal* journal = static_cast<Journal*>(object);
    if (!journal->storage_dirty) continue;
    if (!journal->Storage()) {
      // The error is logged once per run of failures; later failures only retry.
      if (!storage_failed) log.Error() << "journal " << journal->uid << ": unsent rows not written, retrying";
      failed = true;
    }
    wrote = true;
  }
  if (!failed && storage_failed) log.Warning() << "journal rows written again";
  storage_failed = failed;
  if (failed && QAbstractEventDispatcher::instance()) {
    // Money rows must reach the disk: try again soon instead of waiting for the next row.
    if (!storage_timer) {
      storage_timer.reset(new QTimer);
      storage_timer->setSingleShot(true);
      QObject::connect(storage_timer.get(), &QTimer::timeout, [this] { FlushStorage(); });
    }
    storage_timer->start(storage_retry);
  }
  // A flush that wrote nothing leaves the throttle figures as they are and reports success.
  if (!wrote) return true;
  last_flush_cost_ns = cost.nsecsElapsed();
  if (!since_last_flush) since_last_flush.reset(new QElapsedTimer);
  since_last_flush->start();
  return !failed;
}

// The base version drops the index and passes the parameters on.
void Context::ProcessJournalRowIdx(const QByteArray& journal_uid, const Id& peer_id, const QByteArray&,
                                   const ParamMap& param_map) {
  ProcessJournalRow(journal_uid, peer_id, param_map);
}
// The default hooks from here on do nothing; Auth returns a default Id.
void Context::ProcessJournalRow(const QByteArray&, const Id&, const ParamMap&) {}
void Context::ProcessOV(const QByteArray&, const Id&, const OV&) {}
void Context::ProcessRR(const QByteArray&, const Id&, RRQuery&) {}
void Context::ProcessRRResponse(const QByteArray&, const Id&, RRQuery&) {}
void Context::ProcessFT(const QByteArray&, const Id&, FTQuery&) {}
Id Context::Auth(const QByteArray&, const QByteArray&) {
  return Id();
}

}  // namespace Sync
