#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "hubstore.h"

// Stores journal requests on a thread of its own, with a database connection of its own, so that
// the event loop gathers the next requests while a commit is in flight: every request that came
// meanwhile goes into the next commit (group commit). A group's outcome comes back to the thread
// that handed it over; nothing of it counts as stored before its commit has returned.
class HubCommitter : public QObject {
  Q_OBJECT
 public:
  struct Group {
    quint64 id = 0;
    QList<HubStore::JournalRequest> requests;
    QList<HubStore::ValueTree> trees;
    bool committed = false;
    QString error;
  };
  typedef std::function<void(const Group&)> Done;

  HubCommitter();
  ~HubCommitter() override;

  // Opens the database on the writer thread. False, with the reason, when it cannot be opened.
  bool Open(const QString& database, QString* error);
  // Stores the group on the writer thread; done runs on receiver's thread afterwards (never when
  // receiver is gone).
  void Commit(Group group, QObject* receiver, Done done);
  // Waits for the group in flight, then stops the thread (also done by the destructor).
  void Stop();

  // The next count commits fail (rolled back): for tests of what a failed commit does.
  void FailCommits(int count) { fail_commits = count; }

 private:
  QThread thread;
  QObject* worker = nullptr;  // lives on the thread
  std::unique_ptr<HubStore> store;
  std::atomic<int> fail_commits{0};
};
