#pragma once

// A signal spy for signals sent from a device's own thread. QSignalSpy records in the sending
// thread while the test reads its list on the test's thread; this one takes each emission through
// the test thread's event loop (a queued connection), so only the test's thread touches the
// records. Reads like QSignalSpy: size(), at(i).at(arg), takeFirst(), wait(ms).

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QVariant>
#include <type_traits>

class ThreadSpy : public QObject, public QList<QVariantList> {
  Q_OBJECT
 public:
  template <typename Sender, typename Owner, typename... Args>
  ThreadSpy(const Sender* sender, void (Owner::*signal)(Args...)) {
    static_assert(std::is_base_of<Owner, Sender>::value, "the signal belongs to another class");
    connect(
        sender, signal, this,
        [this](Args... args) {
          append(QVariantList{QVariant::fromValue(std::decay_t<Args>(args))...});
          emit Recorded();
        },
        Qt::QueuedConnection);
  }

  // Waits until a new emission is recorded; false after the time-out.
  bool wait(int timeout_ms = 5000) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool recorded = false;
    connect(this, &ThreadSpy::Recorded, &loop, [&] {
      recorded = true;
      loop.quit();
    });
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout_ms);
    loop.exec();
    return recorded;
  }

 signals:
  void Recorded();
};
