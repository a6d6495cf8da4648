#include "hubclient.h"

#include <QDebug>
#include <QDir>
#include <QUrl>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/storage.h"
#include "hardcore/cashbox.h"
#include "hardcore/cashdevice.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hub/cardpurchasestore.h"
#include "hub/cacheindex.h"
#include "hub/deviceuid.h"
#include "hub/hubjournalstore.h"
#include "hub/hubnetworkreply.h"
#include "printers/printerdevice.h"
#include "sync/connection.h"

HubClient* HubClient::hub_client = nullptr;

namespace {

const char kRRUid[] = "ostrel";
const char kCashEventsUid[] = "cash_events";
const char kDevicesUid[] = "devices";
const char kCacheIndexUrl[] = "/cache.xml";

// The journals' unsent rows live in the configuration directory, so rows recorded while the hub
// is unreachable survive a restart: in the SQLite store, or, when that cannot be opened, in the
// older file store, which the SQLite store takes over once it opens again.
Sync::Storage* OpenJournalStore(const QString& dir) {
  auto* store = new HubJournalStore;
  if (store->Open(dir)) {
    if (store->MigratedRows() > 0)
      qDebug() << "HubClient: took over" << store->MigratedRows() << "unsent rows from"
               << HubJournalStore::kLegacyFileName;
    return store;
  }
  qCritical() << "HubClient: cannot open the journal store in" << dir << ":" << store->LastError()
              << "; unsent rows go to" << HubJournalStore::kLegacyFileName;
  delete store;
  return new Sync::QFileStorage(QDir(dir).filePath(QString::fromLatin1(HubJournalStore::kLegacyFileName)));
}

QByteArray Latin1(const QVariant& value) {
  return value.toString().toLatin1();
}

// Bytes as text up to the first zero byte.
QString Latin1Text(const QByteArray& bytes) {
  const int zero = bytes.indexOf('\0');
  return QString::fromLatin1(zero < 0 ? bytes : bytes.left(zero));
}

QString FirstError(const Device* device) {
  const Device::ErrorSet errors = device->GetErrorSet();
  return errors.isEmpty() ? QString() : errors.begin()->errstr;
}

void SetError(Sync::OV& node, const Device* device) {
  const QString error = FirstError(device);
  if (!error.isEmpty()) node.values.Set("error", error.toLatin1());
}

// A script's tree: "_uid" names the node, "_childrens" (a list) holds the children, every other
// entry is a value. False when the children nest more than levels_left levels deep (no message
// could carry the tree anyway; the bound also keeps the recursion short).
bool VariantToOV(const QVariantMap& map, int levels_left, Sync::OV* ov) {
  *ov = Sync::OV(Latin1(map.value(QStringLiteral("_uid"))));
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    if (it.key() == QLatin1String("_uid")) continue;
    if (it.key() == QLatin1String("_childrens")) {
      if (it.value().type() == QVariant::List) {
        const QVariantList children = it.value().toList();
        if (!children.isEmpty() && levels_left <= 0) return false;
        for (const QVariant& child : children) {
          Sync::OV node;
          if (!VariantToOV(child.toMap(), levels_left - 1, &node)) return false;
          ov->AddChildren(node);
        }
        continue;
      }
    }
    ov->values.Set(it.key().toLatin1(), Latin1(it.value()));
  }
  return true;
}

// Totals of a bill or coin validator (and of its recycler, when it pays out too).
template <typename Validator>
Sync::OV ValidatorNode(const char* name, Validator* validator) {
  Sync::OV node(name);
  unsigned int amount = 0, count = 0;
  CashMap map;
  validator->GetTotal(amount, count, map, false);
  node.values.Set("amount", amount);
  node.values.Set("count", count);
  if (validator->IsCharger()) {
    validator->GetRecyclerTotal(amount, count, map);
    node.values.Set("recycle_amount", amount);
    node.values.Set("recycle_count", count);
  }
  SetError(node, validator);
  return node;
}

