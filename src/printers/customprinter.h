/*
 * Declares the receipt printer driver for two CustomPrinterType values, plus two small subclasses
 * that fix the type and supply the display name and id. The type chosen at construction steers
 * every command and status choice in CustomPrinter.
 */
#pragma once

#include "printers/simpleprinterdevice.h"

enum CustomPrinterType { PRINTER_CUSTOM_VKP80 = 0, PRINTER_CUSTOM_TG2480H = 1 };

// Custom receipt printers (VKP80II, TG2480H): ESC/POS commands, status by 10 04 14.
class CustomPrinter : public SimplePrinterDevice {
  Q_OBJECT
 public:
  CustomPrinter(QString device_uid, CustomPrinterType type);

  CustomPrinterType GetType() const { return type; }
  PortSettings GetRecommendedSettings() override;

  SimplePrinterProbeRule GetProbeRule() override;
  bool CheckProbeResponse(unsigned char* response) override;
  void Init(Buffer& b) override;
  void PrintCut(Buffer& b) override;
  void PrintHightlight(Buffer& b, bool on) override;
  void PrintUnderline(Buffer& b, bool on) override;
  void PrintLeft(Buffer& b) override;
  void PrintCenter(Buffer& b) override;
  void PrintRight(Buffer& b) override;
  void RequestStatus(Buffer& b) override;
  void ProcessStatus(const char* data, int size) override;
  double LineHeight() override;
  double WrapHeight() override;

 protected:
  // Set once by the constructor and read by every hook to choose bytes and status bits.
  CustomPrinterType type;
};

class CustomVKP80Printer : public CustomPrinter {
  Q_OBJECT
 public:
  // The id "vkp80" is the same one the Vkp80 model in the ESC/POS table carries.
  explicit CustomVKP80Printer(QString device_uid) : CustomPrinter(device_uid, PRINTER_CUSTOM_VKP80) {}
  QString GetName() override { return QStringLiteral("Custom VKP80II"); }
  QString GetId() override { return QStringLiteral("vkp80"); }
};

class CustomTG240Printer : public CustomPrinter {
  Q_OBJECT
 public:
  // The id is "tg240" although the type is PRINTER_CUSTOM_TG2480H; the Tg2480h model in the
  // ESC/POS table uses the same id.
  explicit CustomTG240Printer(QString device_uid) : CustomPrinter(device_uid, PRINTER_CUSTOM_TG2480H) {}
  QString GetName() override { return QStringLiteral("Custom TG 2480H"); }
  QString GetId() override { return QStringLiteral("tg240"); }
};
