#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

#include "hardcore/statusbits.h"
#include "printers/simpleprinterdevice.h"

// One test on a probe answer: (answer[byte] & mask) == value.
struct EscPosProbeByte {
  int byte;
  unsigned char mask;
  unsigned char value;
};

// A receipt printer model as data: its command bytes (hexadecimal text, blanks ignored; empty:
// the model has no such command), how its status is asked for and read, and how a probe knows it.
struct EscPosModel {
  const char* id = "";    // driver id
  const char* name = "";  // display name
  PortSettings settings{PortSettings::BAUDRATE_19200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                        PortSettings::STOPBIT_ENABLE};

  const char* init = "";
  const char* cut = "";
  const char* bold_on = "";
  const char* bold_off = "";
  const char* underline_on = "";
  const char* underline_off = "";
  const char* double_width_on = "";
  const char* double_width_off = "";
  const char* right_turn_on = "";
  const char* right_turn_off = "";
  const char* left = "";
  const char* center = "";
  const char* right = "";
  const char* invert = "";
  const char* normal = "";
  const char* br = "";

  const char* status_request = "";
  int status_size = 0;  // a shorter answer changes nothing
  StatusBits status_bits;

  const char* probe_request = "";
  int probe_size = 0;  // answer bytes to wait for
  std::vector<EscPosProbeByte> probe_rule;

  // Paper per receipt: trunc(line_height x lines + wrap_height) millimetres.
  double line_height = 0.0;
  double wrap_height = 0.0;

  // The known models.
  static const QList<EscPosModel>& All();
  // The model with that driver id, or null.
  static const EscPosModel* Find(const QString& id);
};

// Serial receipt printer that runs one model's table: Custom VKP80II and TG2480H, Citizen PPU700
// (ESC/POS) and Star TUP900 (Star's command mode).
class EscPosPrinter : public SimplePrinterDevice {
  Q_OBJECT
 public:
  EscPosPrinter(QString device_uid, const EscPosModel& model);
  ~EscPosPrinter() override;
  // A printer of the model with that driver id, or null for an unknown id.
  static EscPosPrinter* Create(const QString& id, const QString& device_uid);

  const EscPosModel& GetModel() const { return model; }
  QString GetName() override { return QString::fromLatin1(model.name); }
  QString GetId() override { return QString::fromLatin1(model.id); }
  PortSettings GetRecommendedSettings() override { return model.settings; }

  SimplePrinterProbeRule GetProbeRule() override;
  bool CheckProbeResponse(unsigned char* response) override;
  void Init(Buffer& b) override;
  void PrintCut(Buffer& b) override;
  void PrintDoubleWidth(Buffer& b, bool on) override;
  void PrintHightlight(Buffer& b, bool on) override;
  void PrintUnderline(Buffer& b, bool on) override;
  void PrintRightTurn(Buffer& b, bool on) override;
  void PrintLeft(Buffer& b) override;
  void PrintCenter(Buffer& b) override;
  void PrintRight(Buffer& b) override;
  void PrintInvert(Buffer& b) override;
  void PrintNormal(Buffer& b) override;
  void PrintBr(Buffer& b) override;
  void RequestStatus(Buffer& b) override;
  void ProcessStatus(const char* data, int size) override;
  double LineHeight() override { return model.line_height; }
  double WrapHeight() override { return model.wrap_height; }

 private:
  const EscPosModel model;
};
