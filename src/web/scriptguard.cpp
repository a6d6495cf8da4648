#include "web/scriptguard.h"

#include <QAbstractEventDispatcher>
#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <QWebFrame>
#include <QWebPage>
#include <cstring>

namespace ScriptGuard {

namespace {

int limit_ms = 0;
// The GUI thread's heartbeat: while a script runs there, it stops.
const int kHeartbeatMs = 200;
QElapsedTimer clock;
QAtomicInteger<qint64> last_beat_ms;
QAtomicInteger<qint64> warned_beat_ms(-1);

// The engine's timer runs on a thread of its own and is a Qt timer of the default, coarse kind,
// which may fire up to 5 % early (and its interval is cut down to whole milliseconds). The engine takes an
// early firing for a stale one and drops it, and the running script is then never interrupted. So its timer
// events wait out that margin before they are delivered. The same place tells when a script is being
// interrupted: the GUI thread has not been back in its event loop for the whole limit. The receivers are
// WebKit's objects, whose library is built without run-time type information: the undefined-behaviour
// sanitizer cannot check their virtual calls and would report each one.
__attribute__((no_sanitize("vptr"))) bool DelayEngineTimer(void** data) {
  auto* receiver = static_cast<QObject*>(data[0]);
  auto* event = static_cast<QEvent*>(data[1]);
  if (event->type() != QEvent::Timer || !receiver || QThread::currentThread() == qApp->thread()) return false;
  if (std::strcmp(receiver->metaObject()->className(), "WTF::WorkQueue::WorkItemQt") != 0) return false;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) return false;
  const int timer_id = static_cast<QTimerEvent*>(event)->timerId();
  int interval = -1;
  for (const QAbstractEventDispatcher::TimerInfo& info : dispatcher->registeredTimers(receiver))
    if (info.timerId == timer_id) interval = info.interval;
  // A zero interval too: the engine asks for its time in milliseconds cut down to whole ones, and
  // when a busy machine gave the script a little less processor time than wall time by the limit,
  // the engine re-arms for the rest of it, often under a millisecond: a zero timer that would
  // fire before that rest is over and leave the script running for good.
  if (interval < 0) return false;
  QThread::msleep(static_cast<unsigned long>(interval / 20 + 2));
  const qint64 last_beat = last_beat_ms.loadAcquire();
  const qint64 silent_ms = clock.elapsed() - last_beat;
  // Once per silence: a stale timer of an earlier run may fire during the same one.
  if (interval <= limit_ms && silent_ms >= limit_ms - kHeartbeatMs &&
      warned_beat_ms.fetchAndStoreOrdered(last_beat) != last_beat)
    qWarning() << "page script ran for more than" << limit_ms << "ms without a break: interrupted";
  return false;
}

}  // namespace

void Install(int limit) {
  if (limit_ms != 0 || limit <= 0) return;
  limit_ms = limit;
  qputenv("JSC_watchdog", QByteArray::number(limit));
  clock.start();
  last_beat_ms.storeRelease(0);
  auto* heartbeat = new QTimer(QCoreApplication::instance());
  QObject::connect(heartbeat, &QTimer::timeout, []() { last_beat_ms.storeRelease(clock.elapsed()); });
  heartbeat->start(kHeartbeatMs);
  QInternal::registerCallback(QInternal::EventNotifyCallback, DelayEngineTimer);
  // The engine starts its timer thread with its first script context. Made here, long before the
  // first script runs: the thread's first timer could otherwise be posted before its event loop
  // is there to see it.
  QObject placeholder;
  QWebPage warm_up;
  warm_up.mainFrame()->addToJavaScriptWindowObject(QStringLiteral("warm_up"), &placeholder);
}

int LimitMs() {
  return limit_ms;
}

}  // namespace ScriptGuard
