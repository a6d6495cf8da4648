/*
 * Qt Test cases for the hub's record store and helper classes. Each store case runs once on a
 * SQLite file and once on a PostgreSQL database, whose server is started once in initTestCase.
 * After each store case the store is closed and reopened to check that what was stored persists.
 * Other cases open SQLite files in temporary directories, sometimes altering them through a
 * separate named QSqlDatabase connection to build an older schema or a failing insert. The
 * remaining cases check text escaping, web application path resolution and serving, the cache
 * index, and command-line parsing.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "hubstore.h"
#include "support/pgcluster.h"
#include "hubtext.h"
#include "huboptions.h"
#include "webappdir.h"

// The hub's own parts that need no connection: the SQLite records, the token store, the web
// application directory with its index, and the command line.
class TestHubStore : public QObject {
  Q_OBJECT

 private:
  // Started once for the whole class; every PostgreSQL row creates its own database inside this
  // server.
  PgCluster postgres;
  // Filled by Start when the server does not come up, and shown as the failure message.
  QString postgres_error;
  // Counter for database names. After OpenStore it holds the number of the database just created,
  // which the rolled-back case reuses to reach the same database.
  int databases = 0;

  // A new empty store on the backend named ("sqlite" or "postgresql").
  bool OpenStore(const QString& backend, HubStore& store, QTemporaryDir& dir) {
    // SQLite needs no server: the file lives in the row's own temporary directory, so each row
    // starts empty.
    if (backend == QLatin1String("sqlite")) return store.Open(dir.filePath(QStringLiteral("hub.sqlite")));
    // Pre-increment gives case_1, case_2 and so on, so no two PostgreSQL rows share a database.
    // The counter advances even when creation then fails.
    const QString name = QStringLiteral("case_%1").arg(++databases);
    // Without a running server or a new database the row fails; it does not fall back to SQLite.
    if (!postgres.IsRunning() || !postgres.CreateDatabase(name)) return false;
    return store.Open(postgres.Url(name));
  }
  static void WriteFile(const QString& path, const QByteArray& bytes) {
    // Parent directories are created first, so nested paths such as js/app.js can be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QVERIFY inside this void helper only leaves the helper; the calling test keeps running after
    // a failed open.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

 private slots:
  // Runs once before all tests. A failure here skips every test of the class, including the
  // SQLite-only ones.
  void initTestCase() {
    // Both stores run the same cases: the test command installs the PostgreSQL server.
    QVERIFY2(postgres.Start(&postgres_error), qPrintable(postgres_error));
  }

  // One table of store cases, each run on SQLite and on PostgreSQL.
  void StoreCases_data() {
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("which");
    // Case names are matched as strings in StoreCases, so a name added here needs a matching
    // branch or its rows reach QFAIL.
    const QStringList cases{"resend kept once",
                            "requests share a commit",
                            "failed request rolled back alone",
                            "failed commit keeps nothing",
                            "value trees",
                            "tokens and approvals"};
    // Each case is paired with each backend, giving twelve rows named like "sqlite: value trees".
    for (const QString& backend : {QStringLiteral("sqlite"), QStringLiteral("postgresql")})
      for (const QString& which : cases)
        QTest::newRow(qPrintable(backend + QStringLiteral(": ") + which)) << backend << which;
  }
  void StoreCases() {
    QFETCH(QString, backend);
    QFETCH(QString, which);
    // Each row gets its own temporary directory, removed when the row ends.
    QTemporaryDir dir;
    HubStore store;
    QVERIFY2(OpenStore(backend, store, dir), qPrintable(store.LastError()));
    // The store tells its backend from what it was opened with: a file path or a PostgreSQL URL.
    QCOMPARE(store.IsPostgres(), backend == QLatin1String("postgresql"));
    // Builds one cash_events request from a device uid and a list of indexes. Each row's amount
    // equals its index, so rows are easy to tell apart.
    auto request = [](const QString& device, const QStringList& idx) {
      HubStore::JournalRequest r;
      r.device_uid = device;
      r.journal_uid = QStringLiteral("cash_events");
      for (const QString& i : idx)
        r.rows << HubStore::JournalRow{device, r.journal_uid, i, {{QStringLiteral("amount"), i}}, 0};
      return r;
    };
    if (which == QLatin1String("resend kept once")) {
      QList<HubStore::JournalRequest> first{request(QStringLiteral("ws1"), {"1", "2"})};
      QVERIFY(store.StoreRequests(first));
      QVERIFY(first.at(0).stored);
      // inserted holds one flag per row, in request order.
      QCOMPARE(first.at(0).inserted, (QList<bool>{true, true}));
      QList<HubStore::JournalRequest> again{request(QStringLiteral("ws1"), {"2", "3"})};
      QVERIFY(store.StoreRequests(again));
      // Index 2 came with the first request, so only 3 is new: two rows plus one makes three.
      QCOMPARE(again.at(0).inserted, (QList<bool>{false, true}));
      QCOMPARE(store.GetJournalRows().size(), 3);
      // The filter is the last request's indexes, stored with it.
      QCOMPARE(store.LastIdxSet(QStringLiteral("ws1"), QStringLiteral("cash_events")),
               QStringList({"2", "3"}));
      // Rows without an index cannot be told apart: each is kept.
      QList<HubStore::JournalRequest> bare{request(QStringLiteral("ws1"), {"", ""})};
      // Both empty-index rows insert, raising the total from 3 to 5.
      QVERIFY(store.StoreRequests(bare));
      QCOMPARE(store.GetJournalRows().size(), 5);
    } else if (which == QLatin1String("requests share a commit")) {
      // The third request repeats ws1/1 from the first request in the same call and sees that row
      // as already present. That gives 1 + 1 + 1 new rows.
      QList<HubStore::JournalRequest> group{request(QStringLiteral("ws1"), {"1"}),
                                            request(QStringLiteral("ws2"), {"1"}),
                                            request(QStringLiteral("ws1"), {"1", "2"})};
      QVERIFY(store.StoreRequests(group));
      for (const HubStore::JournalRequest& r : group) QVERIFY(r.stored);
      // In the third request only index 2 is new; index 1 was written by the first request of the
      // same commit.
      QCOMPARE(group.at(2).inserted, (QList<bool>{false, true}));
      QCOMPARE(store.GetJournalRows().size(), 3);
    } else if (which == QLatin1String("failed request rolled back alone")) {
      // A request whose statement fails (here: a value the table refuses) leaves nothing behind
      // and does not hold up the others of its commit.
      QList<HubStore::JournalRequest> before{request(QStringLiteral("ws0"), {"0"})};
      QVERIFY(store.StoreRequests(before));
      // A second connection under its own name alters the same database the store uses, leaving
      // the store's connection untouched.
      QSqlDatabase db = QSqlDatabase::addDatabase(
          backend == QLatin1String("sqlite") ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"),
          QStringLiteral("poison"));
      {
        if (backend == QLatin1String("sqlite")) {
          db.setDatabaseName(dir.filePath(QStringLiteral("hub.sqlite")));
        } else {
          db.setHostName(postgres.SocketDir());
          db.setUserName(QStringLiteral("postgres"));
          // databases still holds the number OpenStore used for this row, so this is the store's
          // own database.
          db.setDatabaseName(QStringLiteral("case_%1").arg(databases));
        }
        QVERIFY(db.open());
        QSqlQuery query(db);
        // SQLite cannot add a constraint with ALTER TABLE, so a trigger refuses the row there;
        // PostgreSQL uses a check constraint. Either way an insert with idx 'bad' fails.
        QVERIFY2(
            query.exec(
                backend == QLatin1String("sqlite")
                    ? QStringLiteral("CREATE TRIGGER poison BEFORE INSERT ON journal_rows"
                                     " WHEN NEW.idx = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    : QStringLiteral("ALTER TABLE journal_rows ADD CONSTRAINT poison CHECK (idx <> 'bad')")),
            qPrintable(query.lastError().text()));
        db.close();
      }
      // The handle is released before removeDatabase; Qt warns when a connection being removed is
      // still in use.
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(QStringLiteral("poison"));
      // Only ws2's second row is refused, yet ws2's first row must be undone too, while ws1 and
      // ws3 commit.
      QList<HubStore::JournalRequest> group{request(QStringLiteral("ws1"), {"1"}),
                                            request(QStringLiteral("ws2"), {"1", "bad"}),
                                            request(QStringLiteral("ws3"), {"1"})};
      QVERIFY(store.StoreRequests(group));
      QVERIFY(group.at(0).stored);
      QVERIFY(!group.at(1).stored);
      QVERIFY(group.at(2).stored);
      QVERIFY(store.GetJournalRows(QStringLiteral("ws2")).isEmpty());
      QVERIFY(store.LastIdxSet(QStringLiteral("ws2"), QStringLiteral("cash_events")).isEmpty());
      // The ws0 row from before, plus ws1 and ws3, gives three rows.
      QCOMPARE(store.GetJournalRows().size(), 3);
    } else if (which == QLatin1String("failed commit keeps nothing")) {
      QList<HubStore::JournalRequest> group{request(QStringLiteral("ws1"), {"1"})};
      // With true as the third argument the commit fails, so the call returns false and the
      // request is not marked stored.
      QVERIFY(!store.StoreRequests(group, {}, true));
      QVERIFY(!group.at(0).stored);
      QVERIFY(store.GetJournalRows().isEmpty());
      QVERIFY(store.LastIdxSet(QStringLiteral("ws1"), QStringLiteral("cash_events")).isEmpty());
      // Sent again, it is stored once.
      QVERIFY(store.StoreRequests(group));
      // The same request sent a second time after a successful store keeps the row count at one.
      QVERIFY(store.StoreRequests(group));
      QCOMPARE(store.GetJournalRows().size(), 1);
    } else if (which == QLatin1String("value trees")) {
      // Arbitrary binary bytes, read back and compared byte for byte.
      const QByteArray data = QByteArray::fromHex("0001ff7f00");
      QList<HubStore::JournalRequest> none;
      // No journal requests, only a value tree written in the commit: device uid, tree name, tree
      // text, binary data and update time 5.
      QVERIFY(store.StoreRequests(
          none, {{QStringLiteral("ws1"), QStringLiteral("devices"), QStringLiteral("root\n"), data, 5}}));
      HubStore::ValueTree tree;
      QVERIFY(store.GetValueTree(QStringLiteral("ws1"), QStringLiteral("devices"), &tree));
      QCOMPARE(tree.data, data);
      QCOMPARE(tree.updated, qint64(5));
      // The devices tree's text is what GetDeviceTrees lists.
      QCOMPARE(store.GetDeviceTrees().value(0).tree, QStringLiteral("root\n"));
      // Writing the same device and tree name again replaces the data.
      QVERIFY(store.SetValueTree(
          {QStringLiteral("ws1"), QStringLiteral("devices"), QStringLiteral("new"), "2", 6}));
      QVERIFY(store.GetValueTree(QStringLiteral("ws1"), QStringLiteral("devices"), &tree));
      QCOMPARE(tree.data, QByteArray("2"));
      // A tree never written is reported by a false return.
      QVERIFY(!store.GetValueTree(QStringLiteral("ws1"), QStringLiteral("screen"), &tree));
    } else if (which == QLatin1String("tokens and approvals")) {
      QVERIFY(store.SetToken(QStringLiteral("ws1"), "first"));
      // The second SetToken replaces the first, so only "second" matches afterwards.
      QVERIFY(store.SetToken(QStringLiteral("ws1"), "second"));
      QCOMPARE(store.CheckToken(QStringLiteral("ws1"), "second"), HubStore::TOKEN_MATCH);
      QCOMPARE(store.CheckToken(QStringLiteral("ws1"), "first"), HubStore::TOKEN_MISMATCH);
      QVERIFY(store.ConfirmToken(QStringLiteral("ws1")));
      QVERIFY(store.IsTokenConfirmed(QStringLiteral("ws1")));
      QVERIFY(store.AddPending(QStringLiteral("ws2")));
      // Adding the same device to the pending list twice keeps one entry.
      QVERIFY(store.AddPending(QStringLiteral("ws2")));
      QCOMPARE(store.PendingDevices(), QStringList{QStringLiteral("ws2")});
      QVERIFY(store.Approve(QStringLiteral("ws2")));
      QVERIFY(store.IsApproved(QStringLiteral("ws2")));
      // Approving takes the device off the pending list.
      QCOMPARE(store.PendingCount(), 0);
      QVERIFY(store.RemoveToken(QStringLiteral("ws1")));
      QCOMPARE(store.CheckToken(QStringLiteral("ws1"), "second"), HubStore::TOKEN_UNKNOWN_DEVICE);
      // ws1 is gone, so only one device is still known.
      QCOMPARE(store.KnownDevices().size(), 1);
    } else {
      QFAIL("unknown case");
    }
    // Opened again (another process would), it finds what was stored.
    const int rows = store.GetJournalRows().size();
    // The store gives back what it was opened with, so a new store passed to Open reaches the same
    // data.
    const QString database = store.Database();
    store.Close();
    HubStore again;
    QVERIFY2(again.Open(database), qPrintable(again.LastError()));
    QCOMPARE(again.GetJournalRows().size(), rows);
  }

  void JournalRowsKeptOnceAcrossReopen() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hub.sqlite"));
    const QMap<QString, QString> bill{{QStringLiteral("type"), QStringLiteral("1")},
                                      {QStringLiteral("amount"), QStringLiteral("100")}};
    {
      HubStore store;
      QVERIFY(store.Open(path));
      // inserted is an out-parameter, reset on each call.
      bool inserted = false;
      QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("cash_events"), QStringLiteral("17"),
                                  bill, &inserted));
      // The first row with key ws1/cash_events/17 is new.
      QVERIFY(inserted);
      // The same row again (a resend after a lost acknowledgement) is not stored twice.
      QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("cash_events"), QStringLiteral("17"),
                                  bill, &inserted));
      QVERIFY(!inserted);
      // The same index from another workstation or journal is another row.
      QVERIFY(store.AddJournalRow(QStringLiteral("ws2"), QStringLiteral("cash_events"), QStringLiteral("17"),
                                  bill, &inserted));
      QVERIFY(inserted);
      QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("collections"), QStringLiteral("17"),
                                  bill, &inserted));
      QVERIFY(inserted);
      // Without an index two equal rows are both real (two equal bills in one second).
      QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("cash_events"), QString(), bill,
                                  &inserted));
      // Only the second empty-index insert is checked; both count in the totals below.
      QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("cash_events"), QString(), bill,
                                  &inserted));
      QVERIFY(inserted);
    }
    // Checked after the store has closed: the file is readable by its owner and not by others.
    QVERIFY(QFileInfo(path).permissions() & QFileDevice::ReadOwner);
    QVERIFY(!(QFileInfo(path).permissions() & QFileDevice::ReadOther));
    HubStore store;
    QVERIFY(store.Open(path));
    // Starts true, so the check proves AddJournalRow cleared it.
    bool inserted = true;
    QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("cash_events"), QStringLiteral("17"),
                                bill, &inserted));
    QVERIFY(!inserted);
    const QList<HubStore::JournalRow> rows =
        store.GetJournalRows(QStringLiteral("ws1"), QStringLiteral("cash_events"));
    // ws1/cash_events holds index 17 and the two unindexed rows, three in all. The two other rows
    // bring the whole table to five.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0).fields, bill);
    QCOMPARE(store.GetJournalRows().size(), 5);
  }

  // A second row after ws1/cash_events/17 {amount=100}: stored only when its key differs.
  void RowKey_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("journal");
    QTest::addColumn<QString>("idx");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("inserted");
    QTest::newRow("same row again") << "ws1"
                                    << "cash_events"
                                    << "17"
                                    << "100" << false;
    // The workstation never reuses an index: other content under it is still a resend.
    QTest::newRow("same index, other fields") << "ws1"
                                              << "cash_events"
                                              << "17"
                                              << "200" << false;
    // "17-1" is a different string from "17", so it is a new key.
    QTest::newRow("next index") << "ws1"
                                << "cash_events"
                                << "17-1"
                                << "100" << true;
    QTest::newRow("other workstation") << "ws2"
                                       << "cash_events"
                                       << "17"
                                       << "100" << true;
    QTest::newRow("other journal") << "ws1"
                                   << "collections"
                                   << "17"
                                   << "100" << true;
  }
  void RowKey() {
    QFETCH(QString, device);
    QFETCH(QString, journal);
    QFETCH(QString, idx);
    QFETCH(QString, amount);
    QFETCH(bool, inserted);
    QTemporaryDir dir;
    HubStore store;
    QVERIFY(store.Open(dir.filePath(QStringLiteral("hub.sqlite"))));
    bool first = false;
    QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("cash_events"), QStringLiteral("17"),
                                {{QStringLiteral("amount"), QStringLiteral("100")}}, &first));
    QVERIFY(first);
    // Starts opposite to the expected value, so the comparison proves AddJournalRow wrote it.
    bool second = !inserted;
    QVERIFY(store.AddJournalRow(device, journal, idx, {{QStringLiteral("amount"), amount}}, &second));
    QCOMPARE(second, inserted);
    const QList<HubStore::JournalRow> rows = store.GetJournalRows();
    QCOMPARE(rows.size(), inserted ? 2 : 1);
    // The first row keeps amount 100 even when the refused second row carried 200.
    QCOMPARE(rows.at(0).fields.value(QStringLiteral("amount")), QStringLiteral("100"));
    // In one transaction the key holds as well.
    QVERIFY(store.AddJournalRows({{device, journal, idx, {{QStringLiteral("amount"), amount}}, 0}}));
    QCOMPARE(store.GetJournalRows().size(), rows.size());
  }

  // A file written before rows were keyed by index: every row survives the upgrade, and the key
  // holds afterwards.
  void OlderFileGetsTheRowKey() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hub.sqlite"));
    {
      // Builds a file with the older schema directly, under its own connection name.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
      db.setDatabaseName(path);
      QVERIFY(db.open());
      QSqlQuery query(db);
      // The old unique key includes fields. So the two index-17 rows with different amounts could
      // coexist, and the two NULL-index rows coexist because SQLite treats NULLs as distinct in a
      // UNIQUE key.
      QVERIFY(
          query.exec(QStringLiteral("CREATE TABLE journal_rows ("
                                    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                    " device_uid TEXT NOT NULL, journal_uid TEXT NOT NULL, idx TEXT,"
                                    " fields TEXT NOT NULL, received INTEGER NOT NULL,"
                                    " UNIQUE (device_uid, journal_uid, idx, fields))")));
      const QStringList rows{
          QStringLiteral("('ws1', 'cash_events', NULL, '{\"amount\":\"100\"}', 1)"),
          QStringLiteral("('ws1', 'cash_events', NULL, '{\"amount\":\"100\"}', 2)"),
          QStringLiteral("('ws1', 'cash_events', '17', '{\"amount\":\"100\"}', 3)"),
          QStringLiteral("('ws1', 'cash_events', '17', '{\"amount\":\"200\"}', 4)"),
      };
      for (const QString& row : rows)
        QVERIFY(query.exec(QStringLiteral("INSERT INTO journal_rows (device_uid, journal_uid, idx, fields,"
                                          " received) VALUES ") +
                           row));
      db.close();
    }
    // Removed after the block, once the database handle has gone out of scope.
    QSqlDatabase::removeDatabase(QStringLiteral("old"));

    // Opened twice: the first open upgrades the file, and the second must accept the already
    // upgraded file without changing its rows.
    for (int open = 0; open < 2; ++open) {
      HubStore store;
      QVERIFY2(store.Open(path), qPrintable(store.LastError()));
      const QList<HubStore::JournalRow> rows = store.GetJournalRows();
      QCOMPARE(rows.size(), 4);
      // The first index-17 row keeps its index.
      QCOMPARE(rows.at(2).idx, QStringLiteral("17"));
      QCOMPARE(rows.at(2).fields.value(QStringLiteral("amount")), QStringLiteral("100"));
      // The second index-17 row is renamed 17#4, so both rows fit under the key of device, journal
      // and index.
      QCOMPARE(rows.at(3).idx, QStringLiteral("17#4"));
      QCOMPARE(rows.at(3).fields.value(QStringLiteral("amount")), QStringLiteral("200"));
      bool inserted = true;
      QVERIFY(store.AddJournalRow(QStringLiteral("ws1"), QStringLiteral("cash_events"), QStringLiteral("17"),
                                  {{QStringLiteral("amount"), QStringLiteral("300")}}, &inserted));
      // A new amount under index 17 still counts as a resend under the upgraded key.
      QVERIFY(!inserted);
    }
  }

  void HostileTextIsDataOnly() {
    // Quotes and SQL in what a workstation sends stay text; control characters do not reach
    // the terminal through the report.
    QTemporaryDir dir;
    HubStore store;
    QVERIFY(store.Open(dir.filePath(QStringLiteral("hub.sqlite"))));
    // The uid carries a quote and SQL. If it were spliced into a statement, the table would be
    // dropped and the count below would fail.
    const QString uid = QStringLiteral("x'); DROP TABLE journal_rows; --");
    QVERIFY(store.AddJournalRow(uid, QStringLiteral("j\""), QStringLiteral("1"),
                                {{QStringLiteral("note"), QStringLiteral("\x1b[2Jhi")}}));
    // The tree text carries terminal control characters that Report must not pass through.
    QVERIFY(store.SetDeviceTree(uid, QStringLiteral("root\n  printer: error=\x1b]0;x\x07")));
    QCOMPARE(store.GetJournalRows(uid).size(), 1);
    const QString report = store.Report();
    QVERIFY(report.contains(uid));
    // ESC and BEL from both the row and the tree are absent from the report.
    QVERIFY(!report.contains(QChar(0x1b)));
    QVERIFY(!report.contains(QChar(0x07)));
  }

  void DeviceTreeKeepsTheLatest() {
    QTemporaryDir dir;
    HubStore store;
    QVERIFY(store.Open(dir.filePath(QStringLiteral("hub.sqlite"))));
    QVERIFY(store.SetDeviceTree(QStringLiteral("ws1"), QStringLiteral("root\n  software: version=1.40\n")));
    // The second write replaces the first rather than adding a tree.
    QVERIFY(store.SetDeviceTree(QStringLiteral("ws1"), QStringLiteral("root\n  software: version=1.41\n")));
    const QList<HubStore::DeviceTree> trees = store.GetDeviceTrees();
    QCOMPARE(trees.size(), 1);
    QVERIFY(trees.at(0).tree.contains(QStringLiteral("version=1.41")));
    QVERIFY(store.Report().contains(QStringLiteral("version=1.41")));
  }

  void Tokens() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hub.sqlite"));
    {
      HubStore store;
      QVERIFY(store.Open(path));
      // Before any SetToken the device is unknown, a result distinct from a mismatch.
      QCOMPARE(store.CheckToken(QStringLiteral("ws1"), "abc"), HubStore::TOKEN_UNKNOWN_DEVICE);
      QVERIFY(store.SetToken(QStringLiteral("ws1"), "secret-token-1"));
      // A new token starts unconfirmed until ConfirmToken.
      QVERIFY(!store.IsTokenConfirmed(QStringLiteral("ws1")));
      QVERIFY(store.ConfirmToken(QStringLiteral("ws1")));
    }
    // The token itself is not in the file.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The raw bytes of the SQLite file are searched, so the token must be kept in some other form.
    QVERIFY(!file.readAll().contains("secret-token-1"));
    HubStore store;
    QVERIFY(store.Open(path));
    QCOMPARE(store.CheckToken(QStringLiteral("ws1"), "secret-token-1"), HubStore::TOKEN_MATCH);
    QCOMPARE(store.CheckToken(QStringLiteral("ws1"), "secret-token-2"), HubStore::TOKEN_MISMATCH);
    // An empty token is a mismatch, not an unknown device.
    QCOMPARE(store.CheckToken(QStringLiteral("ws1"), QByteArray()), HubStore::TOKEN_MISMATCH);
    QVERIFY(store.IsTokenConfirmed(QStringLiteral("ws1")));
    QVERIFY(store.RemoveToken(QStringLiteral("ws1")));
    QCOMPARE(store.CheckToken(QStringLiteral("ws1"), "secret-token-1"), HubStore::TOKEN_UNKNOWN_DEVICE);
  }

  void PeerTextEscaped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "ws-1 kiosk"
                           << "ws-1 kiosk";
    QTest::newRow("cyrillic kept") << QStringLiteral("касса-1") << QStringLiteral("касса-1");
    // A raw newline would let a uid fake a separate log line; it is shown as a backslash and n.
    QTest::newRow("line break") << "x\nhub: device kiosk-7 approved"
                                << "x\\nhub: device kiosk-7 approved";
    QTest::newRow("carriage return and tab") << "a\rb\tc"
                                             << "a\\rb\\tc";
    QTest::newRow("terminal escape") << "\x1b[2J\x07"
                                     << "\\x1b[2J\\x07";
    // DEL and the C1 character U+0085 are shown as \x escapes.
    QTest::newRow("delete and C1") << QStringLiteral("a\x7f\u0085b") << "a\\x7f\\x85b";
    // A backslash is doubled, so Unescape can tell a literal backslash-n from an escaped newline.
    QTest::newRow("backslash") << "a\\nb"
                               << "a\\\\nb";
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << "a\\u2028b";
    QTest::newRow("right-to-left override") << QStringLiteral("a\u202eb") << "a\\u202eb";
  }
  void PeerTextEscaped() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(HubText::Printable(text), shown);
    // An operator copies the uid from a listing: it names the same device.
    QCOMPARE(HubText::Unescape(shown), text);
  }

  void RelativePath_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("valid");  // the directory's root is valid, a refused path is not
    // The root maps to an empty relative path that is valid. Refused paths also give an empty
    // string, so only ok tells them apart.
    QTest::newRow("root") << "/"
                          << "" << true;
    QTest::newRow("index path") << "index.html"
                                << "index.html" << true;
    QTest::newRow("leading slashes") << "//js/app.js"
                                     << "js/app.js" << true;
    // Scheme, host, query and fragment are all dropped.
    QTest::newRow("whole url") << "http://ostrel.local/css/a.css?v=2#top"
                               << "css/a.css" << true;
    // ".." in the query is not part of the path and is ignored.
    QTest::newRow("query on a path") << "/a.html?x=../../etc"
                                     << "a.html" << true;
    QTest::newRow("dot segments") << "./a/./b.txt"
                                  << "a/b.txt" << true;
    QTest::newRow("parent") << "../etc/passwd"
                            << "" << false;
    QTest::newRow("parent inside") << "js/../../secret"
                                   << "" << false;
    // Percent-encoded dots are refused just like a plain "..".
    QTest::newRow("encoded parent") << "/%2e%2e/secret"
                                    << "" << false;
    QTest::newRow("encoded parent in url") << "http://h/%2E%2E/secret"
                                           << "" << false;
    // Backslash separators make the path invalid.
    QTest::newRow("backslash") << "js\\..\\x"
                               << "" << false;
  }
  void RelativePath() {
    QFETCH(QString, url);
    QFETCH(QString, relative);
    QFETCH(bool, valid);
    // Starts opposite to the expected value, so the check proves RelativePath set ok.
    bool ok = !valid;
    QCOMPARE(WebAppDir::RelativePath(url, &ok), relative);
    QCOMPARE(ok, valid);
  }

  void ServesOnlyInsideTheDirectory() {
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("webapp"));
    WriteFile(root + QStringLiteral("/index.html"), "<html>hi</html>");
    WriteFile(root + QStringLiteral("/js/app.js"), "var a;");
    WriteFile(dir.filePath(QStringLiteral("secret.txt")), "secret");
    // A link inside the root pointing to a file outside it.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("secret.txt")), root + QStringLiteral("/escape.txt")));
    // A link to the parent directory, giving a path outside the root through an inside name.
    QVERIFY(QFile::link(dir.path(), root + QStringLiteral("/up")));
    // A link whose target stays inside the root.
    QVERIFY(QFile::link(root + QStringLiteral("/index.html"), root + QStringLiteral("/inside.html")));

    WebAppDir webapp(root);
    QByteArray content;
    QString type;
    QVERIFY(webapp.Read(QStringLiteral("/index.html"), &content, &type));
    QCOMPARE(content, QByteArray("<html>hi</html>"));
    QCOMPARE(type, QStringLiteral("text/html; charset=utf-8"));
    QVERIFY(webapp.Read(QStringLiteral("http://ostrel.local/js/app.js"), &content, &type));
    QCOMPARE(type, QStringLiteral("application/javascript; charset=utf-8"));
    QVERIFY(webapp.Read(QStringLiteral("inside.html"), &content, &type));  // a link that stays inside
    // Links are resolved: a target outside the root is refused even though the link's own path is
    // inside.
    QVERIFY(!webapp.Read(QStringLiteral("escape.txt"), &content, &type));
    QVERIFY(!webapp.Read(QStringLiteral("up/secret.txt"), &content, &type));
    QVERIFY(!webapp.Read(QStringLiteral("../secret.txt"), &content, &type));
    QVERIFY(!webapp.Read(QStringLiteral("js"), &content, &type));  // a directory
    QVERIFY(!webapp.Read(QStringLiteral("missing.html"), &content, &type));

    // The index lists only files that Read would serve.
    const QByteArray index = webapp.CacheIndex();
    QVERIFY(index.contains("path=\"index.html\""));
    QVERIFY(index.contains("path=\"js/app.js\""));
    QVERIFY(index.contains("path=\"inside.html\""));
    QVERIFY(!index.contains("escape.txt"));
    QVERIFY(!index.contains("secret"));
    // Revision = SHA-256 of the content; a changed file gets a new one.
    const QByteArray hash = QCryptographicHash::hash("var a;", QCryptographicHash::Sha256).toHex();
    QVERIFY(index.contains("revision=\"" + hash + "\""));
    // CacheIndex reflects the file as it now is on disk: a rewrite changes the revision.
    WriteFile(root + QStringLiteral("/js/app.js"), "var bb;");
    const QByteArray changed = webapp.CacheIndex();
    QVERIFY(!changed.contains(hash));
    QVERIFY(changed.contains(QCryptographicHash::hash("var bb;", QCryptographicHash::Sha256).toHex()));
  }

  void HiddenFilesAreNeitherListedNorServed() {
    QTemporaryDir dir;
    WriteFile(dir.filePath(QStringLiteral("index.html")), "<html/>");
    WriteFile(dir.filePath(QStringLiteral(".env")), "PASSWORD=x");
    WriteFile(dir.filePath(QStringLiteral(".git/config")), "[core]");
    WriteFile(dir.filePath(QStringLiteral("js/.secret.js")), "var s;");
    // A visible name linking to a hidden file is refused as well.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral(".env")), dir.filePath(QStringLiteral("env.txt"))));
    WebAppDir webapp(dir.path());
    // nullptr outputs are accepted when only the yes-or-no answer is needed.
    for (const QString& url :
         {QStringLiteral(".env"), QStringLiteral("/.git/config"), QStringLiteral("js/.secret.js"),
          QStringLiteral("http://ostrel.local/.env"), QStringLiteral("env.txt")})
      QVERIFY2(!webapp.Read(url, nullptr, nullptr), qPrintable(url));
    QVERIFY(webapp.Read(QStringLiteral("index.html"), nullptr, nullptr));
    const QByteArray index = webapp.CacheIndex();
    QVERIFY(index.contains("index.html"));
    QVERIFY(!index.contains(".env"));
    QVERIFY(!index.contains("env.txt"));
    QVERIFY(!index.contains(".git"));
    QVERIFY(!index.contains("secret"));
  }

  void ApprovalOfWorkstations() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hub.sqlite"));
    {
      // A workstation enrolled before approvals existed keeps working.
      HubStore store;
      QVERIFY(store.Open(path));
      QVERIFY(store.SetToken(QStringLiteral("old-ws"), "token-of-the-old-workstation"));
      QVERIFY(store.ConfirmToken(QStringLiteral("old-ws")));
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
      db.setDatabaseName(path);
      QVERIFY(db.open());
      // Dropping the approvals table reproduces a file from before approvals existed.
      QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE approvals")));
      db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    HubStore store;
    QVERIFY(store.Open(path));
    // A device with a confirmed token in a file without approvals counts as approved after
    // reopening.
    QVERIFY(store.IsApproved(QStringLiteral("old-ws")));
    QVERIFY(!store.IsApproved(QStringLiteral("new-ws")));
    // Asking twice keeps a single pending entry.
    QVERIFY(store.AddPending(QStringLiteral("new-ws")));
    QVERIFY(store.AddPending(QStringLiteral("new-ws")));
    QCOMPARE(store.PendingDevices(), QStringList{QStringLiteral("new-ws")});
    QVERIFY(!store.IsApproved(QStringLiteral("new-ws")));
    QVERIFY(store.Approve(QStringLiteral("new-ws")));
    QVERIFY(store.IsApproved(QStringLiteral("new-ws")));
    QVERIFY(store.PendingDevices().isEmpty());
    // Approved before it ever asked.
    QVERIFY(store.Approve(QStringLiteral("next-ws")));
    QVERIFY(store.IsApproved(QStringLiteral("next-ws")));
    // Revoked: enrolling again needs a new approval.
    QVERIFY(store.RemoveToken(QStringLiteral("old-ws")));
    // Removing the token also withdraws the approval.
    QVERIFY(!store.IsApproved(QStringLiteral("old-ws")));
  }

  void TooBigFileIsNeitherListedNorServed() {
    QTemporaryDir dir;
    WriteFile(dir.filePath(QStringLiteral("big.bin")), QByteArray(2048, 'x'));
    WriteFile(dir.filePath(QStringLiteral("small.bin")), QByteArray(10, 'x'));
    // The second argument is a size limit: 2048 bytes exceeds 1024 and is refused, while 10 is
    // served.
    WebAppDir webapp(dir.path(), 1024);
    QVERIFY(!webapp.Read(QStringLiteral("big.bin"), nullptr, nullptr));
    QVERIFY(webapp.Read(QStringLiteral("small.bin"), nullptr, nullptr));
    QVERIFY(!webapp.CacheIndex().contains("big.bin"));
  }

  void MissingDirectoryGivesAnEmptyIndex() {
    WebAppDir webapp(QStringLiteral("/nonexistent/ostrel-webapp"));
    QVERIFY(!webapp.IsValid());
    // Even with no directory, the index is a well-formed, empty cache element.
    QVERIFY(webapp.CacheIndex().contains("<cache/>"));
    QVERIFY(!webapp.Read(QStringLiteral("index.html"), nullptr, nullptr));
  }

  void Options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("port");
    // With no arguments the hub serves on port 5500.
    QTest::newRow("defaults") << QStringList{} << int(HubOptions::MODE_SERVE) << 5500;
    QTest::newRow("port") << QStringList{"--port", "6000"} << int(HubOptions::MODE_SERVE) << 6000;
    // 70000 exceeds the 16-bit port range, so parsing fails and the port stays at its default.
    QTest::newRow("bad port") << QStringList{"--port", "70000"} << int(HubOptions::MODE_ERROR) << 5500;
    QTest::newRow("port without value") << QStringList{"--port"} << int(HubOptions::MODE_ERROR) << 5500;
    QTest::newRow("report") << QStringList{"--report"} << int(HubOptions::MODE_REPORT) << 5500;
    QTest::newRow("make cert") << QStringList{"--make-cert", "/tmp/x"} << int(HubOptions::MODE_MAKE_CERT)
                               << 5500;
    QTest::newRow("unknown") << QStringList{"--frobnicate"} << int(HubOptions::MODE_ERROR) << 5500;
    QTest::newRow("approve") << QStringList{"--approve", "ws-1"} << int(HubOptions::MODE_APPROVE) << 5500;
    QTest::newRow("approve without uid") << QStringList{"--approve"} << int(HubOptions::MODE_ERROR) << 5500;
    QTest::newRow("list pending") << QStringList{"--list-pending"} << int(HubOptions::MODE_LIST_PENDING)
                                  << 5500;
    // --auto-approve changes no mode; the hub still serves.
    QTest::newRow("auto approve") << QStringList{"--auto-approve"} << int(HubOptions::MODE_SERVE) << 5500;
  }
  void Options() {
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QFETCH(int, port);
    // The program name is prepended as the first argument, as on a real command line.
    const HubOptions options = HubOptions::Parse(QStringList{QStringLiteral("ostrel-hub")} + args);
    QCOMPARE(int(options.mode), mode);
    QCOMPARE(int(options.port), port);
  }
};

// QTEST_GUILESS_MAIN runs the class under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHubStore)
#include "tst_hubstore.moc"
