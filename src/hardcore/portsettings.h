#pragma once

#include <QMetaType>
#include <QString>

// Line settings of a serial port. Every field may be left unset (its _NULL member), which means
// "keep what the port has" when the settings are applied.
class PortSettings {
 public:
  enum Baudrate {
    BAUDRATE_NULL = 0,
    BAUDRATE_2400 = 1,
    BAUDRATE_9600 = 2,
    BAUDRATE_19200 = 3,
    BAUDRATE_38400 = 4,
    BAUDRATE_57600 = 5,
    BAUDRATE_115200 = 6,
    BAUDRATE_MAX = 7
  };
  enum Parity {
    PORT_PARITY_NULL = 0,
    PORT_PARITY_NONE = 1,
    PORT_PARITY_EVEN = 2,
    PORT_PARITY_ODD = 3,
    PORT_PARITY_MAX = 4
  };
  enum Bits { BITS_NULL = 0, BITS_7 = 1, BITS_8 = 2, BITS_MAX = 3 };
  // STOPBIT_ENABLE: two stop bits (the second one enabled); STOPBIT_DISABLE: one stop bit.
  enum StopBit { STOPBIT_NULL = 0, STOPBIT_ENABLE = 1, STOPBIT_DISABLE = 2, STOPBIT_MAX = 3 };

  PortSettings() = default;
  PortSettings(Baudrate baudrate, Parity parity, Bits bits, StopBit stopbit);

  Baudrate GetBaudrate() const { return baudrate; }
  Parity GetParity() const { return parity; }
  Bits GetBits() const { return bits; }
  StopBit GetStopBit() const { return stopbit; }
  void SetBaudrate(Baudrate value) { baudrate = value; }
  void SetParity(Parity value) { parity = value; }
  void SetBits(Bits value) { bits = value; }
  void SetStopBit(StopBit value) { stopbit = value; }

  bool operator==(const PortSettings& other) const;
  bool operator!=(const PortSettings& other) const { return !(*this == other); }

  // All four fields unset.
  static PortSettings GetNullPortSettings();

  // The text form kept in the configuration: "baud:parity:bits:stopbits", e.g. "9600:none:8:0";
  // an unset field gives an empty token, so the all-unset value is ":::".
  QString ToString() const;
  // Parses the text form. A text without exactly four parts changes nothing; a part that matches
  // no token leaves its field as it was. Returns true when all four parts were recognised.
  bool FromString(const QString& s);

  // Line rate in bits per second, or 0 for BAUDRATE_NULL and out-of-range values.
  static int BaudrateValue(Baudrate baudrate);

 private:
  Baudrate baudrate = BAUDRATE_NULL;
  Parity parity = PORT_PARITY_NULL;
  Bits bits = BITS_NULL;
  StopBit stopbit = STOPBIT_NULL;
};

Q_DECLARE_METATYPE(PortSettings)