// Same paths with the same content.
bool SameContent(const HubClient::CachedFileMap& a, const HubClient::CachedFileMap& b) {
  if (a.size() != b.size()) return false;
  for (auto it = a.constBegin(), other = b.constBegin(); it != a.constEnd(); ++it, ++other) {
    if (it.key() != other.key() || it->content != other->content) return false;
  }
  return true;
}

}  // namespace

void HubClient::Create() {
  Create(Settings());
}

void HubClient::Create(const Settings& settings) {
  if (hub_client) return;
  hub_client = new HubClient(DeviceUid::Get().toLatin1(), config.home_path, settings);
}

void HubClient::Destroy() {
  delete hub_client;
  hub_client = nullptr;
}

HubClient::HubClient(const QByteArray& uid, const QString& journal_dir, const Settings& settings)
    : Sync::Client(uid, "ostrel", static_cast<Sync::Context*>(this)),
      Sync::Context(OpenJournalStore(journal_dir)),
      Log::Local(QStringLiteral("HubClient"), QString::fromUtf8("Модуль подключения Веларис/Lumora")) {
  embedded_storage = true;  // the context deletes the store it was given
  SetStorageRetry(settings.storage_retry_ms);
  Log::log.RegisterModule(ModuleUid(), ModuleName());
  short_delay_timer.setSingleShot(true);
  short_delay_timer.setInterval(settings.short_delay_ms);
  long_delay_timer.setSingleShot(true);
  long_delay_timer.setInterval(settings.long_delay_ms);
  max_cache_files = settings.max_cache_files;
  max_cache_bytes = settings.max_cache_bytes;
  SetReconnectInterval(settings.reconnect_interval_ms);
  SetConnectTimeout(settings.connect_timeout_ms);
  SetConnectionTimings(settings.timings);

  const QVariantMap hub =
      Configfile::config ? Configfile::config->Get(QStringLiteral("hub")).toMap() : QVariantMap();
  url = hub.value(QStringLiteral("url")).toString().trimmed();
  if (CheatActive(QStringLiteral("OSTREL_LUMORA_HOST")) &&
      CheatActive(QStringLiteral("OSTREL_LUMORA_PORT"))) {
    url = CheatValue(QStringLiteral("OSTREL_LUMORA_HOST")) + QLatin1Char(':') +
          CheatValue(QStringLiteral("OSTREL_LUMORA_PORT"));
    debug() << "Use debug lumora connection" << url;
  }
  if (url.isEmpty()) return;

  const QUrl sync_url(QStringLiteral("sync://") + url);
  if (!sync_url.isValid() || sync_url.host().isEmpty()) {
    warning() << "invalid hub address" << url;
  }
  debug() << "device_uid" << QString::fromLatin1(uid);

  hadware_ov_tree = AddOVTree(kDevicesUid, Sync::OVTREE_SYNC_FULL);
  sync_rr = AddRR(kRRUid);
  cash_event_journal = AddJournal(kCashEventsUid);
  // Card purchases are written to the store by the purchase record itself (see
  // CardPurchaseStore); the journal sends what it finds there.
  card_purchase_journal = AddJournal(CardPurchaseStore::kJournalUid);
  if (card_purchase_journal)
    for (const Sync::JournalRowData& row : qAsConst(card_purchase_journal->row_list))
      taken_card_rows.insert(row.idx);
  // Journals that scripts registered in an earlier run and whose rows the hub has not
  // acknowledged yet (a collection, say) are opened again now, so those rows go out on the next
  // connection instead of waiting until a script registers the journal again.
  for (const QByteArray& journal_uid : storage->JournalsWithRows()) {
    const QString key = QString::fromLatin1(journal_uid);
    if (IsBuiltInUid(key, false)) continue;
    if (Sync::Journal* journal = AddJournal(journal_uid)) journal_map.insert(key, journal);
  }

  SyncStatus();

  if (DeviceMap::device_map) {
    connect(DeviceMap::device_map, &DeviceMap::DeviceStateChangedSignal, this, &HubClient::DeviceStateChanged,
            Qt::QueuedConnection);
    connect(DeviceMap::device_map, &DeviceMap::OnCashEvent, this, &HubClient::OnCashEvent,
            Qt::QueuedConnection);
  }
  connect(&short_delay_timer, &QTimer::timeout, this, &HubClient::SyncStatus);
  connect(&long_delay_timer, &QTimer::timeout, this, &HubClient::SyncStatus);

  // TLS: verified against cacert.pem of the configuration directory when it exists, else the
  // system's CA store, host name included; "tls_insecure" switches verification off.
  const bool insecure = hub.value(QStringLiteral("tls_insecure")).toBool();
  if (insecure) warning() << "TLS verification of the hub is switched off (tls_insecure)";
  const quint16 hub_port = static_cast<quint16>(sync_url.port(5500));
  if (!Start2(sync_url.host(), hub_port, QDir(config.home_path).filePath(QStringLiteral("cacert.pem")),
              !insecure))
    warning() << "cannot start the hub connection to" << url;
}

