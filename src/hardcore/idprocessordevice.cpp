/*
 * Base identifier-processor behaviour: SetId keeps the last identifier under a mutex and emits
 * Read; StartRead and StopRead accept by returning true, while Return, Capture and Dispense refuse
 * with false.
 */
#include "idprocessordevice.h"

IdProcessorDevice::IdProcessorDevice(QString device_uid) : Device(DEVICE_ID_PROCESSOR, device_uid) {}

void IdProcessorDevice::SetId(const QString& value) {
  {
    std::lock_guard<std::mutex> lock(id_mutex);
    id = value;
  }
  // Emitted after the lock is released, so a directly connected slot that calls GetLastId does not
  // block on the non-recursive mutex.
  emit Read(QVariant(value), QVariant(QVariantMap()));
}

QString IdProcessorDevice::GetLastId() const {
  std::lock_guard<std::mutex> lock(id_mutex);
  return id;
}

QVariant IdProcessorDevice::StartRead(QVariant) {
  return true;
}

QVariant IdProcessorDevice::StopRead(QVariant) {
  return true;
}

QVariant IdProcessorDevice::Return(QVariant) {
  return false;
}

QVariant IdProcessorDevice::Capture(QVariant) {
  return false;
}

QVariant IdProcessorDevice::Dispense(QVariant) {
  return false;
}
