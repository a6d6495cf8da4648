#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <utility>

// A simulator's readable account of its dialogue: lines kept in order for tests, and handed to a
// handler as they come (ostrel-sim prints them for a person). Lines may come from several threads.
class SimAccount {
 public:
  typedef std::function<void(const QString&)> Handler;

  void Add(const QString& line) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.append(line);
      h = handler;
    }
    if (h) h(line);  // outside the lock: a handler may take its time (or its own lock)
  }
  QStringList Lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(h);
  }

 private:
  mutable std::mutex mutex;
  QStringList lines;
  Handler handler;
};
