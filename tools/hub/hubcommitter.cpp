/*
 * Runs every HubStore call on one worker thread: Open and Stop block their caller until their task
 * has run there, while Commit only queues a task and reports back on the receiver's thread. Tasks
 * run in the order they were queued, so the store is closed by Stop only after every earlier
 * commit.
 */
#include "hubcommitter.h"

#include <QMetaObject>
#include <QPointer>

HubCommitter::HubCommitter() {
  thread.setObjectName(QStringLiteral("hub-writer"));
  worker = new QObject();
  worker->moveToThread(&thread);
  connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
  thread.start();
}

HubCommitter::~HubCommitter() {
  Stop();
}

void HubCommitter::Stop() {
  if (!thread.isRunning()) return;
  // The store belongs to the thread's connection: it is closed there.
  QMetaObject::invokeMethod(
      worker, [this]() { store.reset(); }, Qt::BlockingQueuedConnection);
  thread.quit();
  thread.wait();
}

bool HubCommitter::Open(const QString& database, QString* error) {
  bool ok = false;
  QString reason;
  QMetaObject::invokeMethod(
      worker,
      [this, &database, &ok, &reason]() {
        store.reset(new HubStore());
        ok = store->Open(database);
        if (!ok) {
          reason = store->LastError();
          store.reset();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error) *error = reason;
  return ok;
}

void HubCommitter::Commit(Group group, QObject* receiver, Done done) {
  QPointer<QObject> target(receiver);
  // A queued call: the group is copied into the task and stored later on the writer thread.
  QMetaObject::invokeMethod(worker, [this, group, target, done]() mutable {
    if (!store) {
      group.committed = false;
      group.error = QStringLiteral("no database");
    } else {
      bool fail = false;
      // Takes one failure from the counter only while it is above zero; FailCommits(2) makes the
      // next two commits fail.
      int left = fail_commits.load();
      while (left > 0 && !fail) fail = fail_commits.compare_exchange_weak(left, left - 1);
      group.committed = store->StoreRequests(group.requests, group.trees, fail);
      if (!group.committed) group.error = store->LastError();
    }
    if (!target) return;
    QMetaObject::invokeMethod(
        target, [group, done]() { done(group); }, Qt::QueuedConnection);
  });
}