HubClient::~HubClient() {
  // The connection goes first, while the whole object still answers its callbacks.
  Stop();
  for (HubNetworkReply* reply : qAsConst(reply_set)) disconnect(reply, nullptr, this, nullptr);
  reply_set.clear();
  FlushStorage();
}

void HubClient::SetStatusDelays(int short_ms, int long_ms) {
  short_delay_timer.setInterval(short_ms);
  long_delay_timer.setInterval(long_ms);
}

bool HubClient::IsUsed() {
  return !url.isEmpty();
}

// --- token ---------------------------------------------------------------------------------

QByteArray HubClient::GetToken() {
  if (url.isEmpty() || !Storage::storage) return QByteArray();
  return Storage::storage->GetParam(QStringLiteral("hub"), url)
      .toMap()
      .value(QStringLiteral("token"))
      .toString()
      .toLatin1();
}

void HubClient::SetToken(const QByteArray& token) {
  if (url.isEmpty() || !Storage::storage) return;
  QVariantMap entry = Storage::storage->GetParam(QStringLiteral("hub"), url).toMap();
  entry.insert(QStringLiteral("token"), QString::fromLatin1(token));
  Storage::storage->SetParam(QStringLiteral("hub"), url, entry);
  // On disk before the hub sees it used: the hub refuses a workstation that lost a token it
  // has already presented.
  Storage::storage->Save();
}

// --- connection --------------------------------------------------------------------------------

void HubClient::OnConnectionStateChanged(const Sync::Id& /*peer_id*/, const Sync::ConnectionState& state) {
  if (!state.is_connected || !sync_rr) return;
  // One index query at a time: a link that blinks must not stack up downloads.
  if (cache_index_query_id.isEmpty() || !sync_rr->IsPending(cache_index_query_id)) {
    Sync::ParamMap params;
    params.Set("url", kCacheIndexUrl);
    cache_index_query_id = sync_rr->Query(QByteArray(), params);
    cache_query_ids.insert(cache_index_query_id);
  }
  SyncStatus();
}

// --- device status -------------------------------------------------------------------------------

void HubClient::DeviceStateChanged() {
  short_delay_timer.start();
  if (!long_delay_timer.isActive()) long_delay_timer.start();
}

