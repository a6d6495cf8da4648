#pragma once

#include <QByteArray>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariant>

#include "core/log.h"
#include "hardcore/device.h"
#include "sync/objects.h"
#include "sync/transport.h"

class HubNetworkReply;

// The workstation's end of the hub synchronisation: one authenticated connection to the
// configured hub and the context whose objects travel over it ("cash_events", "devices",
// "ostrel", "card_purchases" and whatever the page's scripts register). Registered on the page as
// "hub_client". Everything runs on the GUI thread.
class HubClient : public Sync::Client, public Sync::Context, public Log::Local {
  Q_OBJECT
 public:
  struct CachedFile {
    QString path;
    bool ready = false;
    QByteArray content;
    QString revision;
  };
  typedef QMap<QString, CachedFile> CachedFileMap;

  // Production intervals; a test shortens them through SetStatusDelays().
  static const int kShortDelayMs = 8000;
  static const int kLongDelayMs = 30000;

  // Intervals and bounds; the defaults are the production values.
  struct Settings {
    int short_delay_ms = kShortDelayMs;
    int long_delay_ms = kLongDelayMs;
    int reconnect_interval_ms = Sync::Client::kDefaultReconnectInterval;
    int connect_timeout_ms = Sync::Client::kDefaultConnectTimeout;
    Sync::ConnectionTimings timings;
    int storage_retry_ms = 1000;  // a journal write that failed is tried again after this long
    int max_cache_files = 20000;
    qint64 max_cache_bytes = 512LL * 1024 * 1024;
  };

  static HubClient* hub_client;
  // Makes the instance from the configuration ("hub" section) when none exists. Call after
  // Configfile, Storage and DeviceMap exist (DeviceMap may be absent in tests).
  static void Create();
  static void Create(const Settings& settings);
  static void Destroy();

  ~HubClient() override;

  QString GetCurrentUrl() const { return url; }

  // Called by the web view's network access manager for every request the page makes; never
  // returns null. The reply finishes from the event loop, after the caller holds it.
  QNetworkReply* CreateNetworkRequest(QNetworkAccessManager::Operation operation,
                                      const QNetworkRequest& request, const QByteArray& data,
                                      QObject* parent);

  // Status publication debounce: short = after the last change, long = at most after the first.
  void SetStatusDelays(int short_ms, int long_ms);
  // Bounds of a downloaded cache: an index listing more files, or files adding up to more
  // bytes, is abandoned with a warning (the served cache stays as it is).
  void SetCacheLimits(int max_files, qint64 max_bytes);

  // The cache the web view is served from, and the one being downloaded.
  CachedFileMap GetCurrentCache() const { return current_cached_file_map; }
  CachedFileMap GetDownloadedCache() const { return downloaded_cached_file_map; }
  int PendingReplyCount() const { return reply_set.size(); }

  // For money records of the workstation itself (a cash collection): registers the journal when
  // needed, appends the row (values as AddSyncJournalRow takes them) and writes it to the journal
  // file before returning. True only when the row is on disk; on false nothing was recorded.
  // False as well when no hub is configured. Not part of the script interface.
  bool AddJournalRowStored(const QString& journal_uid, const QVariantMap& row);
  // Whether the journal holds a row not yet acknowledged by the hub whose values include these
  // (compared as AddJournalRowStored stores them). The journals with such rows are read when the
  // client is made, so at start-up this tells what an earlier run left on disk.
  bool HasUnsentJournalRow(const QString& journal_uid, const QVariantMap& values) const;
  // A small value (Latin-1 text) kept beside a journal's rows in the journal store, which stays
  // when the rows have reached the hub (a collection notes there that its row was recorded).
  // Set and Clear write it to disk before they return and answer whether that worked; the note
  // reads empty when there is none. Not part of the script interface.
  bool SetJournalNote(const QString& journal_uid, const QString& name, const QString& value);
  QString JournalNote(const QString& journal_uid, const QString& name) const;
  bool ClearJournalNote(const QString& journal_uid, const QString& name);

  // The journal "card_purchases" is written by the card purchase store, on whatever thread
  // records a purchase; this sends the rows it holds that the journal has not taken yet. Call it
  // after each record or settlement (CardPurchaseStore::Changed).
  void TakeStoredCardPurchaseRows();

  // Sync::Base
  QByteArray GetToken() override;
  void SetToken(const QByteArray& token) override;
  void OnConnectionStateChanged(const Sync::Id& peer_id, const Sync::ConnectionState& state) override;
  // Sync::Context
  void ProcessRRResponse(const QByteArray& uid, const Sync::Id& peer_id, Sync::RRQuery& query) override;

 public slots:
  // Page script interface.
  QVariant RRRequest(QVariant request);
  void ApplyDownloadedCache();
  QVariant GetCachedFile(QVariant url);
  bool IsUsed();
  void AddSyncRR(QVariant v_uid);
  void AddSyncJournal(QVariant v_uid);
  void AddSyncJournalRow(QVariant journal_uid, QVariant v_row);
  void AddSyncOvTree(QVariant v_uid);
  void UpdateSyncOvTree(QVariant v_uid, QVariant v_tree);

  // Inputs from the device map (queued connections).
  void DeviceStateChanged();
  void OnCashEvent(CashEvent event);
  // Builds the "devices" tree and sends it.
  void SyncStatus();

 signals:
  void OnRRResponse(QVariant response);
  void OnCacheReady();

 private:
  HubClient(const QByteArray& device_uid, const QString& journal_dir, const Settings& settings);
  static const int kMaxLoggedIndex = 4096;
  void LoadCache(const QString& text);
  void FileDownloaded(const QString& path, const Sync::RRQuery& query);
  void ReplyDestroyed(QObject* reply);
  // "cash_events", "card_purchases", "devices" and "ostrel" belong to the workstation: a page script cannot
  // register, and so write to, any of them.
  bool IsBuiltInUid(const QString& uid, bool warn = true);

  QString url;
  QMap<QByteArray, HubNetworkReply*> reply_set;  // by query id
  Sync::OVTree* hadware_ov_tree = nullptr;
  Sync::RR* sync_rr = nullptr;
  Sync::Journal* cash_event_journal = nullptr;
  Sync::Journal* card_purchase_journal = nullptr;
  QSet<QByteArray> taken_card_rows;  // row indexes of "card_purchases" in the journal this run
  QMap<QString, Sync::Journal*> journal_map;
  QMap<QString, Sync::RR*> rr_map;
  QMap<QString, Sync::OVTree*> ov_tree_map;
  QTimer short_delay_timer;
  QTimer long_delay_timer;
  CachedFileMap current_cached_file_map;
  CachedFileMap downloaded_cached_file_map;
  qint64 downloaded_bytes = 0;
  int max_cache_files = 0;
  qint64 max_cache_bytes = 0;
  QSet<QByteArray> cache_query_ids;  // "ostrel" queries of the cache download
  QByteArray cache_index_query_id;   // the "/cache.xml" query not yet answered, if any
};
