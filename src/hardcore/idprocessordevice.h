#pragma once

#include <QString>
#include <QVariant>

#include <mutex>

#include "hardcore/device.h"

// Base of identifier processors (card and tag readers, the card dispenser with its reader): the
// page calls the slots below on the device object and listens to Read and Event. The slots run
// on the main thread and only hand the request to the driver loop.
class IdProcessorDevice : public Device {
  Q_OBJECT
 public:
  explicit IdProcessorDevice(QString uid);

  // Stores the identifier and emits Read(id, {}). Called by drivers for every identifier read.
  void SetId(const QString& id);
  // The last identifier read (empty before the first).
  QString GetLastId() const;

 public slots:
  virtual QVariant StartRead(QVariant opt);
  virtual QVariant StopRead(QVariant opt);
  virtual QVariant Return(QVariant opt);
  virtual QVariant Capture(QVariant opt);
  virtual QVariant Dispense(QVariant opt);

 signals:
  void Read(QVariant id, QVariant opt);

 protected:
  QString id;

 private:
  mutable std::mutex id_mutex;
};