void HubClient::SyncStatus() {
  short_delay_timer.stop();
  long_delay_timer.stop();
  if (!hadware_ov_tree) return;

  Sync::OV root;
  Sync::OV software("software");
  software.values.Set("version", OSTREL_VERSION);
  root.AddChildren(software);

  DeviceMap* devices = DeviceMap::device_map;
  if (devices) {
    if (CashValidatorDevice* validator = devices->GetCashValidatorDevice())
      root.AddChildren(ValidatorNode("cash_validator", validator));
    if (CoinValidatorDevice* validator = devices->GetCoinValidatorDevice())
      root.AddChildren(ValidatorNode("coin_validator", validator));
    if (PrinterDevice* printer = devices->GetPrinterDevice<PrinterDevice>(false)) {
      Sync::OV node("printer");
      node.values.Set("cheques", printer->GetTotalCheques());
      node.values.Set("cheques_length", printer->GetTotalChequeLength());
      SetError(node, printer);
      root.AddChildren(node);
    }
    if (CashDispenserDevice* dispenser = devices->GetCashDispenserDevice()) {
      Sync::OV node("cash_dispenser");
      node.values.Set("count0", dispenser->GetBillCount(0));
      node.values.Set("count1", dispenser->GetBillCount(1));
      SetError(node, dispenser);
      root.AddChildren(node);
    }
    if (BankCardProcessorDevice* terminal = devices->GetBankCardProcessor()) {
      // Card purchases that no fiscal receipt accounts for yet are a warning of the terminal.
      Sync::OV node("bankcard_processor");
      const int unsettled = terminal->GetUnsettledCount();
      node.values.Set("unsettled_purchases", unsettled);
      if (unsettled > 0) node.values.Set("warning", BankCardProcessorDevice::kWarningUnsettled);
      SetError(node, terminal);
      root.AddChildren(node);
    }
    if (CashBox* cashbox = devices->GetCashBox()) {
      Sync::OV node("cashbox");
      unsigned int amount = 0;
      cashbox->GetTotal(amount, false);
      node.values.Set("amount", amount);
      const QString error = cashbox->GetError();
      if (!error.isEmpty()) node.values.Set("error", error.toLatin1());
      root.AddChildren(node);
    }
  }
  hadware_ov_tree->Update(root);
}

// --- cash events ----------------------------------------------------------------------------------

void HubClient::OnCashEvent(CashEvent event) {
  if (!cash_event_journal) return;
  Sync::ParamMap row;
  row.Set("type", static_cast<int>(event.type));
  row.Set("operation", static_cast<int>(event.operation));
  row.Set("result", static_cast<int>(event.result));
  row.Set("amount", static_cast<unsigned>(event.amount));
  row.Set("device_uid", event.device_uid.toLatin1());
  row.Set("time", static_cast<qulonglong>(event.time < 0 ? 0 : event.time));
  cash_event_journal->AddRow(row);
  // Money movements go to the file now, not at the next turn of the event loop.
  FlushStorage();
}

// --- card purchases ---------------------------------------------------------------------------------

void HubClient::TakeStoredCardPurchaseRows() {
  if (!card_purchase_journal || !storage) return;
  Sync::JournalRowList rows;
  if (!storage->ReadJournalRows(CardPurchaseStore::kJournalUid, rows)) return;
  Sync::JournalRowList fresh;
  for (const Sync::JournalRowData& row : qAsConst(rows)) {
    // A row once taken is never taken again in this run, even when its removal after the hub's
    // acknowledgement has not reached the disk yet.
    if (taken_card_rows.contains(row.idx)) continue;
    taken_card_rows.insert(row.idx);
    fresh.append(row);
  }
  card_purchase_journal->TakeStoredRows(fresh);
}

// --- page requests and the cache -----------------------------------------------------------------

QNetworkReply* HubClient::CreateNetworkRequest(QNetworkAccessManager::Operation /*operation*/,
                                               const QNetworkRequest& request, const QByteArray& data,
                                               QObject* parent) {
  auto* reply = new HubNetworkReply(request.url(), parent);
  reply->SetRequest(request);
  QString key = request.url().path();
  while (key.startsWith(QLatin1Char('/'))) key.remove(0, 1);

  const auto cached = current_cached_file_map.constFind(key);
  if (cached != current_cached_file_map.constEnd()) {
    debug() << "From cache" << key;
    reply->SetContent(cached->content);
    return reply;
  }
  if (!sync_rr) {
    reply->SetError(503, QStringLiteral("no hub is configured"));
    return reply;
  }
  Sync::ParamMap params;
  params.Set("url", request.url().toString().toLatin1());
  const QByteArray id = sync_rr->Query(data, params);
  reply->SetQueryId(QString::fromLatin1(id));
  reply_set.insert(id, reply);
  connect(reply, &QObject::destroyed, this, &HubClient::ReplyDestroyed);
  return reply;
}

