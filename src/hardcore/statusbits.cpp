/*
 * Tests a device answer against a table of StatusBit rows and sorts the error words of the
 * matching rows into temporary and latched sets. Apply then hands those sets to a Device.
 */
#include "statusbits.h"

bool StatusBit::Matches(const QByteArray& answer) const {
  // A negative or past-the-end index never matches, so a short answer raises nothing for rows
  // beyond its length.
  if (byte < 0 || byte >= answer.size()) return false;
  const unsigned char masked = static_cast<unsigned char>(answer.at(byte)) & mask;
  // With mask 0x0C, a byte of 0x04 masks to 0x04; it matches value -1 because a bit is set, but
  // not value 8.
  return value < 0 ? masked != 0 : masked == value;
}

StatusBits::Errors StatusBits::Evaluate(const QByteArray& answer) const {
  Errors errors;
  for (const StatusBit& bit : table) {
    if (!bit.Matches(answer)) continue;
    const QString word = QString::fromUtf8(bit.error);
    if (bit.type == Device::Error::DEVICE_ERROR_LATCHED)
      errors.latched.insert(word);
    else
      errors.temporary.insert(word);
  }
  return errors;
}

StatusBits::Errors StatusBits::Evaluate(const char* data, int size) const {
  // A negative size is read as an empty answer; fromRawData does not copy, so data must stay valid
  // for the call.
  return Evaluate(QByteArray::fromRawData(data, qMax(0, size)));
}

bool StatusBits::IsWarning(const QString& error) const {
  for (const StatusBit& bit : table)
    if (bit.severity == StatusBit::WARNING && error == QString::fromUtf8(bit.error)) return true;
  return false;
}

void StatusBits::Apply(Device* device, const Errors& errors) {
  // SetError for temporary errors is called even with an empty set, while latched errors are
  // passed only when there are some.
  device->SetError(errors.temporary, Device::Error::DEVICE_ERROR_TMP, false);
  if (!errors.latched.isEmpty()) device->SetError(errors.latched, Device::Error::DEVICE_ERROR_LATCHED, true);
}