void HubClient::ReplyDestroyed(QObject* object) {
  // Only the address is compared: the reply is already being destroyed.
  for (auto it = reply_set.begin(); it != reply_set.end(); ++it) {
    if (static_cast<QObject*>(it.value()) == object) {
      // The page gave up on it: a query not yet sent never goes out (a POST must not reach the
      // hub later), and the answer to one already sent is dropped on arrival.
      if (sync_rr) sync_rr->Cancel(it.key());
      reply_set.erase(it);
      return;
    }
  }
}

void HubClient::ApplyDownloadedCache() {
  current_cached_file_map = downloaded_cached_file_map;
}

QVariant HubClient::GetCachedFile(QVariant v_url) {
  const QString path = QUrl(v_url.toString()).path();
  const auto it = current_cached_file_map.constFind(path);
  if (it == current_cached_file_map.constEnd()) {
    warning() << "file not cached" << path;
    return QVariant(false);
  }
  return Latin1Text(it->content);
}

void HubClient::LoadCache(const QString& text) {
  if (!sync_rr) {
    warning() << "cache index without a hub connection: ignored";
    return;
  }
  // Files still queued for an earlier download are not fetched again behind the new ones.
  for (const QByteArray& id : qAsConst(cache_query_ids)) sync_rr->Cancel(id);
  cache_query_ids.clear();
  downloaded_cached_file_map.clear();
  downloaded_bytes = 0;
  debug() << "Cache\n:" << text.left(kMaxLoggedIndex);
  QList<CacheIndex::Entry> entries;
  QStringList notes;
  const CacheIndex::Result result = CacheIndex::Parse(text, max_cache_files, &entries, &notes);
  for (const QString& note : qAsConst(notes)) debug() << note.toUtf8().constData();
  if (result == CacheIndex::PARSE_NOT_XML) {
    warning() << "Failed to parse cache index";
    return;
  }
  if (result == CacheIndex::PARSE_TOO_MANY) {
    warning() << "cache index lists more than" << max_cache_files << "files: ignored";
    return;
  }
  for (const CacheIndex::Entry& file : qAsConst(entries)) {
    CachedFile entry;
    entry.path = file.path;
    entry.revision = file.revision;
    downloaded_cached_file_map.insert(file.path, entry);
    Sync::ParamMap params;
    params.Set("url", file.path.toLatin1());
    cache_query_ids.insert(sync_rr->Query(QByteArray(), params));
  }
}

void HubClient::FileDownloaded(const QString& path, const Sync::RRQuery& query) {
  auto it = downloaded_cached_file_map.find(path);
  if (it == downloaded_cached_file_map.end() || it->ready) return;
  bool ok = false;
  const int code = query.response_param_map.value("code").trimmed().toInt(&ok);
  if (ok && code >= 400) {
    // Not served from the cache: the page's request goes to the hub, which answers with its error.
    warning() << "hub refused cached file" << path << code;
    downloaded_cached_file_map.erase(it);
  } else if (downloaded_bytes + query.response.size() > max_cache_bytes) {
    warning() << "cache larger than" << max_cache_bytes << "bytes: download abandoned";
    downloaded_cached_file_map.clear();
    downloaded_bytes = 0;
    return;
  } else {
    it->content = query.response;
    it->ready = true;
    downloaded_bytes += query.response.size();
  }
  if (downloaded_cached_file_map.isEmpty()) return;
  for (const CachedFile& file : downloaded_cached_file_map)
    if (!file.ready) return;
  debug() << "hub cache ready";
  if (SameContent(downloaded_cached_file_map, current_cached_file_map)) {
    // Nothing changed: reloading the start page would only interrupt the customer.
    debug() << "hub cache unchanged";
    return;
  }
  emit OnCacheReady();
}

void HubClient::SetCacheLimits(int max_files, qint64 max_bytes) {
  max_cache_files = max_files;
  max_cache_bytes = max_bytes;
}

// --- responses -------------------------------------------------------------------------------------

void HubClient::ProcessRRResponse(const QByteArray& uid, const Sync::Id& /*peer_id*/, Sync::RRQuery& query) {
  if (uid != kRRUid) {
    QVariantMap params;
    for (auto it = query.response_param_map.constBegin(); it != query.response_param_map.constEnd(); ++it)
      params.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
    QVariantMap response;
    response.insert(QStringLiteral("uid"), QString::fromLatin1(uid));
    response.insert(QStringLiteral("query_id"), QString::fromLatin1(query.query_id));
    response.insert(QStringLiteral("content"), Latin1Text(query.response));
    response.insert(QStringLiteral("params"), params);
    emit OnRRResponse(response);
    return;
  }

  // A page request waiting for exactly this query.
  if (HubNetworkReply* reply = reply_set.take(query.query_id)) {
    disconnect(reply, &QObject::destroyed, this, &HubClient::ReplyDestroyed);
    reply->SetResponse(query);
    return;
  }
  const QString request_url = QString::fromLatin1(query.request_param_map.value("url"));
  const bool ours = cache_query_ids.remove(query.query_id);
  if (query.query_id == cache_index_query_id) cache_index_query_id.clear();
  if (request_url == QLatin1String(kCacheIndexUrl)) {
    debug() << "Cache loaded";
    LoadCache(QString::fromLatin1(query.response));
    return;
  }
  if (downloaded_cached_file_map.contains(request_url)) {
    FileDownloaded(request_url, query);
    return;
  }
  if (ours) return;  // a file of a download that was abandoned or replaced
  QVariantMap response;
  response.insert(QStringLiteral("code"), QString::fromLatin1(query.response_param_map.value("code")));
  response.insert(QStringLiteral("content"), QString::fromLatin1(query.response));
  response.insert(QStringLiteral("success"), true);
  emit OnRRResponse(response);
}

// --- script interface ------------------------------------------------------------------------------

QVariant HubClient::RRRequest(QVariant request) {
  if (request.type() != QVariant::Map || !sync_rr) return QVariant(false);
  const QVariantMap map = request.toMap();
  Sync::RR* rr = nullptr;
  Sync::ParamMap params;
  if (map.contains(QStringLiteral("uid"))) {
    const QString uid = map.value(QStringLiteral("uid")).toString();
    rr = rr_map.value(uid, nullptr);
    if (!rr) {
      debug() << "RR not found" << uid;
      return QVariant(false);
    }
    const QVariantMap request_params = map.value(QStringLiteral("params")).toMap();
    for (auto it = request_params.constBegin(); it != request_params.constEnd(); ++it)
      params.Set(it.key().toLatin1(), Latin1(it.value()));
  } else {
    rr = sync_rr;
    const QVariant request_url = map.value(QStringLiteral("url"));
    params.Set("url", request_url.isValid() ? Latin1(request_url) : QByteArray("/rr"));
  }
  const QByteArray id = rr->Query(Latin1(map.value(QStringLiteral("content"))), params);
  return QString::fromLatin1(id);
}

bool HubClient::IsBuiltInUid(const QString& uid, bool warn) {
  if (uid == QLatin1String(kRRUid) || uid == QLatin1String(kCashEventsUid) ||
      uid == QLatin1String(kDevicesUid) || uid == QLatin1String(CardPurchaseStore::kJournalUid)) {
    if (warn) warning() << "sync object uid reserved" << uid;
    return true;
  }
  return false;
}

void HubClient::AddSyncRR(QVariant v_uid) {
  const QString uid = v_uid.toString();
  if (!IsUsed() || uid.isEmpty() || rr_map.contains(uid) || IsBuiltInUid(uid)) return;
  if (Sync::RR* rr = AddRR(uid.toLatin1())) rr_map.insert(uid, rr);
}

void HubClient::AddSyncJournal(QVariant v_uid) {
  const QString uid = v_uid.toString();
  if (!IsUsed() || uid.isEmpty() || journal_map.contains(uid) || IsBuiltInUid(uid)) return;
  if (Sync::Journal* journal = AddJournal(uid.toLatin1())) journal_map.insert(uid, journal);
}

void HubClient::AddSyncOvTree(QVariant v_uid) {
  const QString uid = v_uid.toString();
  if (!IsUsed() || uid.isEmpty() || ov_tree_map.contains(uid) || IsBuiltInUid(uid)) return;
  if (Sync::OVTree* tree = AddOVTree(uid.toLatin1(), Sync::OVTREE_SYNC_FULL)) ov_tree_map.insert(uid, tree);
}

namespace {

// A script's row: key and value text in Latin-1; a nested map becomes an empty value.
Sync::ParamMap RowParams(const QVariantMap& map) {
  Sync::ParamMap row;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    row.Set(it.key().toLatin1(), it.value().type() == QVariant::Map ? QByteArray("") : Latin1(it.value()));
  return row;
}

}  // namespace

void HubClient::AddSyncJournalRow(QVariant journal_uid, QVariant v_row) {
  const QString uid = journal_uid.toString();
  Sync::Journal* journal = journal_map.value(uid, nullptr);
  if (!journal) {
    warning() << "sync journal not found" << uid;
    return;
  }
  journal->AddRow(RowParams(v_row.toMap()));
  FlushStorage();
}

bool HubClient::AddJournalRowStored(const QString& journal_uid, const QVariantMap& row) {
  AddSyncJournal(journal_uid);
  Sync::Journal* journal = journal_map.value(journal_uid, nullptr);
  if (!journal) {
    warning() << "sync journal not found" << journal_uid;
    return false;
  }
  if (!journal->AddRowStored(RowParams(row))) {
    critical() << "journal row not written to disk, journal" << journal_uid << "row" << row;
    return false;
  }
  return true;
}

bool HubClient::HasUnsentJournalRow(const QString& journal_uid, const QVariantMap& values) const {
  const Sync::Journal* journal = journal_map.value(journal_uid, nullptr);
  if (!journal) return false;
  const Sync::ParamMap wanted = RowParams(values);
  for (const Sync::Journal::JournalRow& row : journal->row_list) {
    bool all = true;
    for (auto it = wanted.constBegin(); all && it != wanted.constEnd(); ++it)
      all = row.param_map.contains(it.key()) && row.param_map.value(it.key()) == it.value();
    if (all) return true;
  }
  return false;
}

// The notes share the journal's object in the store with the sync library's own values, under
// names of their own.
namespace {
QByteArray NoteName(const QString& name) {
  return "note_" + name.toLatin1();
}
}  // namespace

bool HubClient::SetJournalNote(const QString& journal_uid, const QString& name, const QString& value) {
  if (!storage) return false;
  return storage->Store(journal_uid.toLatin1(), NoteName(name), value.toLatin1());
}

QString HubClient::JournalNote(const QString& journal_uid, const QString& name) const {
  QByteArray value;
  if (!storage || !storage->Get(journal_uid.toLatin1(), NoteName(name), value)) return QString();
  return QString::fromLatin1(value);
}

bool HubClient::ClearJournalNote(const QString& journal_uid, const QString& name) {
  if (!storage) return false;
  return storage->Remove(journal_uid.toLatin1(), NoteName(name));
}

void HubClient::UpdateSyncOvTree(QVariant v_uid, QVariant v_tree) {
  const QString uid = v_uid.toString();
  Sync::OVTree* tree = ov_tree_map.value(uid, nullptr);
  if (!tree) {
    warning() << "sync tree not found" << uid;
    return;
  }
  // A tree deeper than the hub takes would make it drop the link at every try, and nothing that
  // sorts after it would ever go out: refused here, the tree keeps its last value.
  Sync::OV ov;
  if (!VariantToOV(v_tree.toMap(), Sync::BaseConnection::kMaxDepth, &ov) ||
      !Sync::BaseConnection::TreeFitsMessage(ov)) {
    warning() << "sync tree too deep, not sent:" << uid;
    return;
  }
  tree->Update(ov);
}
